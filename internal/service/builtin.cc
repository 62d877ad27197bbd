#include "internal/service/handler.h"

#include "internal/service/inputs.h"

namespace keystrel::service {

// Not built yet: these operations answer as unknown until their group lands.
void Handler::handleEcho(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleInfo(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleHealthCheck(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleCompensate(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleEncodeBase64(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleDecodeBase64(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

}  // namespace keystrel::service
