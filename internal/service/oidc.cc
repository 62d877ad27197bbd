// OIDC roles, identity groups with their aliases, and the bootstrap of teams.
#include <fmt/format.h>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

constexpr std::string_view kGroupAliasPath = "identity/group-alias";

std::string groupPath(std::string_view name) { return fmt::format("identity/group/name/{}", name); }

// The policy of a team's members: list the team's secrets under "secret", read and delete them.
std::string teamPolicy(const std::string& team) {
  return "\npath \"secret/metadata/" + hclQuoted(team) +
         "/*\" {\n"
         "    capabilities = [\"list\"]\n"
         "}\n"
         "\n"
         "path \"secret/data/" +
         hclQuoted(team) +
         "/*\" {\n"
         "    capabilities = [\"list\", \"read\", \"delete\"]\n"
         "}\n";
}

// The accessor of the auth mount `mount` ("oidc" or "oidc/"), from the "sys/auth" listing.
runkit::Result<std::string> authMountAccessor(const Context& ctx, vault::VaultAPI& api,
                                              std::string mount) {
  auto mounts = api.Read(ctx, "sys/auth");
  if (!mounts) return runkit::Fail(runkit::Wrap("read sys/auth", mounts.error()));
  if (mount.empty() || mount.back() != '/') mount += '/';
  if (*mounts && (*mounts)->Data.is_object()) {
    auto entry = (*mounts)->Data.find(mount);
    if (entry != (*mounts)->Data.end()) {
      const std::string* accessor = textMember(*entry, "accessor");
      if (accessor != nullptr && !accessor->empty()) return *accessor;
    }
  }
  return runkit::Fail(runkit::Errorf("no auth mount at {} in sys/auth", mount));
}

// A group as Vault holds it, as far as its alias is concerned.
struct StoredGroup {
  std::string id;
  std::string type;     // "internal" or "external"
  std::string aliasID;  // empty: the group has no alias
  std::string aliasName;
  std::string aliasAccessor;
};

// The group named `name`, or nullopt when Vault has none.
runkit::Result<std::optional<StoredGroup>> readGroup(const Context& ctx, vault::VaultAPI& api,
                                                     const std::string& name) {
  const std::string path = groupPath(name);
  auto read = api.Read(ctx, path);
  if (!read) return runkit::Fail(runkit::Wrap("read " + path, read.error()));
  if (!hasData(*read)) return std::optional<StoredGroup>();
  const Json& data = (*read)->Data;
  const Json alias = data.value("alias", Json());
  return std::optional<StoredGroup>(StoredGroup{
      .id = stringMember(data, "id"),
      .type = stringMember(data, "type"),
      .aliasID = stringMember(alias, "id"),
      .aliasName = stringMember(alias, "name"),
      .aliasAccessor = stringMember(alias, "mount_accessor"),
  });
}

// The group's ID: the stored group's, else from the data of its write's answer, else from a
// read of the group by name (Vault answers an update of an existing group without a body).
runkit::Result<std::string> groupID(const Context& ctx, vault::VaultAPI& api,
                                    const std::string& name,
                                    const std::optional<StoredGroup>& stored,
                                    const Json& writtenData) {
  if (stored && !stored->id.empty()) return stored->id;
  if (std::string id = stringMember(writtenData, "id"); !id.empty()) return id;
  auto read = readGroup(ctx, api, name);
  if (!read) return runkit::Fail(read.error());
  if (*read && !(*read)->id.empty()) return (*read)->id;
  return runkit::Fail(runkit::Errorf("no group ID in {}", groupPath(name)));
}

// An identity group to write, with its optional alias.
struct GroupPlan {
  std::string name;
  std::vector<std::string> policies;  // sent as null when empty
  std::string aliasName;              // empty: no alias
  std::string aliasMount;             // the auth mount the alias belongs to
  StepFailure groupFailure;
};

StepFailure aliasFailure(std::string_view path) {
  return {kAliasCreateError, fmt::format("Failed to create alias {}", path)};
}

// The group that is to carry an alias, as Vault holds it (nullopt inside: no such group yet).
// Vault never changes a group's type and sets aliases only on external groups, so a group that
// exists as internal cannot take one. nullopt after filling `resp`: the read failed, or the
// group is internal.
std::optional<std::optional<StoredGroup>> groupForAlias(vault::VaultAPI& api, const Context& ctx,
                                                        const std::string& name,
                                                        ServiceResponse& resp) {
  auto read = readGroup(ctx, api, name);
  if (!read) {
    failStep(resp, aliasFailure(kGroupAliasPath), read.error());
    return std::nullopt;
  }
  if (*read && (*read)->type == "internal") {
    failStep(resp, aliasFailure(kGroupAliasPath),
             runkit::Errorf("group {} exists as an internal group, which cannot take an alias "
                            "(Vault does not change the type of a group)",
                            name));
    return std::nullopt;
  }
  return std::move(*read);
}

// Gives the written group `plan.name` its alias. Vault refuses to create an alias whose
// (mount, name) any alias holds, the group's own included, and keeps one alias per group: an
// alias that is already the group's is left as it is, another alias of the group is renamed
// (updated by its ID), and only a group without one gets a new alias. `stored` is the group as
// it was before the write, `writtenData` the data of the write's answer. False after filling
// `resp` with "alias_create_error".
bool writeAlias(vault::VaultAPI& api, const Context& ctx, const GroupPlan& plan,
                const std::optional<StoredGroup>& stored, const Json& writtenData,
                ServiceResponse& resp) {
  auto accessor = authMountAccessor(ctx, api, plan.aliasMount);
  if (!accessor) {
    failStep(resp, aliasFailure(kGroupAliasPath), accessor.error());
    return false;
  }
  if (stored && stored->aliasName == plan.aliasName && stored->aliasAccessor == *accessor) {
    return true;
  }
  const std::string path = stored && !stored->aliasID.empty()
                               ? fmt::format("{}/id/{}", kGroupAliasPath, stored->aliasID)
                               : std::string(kGroupAliasPath);
  auto id = groupID(ctx, api, plan.name, stored, writtenData);
  if (!id) {
    failStep(resp, aliasFailure(path), id.error());
    return false;
  }
  Json alias{{"name", plan.aliasName}, {"mount_accessor", *accessor}, {"canonical_id", *id}};
  return writeStep(api, ctx, path, alias, aliasFailure(path), resp).done;
}

// Writes the group by name and, when it has one, its alias, so that a second run over what the
// first left gives the same answer and the same state. A group with an alias is written
// "external", one without "internal". False after filling `resp`: `plan.groupFailure` for the
// group write, "alias_create_error" for any step of the alias (a group that is internal is
// refused before anything is written; a group written before a failing alias step stays).
bool writeIdentityGroup(vault::VaultAPI& api, const Context& ctx, const GroupPlan& plan,
                        ServiceResponse& resp) {
  const bool withAlias = !plan.aliasName.empty();
  std::optional<StoredGroup> stored;
  if (withAlias) {
    auto group = groupForAlias(api, ctx, plan.name, resp);
    if (!group) return false;
    stored = std::move(*group);
  }
  Json payload{{"name", plan.name},
               {"policies", plan.policies.empty() ? Json(nullptr) : stringArray(plan.policies)},
               {"type", withAlias ? "external" : "internal"}};
  auto written = writeStep(api, ctx, groupPath(plan.name), payload, plan.groupFailure, resp);
  if (!written) return false;
  return !withAlias || writeAlias(api, ctx, plan, stored, written.data, resp);
}

}  // namespace

void handleCreateOIDCRole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                          ServiceResponse& resp) {
  const auto role = requiredNonEmpty(cmd, "role_name", resp);
  if (!role) return;

  Json audiences = Json::array();
  const Json* given = arrayInput(cmd, "bound_audiences");
  if (given == nullptr || given->empty()) {
    audiences.push_back("vault");
  } else {
    for (const auto& a : *given) {
      if (a.is_string()) audiences.push_back(a);
    }
    if (audiences.empty()) audiences = nullptr;
  }
  std::vector<std::string> policies{"default"};
  for (auto& p : commaList(cmd, "policies")) policies.push_back(std::move(p));

  Json payload{{"role_type", "oidc"},
               {"bound_audiences", std::move(audiences)},
               {"token_policies", stringArray(policies)},
               {"user_claim", "preferred_username"}};
  // Vault requires redirect URIs on every OIDC role; without them it refuses the role and the
  // refusal is the answer.
  if (auto uris = normalizeStringList(rawInput(cmd, "allowed_redirect_uris")); !uris.empty()) {
    payload["allowed_redirect_uris"] = stringArray(uris);
  }
  if (!writeStep(api, ctx, fmt::format("auth/oidc/role/{}", *role), payload,
                 {kCreateError, fmt::format("Failed to create OIDC role {}", *role)}, resp)) {
    return;
  }
  runkit::Logf("Created OIDC role: {}", *role);
  succeed(resp, Json{{"role", *role}, {"created", true}});
}

void handleCreateOIDCIdentityGroup(vault::VaultAPI& api, const Context& ctx,
                                   const WorkflowCommand& cmd, ServiceResponse& resp) {
  const auto group = requiredNonEmpty(cmd, "group_name", resp);
  if (!group) return;
  const std::string aliasName = stringInputOr(cmd, "alias_name", "");
  const std::string aliasMount = stringInputOr(cmd, "alias_mount", "");
  runkit::Logf("Create OIDC identity group: name={}, policies={}, alias={}, mount={}", *group,
               stringInputOr(cmd, "policies", ""), aliasName, aliasMount);

  const bool withAlias = !aliasName.empty() && !aliasMount.empty();
  GroupPlan plan{
      .name = *group,
      .policies = commaList(cmd, "policies"),
      .aliasName = withAlias ? aliasName : "",
      .aliasMount = aliasMount,
      .groupFailure = {kGroupCreateError,
                       fmt::format("Failed to create identity group {}", groupPath(*group))},
  };
  if (!writeIdentityGroup(api, ctx, plan, resp)) return;
  runkit::Logf("Created OIDC identity group: {}", *group);
  succeed(resp, Json{{"group", *group}, {"alias", aliasName}, {"created", true}});
}

void handleDeleteIdentityGroup(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                               ServiceResponse& resp) {
  const auto group = requiredNonEmpty(cmd, "group_name", resp);
  if (!group) return;
  if (!deleteStep(api, ctx, groupPath(*group),
                  {kDeleteGroupError, fmt::format("Failed to delete identity group {}", *group)},
                  resp)) {
    return;
  }
  runkit::Logf("Deleted identity group: {}", *group);
  succeed(resp, Json{{"group", *group}, {"deleted", true}});
}

void handleInitTeam(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                    ServiceResponse& resp) {
  runBootstrap(cmd, resp, "commands", "teams", "Initialized teams", [&](const Json& entry) {
    auto team = entryName(entry, "name");
    if (!team) return EntryOutcome::Skipped();
    const std::string oidcGroup = entryName(entry, "oidc_group_name").value_or("");
    const std::string policy = *team + "-users";
    if (!writePolicy(api, ctx, policy, teamPolicy(*team),
                     {kPolicyCreateError, fmt::format("Failed to create policy {}", policy)},
                     resp)) {
      return EntryOutcome::Failed();
    }
    const std::string group = "vault-" + *team;
    GroupPlan plan{
        .name = group,
        .policies = {policy},
        .aliasName = oidcGroup,
        .aliasMount = "oidc",
        .groupFailure = {kGroupCreateError,
                         fmt::format("Failed to create identity group {}", group)},
    };
    if (!writeIdentityGroup(api, ctx, plan, resp)) {
      return EntryOutcome::Failed();
    }
    Json result{{"name", *team}, {"group", group}};
    if (!oidcGroup.empty()) result["alias"] = oidcGroup;
    return EntryOutcome::Collected(std::move(result));
  });
}

}  // namespace keystrel::service
