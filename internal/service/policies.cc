// ACL policies: create or replace one (from the caller's text or the built-in default), and
// delete one.
#include <fmt/format.h>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

// The default policy: read access to one folder of the "container-secret" mount. With a team
// it is that team's folder in every first-level folder; without one, the folder named like
// the policy. The names are escaped for the quoted paths, which leaves ordinary names as they
// are.
std::string buildDefaultPolicy(std::string_view name, std::string_view team) {
  const std::string trimmedTeam = trimSpace(team);
  const std::string folder = trimmedTeam.empty() ? hclQuoted(name) : "*/" + hclQuoted(trimmedTeam);
  return fmt::format(
      "path \"container-secret/data/{0}/*\" {{\n"
      "  capabilities = [\"read\", \"list\"]\n"
      "}}\n"
      "path \"container-secret/metadata/{0}/*\" {{\n"
      "  capabilities = [\"list\"]\n"
      "}}",
      folder);
}

}  // namespace

void handleCreatePolicy(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                        ServiceResponse& resp) {
  const auto name =
      requiredNonEmpty(firstNonEmptyInput(cmd, "name", "policy_name"), "name is required", resp);
  if (!name) return;
  std::string policy = stringInputOr(cmd, "policy", "");
  if (policy.empty()) policy = buildDefaultPolicy(*name, stringInputOr(cmd, "team", ""));
  if (trimSpace(policy).empty()) {
    failInput(resp, "policy (HCL content) is required");
    return;
  }

  if (!writePolicy(api, ctx, *name, policy, {kVaultError, "failed to create policy " + *name},
                   resp)) {
    return;
  }
  succeed(resp, Json{{"name", *name}, {"created", true}});
}

void handleDeletePolicy(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                        ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "policy_name", resp);
  if (!name) return;

  if (!deleteStep(api, ctx, policyPath(*name),
                  {kDeletePolicyError, "Failed to delete policy " + *name}, resp)) {
    return;
  }
  runkit::Logf("Deleted policy: {}", *name);
  succeed(resp, Json{{"policy", *name}, {"deleted", true}});
}

}  // namespace keystrel::service
