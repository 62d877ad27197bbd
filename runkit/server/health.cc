#include "runkit/server/health.h"

#include <utility>

#include "runkit/base/json.h"

namespace runkit::server {
namespace {

constexpr char kContentType[] = "application/json";

// The router matches a route's pattern as a regular expression over the whole path; escaping
// makes every route an exact, literal path.
std::string literalPattern(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool allOK(const std::vector<DependencyCheck>& deps) {
  for (const auto& d : deps) {
    if (!d.OK) return false;
  }
  return true;
}

}  // namespace

std::string EncodeHealthResponse(const HealthResponse& r) {
  std::string out = "{\"status\":";
  AppendJSONString(out, r.Status);
  out += ",\"service_name\":";
  AppendJSONString(out, r.ServiceName);
  out += ",\"timestamp\":";
  AppendJSONString(out, FormatRFC3339NanoLocal(r.Timestamp));
  out += ",\"uptime_seconds\":";
  out += std::to_string(r.UptimeSeconds);
  out += ",\"checks\":{";
  bool first = true;
  for (const auto& [name, ok] : r.Checks) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ok ? ":true" : ":false";
  }
  out += "}}\n";
  return out;
}

HealthResponse MakeHealthResponse(const std::string& serviceName, Time startTime, Time now,
                                  const std::vector<DependencyCheck>& deps) {
  HealthResponse r;
  r.ServiceName = serviceName;
  r.Timestamp = now;
  for (const auto& d : deps) r.Checks[d.Name] = d.OK;
  r.Status = allOK(deps) ? "healthy" : "unhealthy";
  // Integer division truncates towards zero: the fraction of a second is cut off.
  r.UptimeSeconds = (now.UnixNano() - startTime.UnixNano()) / 1'000'000'000;
  return r;
}

void HandleAllMethods(httplib::Server& mux, const std::string& path,
                      const httplib::Server::Handler& handler) {
  const std::string pattern = literalPattern(path);
  mux.Get(pattern, handler);
  mux.Post(pattern, handler);
  mux.Put(pattern, handler);
  mux.Patch(pattern, handler);
  mux.Delete(pattern, handler);
  mux.Options(pattern, handler);
}

void RegisterHealthEndpoints(httplib::Server& mux, std::string serviceName, Time startTime,
                             std::function<std::vector<DependencyCheck>()> deps, Clock& clock) {
  HandleAllMethods(mux, "/health",
                   [serviceName = std::move(serviceName), startTime, deps, &clock](
                       const httplib::Request&, httplib::Response& res) {
                     HealthResponse r =
                         MakeHealthResponse(serviceName, startTime, clock.Now(), deps());
                     res.status = r.Status == "healthy" ? 200 : 503;
                     res.set_content(EncodeHealthResponse(r), kContentType);
                   });
  HandleAllMethods(mux, "/ready", [deps](const httplib::Request&, httplib::Response& res) {
    if (allOK(deps())) {
      res.status = 200;
      res.set_content("{\"status\":\"ready\"}\n", kContentType);
    } else {
      res.status = 503;
      res.set_content("{\"status\":\"not ready\"}\n", kContentType);
    }
  });
  HandleAllMethods(mux, "/live", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"status\":\"alive\"}\n", kContentType);
  });
}

}  // namespace runkit::server
