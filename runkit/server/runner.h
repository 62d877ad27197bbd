// Run: the life cycle that keystrel shares with the engine's other worker services.
//
// Run starts the command consumer and waits up to 5 seconds for it to be ready, registers the
// service with the engine's registry and keeps it alive with heartbeats, starts the HTTP server
// with its probe endpoints, waits for SIGINT, SIGTERM or the end of the caller's context, and
// then shuts down in a fixed order: consumer closed, HTTP server stopped, registration
// withdrawn, heartbeats stopped. It reports what it does in a structured JSON log on standard
// error (structured_log.h); "NATS consumer error" is logged when the consumer's Start returns
// an error, and for each failure the consumer reports through ReportErrorsTo.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/time.h"
#include "runkit/server/command_source.h"
#include "runkit/server/health.h"
#include "runkit/server/structured_log.h"
#include "runkit/server/task_group.h"

namespace runkit::server {

// The HTTP server Run drives.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  // Serves until Stop, blocking the calling thread. Uptime counts from `startTime`;
  // `natsConnected` and `depCheck` (which may be empty) are called from request threads.
  virtual void Start(Time startTime, std::function<bool()> natsConnected,
                     std::function<bool()> depCheck) = 0;
  // Stops serving; Start then returns.
  virtual Status Stop() = 0;
};

struct RunConfig {
  std::string ServiceName;
  std::string ServiceType;
  std::string Endpoint;
  std::optional<std::map<std::string, std::string>> Metadata;
  std::string RegistryURL;
  std::chrono::nanoseconds HeartbeatInterval{0};
  server::CommandSource* Consumer = nullptr;  // may be null; owned by the caller
  server::ManagedServer* Server = nullptr;    // may be null; owned by the caller
  // Passed to the server as its dependency check; may be empty. Called from request threads.
  std::function<bool()> DependencyCheck;
};

// What Run reads from its surroundings; the defaults are the process's own.
struct RunEnv {
  Clock* clock = nullptr;       // SystemClock() when null
  StructuredLog::Sink logSink;  // standard error when empty
  // Receives the consumer's task, which blocks in Consumer::Start until the caller's context
  // ends and so outlives Run. The caller joins it after ending the context. When null, the
  // task goes to a process-wide group that is never joined.
  TaskGroup* background = nullptr;
};

// How long Run waits for the consumer's readiness.
inline constexpr std::chrono::seconds kReadinessWait{5};

// Runs one life cycle and returns once shutdown is complete. Shutdown begins on SIGINT or
// SIGTERM (taken over only once the HTTP server task has been started, and given back when Run
// returns) or when `ctx` ends; Run never ends `ctx` itself. The consumer and the server must
// outlive Run; the consumer must also outlive the task handed to `env.background`.
// Returns no error on every path.
Status Run(const Context& ctx, const RunConfig& config, const RunEnv& env = {});

}  // namespace runkit::server
