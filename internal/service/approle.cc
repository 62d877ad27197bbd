// AppRole administration under the mount "auth/approle": the bootstrap of roles with their
// directory-credentials policies, single-role creation (two input forms), reading, listing,
// deleting, and issuing secret IDs.
#include <fmt/format.h>

#include <chrono>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/duration.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

// Used for each bootstrapped role, and by handleCreateApproleRole when its "token_ttl" is
// unusable.
constexpr int64_t kDefaultTokenTTLSeconds = 3600;

// The role name goes in unchanged. Callers append "/role-id" or "/secret-id" to reach what lies
// beneath the role.
std::string rolePath(std::string_view roleName) {
  return "auth/approle/role/" + std::string(roleName);
}

// The policy of a bootstrapped role: read access to its directory-account credentials. The
// path and the capability are quoted, as the server's policy parser requires.
std::string directoryCredentialsPolicy(std::string_view roleName) {
  // Doubled braces print as single ones, since fmt takes a single brace for a placeholder.
  return fmt::format(
      "\npath \"ansible/data/ad/creds/{}/*\" {{\n"
      "    capabilities = [\"read\"]\n"
      "}}\n",
      hclQuoted(roleName));
}

// The role's ID, or "" when the read fails or gives none: a role that was just written
// counts as created whatever this read answers.
std::string readRoleID(vault::VaultAPI& api, const Context& ctx, std::string_view roleName) {
  // A read can succeed and still hold nothing, so both layers are tested before Data is touched.
  auto read = api.Read(ctx, rolePath(roleName) + "/role-id");
  if (!read) return "";
  return *read ? stringMember((*read)->Data, "role_id") : "";
}

// A duration text in whole seconds (fraction dropped toward zero); kDefaultTokenTTLSeconds
// for a missing, empty or unparsable text.
int64_t ttlSeconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultTokenTTLSeconds;
  auto parsed = runkit::ParseDuration(*text);
  if (!parsed) return kDefaultTokenTTLSeconds;
  // Only missing or unparsable texts get the default: a parsed 90 minutes gives 5400, and a parsed
  // half second gives 0, not 3600.
  return std::chrono::duration_cast<std::chrono::seconds>(*parsed).count();
}

// Order and duplicates are kept: "a" and "b" give "a,b".
std::string joinComma(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

}  // namespace

void handleInitApprole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                       ServiceResponse& resp) {
  auto setUpRole = [&](const Json& entry) {
    auto name = entryName(entry, "name");
    if (!name) return EntryOutcome::Skipped();
    if (!writePolicy(api, ctx, *name, directoryCredentialsPolicy(*name),
                     {kPolicyCreateError, "Failed to create policy " + *name}, resp)) {
      return EntryOutcome::Failed();
    }
    Json tokenPolicies = Json::array({"default"});
    auto extra = entry.find("policies");
    for (auto& p : stringElements(extra == entry.end() ? nullptr : &*extra)) {
      tokenPolicies.push_back(std::move(p));
    }
    tokenPolicies.push_back(*name);
    const std::string path = rolePath(*name);
    const Json role{{"role_name", *name},
                    {"token_policies", std::move(tokenPolicies)},
                    {"token_ttl", kDefaultTokenTTLSeconds}};
    if (!writeStep(api, ctx, path, role, {kApproleCreateError, "Failed to create AppRole " + path},
                   resp)) {
      return EntryOutcome::Failed();
    }
    return EntryOutcome::Collected(Json{{"name", *name}, {"role_id", readRoleID(api, ctx, *name)}});
  };
  runBootstrap(cmd, resp, "approle_roles", "roles", "Initialized AppRole roles", setUpRole);
}

void handleCreateApproleRole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                             ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "role_name", resp);
  if (!name) return;
  runkit::LogLine("Creating AppRole role");

  std::vector<std::string> policies{"default"};
  for (auto& p : commaList(cmd, "policies")) policies.push_back(std::move(p));
  const Json role{{"token_policies", stringArray(policies)},
                  {"token_ttl", ttlSeconds(stringInput(cmd, "token_ttl"))}};
  const std::string path = rolePath(*name);
  if (!writeStep(api, ctx, path, role, {kRoleCreateError, "Failed to create AppRole role " + path},
                 resp)) {
    return;
  }
  runkit::Logf("Created Approle role: {}", *name);
  succeed(resp, Json{{"role", *name}, {"created", true}});
}

void handleCreateApprole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "role_name", resp);
  if (!name) return;
  const std::vector<std::string> policies = stringElements(arrayInput(cmd, "policies"));
  if (policies.empty()) {
    failInput(resp, "at least one policy is required");
    return;
  }
  const std::string tokenTTL = nonEmptyInputOr(cmd, "token_ttl", "24h");
  Json role{{"policies", joinComma(policies)},
            {"token_ttl", tokenTTL},
            {"token_max_ttl", nonEmptyInputOr(cmd, "token_max_ttl", "72h")}};
  if (auto secretIDTTL = nonEmptyInputOr(cmd, "secret_id_ttl", ""); !secretIDTTL.empty()) {
    role["secret_id_ttl"] = secretIDTTL;
  }
  if (!writeStep(api, ctx, rolePath(*name), role,
                 {kVaultError, "failed to create approle " + *name}, resp)) {
    return;
  }
  succeed(resp, Json{{"role_name", *name},
                     {"role_id", readRoleID(api, ctx, *name)},
                     {"policies", stringArray(policies)},
                     {"token_ttl", tokenTTL},
                     {"created", true}});
}

void handleGetApprole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                      ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "role_name", resp);
  if (!name) return;
  auto read = readStep(api, ctx, rolePath(*name), {kVaultError, "failed to get approle " + *name},
                       {kNotFound, "approle " + *name + " not found"}, resp);
  if (!read) return;
  const Json& data = read->Data;
  auto field = [&](const char* key) -> Json {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? Json(nullptr) : *it;
  };
  succeed(resp, Json{{"role_name", *name},
                     {"role_id", readRoleID(api, ctx, *name)},
                     {"policies", field("policies")},
                     {"token_ttl", field("token_ttl")},
                     {"data", data}});
}

void handleListApproles(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand&,
                        ServiceResponse& resp) {
  auto names =
      listStep(api, ctx, "auth/approle/role", {kVaultError, "failed to list approles"}, resp);
  if (!names) return;
  succeed(resp, Json{{"approles", stringArray(*names)}, {"count", names->size()}});
}

void handleDeleteApprole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "role_name", resp);
  if (!name) return;
  if (!deleteStep(api, ctx, rolePath(*name),
                  {kDeleteApproleError, "Failed to delete AppRole " + *name}, resp)) {
    return;
  }
  runkit::Logf("Deleted AppRole: {}", *name);
  succeed(resp, Json{{"role", *name}, {"deleted", true}});
}

void handleRotateApproleSecretID(vault::VaultAPI& api, const Context& ctx,
                                 const WorkflowCommand& cmd, ServiceResponse& resp) {
  const auto name = requiredNonEmpty(cmd, "role_name", resp);
  if (!name) return;
  const Json* metadata = objectInput(cmd, "metadata");
  // The server takes secret-ID metadata only as a text holding a JSON object.
  // (Written where it is: a copy of a deeply nested input would recurse once per level.)
  const Json payload{{"metadata", metadata ? runkit::ToJSON(*metadata) : std::string("{}")}};
  auto written = writeStep(api, ctx, rolePath(*name) + "/secret-id", payload,
                           {kVaultError, "failed to rotate secret_id for " + *name}, resp);
  if (!written) return;
  // The new secret ID travels in this response alone: nothing here logs it.
  succeed(resp, Json{{"role_name", *name},
                     {"secret_id", stringMember(written.data, "secret_id")},
                     {"secret_id_accessor", stringMember(written.data, "secret_id_accessor")},
                     {"rotated", true}});
}

}  // namespace keystrel::service
