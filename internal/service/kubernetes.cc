// Kubernetes authentication: one auth backend per cluster, its configuration, the namespace
// policy, generic and per-team roles, and role deletion across clusters.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

// The API server as a pod sees it. It is the default host of a backend and always its issuer.
constexpr std::string_view kInClusterKubernetesHost = "https://kubernetes.default.svc";

constexpr int kK8SRoleTokenTTL = 3600;

// The policy that lets a workload of a cluster read and list the secrets of its own namespace
// under `secretPath`. The parts in double braces and in "${...}" are template text that Vault
// and the provisioning tooling expand; keystrel sends them as they stand.
std::string namespacePolicy(const std::string& secretPath, const std::string& cluster) {
  return "\npath \"" + hclQuoted(secretPath) +
         "/+/{%raw{{identity.entity.aliases.${vault_auth_backend.kubernetes[\"" +
         hclQuoted(cluster) +
         "\"].accessor}.metadata.service_account_namespace}}%raw}}/*\" {\n"
         "    capabilities = [\"read\", \"list\"]\n"
         "}\n";
}

// The three values that configure a Kubernetes auth backend. The token and the CA text are
// cluster credentials: they go to Vault and nowhere else.
struct K8SAuthConfig {
  std::string tokenReviewerJWT;
  std::string caCert;
  std::string host;

  bool hasCredentials() const { return !tokenReviewerJWT.empty() && !caCert.empty(); }
};

// Reads a cluster configuration JSON text. String values are trimmed; a missing key or a
// value of another kind gives the empty text; a text that is not a JSON object gives three
// empty texts. Never fails.
K8SAuthConfig extractK8SAuthConfigFromJSON(std::string_view text) {
  K8SAuthConfig cfg;
  auto parsed = runkit::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return cfg;
  cfg.tokenReviewerJWT = trimSpace(stringMember(*parsed, "token_reviewer_jwt"));
  cfg.caCert = trimSpace(stringMember(*parsed, "kubernetes_ca_cert"));
  cfg.host = trimSpace(stringMember(*parsed, "kubernetes_host"));
  return cfg;
}

// The cluster secret path with the backend name appended, unless the name already occurs in
// it (as a plain substring).
std::string effectiveClusterSecretPath(std::string path, const std::string& backend) {
  if (path.find(backend) != std::string::npos) return path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/" + backend;
}

// Fills what is still missing of `cfg` from the returned data of a cluster secret: the values
// directly under the KV "data" object, or a cluster configuration JSON text under its "value".
void takeFromClusterSecret(const Json& secretData, K8SAuthConfig& cfg) {
  auto inner = secretData.find("data");
  if (inner == secretData.end() || !inner->is_object()) return;
  cfg.tokenReviewerJWT = stringMember(*inner, "token_reviewer_jwt");
  cfg.caCert = stringMember(*inner, "kubernetes_ca_cert");
  cfg.host = stringMember(*inner, "kubernetes_host");
  if (cfg.hasCredentials()) return;
  const std::string* value = textMember(*inner, "value");
  if (value == nullptr) return;
  K8SAuthConfig fromText = extractK8SAuthConfigFromJSON(*value);
  if (!fromText.hasCredentials()) return;
  cfg.tokenReviewerJWT = std::move(fromText.tokenReviewerJWT);
  cfg.caCert = std::move(fromText.caCert);
  if (cfg.host.empty()) cfg.host = std::move(fromText.host);
}

std::string k8sRolePath(std::string_view backend, std::string_view role) {
  return fmt::format("auth/{}/role/{}", backend, role);
}

Json k8sRolePayload(const std::vector<std::string>& serviceAccounts,
                    const std::vector<std::string>& namespaces, const std::string& policy) {
  std::vector<std::string> policies{"default"};
  if (!policy.empty()) policies.push_back(policy);
  return Json{{"bound_service_account_names", stringArray(serviceAccounts)},
              {"bound_service_account_namespaces", stringArray(namespaces)},
              {"token_policies", stringArray(policies)},
              {"token_ttl", kK8SRoleTokenTTL}};
}

// "bound_namespaces": an array's trimmed strings; a text that is a JSON array likewise; any
// other non-empty text as the single namespace, unsplit and untrimmed; "*" when nothing is left.
std::vector<std::string> resolveBoundNamespaces(const WorkflowCommand& cmd) {
  std::vector<std::string> out;
  if (const Json* array = arrayInput(cmd, "bound_namespaces")) {
    out = trimmedTexts(array->get_ref<const Json::array_t&>());
  } else if (auto text = stringInput(cmd, "bound_namespaces"); text && !text->empty()) {
    if (auto parsed = parseJSONArray(*text)) {
      out = trimmedTexts(*parsed);
    } else {
      out.push_back(*text);
    }
  }
  if (out.empty()) out.emplace_back("*");
  return out;
}

// A list as the log and messages print it: "[a b c]".
std::string plainList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Deletes a role under the cluster's backend and, failing that (or without a backend), under
// the default "kubernetes" mount. The error is that of the last attempt.
runkit::Status deleteK8SRole(const Context& ctx, vault::VaultAPI& api, const std::string& backend,
                             const std::string& role) {
  if (!backend.empty()) {
    if (api.Delete(ctx, k8sRolePath(backend, role))) return runkit::Ok();
  }
  return api.Delete(ctx, k8sRolePath("kubernetes", role));
}

}  // namespace

void handleConfigureK8SAuth(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                            ServiceResponse& resp) {
  const auto backend = requiredNonEmpty(cmd, "backend", resp);
  if (!backend) return;
  const auto secretPath = requiredNonEmpty(cmd, "cluster_secret_path", resp);
  if (!secretPath) return;
  runkit::Logf("Configure K8S auth");

  const std::string path = effectiveClusterSecretPath(*secretPath, *backend);
  K8SAuthConfig cfg;
  if (auto value = stringInput(cmd, "value"); value && !value->empty()) {
    K8SAuthConfig fromValue = extractK8SAuthConfigFromJSON(*value);
    if (fromValue.hasCredentials()) cfg = std::move(fromValue);
  }
  if (!cfg.hasCredentials()) {
    // A read that finds no data fails as one that gives no error: with the text "<nil>".
    const std::string failure = fmt::format("Failed to read cluster config from {}", path);
    auto secret = readStep(
        api, ctx, path, {kSecretReadError, failure},
        {.code = kSecretReadError, .message = failure + ": <nil>", .dataRequired = true}, resp);
    if (!secret) return;
    takeFromClusterSecret(secret->Data, cfg);
  }
  if (cfg.host.empty()) {
    if (auto host = stringInput(cmd, "kubernetes_host")) cfg.host = trimSpace(*host);
  }
  if (cfg.host.empty()) cfg.host = kInClusterKubernetesHost;
  if (!cfg.hasCredentials()) {
    return fail(resp, kMissingConfig,
                "missing required cluster config values (token_reviewer_jwt, kubernetes_ca_cert, "
                "kubernetes_host)");
  }

  Json payload{{"kubernetes_host", cfg.host},
               {"kubernetes_ca_cert", cfg.caCert},
               {"token_reviewer_jwt", cfg.tokenReviewerJWT},
               {"issuer", kInClusterKubernetesHost},
               {"disable_iss_validation", true},
               {"disable_local_ca_jwt", true}};
  if (!writeStep(api, ctx, fmt::format("auth/{}/config", *backend), payload,
                 {kConfigError, fmt::format("Failed to configure K8S auth {}", *backend)}, resp)) {
    return;
  }
  runkit::Logf("Configured K8S auth: backend={}", *backend);
  succeed(resp, Json{{"backend", *backend}, {"configured", true}});
}

void handleCreateK8SAuthRole(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                             ServiceResponse& resp) {
  const auto backend = requiredNonEmpty(cmd, "backend", resp);
  if (!backend) return;
  const auto role = requiredNonEmpty(cmd, "role_name", resp);
  if (!role) return;
  const std::string policy = stringInputOr(cmd, "policy", "");
  runkit::Logf("Create K8S auth role: backend={}, role={}, policy={}, force={}", *backend, *role,
               policy, boolInput(cmd, "force"));

  // Vault refuses a role without service-account names; "*" is its "any account".
  std::vector<std::string> accounts =
      normalizeStringList(rawInput(cmd, "bound_service_account_names"));
  if (accounts.empty()) accounts.emplace_back("*");
  const std::string path = k8sRolePath(*backend, *role);
  if (!writeStep(api, ctx, path, k8sRolePayload(accounts, resolveBoundNamespaces(cmd), policy),
                 {kRoleCreateError, fmt::format("Failed to create K8S auth role {}", path)},
                 resp)) {
    return;
  }
  runkit::Logf("Created K8S auth role: backend={}, role={}", *backend, *role);
  succeed(resp, Json{{"role", *role}, {"backend", *backend}, {"created", true}});
}

void handleCreateTeamClusterRole(vault::VaultAPI& api, const Context& ctx,
                                 const WorkflowCommand& cmd, ServiceResponse& resp) {
  const auto team = requiredNonEmpty(firstNonEmptyInput(cmd, "team_name", "team"),
                                     "team_name (or team) is required", resp);
  if (!team) return;
  const auto cluster = requiredNonEmpty(firstNonEmptyInput(cmd, "cluster_name", "cluster"),
                                        "cluster_name (or cluster) is required", resp);
  if (!cluster) return;
  const std::string account = nonEmptyInputOr(cmd, "service_account", *team);
  const std::string ns = nonEmptyInputOr(cmd, "namespace", "default");
  const std::string backend = nonEmptyInputOr(cmd, "backend", *cluster);
  const std::string roleName =
      nonEmptyInputOr(cmd, "role_name", fmt::format("{}-{}-{}", *team, *cluster, ns));
  const std::string policy = nonEmptyInputOr(cmd, "policy", "team-" + *team);

  const std::string path = k8sRolePath(backend, roleName);
  if (!writeStep(api, ctx, path, k8sRolePayload({account}, {ns}, policy),
                 {kCreateTeamRoleError, fmt::format("Failed to create team cluster role {}", path)},
                 resp)) {
    return;
  }
  runkit::Logf("Created team cluster role: {}", path);
  succeed(resp, Json{{"role", path},
                     {"role_name", roleName},
                     {"backend", backend},
                     {"team", *team},
                     {"cluster", *cluster},
                     {"namespace", ns},
                     {"created", true}});
}

void handleDeleteK8SRoles(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                          ServiceResponse& resp) {
  const std::string cluster = firstNonEmptyInput(cmd, "cluster_name", "cluster");
  const std::string team = firstNonEmptyInput(cmd, "team_name", "team");
  const std::string roleName = stringInputOr(cmd, "role_name", "");

  std::vector<std::string> clusters;
  std::vector<std::string> listed = normalizeStringList(rawInput(cmd, "clusters"));
  if (!cluster.empty()) listed.push_back(cluster);
  for (auto& c : listed) {
    if (std::find(clusters.begin(), clusters.end(), c) == clusters.end()) {
      clusters.push_back(std::move(c));
    }
  }
  if (roleName.empty() && clusters.empty()) {
    return failInput(resp, "role_name or cluster_name/clusters is required");
  }

  std::vector<std::string> deleted;
  if (!roleName.empty()) {
    if (auto st = deleteK8SRole(ctx, api, cluster, roleName); !st) {
      return failStep(
          resp, {kDeleteK8SRoleError, fmt::format("Failed to delete k8s auth role {}", roleName)},
          st.error());
    }
    deleted.push_back(roleName);
  } else {
    for (const auto& c : clusters) {
      const std::string role = team.empty() ? c : fmt::format("{}-{}", team, c);
      if (auto st = deleteK8SRole(ctx, api, c, role); !st) {
        return failStep(resp,
                        {kDeleteK8SRoleError,
                         fmt::format("Failed to delete k8s auth role {} for cluster {}", role, c)},
                        st.error());
      }
      deleted.push_back(role);
    }
  }
  runkit::Logf("Deleted k8s auth roles: {}", plainList(deleted));
  succeed(resp, Json{{"roles", stringArray(deleted)},
                     {"clusters", stringArray(clusters)},
                     {"deleted", true}});
}

void handleCreateK8SPolicy(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                           ServiceResponse& resp) {
  const std::string name = stringInputOr(cmd, "policy_name", "");
  const bool force = boolInput(cmd, "force");
  ReplacePlan plan{
      .path = policyPath(name),
      .payload = Json{{"policy", namespacePolicy(stringInputOr(cmd, "secret_path", ""),
                                                 stringInputOr(cmd, "cluster", ""))}},
      .force = force,
      .existsWhen = ExistsWhen::kReadReturnsResult,
      .deleteFailure = {kDeletionError, fmt::format("Failed to delete policy {}", name)},
      .writeFailure = {kPolicyCreateError, fmt::format("Failed to create K8S policy {}", name)},
  };
  auto outcome = replaceAt(api, ctx, plan, resp);
  if (!outcome) return;
  if (outcome->skipped) {
    runkit::Logf("Policy already exists, skipping: {}", name);
    return succeed(
        resp, Json{{"created", false}, {"policy", name}, {"forced", false}, {"skipped", true}});
  }
  runkit::Logf("Created K8S policy: {}", name);
  succeed(resp, Json{{"created", true}, {"policy", name}, {"forced", force}});
}

}  // namespace keystrel::service
