#include "internal/service/handler.h"

#include "internal/service/inputs.h"

namespace keystrel::service {

// Not built yet: these operations answer as unknown until their group lands.
void Handler::handleGetSecret(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleSetSecret(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleDeleteSecret(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

void Handler::handleListSecrets(const Context& ctx, const WorkflowCommand& cmd, ServiceResponse& resp) {
  handleUnknownOperation(ctx, cmd, resp);
}

}  // namespace keystrel::service
