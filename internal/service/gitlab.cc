// The bootstrap of GitLab CI/CD pipelines: per GitLab instance a JWT auth backend, a KV
// version 2 mount for the pipelines' secrets, the policy over that mount and the role "cicd".
#include <fmt/format.h>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"

namespace keystrel::service {
namespace {

constexpr int kCICDTokenTTL = 3600;

// What the pipelines of instance `key` may do under its mount "cicd/<key>".
std::string cicdPolicy(const std::string& key) {
  return "\npath \"cicd/" + hclQuoted(key) +
         "/*\" {\n"
         "    capabilities = [\"read\", \"list\", \"delete\", \"update\"]\n"
         "}\n"
         "\n"
         "path \"cicd/" +
         hclQuoted(key) +
         "/metadata/*\" {\n"
         "    capabilities = [\"read\", \"list\"]\n"
         "}\n";
}

// One GitLab instance of the input, with the names derived from its key.
struct GitLabInstance {
  std::string key;
  std::string issuer;
  std::vector<std::string> audiences;
  std::string userClaim;

  std::string jwtBackend() const { return "auth/" + key; }
  std::string mountPath() const { return "cicd/" + key; }
  std::string policyName() const { return "cicd-" + key; }
  std::string rolePath() const { return "auth/" + key + "/role/cicd"; }
};

std::optional<GitLabInstance> readInstance(const Json& entry) {
  auto key = entryName(entry, "key");
  if (!key) return std::nullopt;
  GitLabInstance inst{.key = *key};
  inst.issuer = entryName(entry, "bound_issuer").value_or("");
  auto audiences = entry.find("bound_audiences");
  if (audiences != entry.end()) inst.audiences = stringElements(&*audiences);
  if (inst.audiences.empty()) inst.audiences.emplace_back("gitlab");
  // Vault refuses a JWT role without the claim that names the user; a pipeline token's
  // subject is the natural one.
  inst.userClaim = entryName(entry, "user_claim").value_or("sub");
  return inst;
}

Json rolePayload(const GitLabInstance& inst) {
  Json payload{{"role_type", "jwt"},
               {"token_policies", stringArray({"default", inst.policyName()})},
               {"token_ttl", kCICDTokenTTL},
               {"bound_audiences", stringArray(inst.audiences)},
               {"user_claim", inst.userClaim}};
  if (!inst.issuer.empty()) payload["bound_issuer"] = inst.issuer;
  return payload;
}

// Sets up one instance in four writes. False after filling `resp` with the failing step.
bool setUpInstance(vault::VaultAPI& api, const Context& ctx, const GitLabInstance& inst, Json& info,
                   ServiceResponse& resp) {
  if (!writeStep(api, ctx, "sys/auth/" + inst.key, Json{{"type", "jwt"}},
                 {kEnableJWTError, fmt::format("Failed to enable JWT backend {}", inst.key)},
                 resp)) {
    return false;
  }
  info["jwt_backend"] = inst.jwtBackend();
  Json mount{{"type", "kv-v2"},
             {"description", fmt::format("CICD secrets for {}", inst.key)},
             {"options", Json{{"version", "2"}}}};
  if (!writeStep(api, ctx, "sys/mounts/" + inst.mountPath(), mount,
                 {kMountError, fmt::format("Failed to mount secrets engine {}", inst.mountPath())},
                 resp)) {
    return false;
  }
  info["mount_path"] = inst.mountPath();
  if (!writePolicy(
          api, ctx, inst.policyName(), cicdPolicy(inst.key),
          {kPolicyCreateError, fmt::format("Failed to create policy {}", inst.policyName())},
          resp)) {
    return false;
  }
  info["policy"] = inst.policyName();
  return writeStep(api, ctx, inst.rolePath(), rolePayload(inst),
                   {kRoleCreateError, fmt::format("Failed to create JWT role {}", inst.rolePath())},
                   resp)
      .done;
}

}  // namespace

void handleInitGitLabJWT(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const bool force = boolInput(cmd, "force");
  runBootstrap(cmd, resp, "gitlab_instances", "instances", "Initialized GitLab JWT instances",
               [&](const Json& entry) {
                 auto inst = readInstance(entry);
                 if (!inst) return EntryOutcome::Skipped();
                 Json info{{"key", inst->key}};
                 const bool exists = existsByRead(api, ctx, "sys/auth/" + inst->key,
                                                  ExistsWhen::kReadReturnsResult);
                 if (exists && !force) {
                   info["jwt_backend"] = inst->jwtBackend();
                   info["mount_path"] = inst->mountPath();
                   return EntryOutcome::Collected(std::move(info));
                 }
                 if (!setUpInstance(api, ctx, *inst, info, resp)) {
                   return EntryOutcome::Failed();
                 }
                 return EntryOutcome::Collected(std::move(info));
               });
}

}  // namespace keystrel::service
