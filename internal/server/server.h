// Server: keystrel's HTTP server. It serves the probe endpoints ("/health", "/ready", "/live")
// with the checks "nats" and "dependencies", the information document at "/info" and, when
// given Metrics, "/metrics". Every path matches exactly and answers every request method.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/server/metrics.h"
#include "runkit/base/clock.h"
#include "runkit/base/error.h"
#include "runkit/server/http_server.h"
#include "runkit/server/runner.h"

namespace keystrel::server {

// The body of "/info", sent without a trailing newline: "name" ("keystrel"), "version" (1.0.0),
// "description", then what the build is, as `keystrel --version` says it: "commit",
// "build_type", and the run-time versions "libnats", "libcurl" and "openssl".
std::string InfoDocument();

// The time each request may take to arrive (request line, headers and body, however slowly its
// bytes come) and each answer to leave.
inline constexpr std::chrono::seconds kIOTimeout{10};

class Server : public runkit::server::ManagedServer {
 public:
  // `addr` is "host:port"; an empty host listens on every address, IPv6 and IPv4 (IPv4 alone
  // where the machine has no IPv6), port 0 on a port the system picks. `metrics` may be null
  // (no "/metrics"); `clock` must outlive the server.
  Server(std::string addr, std::shared_ptr<Metrics> metrics, runkit::Clock& clock);
  ~Server() override;

  // Serves until Stop, blocking the calling thread. When the address cannot be listened on,
  // prints "Failed to start HTTP server: <error>" to standard output and returns. Returns at
  // once when Stop came first: a stopped server is not started again.
  void Start(runkit::Time startTime, std::function<bool()> natsConnected,
             std::function<bool()> depCheck) override;

  // Closes the listener at once; Start then returns. No error when Start has not yet listened.
  runkit::Status Stop() override;

  // What "/live" asks (called from request threads): while it says false, "/live" answers 503.
  // Without one the process is always alive. REQUIRES: called before Start.
  void SetLiveness(std::function<bool()> alive) { alive_ = std::move(alive); }

  // The port being listened on, or 0 while not listening.
  int Port() const { return port_.load(); }

 private:
  runkit::server::Router routes(runkit::Time startTime, std::function<bool()> natsConnected,
                                std::function<bool()> depCheck) const;

  const std::string addr_;
  const std::shared_ptr<Metrics> metrics_;
  runkit::Clock& clock_;
  std::function<bool()> alive_;

  std::mutex mu_;  // guards server_ and stopped_ between Start's and Stop's threads
  std::shared_ptr<runkit::server::HttpServer> server_;
  bool stopped_ = false;
  std::atomic<int> port_{0};
};

std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<Metrics> metrics = nullptr,
                                  runkit::Clock& clock = runkit::SystemClock());

// Splits "host:port" at its last colon (a bracketed IPv6 host loses its brackets). The error
// names the address when there is no colon or the port is not a number from 0 to 65535.
struct ListenAddress {
  std::string host;
  int port = 0;
};
runkit::Result<ListenAddress> ParseListenAddress(std::string_view addr);

}  // namespace keystrel::server
