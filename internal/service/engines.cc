#include "internal/service/handler.h"

#include "internal/service/inputs.h"

namespace keystrel::service {

// Not built yet: these operations answer as unknown until their group lands.
void Handler::handleMountEngine(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleEnableAuthBackend(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleWriteKeepFile(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleListAuthMethods(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleGetAuthMethodRoles(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleGetAuthMethodPolicy(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

}  // namespace keystrel::service
