// Secrets engines and auth backends: mounting, enabling, placeholder entries, and the
// inspection of auth methods and their roles.
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

// The server takes a "version" option only from the key-value engine and refuses it for every
// other type ("does not allow setting a version"), so only kv and kv-v2 carry it.
bool takesVersionOption(const std::string& type) { return type == "kv" || type == "kv-v2"; }

// The outputs of mount-engine and enable-auth-backend; `doneKey` is "mounted" or "enabled".
Json mountOutputs(const std::string& path, const std::string& type, std::string_view doneKey,
                  bool done, bool forced, bool skipped) {
  return Json{{"path", path},
              {"type", type},
              {std::string(doneKey), done},
              {"forced", forced},
              {"skipped", skipped}};
}

// One entry of list_auth_methods from a member of the "sys/auth" answer.
Json authMethodEntry(const std::string& path, const Json& info) {
  Json entry{{"path", path}, {"type", nullptr}};
  if (auto type = info.find("type"); type != info.end()) entry["type"] = *type;
  if (const std::string* description = textMember(info, "description")) {
    entry["description"] = *description;
  }
  return entry;
}

}  // namespace

void handleMountEngine(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                       ServiceResponse& resp) {
  const std::string path = stringInputOr(cmd, "path", "");
  const std::string type = stringInputOr(cmd, "type", "");
  const bool force = boolInput(cmd, "force");

  ReplacePlan plan{.path = "sys/mounts/" + path,
                   .payload = Json{{"type", type}, {"description", "Created by BPMN"}},
                   .force = force,
                   .existsWhen = ExistsWhen::kReadSucceeds,
                   .deleteFailure = {"deletion_error", "Failed to delete existing mount " + path},
                   .writeFailure = {"mount_error", "Failed to mount engine " + path}};
  if (takesVersionOption(type)) plan.payload["options"] = Json{{"version", "2"}};

  auto outcome = replaceAt(api, ctx, plan, resp);
  if (!outcome) return;
  if (outcome->skipped) {
    runkit::Logf("Mount engine already exists, skipping: path={}, type={}", path, type);
    succeed(resp, mountOutputs(path, type, "mounted", false, false, true));
    return;
  }
  runkit::Logf("Mounted engine: path={}, type={}", path, type);
  succeed(resp, mountOutputs(path, type, "mounted", true, force, false));
}

void handleEnableAuthBackend(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                             ServiceResponse& resp) {
  const std::string path = stringInputOr(cmd, "path", "");
  const std::string type = stringInputOr(cmd, "type", "");
  const bool force = boolInput(cmd, "force");

  const ReplacePlan plan{
      .path = "sys/auth/" + path,
      .payload = Json{{"type", type}},
      .force = force,
      .existsWhen = ExistsWhen::kReadSucceeds,
      .deleteFailure = {"deletion_error", "Failed to delete existing auth backend " + path},
      .writeFailure = {"enable_error", "Failed to enable auth backend " + path}};
  auto outcome = replaceAt(api, ctx, plan, resp);
  if (!outcome) return;
  if (outcome->skipped) {
    runkit::Logf("Auth backend already exists, skipping: path={}, type={}", path, type);
    // The backend is there, if not by this command: "enabled" stays true.
    succeed(resp, mountOutputs(path, type, "enabled", true, false, true));
    return;
  }
  runkit::Logf("Enabled auth backend: path={}, type={}", path, type);
  succeed(resp, mountOutputs(path, type, "enabled", true, force, false));
}

void handleWriteKeepFile(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const auto mount = requiredNonEmpty(cmd, "mount", resp);
  if (!mount) return;
  const std::string path = stringInputOr(cmd, "path", "");

  runkit::Logf("Write keep file: mount={}, path={}", *mount, path);
  const std::string fullPath = *mount + "/data/" + path;
  if (!writeStep(api, ctx, fullPath, Json{{"data", {{"keep", ".keep"}}}},
                 {"write_error", "Failed to write keep file " + fullPath}, resp)) {
    return;
  }
  runkit::Logf("Wrote keep file: {}", fullPath);
  succeed(resp, Json{{"written", true}, {"path", path}});
}

void handleListAuthMethods(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand&,
                           ServiceResponse& resp) {
  auto read = api.Read(ctx, "sys/auth");
  if (!read) {
    failStep(resp, {"vault_error", "failed to list auth methods"}, read.error());
    return;
  }
  Json methods = Json::array();
  if (*read && (*read)->Data.is_object()) {
    for (const auto& [path, info] : (*read)->Data.items()) {
      if (info.is_object()) methods.push_back(authMethodEntry(path, info));
    }
  }
  const size_t count = methods.size();
  succeed(resp, Json{{"auth_methods", std::move(methods)}, {"count", count}});
}

void handleGetAuthMethodRoles(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                              ServiceResponse& resp) {
  const std::string method = nonEmptyInputOr(cmd, "method", "approle");
  auto roles = listStep(api, ctx, "auth/" + method + "/role",
                        {"vault_error", "failed to list roles for " + method}, resp);
  if (!roles) return;
  succeed(resp, Json{{"method", method}, {"roles", stringArray(*roles)}, {"count", roles->size()}});
}

void handleGetAuthMethodPolicy(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                               ServiceResponse& resp) {
  const std::string method = nonEmptyInputOr(cmd, "method", "approle");
  const auto roleName = requiredNonEmpty(cmd, "role_name", resp);
  if (!roleName) return;
  const std::string role = method + "/" + *roleName;
  auto read = readStep(api, ctx, "auth/" + method + "/role/" + *roleName,
                       {"vault_error", "failed to get role " + role},
                       {"not_found", "role " + role + " not found"}, resp);
  if (!read) return;
  succeed(resp, Json{{"method", method}, {"role_name", *roleName}, {"data", read->Data}});
}

}  // namespace keystrel::service
