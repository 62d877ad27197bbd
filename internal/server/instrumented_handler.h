// InstrumentedHandler: a CommandHandler that passes every command on to another one and
// records its operation, response status and duration in Metrics.
#pragma once

#include "internal/nats/command_handler.h"
#include "internal/server/metrics.h"

namespace keystrel::server {

class InstrumentedHandler : public nats::CommandHandler {
 public:
  // `inner` and `metrics` must outlive the handler.
  InstrumentedHandler(nats::CommandHandler& inner, Metrics& metrics)
      : inner_(inner), metrics_(metrics) {}

  // `inner`'s answer, unchanged.
  runkit::Result<runkit::nats::ServiceResponse> HandleCommand(
      const runkit::Context& ctx, const runkit::nats::WorkflowCommand& command) override;

 private:
  nats::CommandHandler& inner_;
  Metrics& metrics_;
};

}  // namespace keystrel::server
