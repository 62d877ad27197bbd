// The probe endpoints every keystrel-style worker serves: "/health", "/ready" and "/live".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/time.h"
#include "runkit/server/http_server.h"

namespace runkit::server {

// One named dependency check and its result.
struct DependencyCheck {
  std::string Name;
  bool OK = false;
};

// The body of "/health".
struct HealthResponse {
  std::string Status;  // "healthy" or "unhealthy"
  std::string ServiceName;
  Time Timestamp;  // written in local time with up to nine fraction digits
  int64_t UptimeSeconds = 0;
  std::map<std::string, bool> Checks;  // written with keys in ascending byte order
};

// The JSON object of `r`, members in field order, followed by one newline.
std::string EncodeHealthResponse(const HealthResponse& r);

// Builds the answer of "/health" at `now` from the checks `deps` returned: "unhealthy" when any
// check failed, a later check replacing an earlier one of the same name, uptime in whole
// seconds since `startTime` (fraction cut off).
HealthResponse MakeHealthResponse(const std::string& serviceName, Time startTime, Time now,
                                  const std::vector<DependencyCheck>& deps);

// Registers "/health", "/ready" and "/live" on `mux` (every request method, exact paths).
// `deps` must be set; it is called once per request of "/health" and "/ready", on the server's
// worker threads, so it must be safe from any thread, as must `alive` (called per request of
// "/live"; empty: always alive). Times are read from `clock`, which must outlive the server.
//   "/health": 200 when healthy, 503 when not; the HealthResponse.
//   "/ready":  200 {"status":"ready"} when every check is OK (or there is none), else
//              503 {"status":"not ready"}.
//   "/live":   200 {"status":"alive"}, or 503 {"status":"dead"} once `alive` says false: the
//              process can no longer recover by itself and wants a restart.
// Every answer is "application/json" and its body ends with a newline.
void RegisterHealthEndpoints(Router& mux, std::string serviceName, Time startTime,
                             std::function<std::vector<DependencyCheck>()> deps,
                             Clock& clock = SystemClock(), std::function<bool()> alive = {});

}  // namespace runkit::server
