#include "tests/support/http/attack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/http/socket_address.h"

namespace keystrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSendChunk = 16 * 1024;
constexpr int kSlowReaderBuffer = 2048;
constexpr size_t kPipelined = 4000;
constexpr size_t kHeldBody = 1024 * 1024 - 1;
// Reconnects per round of the attack's loop, at most, so that a server that closes every
// connection at once does not turn the attack into a storm of connects.
constexpr size_t kReopensPerRound = 32;

// What one connection of a kind sends: a preamble, then `unit` again and again, up to
// `total` bytes in all (0: without end).
struct Script {
  std::string preamble;
  std::string unit;
  size_t total = 0;
};

Script ScriptOf(const AttackOptions& o) {
  const std::string chunked = "POST " + o.path +
                              " HTTP/1.1\r\nHost: keystrel\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "0\r\n";
  switch (o.kind) {
    case AttackKind::kTrailerFlood:
      return {chunked, "X-Trailer: " + std::string(987, 'a') + "\r\n", 0};
    case AttackKind::kShortTrailers:
      return {chunked, "a:\n", 0};
    case AttackKind::kSlowReader: {
      std::string get = "GET " + o.path + " HTTP/1.1\r\nHost: keystrel\r\n\r\n";
      return {"", get, get.size() * kPipelined};
    }
    case AttackKind::kBodyHolder: {
      std::string head = "POST " + o.path + " HTTP/1.1\r\nHost: keystrel\r\nContent-Length: " +
                         std::to_string(kHeldBody) + "\r\n\r\n";
      return {head, std::string(4096, 'b'), head.size() + kHeldBody - 1};
    }
  }
  return {};
}

// A non-blocking socket connecting to host:port, or -1.
int StartConnect(const std::string& host, int port, bool smallReceiveBuffer) {
  sockaddr_storage addr{};
  const socklen_t len = NumericAddress(host, port, addr);
  if (len == 0) {
    return -1;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (smallReceiveBuffer) {
    // Before the connect, so that the window the server sees is small from the start.
    int size = kSlowReaderBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string_view AttackName(AttackKind kind) {
  switch (kind) {
    case AttackKind::kTrailerFlood:
      return "trailer-flood";
    case AttackKind::kShortTrailers:
      return "short-trailers";
    case AttackKind::kSlowReader:
      return "slow-reader";
    case AttackKind::kBodyHolder:
      return "body-holder";
  }
  return "";
}

runkit::Result<AttackKind> ParseAttackKind(std::string_view name) {
  for (AttackKind k : {AttackKind::kTrailerFlood, AttackKind::kShortTrailers,
                       AttackKind::kSlowReader, AttackKind::kBodyHolder}) {
    if (AttackName(k) == name) return k;
  }
  return runkit::Fail(runkit::Errorf("unknown attack {:?}", name));
}

struct Attack::Peer {
  int fd = -1;
  size_t offset = 0;  // of the script
};

Attack::Attack(std::string host, int port, AttackOptions options)
    : host_(std::move(host)), port_(port), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

Attack::~Attack() {
  stop_ = true;
  thread_.join();
}

bool Attack::WaitSent(long bytes, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (sent_.load() < bytes) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Attack::run() {
  const Script script = ScriptOf(options_);
  const bool slowReader = options_.kind == AttackKind::kSlowReader;
  std::vector<Peer> peers(size_t(std::max(options_.connections, 0)));
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  std::string chunk;
  const auto start = Clock::now();
  size_t allowance = 0;  // bytes the rate lets the attack send so far
  auto open = [&](Peer& p) {
    p.fd = StartConnect(host_, port_, slowReader);
    p.offset = 0;
    if (p.fd >= 0) ++opened_;
  };
  auto drop = [&](Peer& p) {
    ::close(p.fd);
    p.fd = -1;
    ++closed_;
  };
  for (Peer& p : peers) open(p);

  while (!stop_.load()) {
    if (options_.bytesPerSecond > 0) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      allowance = size_t(double(options_.bytesPerSecond) * double(us.count()) / 1e6);
    }
    fds.clear();
    which.clear();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      if (p.fd < 0) continue;
      bool more = script.total == 0 || p.offset < script.total;
      // The answers are never read: only the server's close is watched for.
      fds.push_back({p.fd, short(POLLRDHUP | (more ? POLLOUT : 0)), 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 5) < 0 && errno != EINTR) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      Peer& p = peers[which[k]];
      short ev = fds[k].revents;
      if (ev & (POLLERR | POLLHUP | POLLRDHUP)) {
        drop(p);
        continue;
      }
      if (!(ev & POLLOUT)) continue;
      if (options_.bytesPerSecond > 0 && size_t(sent_.load()) >= allowance) continue;
      size_t want = kSendChunk;
      if (script.total > 0) want = std::min(want, script.total - p.offset);
      chunk.clear();
      for (size_t at = p.offset; chunk.size() < want;) {
        if (at < script.preamble.size()) {
          size_t n = std::min(want - chunk.size(), script.preamble.size() - at);
          chunk.append(script.preamble, at, n);
          at += n;
        } else {
          size_t in = (at - script.preamble.size()) % script.unit.size();
          size_t n = std::min(want - chunk.size(), script.unit.size() - in);
          chunk.append(script.unit, in, n);
          at += n;
        }
      }
      ssize_t n = ::send(p.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.offset += size_t(n);
        sent_ += n;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        drop(p);
      }
    }
    if (!options_.reconnect) continue;
    size_t reopened = 0;
    for (Peer& p : peers) {
      if (p.fd >= 0 || reopened == kReopensPerRound) continue;
      open(p);
      ++reopened;
    }
  }
  for (Peer& p : peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

runkit::Result<std::chrono::microseconds> TimeRequest(const std::string& host, int port,
                                                      std::string_view request,
                                                      std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto conn = RawConnection::Open(host, port);
  if (!conn) return runkit::Fail(conn.error());
  if (auto st = (*conn)->Send(request); !st) return runkit::Fail(st.error());
  auto res = (*conn)->Read(false, timeout);
  if (!res) return runkit::Fail(res.error());
  if (res->status != 200) return runkit::Fail(runkit::Errorf("answered {}", res->status));
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

runkit::Result<size_t> ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    size_t kib = 0;
    const char* digits = line.c_str() + std::min(line.find_first_of("0123456789"), line.size());
    if (std::from_chars(digits, line.c_str() + line.size(), kib).ec != std::errc()) break;
    return kib * 1024;
  }
  return runkit::Fail(runkit::Errorf("no VmRSS for process {}", pid));
}

}  // namespace keystrel::testing
