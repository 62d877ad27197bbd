// Secrets engines and auth backends: mounting, enabling, placeholder entries, and the
// inspection of auth methods and their roles.
#include <fmt/format.h>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

// What mount-engine and enable-auth-backend differ in: where the thing lives, what is written
// there, and the texts of their answers and log lines.
struct MountKind {
  std::string_view apiPrefix;  // the path is appended: "sys/mounts/<path>"
  Json (*payload)(const std::string& type);
  std::string_view deleteText;  // "<deleteText> <path>: <error>" after a forced delete failed
  std::string_view writeCode;
  std::string_view writeText;   // "<writeText> <path>: <error>" after the write failed
  std::string_view skippedLog;  // "<skippedLog>: path=<path>, type=<type>"
  std::string_view writtenLog;  // "<writtenLog>: path=<path>, type=<type>"
  std::string_view doneKey;     // the output that says the thing is there
  bool doneWhenSkipped;         // that output when it was there before and not forced
};

Json enginePayload(const std::string& type) {
  Json payload{{"type", type}, {"description", "Created by BPMN"}};
  // The server takes a "version" option only from the key-value engine and refuses it for
  // every other type ("does not allow setting a version"), so only kv and kv-v2 carry it.
  if (type == "kv" || type == "kv-v2") payload["options"] = Json{{"version", "2"}};
  return payload;
}

Json authBackendPayload(const std::string& type) { return Json{{"type", type}}; }

constexpr MountKind kEngine{
    .apiPrefix = "sys/mounts/",
    .payload = enginePayload,
    .deleteText = "Failed to delete existing mount",
    .writeCode = kMountError,
    .writeText = "Failed to mount engine",
    .skippedLog = "Mount engine already exists, skipping",
    .writtenLog = "Mounted engine",
    .doneKey = "mounted",
    .doneWhenSkipped = false,
};

constexpr MountKind kAuthBackend{
    .apiPrefix = "sys/auth/",
    .payload = authBackendPayload,
    .deleteText = "Failed to delete existing auth backend",
    .writeCode = kEnableError,
    .writeText = "Failed to enable auth backend",
    .skippedLog = "Auth backend already exists, skipping",
    .writtenLog = "Enabled auth backend",
    .doneKey = "enabled",
    // The backend is there, if not by this command.
    .doneWhenSkipped = true,
};

// Mounts (or enables) what `kind` names at the input "path", keeping one that is there unless
// the input "force" is true.
void replaceMount(const MountKind& kind, vault::VaultAPI& api, const Context& ctx,
                  const WorkflowCommand& cmd, ServiceResponse& resp) {
  const std::string path = stringInputOr(cmd, "path", "");
  const std::string type = stringInputOr(cmd, "type", "");
  const bool force = boolInput(cmd, "force");

  const ReplacePlan plan{
      .path = std::string(kind.apiPrefix) + path,
      .payload = kind.payload(type),
      .force = force,
      .existsWhen = ExistsWhen::kReadSucceeds,
      .deleteFailure = {kDeletionError, fmt::format("{} {}", kind.deleteText, path)},
      .writeFailure = {std::string(kind.writeCode), fmt::format("{} {}", kind.writeText, path)}};
  auto outcome = replaceAt(api, ctx, plan, resp);
  if (!outcome) return;
  const bool skipped = outcome->skipped;
  runkit::Logf("{}: path={}, type={}", skipped ? kind.skippedLog : kind.writtenLog, path, type);
  succeed(resp, Json{{"path", path},
                     {"type", type},
                     {std::string(kind.doneKey), skipped ? kind.doneWhenSkipped : true},
                     {"forced", !skipped && force},
                     {"skipped", skipped}});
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
  replaceMount(kEngine, api, ctx, cmd, resp);
}

void handleEnableAuthBackend(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                             ServiceResponse& resp) {
  replaceMount(kAuthBackend, api, ctx, cmd, resp);
}

void handleWriteKeepFile(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const auto mount = requiredNonEmpty(cmd, "mount", resp);
  if (!mount) return;
  const std::string path = stringInputOr(cmd, "path", "");

  runkit::Logf("Write keep file: mount={}, path={}", *mount, path);
  const std::string fullPath = *mount + "/data/" + path;
  if (!writeStep(api, ctx, fullPath, Json{{"data", {{"keep", ".keep"}}}},
                 {kWriteError, "Failed to write keep file " + fullPath}, resp)) {
    return;
  }
  runkit::Logf("Wrote keep file: {}", fullPath);
  succeed(resp, Json{{"written", true}, {"path", path}});
}

void handleListAuthMethods(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand&,
                           ServiceResponse& resp) {
  auto read = api.Read(ctx, "sys/auth");
  if (!read) {
    failStep(resp, {kVaultError, "failed to list auth methods"}, read.error());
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
                        {kVaultError, "failed to list roles for " + method}, resp);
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
                       {kVaultError, "failed to get role " + role},
                       {kNotFound, "role " + role + " not found"}, resp);
  if (!read) return;
  succeed(resp, Json{{"method", method}, {"role_name", *roleName}, {"data", read->Data}});
}

}  // namespace keystrel::service
