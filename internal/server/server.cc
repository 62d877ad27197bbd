#include "internal/server/server.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "internal/version/libraries.h"
#include "internal/version/version.h"
#include "runkit/base/ascii.h"
#include "runkit/base/json.h"
#include "runkit/server/health.h"

namespace keystrel::server {
namespace {

using runkit::server::DependencyCheck;
using runkit::server::HttpRequest;
using runkit::server::HttpResponse;

// A JSON member, with the comma before it unless it is the first.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  runkit::AppendJSONString(out, key);
  out += ':';
  runkit::AppendJSONString(out, value);
}

// Flushed at once, because standard output is usually buffered when it is not a terminal and the
// message could otherwise stay unseen.
void printStartFailure(std::string_view error) {
  std::string line = fmt::format("Failed to start HTTP server: {}\n", error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string InfoDocument() {
  std::string out = "{";
  appendMember(out, "name", "keystrel");
  appendMember(out, "version", version::kVersion);
  appendMember(out, "description", "Secret management service for workflow automation");
  appendMember(out, "commit", version::kCommit);
  appendMember(out, "build_type", version::kBuildType);
  for (const version::Library& library : version::LinkedLibraries()) {
    appendMember(out, runkit::AsciiLower(library.name), library.version);
  }
  return out + "}";
}

runkit::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  // Searching from the right keeps the colons of an IPv6 host: "[::1]:8080" gives host "::1" and
  // port 8080, and ":8080" an empty host.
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
  // from_chars stops at the first non-digit, so "80a" is caught by comparing `end`. It accepts a
  // minus sign and numbers such as 70000, which the range test refuses.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return runkit::Fail(fmt::format("address {}: invalid port", addr));
  }
  return out;
}

Server::Server(std::string addr, std::shared_ptr<Metrics> metrics, runkit::Clock& clock)
    : addr_(std::move(addr)), metrics_(std::move(metrics)), clock_(clock) {}

// Stop does not wait for Start, which still writes port_ after Serve returns, so the thread
// running Start must have finished before destruction.
Server::~Server() { (void)Stop(); }

runkit::server::Router Server::routes(runkit::Time startTime, std::function<bool()> natsConnected,
                                      std::function<bool()> depCheck) const {
  runkit::server::Router router;
  auto deps = [natsConnected, depCheck] {
    std::vector<DependencyCheck> checks;
    checks.push_back({"nats", natsConnected ? natsConnected() : false});
    if (depCheck) checks.push_back({"dependencies", depCheck()});
    return checks;
  };
  runkit::server::RegisterHealthEndpoints(router, "keystrel", startTime, deps, clock_, alive_);
  router.Handle("/info", [info = InfoDocument()](const HttpRequest&, HttpResponse& res) {
    res.Status = 200;
    res.ContentType = "application/json";
    res.Body = info;
  });
  if (metrics_) {
    router.Handle("/metrics",
                  [metrics = metrics_, natsConnected](const HttpRequest&, HttpResponse& res) {
                    res.Status = 200;
                    res.ContentType = "text/plain; version=0.0.4; charset=utf-8";
                    res.Body = metrics->Scrape(natsConnected && natsConnected());
                  });
  }
  return router;
}

void Server::Start(runkit::Time startTime, std::function<bool()> natsConnected,
                   std::function<bool()> depCheck) {
  runkit::server::HttpServerOptions options;
  options.ReadTimeout = kIOTimeout;
  options.WriteTimeout = kIOTimeout;
  auto http = std::make_shared<runkit::server::HttpServer>(
      routes(startTime, std::move(natsConnected), std::move(depCheck)), options);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    server_ = http;  // a Stop from here on makes Serve return, also before it runs
  }

  auto addr = ParseListenAddress(addr_);
  if (!addr) {
    // The parse error already names the address, so addr_ is not added here as it is below.
    printStartFailure(fmt::format("listen tcp {}", addr.error().message()));
    return;
  }
  if (runkit::Status st = http->Listen(addr->host, addr->port); !st) {
    printStartFailure(fmt::format("listen tcp {}: {}", addr_, st.error().message()));
    return;
  }
  // Read back after Listen, so that a configured port 0 shows the port the system picked.
  port_ = http->Port();
  runkit::Status served = http->Serve();
  port_ = 0;
  if (!served) printStartFailure(fmt::format("accept tcp {}: {}", addr_, served.error().message()));
}

runkit::Status Server::Stop() {
  std::shared_ptr<runkit::server::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    http = server_;
  }
  // Called on a copied pointer with mu_ released, so the lock is never held while the server shuts
  // down.
  if (http) http->Stop();
  return runkit::Ok();
}

std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<Metrics> metrics,
                                  runkit::Clock& clock) {
  return std::make_unique<Server>(std::move(addr), std::move(metrics), clock);
}

}  // namespace keystrel::server
