#include "internal/service/handler.h"

#include "internal/service/inputs.h"

namespace keystrel::service {

// Not built yet: these operations answer as unknown until their group lands.
void Handler::handleCreateK8SPolicy(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleCreateK8SAuthRole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleConfigureK8SAuth(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleCreateTeamClusterRole(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleDeleteK8SRoles(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

}  // namespace keystrel::service
