// RawConnection: one TCP connection to an HTTP server over which a test sends exactly the bytes
// it wants and reads the answers back one at a time. Tricklers: connections that send an
// endless request head one byte at a time, as a slow or hostile client does. Every wait is
// bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runkit/base/error.h"
#include "tests/support/wait.h"

namespace keystrel::testing {

// The bound of every wait in this helper unless a call says otherwise: the tests' own bound.
inline constexpr std::chrono::milliseconds kHttpWait = kWait;

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "<absent>".
  std::string Header(const std::string& name) const;
};

class RawConnection {
 public:
  // Connects to `host` (an IPv4 or IPv6 literal) and `port`; with a `receiveBuffer` size in
  // bytes, the socket's receive buffer is that small (a client that reads slowly).
  static runkit::Result<std::unique_ptr<RawConnection>> Open(const std::string& host, int port,
                                                             int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  runkit::Status Send(std::string_view bytes);
  // Reads the next answer: status line, headers and a body of its Content-Length (none for an
  // answer to HEAD when `head`, or for 1xx, 204 and 304). Fails when the connection ends first
  // or nothing complete arrives within `timeout`.
  runkit::Result<RawResponse> Read(bool head = false,
                                   std::chrono::milliseconds timeout = kHttpWait);
  // True when the server closed the connection (end of stream or reset) within `timeout`;
  // whatever arrives before is dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = kHttpWait);
  // Reads and drops at most `max` bytes of what has arrived or arrives within `timeout`; how
  // many (0 when none came), or an error once the server has closed the connection.
  runkit::Result<size_t> Discard(size_t max, std::chrono::milliseconds timeout);
  // True when bytes of an answer have arrived within `timeout` (they stay to be read).
  bool WaitData(std::chrono::milliseconds timeout = kHttpWait);
  // Ends the sending direction (the server sees the end of the request stream).
  void ShutdownWrite();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  // Appends what arrives within the time left; false on end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buffered_;
};

// Sends `request` on a new connection to host:port and reads one answer.
runkit::Result<RawResponse> Exchange(const std::string& host, int port, std::string_view request,
                                     bool head = false);

// `count` connections to host:port, each sending "GET / HTTP/1.1\r\nX-Slow: aaa..." one byte
// every `interval` from one thread of its own, never finishing the head, until destroyed. A
// connection the server closes is not opened again.
class Tricklers {
 public:
  Tricklers(const std::string& host, int port, int count, std::chrono::milliseconds interval);
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  // How many connections were opened.
  int Opened() const { return int(fds_.size()); }
  // Waits until every connection has sent `perConnection` bytes of its head (the server holds
  // them all mid-request); false when that did not happen within `timeout`.
  bool WaitSent(long perConnection, std::chrono::milliseconds timeout = kHttpWait) const;

 private:
  void run(std::chrono::milliseconds interval);
  std::vector<int> fds_;
  std::atomic<long> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when a socket can be bound to [::1] here (the machine has IPv6 loopback).
bool HaveIPv6Loopback();

}  // namespace keystrel::testing
