#include "tests/support/http/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "runkit/base/ascii.h"
#include "tests/support/http/socket_address.h"

namespace keystrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A connected socket to host:port, or -1.
int Connect(const std::string& host, int port, int receiveBuffer = 0) {
  sockaddr_storage addr{};
  const socklen_t len = NumericAddress(host, port, addr);
  if (len == 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Parses one complete answer at the start of `in`; the bytes it took, or 0 when incomplete.
size_t ParseResponse(const std::string& in, bool head, RawResponse& out) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  RawResponse r;
  size_t lineEnd = in.find("\r\n");
  std::string status = in.substr(0, lineEnd);
  if (status.size() < 12 || !status.starts_with("HTTP/1.")) return 0;
  std::from_chars(status.data() + 9, status.data() + 12, r.status);
  for (size_t pos = lineEnd + 2; pos < end;) {
    size_t next = in.find("\r\n", pos);
    std::string line = in.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[runkit::AsciiLower(line.substr(0, colon))] = value;
  }
  size_t length = 0;
  bool bodyless = head || r.status < 200 || r.status == 204 || r.status == 304;
  if (!bodyless) {
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
      length = std::stoul(it->second);
    }
  }
  if (in.size() < end + 4 + length) return 0;
  r.body = in.substr(end + 4, length);
  out = std::move(r);
  return end + 4 + length;
}

}  // namespace

std::string RawResponse::Header(const std::string& name) const {
  auto it = headers.find(runkit::AsciiLower(name));
  return it == headers.end() ? "<absent>" : it->second;
}

runkit::Result<std::unique_ptr<RawConnection>> RawConnection::Open(const std::string& host,
                                                                   int port, int receiveBuffer) {
  int fd = Connect(host, port, receiveBuffer);
  if (fd < 0) {
    return runkit::Fail(runkit::Errorf("connect {}:{}: {}", host, port, std::strerror(errno)));
  }
  return std::unique_ptr<RawConnection>(new RawConnection(fd));
}

RawConnection::~RawConnection() { ::close(fd_); }

runkit::Status RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return runkit::Fail(runkit::Errorf("send: {}", std::strerror(errno)));
    bytes.remove_prefix(size_t(n));
  }
  return runkit::Ok();
}

runkit::Result<size_t> RawConnection::Discard(size_t max, std::chrono::milliseconds timeout) {
  size_t n = std::min(max, buffered_.size());
  buffered_.erase(0, n);
  if (n > 0) return n;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return 0;
  std::string buf(max, '\0');
  ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
  if (got > 0) return size_t(got);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return runkit::Fail(got == 0 ? "closed" : std::strerror(errno));
}

bool RawConnection::WaitData(std::chrono::milliseconds timeout) {
  if (!buffered_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) == 1 && (p.revents & POLLIN);
}

void RawConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::fill(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffered_.append(buf, size_t(n));
  return true;
}

runkit::Result<RawResponse> RawConnection::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    RawResponse r;
    if (size_t used = ParseResponse(buffered_, head, r); used > 0) {
      buffered_.erase(0, used);
      return r;
    }
    if (!fill(deadline)) {
      return runkit::Fail(runkit::Errorf("no complete answer; received {:?}", buffered_));
    }
  }
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

runkit::Result<RawResponse> Exchange(const std::string& host, int port, std::string_view request,
                                     bool head) {
  auto conn = RawConnection::Open(host, port);
  if (!conn) return runkit::Fail(conn.error());
  if (auto st = (*conn)->Send(request); !st) return runkit::Fail(st.error());
  return (*conn)->Read(head);
}

Tricklers::Tricklers(const std::string& host, int port, int count,
                     std::chrono::milliseconds interval) {
  for (int i = 0; i < count; ++i) {
    int fd = Connect(host, port);
    if (fd >= 0) fds_.push_back(fd);
  }
  thread_ = std::thread([this, interval] { run(interval); });
}

Tricklers::~Tricklers() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

bool Tricklers::WaitSent(long perConnection, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (sent_.load() < perConnection * long(fds_.size())) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Tricklers::run(std::chrono::milliseconds interval) {
  static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nX-Slow: ";
  std::vector<bool> open(fds_.size(), true);
  for (size_t i = 0; !stop_.load(); ++i) {
    char c = i < kHead.size() ? kHead[i] : 'a';
    for (size_t k = 0; k < fds_.size(); ++k) {
      if (!open[k]) continue;
      if (::send(fds_[k], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        ++sent_;
      } else if (errno != EAGAIN && errno != EINTR) {
        open[k] = false;
      }
    }
    // Sleep in short steps so that the destructor never waits a whole interval.
    auto until = Clock::now() + interval;
    while (!stop_.load() && Clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
    }
  }
}

bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace keystrel::testing
