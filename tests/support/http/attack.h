// Hostile clients of an HTTP server, one kind for each way a server can be made to run out of
// memory or to starve its probes, run from one thread of their own; and the two figures that
// show whether the server held: the time a probe takes and the server's resident memory. The
// tests of keystrel's probe server and bench/probe-attack.sh use them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "runkit/base/error.h"
#include "tests/support/http/raw_http.h"

namespace keystrel::testing {

enum class AttackKind {
  // A chunked POST whose last chunk is followed by trailer fields without end, 1000-byte lines.
  kTrailerFlood,
  // The same with 3-byte trailer lines ("a:" LF): the most lines for the bytes.
  kShortTrailers,
  // 4000 pipelined GETs with a 2 KiB receive buffer, never reading an answer.
  kSlowReader,
  // A POST announcing 1 MiB - 1 of body, all of which but the last byte is sent; then it holds.
  kBodyHolder,
};

// "trailer-flood", "short-trailers", "slow-reader", "body-holder"; ParseAttackKind reads them.
std::string_view AttackName(AttackKind kind);
runkit::Result<AttackKind> ParseAttackKind(std::string_view name);

struct AttackOptions {
  AttackKind kind = AttackKind::kTrailerFlood;
  int connections = 1;
  std::string path = "/live";  // the target of every request
  // The bytes all connections together send per second at most; 0: as fast as the server
  // takes them.
  size_t bytesPerSecond = 0;
  bool reconnect = true;  // a connection the server closes is opened again
};

class Attack {
 public:
  // Opens the connections to `host` (an IP literal) and `port` and runs them until destroyed.
  Attack(std::string host, int port, AttackOptions options);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  long Sent() const { return sent_.load(); }      // bytes, all connections together
  long Opened() const { return opened_.load(); }  // connections, reopened ones included
  long Closed() const { return closed_.load(); }  // connections the server ended
  // Waits until Sent() reaches `bytes`; false when it did not within `timeout`.
  bool WaitSent(long bytes, std::chrono::milliseconds timeout = kHttpWait) const;

 private:
  struct Peer;
  void run();

  const std::string host_;
  const int port_;
  const AttackOptions options_;
  std::atomic<long> sent_{0};
  std::atomic<long> opened_{0};
  std::atomic<long> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How long `request` takes on a new connection to host:port, from the connect to the whole
// answer; an error when no answer came within `timeout`, or one with a status other than 200.
runkit::Result<std::chrono::microseconds> TimeRequest(
    const std::string& host, int port, std::string_view request,
    std::chrono::milliseconds timeout = kHttpWait);

// The resident memory of process `pid` in bytes, from VmRSS in /proc/<pid>/status.
runkit::Result<size_t> ResidentBytes(pid_t pid);

}  // namespace keystrel::testing
