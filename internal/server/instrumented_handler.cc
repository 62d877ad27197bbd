#include "internal/server/instrumented_handler.h"

#include <chrono>

namespace keystrel::server {

runkit::Result<runkit::nats::ServiceResponse> InstrumentedHandler::HandleCommand(
    const runkit::Context& ctx, const runkit::nats::WorkflowCommand& command) {
  struct InFlight {
    Metrics& m;
    explicit InFlight(Metrics& metrics) : m(metrics) { m.CommandStarted(); }
    ~InFlight() { m.CommandEnded(); }
  } inFlight(metrics_);
  auto start = std::chrono::steady_clock::now();
  auto result = inner_.HandleCommand(ctx, command);
  auto elapsed = std::chrono::steady_clock::now() - start;
  metrics_.RecordCommand(
      command.Operation,
      result ? std::string_view(result->Status) : std::string_view("handler_error"), elapsed);
  return result;
}

}  // namespace keystrel::server
