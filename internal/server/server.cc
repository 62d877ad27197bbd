#include "internal/server/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "runkit/server/health.h"

namespace keystrel::server {
namespace {

using runkit::server::DependencyCheck;

// Every interface, as an empty host means.
constexpr char kAnyHost[] = "0.0.0.0";

void printStartFailure(std::string_view error) {
  std::string line = fmt::format("Failed to start HTTP server: {}\n", error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

runkit::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return runkit::Fail(fmt::format("address {}: missing port in address", addr));
  }
  ListenAddress out;
  out.host = std::string(addr.substr(0, colon));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string_view port = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return runkit::Fail(fmt::format("address {}: invalid port", addr));
  }
  return out;
}

Server::Server(std::string addr, std::shared_ptr<Metrics> metrics, runkit::Clock& clock)
    : addr_(std::move(addr)), metrics_(std::move(metrics)), clock_(clock) {}

Server::~Server() { (void)Stop(); }

void Server::Start(runkit::Time startTime, std::function<bool()> natsConnected,
                   std::function<bool()> depCheck) {
  auto router = std::make_shared<httplib::Server>();
  auto deps = [natsConnected, depCheck] {
    std::vector<DependencyCheck> checks;
    checks.push_back({"nats", natsConnected ? natsConnected() : false});
    if (depCheck) checks.push_back({"dependencies", depCheck()});
    return checks;
  };
  runkit::server::RegisterHealthEndpoints(*router, "keystrel", startTime, deps, clock_);
  runkit::server::HandleAllMethods(
      *router, "/info", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(std::string(kInfoDocument), "application/json");
      });
  if (metrics_) {
    runkit::server::HandleAllMethods(
        *router, "/metrics",
        [metrics = metrics_, natsConnected](const httplib::Request&, httplib::Response& res) {
          res.status = 200;
          res.set_content(metrics->Scrape(natsConnected && natsConnected()),
                          "text/plain; version=0.0.4; charset=utf-8");
        });
  }
  // The router's default also sets SO_REUSEPORT, which would let a second server (or another
  // program) bind the same port and take part of the traffic; an address in use must fail.
  router->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  router->set_read_timeout(kIOTimeout);
  router->set_write_timeout(kIOTimeout);

  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    server_ = router;
    serving_ = true;  // from here on Stop keeps at it until the accept loop has seen it
  }

  auto addr = ParseListenAddress(addr_);
  if (!addr) {
    serving_ = false;
    printStartFailure(fmt::format("listen tcp {}", addr.error().message()));
    return;
  }
  const std::string host = addr->host.empty() ? kAnyHost : addr->host;
  errno = 0;
  int port = addr->port == 0 ? router->bind_to_any_port(host)
                             : (router->bind_to_port(host, addr->port) ? addr->port : -1);
  if (port < 0) {
    int err = errno;
    serving_ = false;
    printStartFailure(
        fmt::format("listen tcp {}: {}", addr_, err != 0 ? std::strerror(err) : "cannot listen"));
    return;
  }
  port_ = port;
  bool ok = router->listen_after_bind();
  serving_ = false;
  port_ = 0;
  std::lock_guard lock(mu_);
  if (!ok && !stopped_) printStartFailure(fmt::format("accept tcp {}: serving failed", addr_));
}

runkit::Status Server::Stop() {
  std::shared_ptr<httplib::Server> router;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    router = server_;
  }
  if (!router) return runkit::Ok();
  // The router ignores a stop that arrives between binding and entering its accept loop, so
  // repeat it until the loop has seen it or Start has given up serving.
  for (int i = 0; i < 2000; ++i) {
    bool wasRunning = router->is_running();
    router->stop();
    if (wasRunning || !serving_.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return runkit::Ok();
}

std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<Metrics> metrics,
                                  runkit::Clock& clock) {
  return std::make_unique<Server>(std::move(addr), std::move(metrics), clock);
}

}  // namespace keystrel::server
