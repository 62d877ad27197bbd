#include "runkit/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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

constexpr size_t kRecvChunk = 16 * 1024;
constexpr size_t kReadPerWakeup = 64 * 1024;  // so that one fast sender cannot starve others
constexpr size_t kAcceptsPerWakeup = 64;
constexpr size_t kMaxChunkLine = 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// for at most this long, so that unread bytes do not turn the close into a reset that could
// destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long accepting pauses when the process has no file descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string ErrnoText(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
}

// The comma-separated elements of a header value, blanks trimmed, empty ones dropped.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

bool ListHas(std::string_view value, std::string_view element) {
  for (std::string_view item : ListElements(value)) {
    if (EqualFoldAscii(item, element)) return true;
  }
  return false;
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

// How an answer is framed on its connection.
struct Framing {
  bool head = false;             // HEAD: headers only
  bool close = false;            // the connection ends after this answer
  bool keepAliveHeader = false;  // an HTTP/1.0 client asked to keep the connection
};

std::string EncodeResponse(const HttpResponse& r, const Framing& f) {
  const bool bodyless = r.Status < 200 || r.Status == 204 || r.Status == 304;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, Reason(r.Status));
  if (!r.ContentType.empty()) out += fmt::format("Content-Type: {}\r\n", r.ContentType);
  if (!bodyless) out += fmt::format("Content-Length: {}\r\n", r.Body.size());
  out += fmt::format("Date: {}\r\n", HttpDate(std::time(nullptr)));
  if (f.close) {
    out += "Connection: close\r\n";
  } else if (f.keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodyless && !f.head) out += r.Body;
  return out;
}

std::string EncodeFailure(int status) {
  HttpResponse r;
  r.Status = status;
  return EncodeResponse(r, Framing{.close = true});
}

// Reads one request from the bytes a connection has received so far. Advance is called again
// whenever more bytes have arrived; it remembers how far it got, so every byte is looked at a
// bounded number of times however the request is split into segments.
class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  RequestReader() = default;
  RequestReader(size_t maxHeader, size_t maxBody) : maxHeader_(maxHeader), maxBody_(maxBody) {}

  // `in` holds the request from its first byte on and only grows between calls.
  State Advance(std::string_view in) {
    if (bodyStart_ == 0) {
      if (!findHeaderEnd(in)) {
        return in.size() > maxHeader_ ? fail(431) : State::kNeedMore;
      }
      if (bodyStart_ > maxHeader_) return fail(431);
      if (int status = parseHead(in.substr(0, bodyStart_)); status != 0) return fail(status);
    }
    switch (body_) {
      case Body::kNone:
        consumed_ = bodyStart_;
        return State::kDone;
      case Body::kLength:
        if (in.size() - bodyStart_ < length_) return State::kNeedMore;
        request_.Body.assign(in.substr(bodyStart_, length_));
        consumed_ = bodyStart_ + length_;
        return State::kDone;
      case Body::kChunked:
        return advanceChunks(in);
    }
    return State::kNeedMore;
  }

  // After kDone: the request and how many bytes of `in` it took.
  HttpRequest TakeRequest() { return std::move(request_); }
  size_t Consumed() const { return consumed_; }
  // After kFailed: the status of the answer.
  int FailStatus() const { return failStatus_; }
  // Once the head has been read.
  const Framing& AnswerFraming() const { return framing_; }
  bool WantsContinue() const { return wantsContinue_ && bodyStart_ != 0; }

 private:
  enum class Body { kNone, kLength, kChunked };

  State fail(int status) {
    failStatus_ = status;
    return State::kFailed;
  }

  // Finds the empty line that ends the head; lines end in LF with an optional CR before it.
  bool findHeaderEnd(std::string_view in) {
    while (scanned_ < in.size()) {
      size_t nl = in.find('\n', scanned_);
      if (nl == std::string_view::npos) {
        scanned_ = in.size();
        return false;
      }
      std::string_view line = in.substr(lineStart_, nl - lineStart_);
      scanned_ = lineStart_ = nl + 1;
      if (line.empty() || line == "\r") {
        bodyStart_ = nl + 1;
        return true;
      }
    }
    return false;
  }

  // Parses the request line and the headers; 0, or the status of the refusal.
  int parseHead(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find('\r') != std::string_view::npos) return 400;
      lines.push_back(line);
      head.remove_prefix(nl + 1);
    }
    lines.pop_back();  // the empty line
    if (int status = parseRequestLine(lines.front()); status != 0) return status;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (int status = parseHeader(lines[i]); status != 0) return status;
    }
    return parseFraming();
  }

  int parseRequestLine(std::string_view line) {
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return 400;
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!IsHttpToken(method) || target.empty()) return 400;
    for (unsigned char c : target) {
      if (c < 0x21 || c == 0x7F) return 400;
    }
    if (version == "HTTP/1.1") {
      http10_ = false;
    } else if (version == "HTTP/1.0") {
      http10_ = true;
    } else {
      bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") &&
                        std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                        std::isdigit(static_cast<unsigned char>(version[7]));
      return wellFormed ? 505 : 400;
    }
    request_.Method = std::string(method);
    return parseTarget(target);
  }

  int parseTarget(std::string_view target) {
    // The absolute form names the server as well; the route is its path.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() &&
          EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
        target.remove_prefix(scheme.size());
        size_t slash = target.find_first_of("/?");
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (target.front() == '?') return 400;
        break;
      }
    }
    size_t question = target.find('?');
    if (question != std::string_view::npos) {
      request_.Query = std::string(target.substr(question + 1));
      target = target.substr(0, question);
    }
    std::optional<std::string> path = PercentDecode(target);
    if (!path) return 400;
    request_.Path = std::move(*path);
    return 0;
  }

  int parseHeader(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon);
    if (!IsHttpToken(name)) return 400;  // also a folded line or a blank before the colon
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return 400;
    }
    request_.Headers.emplace_back(AsciiLower(name), std::string(value));
    return 0;
  }

  // Body framing, keep-alive and Expect, from the headers.
  int parseFraming() {
    std::string transferCoding;
    std::optional<uint64_t> length;
    std::string connection;
    for (const auto& [name, value] : request_.Headers) {
      if (name == "transfer-encoding") {
        transferCoding += transferCoding.empty() ? value : "," + value;
      } else if (name == "content-length") {
        std::vector<std::string_view> items = ListElements(value);
        if (items.empty()) return 400;
        for (std::string_view item : items) {
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
          if (ec != std::errc() || end != item.data() + item.size() || item.front() == '+' ||
              (length && *length != n)) {
            return 400;
          }
          length = n;
        }
      } else if (name == "connection") {
        connection += "," + value;
      } else if (name == "expect") {
        wantsContinue_ = !http10_ && EqualFoldAscii(value, "100-continue");
      }
    }
    framing_.head = request_.Method == "HEAD";
    framing_.close = http10_ ? !ListHas(connection, "keep-alive") : ListHas(connection, "close");
    framing_.keepAliveHeader = http10_ && !framing_.close;

    if (!transferCoding.empty()) {
      std::vector<std::string_view> codings = ListElements(transferCoding);
      if (http10_ || codings.empty() || !EqualFoldAscii(codings.back(), "chunked")) return 400;
      body_ = Body::kChunked;
      // A length beside a transfer coding is a sign of a message meant to be read two ways:
      // this one is read by its chunks and the connection is not trusted any further.
      if (length) framing_.close = true;
      chunkPos_ = bodyStart_;
    } else if (length && *length > 0) {
      if (*length > maxBody_) return 413;
      body_ = Body::kLength;
      length_ = size_t(*length);
    }
    if (body_ == Body::kNone) wantsContinue_ = false;
    return 0;
  }

  State advanceChunks(std::string_view in) {
    while (true) {
      size_t nl = in.find('\n', chunkPos_);
      if (nl == std::string_view::npos) {
        return in.size() - chunkPos_ > kMaxChunkLine ? fail(400) : State::kNeedMore;
      }
      std::string_view line = in.substr(chunkPos_, nl - chunkPos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = line.substr(0, line.find(';'));  // chunk extensions are ignored
      line = TrimBlanks(line);
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return fail(400);
      if (size == 0) return advanceTrailers(in, nl + 1);
      if (size > maxBody_ - request_.Body.size()) return fail(413);
      size_t dataEnd = nl + 1 + size_t(size);
      if (in.size() < dataEnd + 1) return State::kNeedMore;
      size_t next = 0;
      if (in[dataEnd] == '\n') {
        next = dataEnd + 1;
      } else if (in[dataEnd] == '\r') {
        if (in.size() < dataEnd + 2) return State::kNeedMore;
        if (in[dataEnd + 1] != '\n') return fail(400);
        next = dataEnd + 2;
      } else {
        return fail(400);
      }
      request_.Body.append(in.substr(nl + 1, size_t(size)));
      chunkPos_ = next;
    }
  }

  // The trailer fields after the last chunk are read and dropped, up to the empty line.
  State advanceTrailers(std::string_view in, size_t pos) {
    while (true) {
      size_t nl = in.find('\n', pos);
      if (nl == std::string_view::npos) {
        return in.size() - pos > maxHeader_ ? fail(431) : State::kNeedMore;
      }
      std::string_view line = in.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.empty() || line == "\r") {
        consumed_ = pos;
        return State::kDone;
      }
    }
  }

  size_t maxHeader_ = 0;
  size_t maxBody_ = 0;
  size_t scanned_ = 0;
  size_t lineStart_ = 0;
  size_t bodyStart_ = 0;  // 0 until the head has been read
  bool http10_ = false;
  bool wantsContinue_ = false;
  Body body_ = Body::kNone;
  size_t length_ = 0;
  size_t chunkPos_ = 0;  // where the next chunk's size line begins
  size_t consumed_ = 0;
  int failStatus_ = 0;
  Framing framing_;
  HttpRequest request_;
};

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A listening socket bound to `addr`, or the errno of the step that failed.
std::expected<int, int> BindAndListen(const sockaddr* addr, socklen_t len, bool dualStack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int yes = 1, no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

void Router::Handle(std::string path, HttpHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

HttpResponse Router::Route(const HttpRequest& request) const {
  HttpResponse res;
  auto it = routes_.find(request.Path);
  if (it == routes_.end()) {
    res.Status = 404;
    return res;
  }
  it->second(request, res);
  return res;
}

// The state of one Serve: the connections, which only the loop's thread touches, and the
// worker threads with the queues between them and the loop.
struct HttpServer::Loop {
  enum class Phase { kReading, kHandling, kWriting, kLingering };

  struct Conn {
    int fd = -1;
    Phase phase = Phase::kReading;
    std::string in;
    RequestReader reader;
    bool continueSent = false;
    bool peerClosed = false;  // the client sends no more; answer what came, then close
    std::string out;
    size_t sent = 0;
    bool closeAfterWrite = false;
    TimePoint deadline;
    TimePoint waitingSince;  // when it began to wait for its current request
  };

  struct Job {
    uint64_t conn;
    HttpRequest request;
    Framing framing;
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
        if (conn.phase == Phase::kReading && conn.peerClosed) continue;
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
      Conn& conn = it->second;
      startWrite(a.conn, conn, std::move(a.bytes), conn.closeAfterWrite, now);
    }
  }

  void acceptAll(TimePoint now) {
    for (size_t i = 0; i < kAcceptsPerWakeup; ++i) {
      int fd = ::accept4(server.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room, or wait a moment before trying again.
          if (!evictOldestWaiting()) acceptPausedUntil = now + kAcceptPause;
        }
        return;
      }
      if (conns.size() >= std::max<size_t>(opts.MaxConnections, 1) && !evictOldestWaiting()) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      uint64_t id = nextId++;
      Conn& conn = conns
                       .emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                std::forward_as_tuple(Conn{
                                    .fd = fd, .reader = {opts.MaxHeaderBytes, opts.MaxBodyBytes}}))
                       .first->second;
      waitForRequest(conn, now);
    }
  }

  // Closes the connection that has waited longest for a request; false when none waits.
  bool evictOldestWaiting() {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      Phase p = it->second.phase;
      if (p != Phase::kReading && p != Phase::kLingering) continue;
      if (oldest == conns.end() || it->second.waitingSince < oldest->second.waitingSince) {
        oldest = it;
      }
    }
    if (oldest == conns.end()) return false;
    closeConn(oldest);
    return true;
  }

  void waitForRequest(Conn& conn, TimePoint now) {
    conn.phase = Phase::kReading;
    conn.reader = RequestReader(opts.MaxHeaderBytes, opts.MaxBodyBytes);
    conn.continueSent = false;
    conn.deadline = now + opts.ReadTimeout;
    conn.waitingSince = now;
  }

  void closeConn(std::map<uint64_t, Conn>::iterator it) {
    CloseFd(it->second.fd);
    conns.erase(it);
  }

  void onReady(uint64_t id, TimePoint now) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& conn = it->second;
    switch (conn.phase) {
      case Phase::kReading: {
        Received r = receive(conn);
        if (r == Received::kFailed) return closeConn(it);
        conn.peerClosed = r == Received::kPeerClosed;
        advance(id, conn, now);
        // A request cut short by the client's close will never be complete.
        it = conns.find(id);
        if (it != conns.end() && conn.peerClosed && conn.phase == Phase::kReading) closeConn(it);
        return;
      }
      case Phase::kWriting:
        return flush(it, now);
      case Phase::kLingering:
        if (receive(conn) != Received::kOpen) return closeConn(it);
        conn.in.clear();
        return;
      case Phase::kHandling:
        return;
    }
  }

  enum class Received { kOpen, kPeerClosed, kFailed };

  // Appends what has arrived to the connection's input.
  Received receive(Conn& conn) {
    char buf[kRecvChunk];
    for (size_t total = 0; total < kReadPerWakeup;) {
      ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
      if (n > 0) {
        conn.in.append(buf, size_t(n));
        total += size_t(n);
        continue;
      }
      if (n == 0) return Received::kPeerClosed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kOpen : Received::kFailed;
    }
    return Received::kOpen;
  }

  // Looks at the bytes received for the next request: hands a complete one to a worker,
  // answers a bad one, or waits for more.
  void advance(uint64_t id, Conn& conn, TimePoint now) {
    if (conn.phase != Phase::kReading) return;
    // Blank lines before a request line are to be ignored.
    size_t blanks = conn.in.find_first_not_of("\r\n");
    conn.in.erase(0, blanks == std::string::npos ? conn.in.size() : blanks);
    if (conn.in.empty()) return;
    switch (conn.reader.Advance(conn.in)) {
      case RequestReader::State::kNeedMore:
        if (conn.reader.WantsContinue() && !conn.continueSent) {
          conn.continueSent = true;
          sendInterim(conn);
        }
        return;
      case RequestReader::State::kFailed:
        return startWrite(id, conn, EncodeFailure(conn.reader.FailStatus()), true, now);
      case RequestReader::State::kDone:
        break;
    }
    Job job{id, conn.reader.TakeRequest(), conn.reader.AnswerFraming()};
    job.framing.close = job.framing.close || conn.peerClosed;
    conn.in.erase(0, conn.reader.Consumed());
    conn.phase = Phase::kHandling;
    conn.closeAfterWrite = job.framing.close;
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    jobsReady.notify_one();
  }

  // "100 Continue" is a few bytes on a socket that has sent nothing yet: the send buffer
  // takes it whole, or the connection is beyond use.
  void sendInterim(Conn& conn) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = ::send(conn.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    if (n != ssize_t(kContinue.size())) conn.deadline = SteadyClock::now();
  }

  void startWrite(uint64_t id, Conn& conn, std::string bytes, bool close, TimePoint now) {
    conn.phase = Phase::kWriting;
    conn.out = std::move(bytes);
    conn.sent = 0;
    conn.closeAfterWrite = close;
    conn.deadline = now + opts.WriteTimeout;
    flush(conns.find(id), now);
  }

  void flush(std::map<uint64_t, Conn>::iterator it, TimePoint now) {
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
    conn.out.clear();
    if (conn.closeAfterWrite) {
      ::shutdown(conn.fd, SHUT_WR);
      conn.phase = Phase::kLingering;
      conn.in.clear();
      conn.deadline = now + std::min<SteadyClock::duration>(kLingerTime, opts.ReadTimeout);
      return;
    }
    uint64_t id = it->first;
    waitForRequest(conn, now);
    advance(id, conn, now);  // a pipelined request may be there already
  }

  void expire(TimePoint now) {
    for (auto it = conns.begin(); it != conns.end();) {
      auto current = it++;
      Conn& conn = current->second;
      if (conn.phase == Phase::kHandling || conn.deadline > now) continue;
      if (conn.phase == Phase::kReading && !conn.in.empty()) {
        // Part of a request came, too slowly: say so, as far as the socket takes it at once.
        std::string bytes = EncodeFailure(408);
        (void)::send(conn.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      closeConn(current);
    }
  }

  HttpServer& server;
  const HttpServerOptions& opts;
  std::map<uint64_t, Conn> conns;
  uint64_t nextId = 1;
  TimePoint acceptPausedUntil;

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
