#include "internal/service/handler.h"

#include "internal/service/inputs.h"

namespace keystrel::service {

// Not built yet: these operations answer as unknown until their group lands.
void Handler::handleInitApprole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleCreateApproleRole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleCreateApprole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleGetApprole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleListApproles(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleDeleteApprole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleRotateApproleSecretID(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

}  // namespace keystrel::service
