#include "runkit/server/health.h"

#include <utility>

#include "runkit/base/json.h"

namespace runkit::server {
namespace {

constexpr char kContentType[] = "application/json";

// True for an empty list, so a worker without dependencies counts as healthy.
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
  // The map keeps one result per name, but the status below looks at the whole list: "db" false,
  // then "db" true shows true under "checks" and still gives "unhealthy".
  for (const auto& d : deps) r.Checks[d.Name] = d.OK;
  r.Status = allOK(deps) ? "healthy" : "unhealthy";
  // Integer division truncates towards zero: the fraction of a second is cut off.
  r.UptimeSeconds = (now.UnixNano() - startTime.UnixNano()) / 1'000'000'000;
  return r;
}

void RegisterHealthEndpoints(Router& mux, std::string serviceName, Time startTime,
                             std::function<std::vector<DependencyCheck>()> deps, Clock& clock,
                             std::function<bool()> alive) {
  mux.Handle("/health", [serviceName = std::move(serviceName), startTime, deps, &clock](
                            const HttpRequest&, HttpResponse& res) {
    HealthResponse r = MakeHealthResponse(serviceName, startTime, clock.Now(), deps());
    res.Status = r.Status == "healthy" ? 200 : 503;
    res.ContentType = kContentType;
    res.Body = EncodeHealthResponse(r);
  });
  mux.Handle("/ready", [deps](const HttpRequest&, HttpResponse& res) {
    bool ready = allOK(deps());
    res.Status = ready ? 200 : 503;
    res.ContentType = kContentType;
    res.Body = ready ? "{\"status\":\"ready\"}\n" : "{\"status\":\"not ready\"}\n";
  });
  mux.Handle("/live", [alive = std::move(alive)](const HttpRequest&, HttpResponse& res) {
    bool living = !alive || alive();
    res.Status = living ? 200 : 503;
    res.ContentType = kContentType;
    res.Body = living ? "{\"status\":\"alive\"}\n" : "{\"status\":\"dead\"}\n";
  });
}

}  // namespace runkit::server
