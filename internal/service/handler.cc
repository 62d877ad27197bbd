#include "internal/service/handler.h"

#include <algorithm>
#include <array>
#include <exception>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "runkit/base/log.h"

namespace keystrel::service {

// The operations, declared by the group file that defines them.
// builtin.cc
LocalOperation handleEcho, handleInfo, handleHealthCheck, handleCompensate, handleEncodeBase64,
    handleDecodeBase64;
// secrets.cc
LocalOperation handleGetSecret, handleSetSecret, handleDeleteSecret, handleListSecrets;
// engines.cc
VaultOperation handleMountEngine, handleEnableAuthBackend, handleWriteKeepFile,
    handleListAuthMethods, handleGetAuthMethodRoles, handleGetAuthMethodPolicy;
// policies.cc
VaultOperation handleCreatePolicy, handleDeletePolicy;
// approle.cc
VaultOperation handleInitApprole, handleCreateApproleRole, handleCreateApprole, handleGetApprole,
    handleListApproles, handleDeleteApprole, handleRotateApproleSecretID;
// kubernetes.cc
VaultOperation handleCreateK8SPolicy, handleCreateK8SAuthRole, handleConfigureK8SAuth,
    handleCreateTeamClusterRole, handleDeleteK8SRoles;
// oidc.cc
VaultOperation handleCreateOIDCRole, handleCreateOIDCIdentityGroup, handleDeleteIdentityGroup,
    handleInitTeam;
// gitlab.cc
VaultOperation handleInitGitLabJWT;
// directory.cc
VaultOperation handleGetADPassword, handleRotateADPassword;

namespace {

// Every name keystrel answers, by group. An alias is a row of its own with its target's
// function.
constexpr OperationRow kRows[] = {
    {"echo", handleEcho},
    {"info", handleInfo},
    {"health_check", handleHealthCheck},
    {"compensate", handleCompensate},
    {"encode_base64", handleEncodeBase64},
    {"decode_base64", handleDecodeBase64},

    {"get_secret", handleGetSecret},
    {"set_secret", handleSetSecret},
    {"delete_secret", handleDeleteSecret},
    {"list_secrets", handleListSecrets},

    {"mount-engine", handleMountEngine},
    {"enable-auth-backend", handleEnableAuthBackend},
    {"write-keep-file", handleWriteKeepFile},
    {"list_auth_methods", handleListAuthMethods},
    {"get_auth_method_roles", handleGetAuthMethodRoles},
    {"get_auth_method_policy", handleGetAuthMethodPolicy},

    {"create-policy", handleCreatePolicy},
    {"create_policy", handleCreatePolicy},
    {"delete_policy", handleDeletePolicy},

    {"init-approle", handleInitApprole},
    {"create-approle-role", handleCreateApproleRole},
    {"create_approle", handleCreateApprole},
    {"get_approle", handleGetApprole},
    {"list_approles", handleListApproles},
    {"delete_approle", handleDeleteApprole},
    {"rotate-approle-secret-id", handleRotateApproleSecretID, Rerun::kFreshEachRun},
    {"rotate_approle_secret_id", handleRotateApproleSecretID, Rerun::kFreshEachRun},

    {"create-k8s-policy", handleCreateK8SPolicy},
    {"create-k8s-auth-role", handleCreateK8SAuthRole},
    {"configure-k8s-auth", handleConfigureK8SAuth},
    {"create-team-cluster-role", handleCreateTeamClusterRole},
    {"delete_k8s_roles", handleDeleteK8SRoles},

    {"create-oidc-role", handleCreateOIDCRole},
    {"create-oidc-identity-group", handleCreateOIDCIdentityGroup},
    {"delete_identity_group", handleDeleteIdentityGroup},
    {"init-team", handleInitTeam},

    {"init-gitlab-jwt", handleInitGitLabJWT},

    {"get_ad_password", handleGetADPassword},
    {"rotate_ad_password", handleRotateADPassword, Rerun::kFreshEachRun},
};

// Orders by name alone. The lookup in findOperation must compare names the same way, or its binary
// search would miss rows.
constexpr bool byName(const OperationRow& a, const OperationRow& b) { return a.name < b.name; }

// Takes the array by value because kRows is const and the sort needs a copy it can change. The
// rows above can therefore stay grouped by subject, in whatever order reads best.
template <size_t N>
constexpr std::array<OperationRow, N> sortedByName(std::array<OperationRow, N> rows) {
  std::sort(rows.begin(), rows.end(), byName);
  return rows;
}

// Sorted by name so that lookup is a binary search.
constexpr auto kTable = sortedByName(std::to_array(kRows));

// Sorting puts equal names side by side, so comparing neighbours is enough: in a sorted table a
// row that is not less than the next one must equal it. Spelling variants count as different
// names: "create-policy" and "create_policy" both pass. With a real duplicate, the lookup would
// reach just the first of the two rows.
constexpr bool namesAreUnique() {
  return std::adjacent_find(kTable.begin(), kTable.end(), [](const auto& a, const auto& b) {
           return !byName(a, b);
         }) == kTable.end();
}
static_assert(namesAreUnique(), "every operation name stands in the table once");

const OperationRow* findOperation(std::string_view name) {
  // Gives the first row whose name is not less than `name`, which need not be a match:
  // "create_role" lands on "decode_base64".
  auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                             [](const OperationRow& e, std::string_view n) { return e.name < n; });
  // Both tests are needed: a name greater than every row gives end, which must not be
  // dereferenced, and another absent name gives some neighbouring row. The pointer goes into the
  // static table, so it stays valid while the program runs.
  return it != kTable.end() && it->name == name ? &*it : nullptr;
}

void handleUnknownOperation(const WorkflowCommand& command, ServiceResponse& resp) {
  fail(resp, kUnknownOperation, "Unknown operation: " + command.Operation);
}

}  // namespace

// Just the prefix is taken over by move; the store, the Vault adapter and the clock are borrowed.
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

// The span views the static table, so callers may keep it without a handler.
std::span<const OperationRow> Handler::Table() { return kTable; }

runkit::Result<ServiceResponse> Handler::HandleCommand(const Context& ctx,
                                                       const WorkflowCommand& command) {
  ServiceResponse resp;
  resp.ProcessedAt = clock_.Now();
  resp.CommandID = command.CommandID;
  resp.InstanceID = command.InstanceID;
  resp.TokenID = command.TokenID;
  resp.NodeID = command.NodeID;

  const OperationRow* op = findOperation(command.Operation);
  if (op == nullptr) {
    handleUnknownOperation(command, resp);
    return resp;
  }
  // Operations report their failures in the response. An exception is a fault of keystrel
  // itself (a library call that threw); it must not take the delivery thread down with it,
  // and the engine still gets an answer.
  try {
    run(*op, ctx, command, resp);
  } catch (const std::exception& e) {
    runkit::Logf("HandleCommand: operation {} failed unexpectedly: {}", command.Operation,
                 e.what());
    fail(resp, kInternalError, "internal error: " + std::string(e.what()));
  }
  return resp;
}

void Handler::run(const OperationRow& op, const Context& ctx, const WorkflowCommand& command,
                  ServiceResponse& resp) {
  if (!op.needsVault()) {
    op.local(LocalEnv{storage_, secretPrefix_, clock_}, ctx, command, resp);
    return;
  }
  // Checked before the operation reads anything: without Vault no input makes a difference.
  if (vaultAPI_ == nullptr) {
    fail(resp, kVaultNotConfigured,
         "Vault is not configured: keystrel runs with the in-memory secret store");
    return;
  }
  op.vault(*vaultAPI_, op.rerun == Rerun::kFreshEachRun ? vault::WithoutWriteReplays(ctx) : ctx,
           command, resp);
}

}  // namespace keystrel::service
