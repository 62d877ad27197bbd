#include "internal/service/handler.h"

#include <algorithm>
#include <array>
#include <exception>

#include "internal/service/inputs.h"
#include "runkit/base/log.h"

namespace keystrel::service {

Handler::Handler(vault::Storage& storage, std::string secretPrefix, vault::VaultAPI* vaultAPI,
                 runkit::Clock& clock)
    : storage_(storage),
      secretPrefix_(std::move(secretPrefix)),
      vaultAPI_(vaultAPI),
      clock_(clock) {}

std::unique_ptr<Handler> NewHandler(vault::Storage& storage, std::string secretPrefix,
                                    vault::VaultAPI* vaultAPI, runkit::Clock& clock) {
  return std::make_unique<Handler>(storage, std::move(secretPrefix), vaultAPI, clock);
}

// Sorted by name so that lookup is a binary search; a test checks the order.
std::span<const Handler::TableEntry> Handler::Table() {
  static constexpr std::array<TableEntry, 39> kTable{{
      {"compensate", &Handler::handleCompensate},
      {"configure-k8s-auth", &Handler::handleConfigureK8SAuth},
      {"create-approle-role", &Handler::handleCreateApproleRole},
      {"create-k8s-auth-role", &Handler::handleCreateK8SAuthRole},
      {"create-k8s-policy", &Handler::handleCreateK8SPolicy},
      {"create-oidc-identity-group", &Handler::handleCreateOIDCIdentityGroup},
      {"create-oidc-role", &Handler::handleCreateOIDCRole},
      {"create-policy", &Handler::handleCreatePolicy},
      {"create-team-cluster-role", &Handler::handleCreateTeamClusterRole},
      {"create_approle", &Handler::handleCreateApprole},
      {"create_policy", &Handler::handleCreatePolicy},
      {"decode_base64", &Handler::handleDecodeBase64},
      {"delete_approle", &Handler::handleDeleteApprole},
      {"delete_identity_group", &Handler::handleDeleteIdentityGroup},
      {"delete_k8s_roles", &Handler::handleDeleteK8SRoles},
      {"delete_policy", &Handler::handleDeletePolicy},
      {"delete_secret", &Handler::handleDeleteSecret},
      {"echo", &Handler::handleEcho},
      {"enable-auth-backend", &Handler::handleEnableAuthBackend},
      {"encode_base64", &Handler::handleEncodeBase64},
      {"get_ad_password", &Handler::handleGetADPassword},
      {"get_approle", &Handler::handleGetApprole},
      {"get_auth_method_policy", &Handler::handleGetAuthMethodPolicy},
      {"get_auth_method_roles", &Handler::handleGetAuthMethodRoles},
      {"get_secret", &Handler::handleGetSecret},
      {"health_check", &Handler::handleHealthCheck},
      {"info", &Handler::handleInfo},
      {"init-approle", &Handler::handleInitApprole},
      {"init-gitlab-jwt", &Handler::handleInitGitLabJWT},
      {"init-team", &Handler::handleInitTeam},
      {"list_approles", &Handler::handleListApproles},
      {"list_auth_methods", &Handler::handleListAuthMethods},
      {"list_secrets", &Handler::handleListSecrets},
      {"mount-engine", &Handler::handleMountEngine},
      {"rotate-approle-secret-id", &Handler::handleRotateApproleSecretID},
      {"rotate_ad_password", &Handler::handleRotateADPassword},
      {"rotate_approle_secret_id", &Handler::handleRotateApproleSecretID},
      {"set_secret", &Handler::handleSetSecret},
      {"write-keep-file", &Handler::handleWriteKeepFile},
  }};
  return kTable;
}

runkit::Result<ServiceResponse> Handler::HandleCommand(const Context& ctx,
                                                       const WorkflowCommand& command) {
  ServiceResponse resp;
  resp.ProcessedAt = clock_.Now();
  resp.CommandID = command.CommandID;
  resp.InstanceID = command.InstanceID;
  resp.TokenID = command.TokenID;
  resp.NodeID = command.NodeID;

  const auto table = Table();
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(command.Operation),
                             [](const TableEntry& e, std::string_view n) { return e.name < n; });
  if (it == table.end() || it->name != command.Operation) {
    handleUnknownOperation(ctx, command, resp);
    return resp;
  }
  // Handlers report their failures in the response. An exception is a fault of keystrel
  // itself (a library call that threw); it must not take the delivery thread down with it,
  // and the engine still gets an answer.
  try {
    (this->*(it->handle))(ctx, command, resp);
  } catch (const std::exception& e) {
    runkit::Logf("HandleCommand: operation {} failed unexpectedly: {}", command.Operation,
                 e.what());
    fail(resp, "internal_error", "internal error: " + std::string(e.what()));
  }
  return resp;
}

void Handler::handleUnknownOperation(const Context&, const WorkflowCommand& command,
                                     ServiceResponse& resp) {
  fail(resp, "unknown_operation", "Unknown operation: " + command.Operation);
}

int64_t Handler::nowUnix() const { return clock_.Now().Unix(); }

bool Handler::requireVault(ServiceResponse& resp) const {
  if (vaultAPI_ != nullptr) return true;
  fail(resp, "vault_not_configured",
       "Vault is not configured: keystrel runs with the in-memory secret store");
  return false;
}

}  // namespace keystrel::service
