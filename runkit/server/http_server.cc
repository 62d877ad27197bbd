#include "runkit/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "runkit/base/ascii.h"
#include "runkit/base/percent.h"

namespace runkit::server {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr size_t kRecvChunk = 16 * 1024;  // what a connection's read takes at most
constexpr size_t kAcceptsPerWakeup = 64;
// Each way, per connection; Linux doubles it for its own bookkeeping.
constexpr int kSocketBuffer = 16 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// for at most this long, so that unread bytes do not turn the close into a reset that could
// destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// How much a lingering client may still send: more is not the rest of a request.
constexpr size_t kMaxLingerBytes = 64 * 1024;
// How long accepting pauses when the process has no file descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string ErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// The IMF-fixdate of the Date header, written without the locale.
std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string EncodeResponse(const HttpResponse& r, const ResponseFraming& f) {
  const bool bodyless = r.Status < 200 || r.Status == 204 || r.Status == 304;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, Reason(r.Status));
  if (!r.ContentType.empty()) out += fmt::format("Content-Type: {}\r\n", r.ContentType);
  if (!bodyless) out += fmt::format("Content-Length: {}\r\n", r.Body.size());
  out += fmt::format("Date: {}\r\n", HttpDate(std::time(nullptr)));
  if (f.Close) {
    out += "Connection: close\r\n";
  } else if (f.KeepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodyless && !f.Head) out += r.Body;
  return out;
}

std::string EncodeFailure(int status) {
  HttpResponse r;
  r.Status = status;
  return EncodeResponse(r, ResponseFraming{.Close = true});
}

// recv, again after a signal; -1 with errno EAGAIN (which is EWOULDBLOCK) when nothing is there.
ssize_t Receive(int fd, char* buf, size_t size) {
  while (true) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// The bytes in the socket's send queue that the peer has not acknowledged; over loopback,
// those its receive buffer had no room for.
size_t UnsentBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? size_t(n) : 0;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A listening socket bound to `addr`, or the errno of the step that failed.
std::expected<int, int> BindAndListen(const sockaddr* addr, socklen_t len, bool dualStack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The system's buffers of a connection count towards the container's memory as well, and
  // grow to megabytes for a client that sends without reading: accepted sockets take these
  // fixed sizes from the listener instead.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// Every address: dual-stack IPv6, or IPv4 alone where the machine has no IPv6.
std::expected<int, int> ListenEverywhere(int port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(uint16_t(port));
  auto fd = BindAndListen(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true);
  if (fd || (fd.error() != EAFNOSUPPORT && fd.error() != EADDRNOTAVAIL)) return fd;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(uint16_t(port));
  return BindAndListen(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false);
}

Result<int> ListenOnHost(const std::string& host, int port) {
  if (host.empty()) {
    auto fd = ListenEverywhere(port);
    if (!fd) return Fail(ErrnoText(fd.error()));
    return *fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc));
  }
  std::optional<int> firstError;
  int listening = -1;
  for (addrinfo* a = found; a != nullptr && listening < 0; a = a->ai_next) {
    bool wildcard6 =
        a->ai_family == AF_INET6 &&
        IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    auto fd = BindAndListen(a->ai_addr, a->ai_addrlen, wildcard6);
    if (fd) {
      listening = *fd;
    } else if (!firstError) {
      firstError = fd.error();
    }
  }
  ::freeaddrinfo(found);
  if (listening < 0) return Fail(ErrnoText(firstError.value_or(EADDRNOTAVAIL)));
  return listening;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

void Router::Handle(std::string path, HttpHandler handler, BodyUse body) {
  routes_[std::move(path)] = Entry{std::move(handler), body};
}

bool Router::ReadsBody(std::string_view path) const {
  auto it = routes_.find(path);
  return it != routes_.end() && it->second.body == BodyUse::kRead;
}

HttpResponse Router::Route(const HttpRequest& request) const {
  HttpResponse res;
  auto it = routes_.find(request.Path);
  if (it == routes_.end()) {
    res.Status = 404;
    return res;
  }
  it->second.handler(request, res);
  return res;
}

// The state of one Serve: the connections, which only the loop's thread touches, and the
// worker threads with the queues between them and the loop.
struct HttpServer::Loop {
  enum class Phase { kReading, kHandling, kWriting, kLingering };

  struct Conn {
    int fd = -1;
    Phase phase = Phase::kReading;
    RequestReader reader;
    bool continueSent = false;
    // Bytes that came after the request being answered: the next pipelined requests, read
    // from pendingUsed on once the answer has left.
    std::string pending;
    size_t pendingUsed = 0;
    std::string out;
    size_t sent = 0;
    bool closeAfterWrite = false;
    size_t handled = 0;   // the bytes of the request a worker has
    size_t lingered = 0;  // bytes read and dropped since the last answer
    size_t held = 0;      // what `buffered` counts for this connection
    TimePoint deadline;
    TimePoint waitingSince;  // when it began to wait for its current request
    // When its pending answers began, while they last: until the client has taken the last of
    // them (the socket's send queue is empty too) and the server waits for its next request.
    std::optional<TimePoint> answeringSince;
  };

  struct Job {
    uint64_t conn;
    HttpRequest request;
    ResponseFraming framing;
  };

  struct Answer {
    uint64_t conn;
    std::string bytes;
  };

  Loop(HttpServer& server) : server(server), opts(server.options_) {
    size_t n = std::max<size_t>(opts.Workers, 1);
    for (size_t i = 0; i < n; ++i) workers.emplace_back([this] { work(); });
  }

  ~Loop() {
    for (auto& [id, conn] : conns) CloseFd(conn.fd);
    {
      std::lock_guard lock(mu);
      stopping = true;
      jobs.clear();
    }
    jobsReady.notify_all();
    for (std::thread& t : workers) t.join();
  }

  // ---- worker threads

  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu);
        jobsReady.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      HttpResponse res;
      try {
        res = server.router_.Route(job.request);
      } catch (...) {
        res = HttpResponse{.Status = 500};
      }
      std::string bytes = EncodeResponse(res, job.framing);
      {
        std::lock_guard lock(mu);
        answers.push_back({job.conn, std::move(bytes)});
      }
      uint64_t one = 1;
      (void)!::write(server.wake_, &one, sizeof one);
    }
  }

  // ---- the loop's thread

  using ConnIt = std::map<uint64_t, Conn>::iterator;

  Status run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;  // the connection of fds[i], for i past the first two
    while (!server.stopped_.load()) {
      TimePoint now = SteadyClock::now();
      fds.clear();
      ids.clear();
      fds.push_back({server.wake_, POLLIN, 0});
      fds.push_back({server.listener_, short(now >= acceptPausedUntil ? POLLIN : 0), 0});
      std::optional<TimePoint> next;
      if (now < acceptPausedUntil) next = acceptPausedUntil;
      for (auto& [id, conn] : conns) {
        if (conn.phase == Phase::kHandling) continue;
        fds.push_back({conn.fd, short(conn.phase == Phase::kWriting ? POLLOUT : POLLIN), 0});
        ids.push_back(id);
        if (!next || conn.deadline < *next) next = conn.deadline;
      }
      int timeout = -1;
      if (next) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = int(std::clamp<int64_t>(wait, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("poll: {}", ErrnoText(errno)));
      }
      now = SteadyClock::now();
      if (fds[0].revents != 0) takeAnswers(now);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) onReady(ids[i - 2], now);
      }
      if (fds[1].revents != 0) acceptAll(now);
      expire(now);
    }
    return Ok();
  }

  void takeAnswers(TimePoint now) {
    uint64_t count;
    (void)!::read(server.wake_, &count, sizeof count);
    std::vector<Answer> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(answers);
    }
    for (Answer& a : taken) {
      auto it = conns.find(a.conn);
      if (it == conns.end()) continue;
      it->second.handled = 0;
      startWrite(it, std::move(a.bytes), it->second.closeAfterWrite, now);
      settle(a.conn);
    }
  }

  void acceptAll(TimePoint now) {
    for (size_t i = 0; i < kAcceptsPerWakeup; ++i) {
      int fd = ::accept4(server.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room, or wait a moment before trying again.
          if (!makeRoom()) acceptPausedUntil = now + kAcceptPause;
        }
        return;
      }
      if (conns.size() >= std::max<size_t>(opts.MaxConnections, 1) && !makeRoom()) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      uint64_t id = nextId++;
      Conn& conn = conns
                       .emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                std::forward_as_tuple(Conn{.fd = fd, .reader = newReader()}))
                       .first->second;
      waitForRequest(conn, now);
    }
  }

  RequestReader newReader() const {
    return RequestReader(
        {.MaxHeadBytes = opts.MaxHeaderBytes, .MaxRequestBytes = opts.MaxRequestBytes},
        [&router = server.router_](const HttpRequest& head) {
          return router.ReadsBody(head.Path);
        });
  }

  // Closes one connection to make room for another; false when none can go. A client that
  // does not read its answers goes first (the one that has left them unread longest), then the
  // connection that has waited longest for its request. One whose request is being handled
  // stays.
  bool makeRoom() {
    auto writer = conns.end(), waiter = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      Conn& c = it->second;
      if (c.phase != Phase::kWriting && c.phase != Phase::kHandling) caughtUp(c);
      if (c.answeringSince && c.phase != Phase::kHandling) {
        if (writer == conns.end() || *c.answeringSince < *writer->second.answeringSince) {
          writer = it;
        }
      } else if (c.phase != Phase::kHandling) {
        if (waiter == conns.end() || c.waitingSince < waiter->second.waitingSince) waiter = it;
      }
    }
    if (writer != conns.end()) {
      closeConn(writer, Close::kReset);
    } else if (waiter != conns.end()) {
      closeConn(waiter);
    } else {
      return false;
    }
    return true;
  }

  void waitForRequest(Conn& conn, TimePoint now) {
    conn.phase = Phase::kReading;
    conn.reader.Reset();
    conn.continueSent = false;
    conn.deadline = now + opts.ReadTimeout;
    conn.waitingSince = now;
  }

  enum class Close { kOrderly, kReset };

  // kReset drops what the socket still holds for the client at once (a client that read none
  // of it is not waited for), and tells it so.
  void closeConn(ConnIt it, Close how = Close::kOrderly) {
    buffered -= it->second.held;
    if (how == Close::kReset) {
      struct linger now {
        .l_onoff = 1, .l_linger = 0
      };
      ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    CloseFd(it->second.fd);
    conns.erase(it);
  }

  // ---- the memory bound

  static size_t heldBy(const Conn& c) {
    return c.pending.size() + c.reader.Held() + c.out.size() + c.handled;
  }

  // Brings the connection's part of the account up to date, then closes connections, those
  // that hold the most first, until the whole is within MaxBufferedBytes again. The one that
  // holds the most is always over its share (the bound divided among the connections).
  void settle(uint64_t id) {
    if (auto it = conns.find(id); it != conns.end()) {
      Conn& c = it->second;
      size_t now = heldBy(c);
      buffered = buffered - c.held + now;
      c.held = now;
    }
    while (buffered > opts.MaxBufferedBytes) {
      auto largest = std::max_element(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
        return a.second.held < b.second.held;
      });
      if (largest == conns.end() || largest->second.held == 0) return;
      closeConn(largest, Close::kReset);
    }
  }

  // ---- reading, answering, lingering

  void onReady(uint64_t id, TimePoint now) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    switch (it->second.phase) {
      case Phase::kReading:
        readRequest(it, now);
        break;
      case Phase::kWriting:
        flush(it, now);
        break;
      case Phase::kLingering:
        linger(it);
        break;
      case Phase::kHandling:
        break;
    }
    settle(id);
  }

  // One read per wakeup, so that a fast sender cannot hold the loop from the others.
  void readRequest(ConnIt it, TimePoint now) {
    char buf[kRecvChunk];
    ssize_t n = Receive(it->second.fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    // Ended or failed: every request that came before has been answered, and a request cut
    // short by the client's close will never be complete.
    if (n <= 0) return closeConn(it);
    const uint64_t id = it->first;
    caughtUp(it->second);
    std::string_view bytes(buf, size_t(n));
    size_t used = advance(it, bytes, now);
    it = conns.find(id);
    if (it != conns.end() && it->second.phase == Phase::kHandling && used < bytes.size()) {
      it->second.pending.assign(bytes.substr(used));
      it->second.pendingUsed = 0;
    }
  }

  // Reads the pipelined bytes that came with earlier requests, once the last answer has left.
  void advancePending(ConnIt it, TimePoint now) {
    const uint64_t id = it->first;
    Conn& conn = it->second;
    if (conn.pendingUsed < conn.pending.size()) {
      size_t used = advance(it, std::string_view(conn.pending).substr(conn.pendingUsed), now);
      it = conns.find(id);
      if (it == conns.end()) return;
      it->second.pendingUsed += used;
    }
    Conn& c = it->second;
    if (c.phase != Phase::kHandling || c.pendingUsed == c.pending.size()) {
      std::string().swap(c.pending);
      c.pendingUsed = 0;
    }
    // Every request that came has been answered: the connection waits for its client again.
    if (c.phase == Phase::kReading) caughtUp(c);
  }

  // Ends the connection's run of answers once the client has taken them all.
  static void caughtUp(Conn& c) {
    if (c.answeringSince && UnsentBytes(c.fd) == 0) c.answeringSince.reset();
  }

  // Hands `bytes` to the connection's request reader: a complete request goes to a worker, a
  // bad one is answered; returns how many bytes the request took.
  size_t advance(ConnIt it, std::string_view bytes, TimePoint now) {
    Conn& conn = it->second;
    size_t used = conn.reader.Feed(bytes);
    switch (conn.reader.state()) {
      case RequestReader::State::kNeedMore:
        if (conn.reader.WantsContinue() && !conn.continueSent) {
          conn.continueSent = true;
          sendInterim(conn);
        }
        return used;
      case RequestReader::State::kFailed:
        startWrite(it, EncodeFailure(conn.reader.FailStatus()), true, now);
        return used;
      case RequestReader::State::kDone:
        break;
    }
    conn.handled = conn.reader.Held();
    Job job{it->first, conn.reader.TakeRequest(), conn.reader.AnswerFraming()};
    conn.phase = Phase::kHandling;
    conn.closeAfterWrite = job.framing.Close;
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    jobsReady.notify_one();
    return used;
  }

  // "100 Continue" is a few bytes on a socket that has sent nothing yet: the send buffer
  // takes it whole, or the connection is beyond use.
  void sendInterim(Conn& conn) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = ::send(conn.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    if (n != ssize_t(kContinue.size())) conn.deadline = SteadyClock::now();
  }

  // The write deadline runs from the first answer of the connection's pending ones: answers
  // to pipelined requests do not start it again.
  void startWrite(ConnIt it, std::string bytes, bool close, TimePoint now) {
    Conn& conn = it->second;
    conn.phase = Phase::kWriting;
    conn.out = std::move(bytes);
    conn.sent = 0;
    conn.closeAfterWrite = close;
    if (!conn.answeringSince) conn.answeringSince = now;
    conn.deadline = *conn.answeringSince + opts.WriteTimeout;
    flush(it, now);
  }

  void flush(ConnIt it, TimePoint now) {
    Conn& conn = it->second;
    while (conn.sent < conn.out.size()) {
      ssize_t n =
          ::send(conn.fd, conn.out.data() + conn.sent, conn.out.size() - conn.sent, MSG_NOSIGNAL);
      if (n > 0) {
        conn.sent += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return closeConn(it);
    }
    std::string().swap(conn.out);
    if (conn.closeAfterWrite) {
      ::shutdown(conn.fd, SHUT_WR);
      conn.phase = Phase::kLingering;
      std::string().swap(conn.pending);
      conn.pendingUsed = 0;
      conn.lingered = 0;
      conn.deadline = now + std::min<SteadyClock::duration>(kLingerTime, opts.ReadTimeout);
      return;
    }
    waitForRequest(conn, now);
    advancePending(it, now);
  }

  // After an answer that ends the connection, what the client still sends is dropped, up to a
  // bound of time and bytes.
  void linger(ConnIt it) {
    char buf[kRecvChunk];
    ssize_t n = Receive(it->second.fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return closeConn(it);
    it->second.lingered += size_t(n);
    if (it->second.lingered > kMaxLingerBytes) closeConn(it);
  }

  void expire(TimePoint now) {
    for (auto it = conns.begin(); it != conns.end();) {
      auto current = it++;
      Conn& conn = current->second;
      if (conn.phase == Phase::kHandling || conn.deadline > now) continue;
      if (conn.phase == Phase::kReading && conn.reader.Taken() > 0) {
        // Part of a request came, too slowly: say so, as far as the socket takes it at once.
        std::string bytes = EncodeFailure(408);
        (void)::send(conn.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      closeConn(current, conn.phase == Phase::kWriting ? Close::kReset : Close::kOrderly);
    }
  }

  HttpServer& server;
  const HttpServerOptions& opts;
  std::map<uint64_t, Conn> conns;
  uint64_t nextId = 1;
  TimePoint acceptPausedUntil;
  size_t buffered = 0;  // the bytes held for all connections: the sum of their `held`

  std::mutex mu;  // guards jobs, answers and stopping
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  std::vector<Answer> answers;
  bool stopping = false;
  std::vector<std::thread> workers;
};

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : router_(std::move(router)),
      options_(options),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HttpServer::~HttpServer() {
  CloseFd(listener_);
  CloseFd(wake_);
}

Status HttpServer::Listen(const std::string& host, int port) {
  if (wake_ < 0) return Fail(ErrnoText(EMFILE));
  if (listener_ >= 0) return Fail("already listening");
  Result<int> fd = ListenOnHost(host, port);
  if (!fd) return Fail(fd.error());
  listener_ = *fd;
  port_ = BoundPort(listener_);
  return Ok();
}

Status HttpServer::Serve() {
  Status result = Ok();
  if (!stopped_.load() && listener_ >= 0) {
    Loop loop(*this);
    result = loop.run();
  }
  CloseFd(listener_);
  listener_ = -1;
  port_ = 0;
  return result;
}

void HttpServer::Stop() {
  stopped_ = true;
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

}  // namespace runkit::server
