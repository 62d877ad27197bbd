// The interface the command consumer dispatches decoded commands to.
#pragma once

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/nats/records.h"

namespace keystrel::nats {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Either a response, or an error meaning that no response was produced.
  virtual runkit::Result<runkit::nats::ServiceResponse> HandleCommand(
      const runkit::Context& ctx, const runkit::nats::WorkflowCommand& command) = 0;
};

}  // namespace keystrel::nats
