// The capabilities the documents ask for, against the Vault stand-in and the real keystrel
// process: every operation of docs/operations.md, run with exactly the capabilities of its
// "Vault path" table, does what its section says (also when it runs again over what the first
// run left), and fails with any one of them taken away; the same for the guide's policy for
// keystrel itself (docs/operations-guide.md), with its secret store and its own token.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runkit/base/json.h"
#include "tests/docs/doc_files.h"
#include "tests/e2e/fixture.h"
#include "tests/support/vault/policy_text.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using runkit::Json;

const std::set<std::string> kCapabilities = {"create", "read", "update", "delete",
                                             "list",   "sudo", "patch"};

// One row of a capability table, or one path block of a policy.
struct Rule {
  std::string path;
  std::vector<std::string> capabilities;
};

// The sections of a document's level-3 headings: the heading's line and the lines below it
// up to the next heading (a "#" inside a fenced block starts none).
struct Section {
  std::string heading;
  std::vector<std::string> lines;
};
std::vector<Section> Sections(const std::string& file) {
  std::vector<Section> out;
  bool fenced = false, inside = false;
  for (const auto& line : Lines(ReadSourceFile(file))) {
    if (line.find("```") != std::string::npos) fenced = !fenced;
    if (!fenced && line.starts_with("#")) {
      inside = line.starts_with("### ");
      if (inside) out.push_back({line, {}});
      continue;
    }
    if (inside) out.back().lines.push_back(line);
  }
  return out;
}

// The capability table of one operation's section of docs/operations.md (the table whose
// header's first cell is "Vault path").
struct CapabilityTable {
  std::vector<std::string> names;  // the heading's, aliases included
  std::vector<Rule> rules;
};

std::vector<Rule> TableRules(const std::vector<std::string>& lines) {
  std::vector<Rule> rules;
  bool inTable = false;
  for (const auto& line : lines) {
    auto cells = TableCells(line);
    if (cells.size() < 2) {
      inTable = false;
      continue;
    }
    if (cells[0] == "Vault path") {
      inTable = true;
      continue;
    }
    if (!inTable || cells[0].starts_with("---")) continue;
    auto paths = BacktickedWords(cells[0]);
    EXPECT_EQ(paths.size(), 1u) << "a capability row names one `path`: " << line;
    Rule rule{paths.empty() ? "" : paths[0], {}};
    for (const auto& word : BacktickedWords(cells[1])) {
      if (kCapabilities.contains(word)) rule.capabilities.push_back(word);
    }
    EXPECT_FALSE(rule.capabilities.empty()) << "a capability row without capability: " << line;
    rules.push_back(rule);
  }
  return rules;
}

// The operations' capability tables, by the first name of their heading.
std::map<std::string, CapabilityTable> CapabilityTables() {
  std::map<std::string, CapabilityTable> out;
  for (const auto& section : Sections("docs/operations.md")) {
    if (!section.heading.starts_with("### `")) continue;
    auto names = BacktickedWords(section.heading);
    auto rules = TableRules(section.lines);
    if (!rules.empty()) out[names[0]] = {names, rules};
  }
  return out;
}

// The operations whose section says they send Vault requests, by their first name.
std::set<std::string> OperationsWithVaultRequests() {
  std::set<std::string> out;
  for (const auto& section : Sections("docs/operations.md")) {
    if (!section.heading.starts_with("### `")) continue;
    for (const auto& line : section.lines) {
      if (line.starts_with("**Vault requests**") && line != "**Vault requests**: none.") {
        out.insert(BacktickedWords(section.heading)[0]);
      }
    }
  }
  return out;
}

// The names that stand for values in a table's paths ("<role_name>", "K") and the values.
using Bindings = std::vector<std::pair<std::string, std::string>>;

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `path` with its placeholders replaced: "<...>" names wherever they stand, single capital
// letters (M, P, K) where they stand as a word.
std::string Substitute(std::string path, const Bindings& bindings) {
  for (const auto& [name, value] : bindings) {
    for (size_t at = path.find(name); at != std::string::npos; at = path.find(name, at)) {
      const bool word = name.starts_with("<") ||
                        ((at == 0 || !WordChar(path[at - 1])) &&
                         (at + name.size() == path.size() || !WordChar(path[at + name.size()])));
      if (!word) {
        at += name.size();
        continue;
      }
      path.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return path;
}

std::vector<Rule> Concrete(const std::vector<Rule>& rules, const Bindings& bindings) {
  std::vector<Rule> out;
  for (const auto& r : rules) {
    out.push_back({Substitute(r.path, bindings), r.capabilities});
    EXPECT_EQ(out.back().path.find('<'), std::string::npos)
        << "the scenario gives no value for a placeholder of " << r.path;
  }
  return out;
}

// A policy text granting exactly `rules` (a comment keeps it from being empty).
std::string PolicyText(const std::vector<Rule>& rules) {
  std::string text = "# the capabilities under test\n";
  for (const auto& r : rules) {
    if (r.capabilities.empty()) continue;
    std::string caps;
    for (const auto& c : r.capabilities) caps += (caps.empty() ? "\"" : ", \"") + c + "\"";
    text += "path \"" + r.path + "\" {\n  capabilities = [" + caps + "]\n}\n";
  }
  return text;
}

// `rules` with capability `cap` of rule `index` taken away.
std::vector<Rule> Without(std::vector<Rule> rules, size_t index, const std::string& cap) {
  auto& caps = rules[index].capabilities;
  caps.erase(std::find(caps.begin(), caps.end(), cap));
  return rules;
}

// One command of a scenario and what it must have done: answer "success", and pass `check`
// (given the output variables) when there is one.
struct Step {
  std::string operation;
  Json inputs;
  std::function<bool(const Json& outputs)> check;
};

// One scenario of an operation, with names of its own: the values of the table's
// placeholders, the root requests that prepare the state, and the commands in order.
struct Trial {
  Bindings names;
  std::function<void()> setup;
  std::vector<Step> steps;
};

class PolicyDocTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(vault_.Start());
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // Set-up through the root token, asserting success.
  Json Root(const std::string& method, const std::string& path, const Json& body = nullptr) {
    StandinResponse r = vault_.Call(method, path, body);
    EXPECT_TRUE(r.status == 200 || r.status == 204)
        << method << " " << path << " -> " << r.status << " " << r.body.dump();
    return r.body;
  }

  bool Exists(const std::string& path) { return vault_.Call("GET", path).status == 200; }

  Env VaultEnv(const std::string& token) {
    Env env = BaseEnv();
    env["VAULT_STORAGE_BACKEND"] = "vault";
    env["VAULT_ADDRESS"] = vault_.Address();
    env["VAULT_AUTH_METHOD"] = "token";
    env["VAULT_TOKEN"] = token;
    return env;
  }

  // keystrel on a port of its own (several run at once in one test).
  std::unique_ptr<KeystrelProcess> LaunchOwn(Env env) {
    const int port = FreePort();
    env["SERVER_PORT"] = std::to_string(port);
    env["SERVICE_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port);
    auto p = Launch(env);
    if (!p) return nullptr;
    EXPECT_TRUE(WaitServing(port)) << p->Stderr();
    EXPECT_TRUE(p->WaitCatchingSignals()) << p->Stderr();
    EXPECT_TRUE(p->WaitForStderr("Subscribed to ")) << p->Stderr();
    return p;
  }

  Json Command(const std::string& operation, const Json& inputs) {
    const std::string instance = "i-" + std::to_string(++sent_);
    Json cmd = {{"command_id", "c-" + std::to_string(sent_)},
                {"instance_id", instance},
                {"operation", operation},
                {"input_variables", inputs}};
    auto st = client_->Publish(nats_->CommandSubject(operation), cmd.dump());
    EXPECT_TRUE(st) << st.error().message();
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject(instance));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : Json();
  }

  // Runs `trial` with `policy` as the policy of the token under test. The first command that
  // did not do what it should, as text, or nullopt when every one did.
  std::optional<std::string> Attempt(const Trial& trial, const std::string& policy) {
    Root("PUT", "sys/policies/acl/" + std::string(kUnderTest), {{"policy", policy}});
    if (trial.setup) trial.setup();
    for (const Step& step : trial.steps) {
      Json resp = Command(step.operation, step.inputs);
      const bool ok = resp.value("status", "") == "success" &&
                      (!step.check || step.check(resp.value("output_variables", Json::object())));
      if (!ok) return step.operation + " " + step.inputs.dump() + " -> " + resp.dump();
    }
    return std::nullopt;
  }

  // A tag that no trial used before, for the names of a trial.
  std::string Tag() { return "t" + std::to_string(++tags_); }

  // The mounts every trial may use.
  void MountShared() {
    Root("POST", "sys/auth/approle", {{"type", "approle"}});
    Root("POST", "sys/auth/kubernetes", {{"type", "kubernetes"}});
    Root("POST", "sys/auth/oidc", {{"type", "oidc"}});
    Root("POST", "sys/mounts/ad", {{"type", "ad"}});
    Root("POST", "ad/config", {{"binddn", "cn=vault"}, {"bindpass", "p"}});
  }

  void AppRoleRole(const std::string& name) {
    Root("POST", "auth/approle/role/" + name, {{"token_policies", {"default"}}});
  }
  void KubernetesMount(const std::string& backend) {
    Root("POST", "sys/auth/" + backend, {{"type", "kubernetes"}});
  }
  void KubernetesRole(const std::string& backend, const std::string& name) {
    Root("POST", "auth/" + backend + "/role/" + name,
         {{"bound_service_account_names", {"web"}},
          {"bound_service_account_namespaces", {"apps"}},
          {"audience", "vault"}});
  }

  // The scenario of each operation of docs/operations.md that talks to Vault.
  std::map<std::string, std::function<Trial(const std::string&)>> Scenarios();

  static constexpr const char* kUnderTest = "docs-under-test";
  VaultStandin vault_;
  std::unique_ptr<JetStreamClient> client_;
  int sent_ = 0;
  int tags_ = 0;
};

// A check of one output variable.
std::function<bool(const Json&)> OutputIs(const std::string& name, const Json& value) {
  return [=](const Json& out) { return out.value(name, Json()) == value; };
}
std::function<bool(const Json&)> OutputSet(const std::string& name) {
  return [=](const Json& out) {
    const Json v = out.value(name, Json());
    return v.is_string() && !v.get<std::string>().empty();
  };
}

std::map<std::string, std::function<Trial(const std::string&)>> PolicyDocTest::Scenarios() {
  const Bindings store = {{"M", "secret"}, {"P", "bpmn"}};
  auto with = [](Bindings b, Bindings more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  std::map<std::string, std::function<Trial(const std::string&)>> s;

  // ---- secrets
  s["get_secret"] = [=, this](const std::string& t) {
    const std::string key = "g-" + t;
    return Trial{with(store, {{"<full key>", key}}),
                 [=, this] {
                   Root("PUT", "secret/data/bpmn/" + key, {{"data", {{"value", "v"}}}});
                 },
                 {{"get_secret", {{"key", key}}, OutputIs("value", "v")}}};
  };
  s["set_secret"] = [=](const std::string& t) {
    const Json in = {{"key", "s-" + t}, {"value", "v"}, {"metadata", {{"owner", "a"}}}};
    return Trial{with(store, {{"<full key>", "s-" + t}}),
                 nullptr,
                 {{"set_secret", in, nullptr}, {"set_secret", in, nullptr}}};
  };
  s["delete_secret"] = [=, this](const std::string& t) {
    const std::string key = "d-" + t;
    return Trial{with(store, {{"<full key>", key}}),
                 [=, this] {
                   Root("PUT", "secret/data/bpmn/" + key, {{"data", {{"value", "v"}}}});
                 },
                 {{"delete_secret", {{"key", key}}, nullptr}}};
  };
  s["list_secrets"] = [=, this](const std::string& t) {
    const std::string folder = "l-" + t;
    return Trial{with(store, {{"<listing prefix>", folder}}),
                 [=, this] {
                   Root("PUT", "secret/data/bpmn/" + folder + "/db", {{"data", {{"value", "v"}}}});
                 },
                 {{"list_secrets", Json::object(), nullptr},
                  {"list_secrets", {{"prefix", folder + "/"}}, OutputIs("count", 1)}}};
  };

  // ---- engines and auth backends
  s["mount-engine"] = [](const std::string& t) {
    const Json in = {{"path", "m-" + t}, {"type", "kv"}};
    Json forced = in;
    forced["force"] = true;
    return Trial{{{"<path>", "m-" + t}},
                 nullptr,
                 {{"mount-engine", in, OutputIs("mounted", true)},
                  {"mount-engine", in, OutputIs("skipped", true)},
                  {"mount-engine", forced, OutputIs("mounted", true)}}};
  };
  s["enable-auth-backend"] = [](const std::string& t) {
    const Json in = {{"path", "a-" + t}, {"type", "approle"}};
    Json forced = in;
    forced["force"] = true;
    return Trial{{{"<path>", "a-" + t}},
                 nullptr,
                 {{"enable-auth-backend", in, OutputIs("skipped", false)},
                  {"enable-auth-backend", in, OutputIs("skipped", true)},
                  {"enable-auth-backend", forced, OutputIs("forced", true)}}};
  };
  s["write-keep-file"] = [this](const std::string& t) {
    const std::string mount = "kf-" + t;
    const Json in = {{"mount", mount}, {"path", "apps/.keep"}};
    return Trial{{{"<mount>", mount}, {"<path>", "apps/.keep"}},
                 [=, this] {
                   Root("POST", "sys/mounts/" + mount, {{"type", "kv-v2"}});
                 },
                 {{"write-keep-file", in, nullptr}, {"write-keep-file", in, nullptr}}};
  };
  s["list_auth_methods"] = [](const std::string&) {
    return Trial{{}, nullptr, {{"list_auth_methods", Json::object(), nullptr}}};
  };
  s["get_auth_method_roles"] = [this](const std::string& t) {
    return Trial{{{"<method>", "approle"}},
                 [=, this] { AppRoleRole("r-" + t); },
                 {{"get_auth_method_roles", Json::object(), nullptr}}};
  };
  s["get_auth_method_policy"] = [this](const std::string& t) {
    const std::string role = "p-" + t;
    return Trial{{{"<method>", "approle"}, {"<role_name>", role}},
                 [=, this] { AppRoleRole(role); },
                 {{"get_auth_method_policy", {{"role_name", role}}, nullptr}}};
  };

  // ---- policies
  s["create-policy"] = [](const std::string& t) {
    const Json in = {{"name", "cp-" + t}};
    return Trial{{{"<name>", "cp-" + t}},
                 nullptr,
                 {{"create-policy", in, nullptr}, {"create-policy", in, nullptr}}};
  };
  s["delete_policy"] = [this](const std::string& t) {
    const std::string name = "dp-" + t;
    return Trial{{{"<name>", name}},
                 [=, this] {
                   Root("PUT", "sys/policies/acl/" + name,
                        {{"policy", "path \"x/*\" { capabilities = [\"read\"] }"}});
                 },
                 {{"delete_policy", {{"policy_name", name}}, [=, this](const Json&) {
                     return !Exists("sys/policies/acl/" + name);
                   }}}};
  };

  // ---- AppRole
  s["init-approle"] = [](const std::string& t) {
    const Json in = {{"approle_roles", {{{"name", "ia-" + t}}}}};
    auto withRoleID = [](const Json& out) {
      return out["roles"].is_array() && !out["roles"].empty() &&
             !out["roles"][0].value("role_id", "").empty();
    };
    return Trial{{{"<name>", "ia-" + t}},
                 nullptr,
                 {{"init-approle", in, withRoleID}, {"init-approle", in, withRoleID}}};
  };
  s["create-approle-role"] = [](const std::string& t) {
    const Json in = {{"role_name", "car-" + t}, {"policies", "a, b"}, {"token_ttl", "2h"}};
    return Trial{{{"<role_name>", "car-" + t}},
                 nullptr,
                 {{"create-approle-role", in, nullptr}, {"create-approle-role", in, nullptr}}};
  };
  s["create_approle"] = [](const std::string& t) {
    const Json in = {{"role_name", "ca-" + t}, {"policies", {"a"}}};
    return Trial{{{"<role_name>", "ca-" + t}},
                 nullptr,
                 {{"create_approle", in, OutputSet("role_id")},
                  {"create_approle", in, OutputSet("role_id")}}};
  };
  s["get_approle"] = [this](const std::string& t) {
    const std::string role = "ga-" + t;
    return Trial{{{"<role_name>", role}},
                 [=, this] { AppRoleRole(role); },
                 {{"get_approle", {{"role_name", role}}, OutputSet("role_id")}}};
  };
  s["list_approles"] = [this](const std::string& t) {
    return Trial{
        {}, [=, this] { AppRoleRole("la-" + t); }, {{"list_approles", Json::object(), nullptr}}};
  };
  s["delete_approle"] = [this](const std::string& t) {
    const std::string role = "da-" + t;
    return Trial{{{"<role_name>", role}},
                 [=, this] { AppRoleRole(role); },
                 {{"delete_approle", {{"role_name", role}}, [=, this](const Json&) {
                     return !Exists("auth/approle/role/" + role);
                   }}}};
  };
  s["rotate-approle-secret-id"] = [this](const std::string& t) {
    const std::string role = "ra-" + t;
    return Trial{{{"<role_name>", role}},
                 [=, this] { AppRoleRole(role); },
                 {{"rotate-approle-secret-id", {{"role_name", role}}, OutputSet("secret_id")}}};
  };

  // ---- Kubernetes
  s["configure-k8s-auth"] = [this](const std::string& t) {
    const std::string backend = "kc-" + t, secrets = "secret/data/clusters-" + t;
    return Trial{{{"<backend>", backend}, {"<cluster_secret_path>", secrets}},
                 [=, this] {
                   KubernetesMount(backend);
                   Root("PUT", secrets + "/" + backend,
                        {{"data",
                          {{"token_reviewer_jwt", "reviewer"},
                           {"kubernetes_ca_cert",
                            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
                           {"kubernetes_host", "https://k8s.example.com"}}}});
                 },
                 {{"configure-k8s-auth",
                   {{"backend", backend}, {"cluster_secret_path", secrets}},
                   [=, this](const Json&) { return Exists("auth/" + backend + "/config"); }}}};
  };
  s["create-k8s-policy"] = [](const std::string& t) {
    const Json in = {
        {"policy_name", "kp-" + t}, {"secret_path", "secret/data/k8s"}, {"cluster", "prod-a"}};
    Json forced = in;
    forced["force"] = true;
    return Trial{{{"<policy_name>", "kp-" + t}},
                 nullptr,
                 {{"create-k8s-policy", in, OutputIs("created", true)},
                  {"create-k8s-policy", in, OutputIs("skipped", true)},
                  {"create-k8s-policy", forced, OutputIs("created", true)}}};
  };
  s["create-k8s-auth-role"] = [this](const std::string& t) {
    const std::string backend = "kr-" + t;
    const Json in = {{"backend", backend},
                     {"role_name", "app"},
                     {"policy", "k8s-prod-a"},
                     {"bound_namespaces", {"apps"}}};
    return Trial{{{"<backend>", backend}, {"<role_name>", "app"}},
                 [=, this] { KubernetesMount(backend); },
                 {{"create-k8s-auth-role", in, nullptr}, {"create-k8s-auth-role", in, nullptr}}};
  };
  s["create-team-cluster-role"] = [this](const std::string& t) {
    const std::string cluster = "kt-" + t;
    const Json in = {{"team", "payments"}, {"cluster", cluster}};
    return Trial{
        {{"<backend>", cluster}, {"<role_name>", "payments-" + cluster + "-default"}},
        [=, this] { KubernetesMount(cluster); },
        {{"create-team-cluster-role", in, nullptr}, {"create-team-cluster-role", in, nullptr}}};
  };
  s["delete_k8s_roles"] = [this](const std::string& t) {
    const std::string cluster = "kd-" + t, role = "payments-" + cluster;
    auto gone = [=, this](const std::string& backend) {
      return [=, this](const Json&) { return !Exists("auth/" + backend + "/role/" + role); };
    };
    return Trial{
        {{"<backend>", cluster}, {"<role>", role}},
        [=, this] {
          KubernetesMount(cluster);
          KubernetesRole(cluster, role);
          KubernetesRole("kubernetes", role);
        },
        {{"delete_k8s_roles", {{"team", "payments"}, {"clusters", cluster}}, gone(cluster)},
         {"delete_k8s_roles", {{"role_name", role}}, gone("kubernetes")}}};
  };

  // ---- OIDC and teams
  s["create-oidc-role"] = [](const std::string& t) {
    const Json in = {{"role_name", "or-" + t},
                     {"policies", "team-x"},
                     {"allowed_redirect_uris", "https://vault.example.com/ui/callback"}};
    return Trial{{{"<role_name>", "or-" + t}},
                 nullptr,
                 {{"create-oidc-role", in, nullptr}, {"create-oidc-role", in, nullptr}}};
  };
  s["create-oidc-identity-group"] = [](const std::string& t) {
    const std::string group = "og-" + t;
    auto in = [=](const std::string& alias) {
      return Json{{"group_name", group},
                  {"policies", "team-x"},
                  {"alias_name", alias},
                  {"alias_mount", "oidc"}};
    };
    // A new group gets its alias, the same write keeps it, a new alias name renames it.
    return Trial{{{"<group_name>", group}},
                 nullptr,
                 {{"create-oidc-identity-group", in("a1-" + t), OutputIs("alias", "a1-" + t)},
                  {"create-oidc-identity-group", in("a1-" + t), OutputIs("alias", "a1-" + t)},
                  {"create-oidc-identity-group", in("a2-" + t), OutputIs("alias", "a2-" + t)}}};
  };
  s["delete_identity_group"] = [this](const std::string& t) {
    const std::string group = "dg-" + t;
    return Trial{{{"<group_name>", group}},
                 [=, this] {
                   Root("POST", "identity/group/name/" + group, {{"type", "internal"}});
                 },
                 {{"delete_identity_group", {{"group_name", group}}, [=, this](const Json&) {
                     return !Exists("identity/group/name/" + group);
                   }}}};
  };
  s["init-team"] = [](const std::string& t) {
    const std::string team = "it-" + t;
    auto in = [=](const std::string& alias) {
      return Json{{"commands", {{{"name", team}, {"oidc_group_name", alias}}}}};
    };
    return Trial{{{"<team>", team}},
                 nullptr,
                 {{"init-team", in("g1-" + t), nullptr},
                  {"init-team", in("g1-" + t), nullptr},
                  {"init-team", in("g2-" + t), nullptr}}};
  };

  // ---- GitLab
  s["init-gitlab-jwt"] = [](const std::string& t) {
    const std::string key = "gl-" + t;
    const Json in = {{"gitlab_instances", {{{"key", key}, {"bound_audiences", {"gitlab"}}}}}};
    auto policyReported = [=](bool reported) {
      return [=](const Json& out) {
        return out["instances"].is_array() && !out["instances"].empty() &&
               out["instances"][0].contains("policy") == reported;
      };
    };
    // A new instance is set up; run again, it is found and left alone.
    return Trial{{{"K", key}},
                 nullptr,
                 {{"init-gitlab-jwt", in, policyReported(true)},
                  {"init-gitlab-jwt", in, policyReported(false)}}};
  };

  // ---- Active Directory
  s["get_ad_password"] = [this](const std::string& t) {
    const std::string role = "svc-" + t;
    return Trial{{{"<role>", role}},
                 [=, this] {
                   Root("POST", "ad/roles/" + role, {{"service_account_name", role}});
                 },
                 {{"get_ad_password", {{"role_name", role}}, OutputSet("password")}}};
  };
  s["rotate_ad_password"] = [this](const std::string& t) {
    const std::string role = "svc-" + t;
    return Trial{{{"<role>", role}},
                 [=, this] {
                   Root("POST", "ad/roles/" + role, {{"service_account_name", role}});
                 },
                 {{"rotate_ad_password", {{"role", role}}, nullptr}}};
  };
  return s;
}

TEST_F(PolicyDocTest, EveryOperationNeedsExactlyTheCapabilitiesOfItsTable) {
  const auto tables = CapabilityTables();
  for (const auto& op : OperationsWithVaultRequests()) {
    EXPECT_TRUE(tables.contains(op)) << op << " sends Vault requests but has no capability table";
  }
  MountShared();
  const std::string token = vault_.CreateToken({kUnderTest}, 1h);
  auto ks = LaunchRunning(VaultEnv(token));
  ASSERT_TRUE(ks);
  auto scenarios = Scenarios();
  for (const auto& [op, table] : tables) {
    SCOPED_TRACE(op);
    const std::vector<Rule>& rules = table.rules;
    auto scenario = scenarios.find(op);
    if (scenario == scenarios.end()) {
      ADD_FAILURE() << "no scenario runs " << op;
      continue;
    }
    Trial all = scenario->second(Tag());
    auto failed = Attempt(all, PolicyText(Concrete(rules, all.names)));
    EXPECT_FALSE(failed.has_value()) << "with every capability of its table: " << *failed;
    for (size_t i = 0; i < rules.size(); i++) {
      for (const auto& cap : rules[i].capabilities) {
        Trial trial = scenario->second(Tag());
        auto reduced = Without(Concrete(rules, trial.names), i, cap);
        EXPECT_TRUE(Attempt(trial, PolicyText(reduced)).has_value())
            << op << " does all it should without `" << cap << "` on `" << rules[i].path
            << "`: the table asks for more than the operation needs";
      }
    }
  }
  for (const auto& [op, make] : scenarios) {
    EXPECT_TRUE(tables.contains(op)) << "a scenario for " << op << ", which has no table";
  }
  StopWith(*ks, SIGTERM);
}

// ---------------------------------------------------------------------------------------------
// The guide's policy for keystrel itself.

// The first "hcl" block of the guide's section "The policy for keystrel itself", as written.
std::string GuidePolicy() {
  for (const auto& section : Sections("docs/operations-guide.md")) {
    if (section.heading != "### The policy for keystrel itself") continue;
    for (const auto& block : FencedBlocks(section.lines)) {
      if (block.info == "hcl") return block.text;
    }
  }
  ADD_FAILURE() << "no hcl block in the guide's section on keystrel's own policy";
  return "";
}

std::vector<Rule> RulesOf(const std::string& text) {
  auto parsed = ParsePolicyText(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  std::vector<Rule> out;
  if (parsed) {
    for (const auto& p : parsed->paths) out.push_back({p.path, p.capabilities});
  }
  return out;
}

bool TokenRule(const Rule& r) { return r.path.starts_with("auth/token/"); }

class GuidePolicyTest : public PolicyDocTest {
 protected:
  // The secret store's operations, with the default settings the guide's policy is for.
  static Trial StoreTrial(const std::string& t) {
    const std::string key = t + "/db";
    const Json set = {{"key", key}, {"value", "v"}};
    return Trial{{},
                 nullptr,
                 {{"set_secret", set, nullptr},
                  {"set_secret", set, nullptr},
                  {"get_secret", {{"key", key}}, OutputIs("value", "v")},
                  {"list_secrets", {{"prefix", t + "/"}}, OutputIs("count", 1)},
                  {"list_secrets", Json::object(), nullptr},
                  {"delete_secret", {{"key", key}}, nullptr}}};
  }

  // The tokens that keystrel processes sent requests with, each with its policies.
  std::map<std::string, Json> TokensSeen() {
    std::map<std::string, Json> out;
    for (const auto& r : vault_.Requests()) {
      auto it = r.headers.find("x-vault-token");
      if (it == r.headers.end() || out.contains(it->second)) continue;
      out[it->second] = vault_.Call("POST", "auth/token/lookup", Json{{"token", it->second}})
                            .body["data"]
                            .value("policies", Json());
    }
    return out;
  }
};

TEST_F(GuidePolicyTest, TheSecretStoreNeedsExactlyWhatTheGuideGrants) {
  const std::string text = GuidePolicy();
  const std::vector<Rule> rules = RulesOf(text);
  ASSERT_FALSE(rules.empty());
  const std::string token = vault_.CreateToken({kUnderTest}, 1h);
  auto ks = LaunchRunning(VaultEnv(token));
  ASSERT_TRUE(ks);
  auto failed = Attempt(StoreTrial(Tag()), text);  // the text exactly as the guide gives it
  EXPECT_FALSE(failed.has_value()) << "with the guide's policy: " << *failed;
  for (size_t i = 0; i < rules.size(); i++) {
    if (TokenRule(rules[i])) continue;
    for (const auto& cap : rules[i].capabilities) {
      EXPECT_TRUE(Attempt(StoreTrial(Tag()), PolicyText(Without(rules, i, cap))).has_value())
          << "the secret store does all it should without `" << cap << "` on `" << rules[i].path
          << "`: the guide grants more than keystrel needs";
    }
  }
  StopWith(*ks, SIGTERM);
}

// keystrel's own token: renewed on its period and revoked at shutdown (an AppRole login), each
// through a path the guide's policy grants. One process per variant of the policy, all at once.
TEST_F(GuidePolicyTest, KeystrelsOwnTokenNeedsExactlyWhatTheGuideGrants) {
  const std::vector<Rule> rules = RulesOf(GuidePolicy());
  struct Variant {
    std::string what;
    std::vector<Rule> rules;
    std::string policy;  // "guide-<n>"
    std::unique_ptr<KeystrelProcess> ks;
  };
  std::vector<Variant> variants;
  variants.push_back({"the guide's policy", rules, "", nullptr});
  for (size_t i = 0; i < rules.size(); i++) {
    if (!TokenRule(rules[i])) continue;
    for (const auto& cap : rules[i].capabilities) {
      variants.push_back({"without `" + cap + "` on `" + rules[i].path + "`",
                          Without(rules, i, cap), "", nullptr});
    }
  }
  // With no token path in the guide's policy only the first variant is left: keystrel's own
  // token then goes through the -self paths that Vault's default policy grants.
  Root("POST", "sys/auth/approle", {{"type", "approle"}});
  for (size_t n = 0; n < variants.size(); n++) {
    Variant& v = variants[n];
    v.policy = "guide-" + std::to_string(n);
    const std::string role = "keystrel-" + std::to_string(n);
    Root("PUT", "sys/policies/acl/" + v.policy, {{"policy", PolicyText(v.rules)}});
    Root("POST", "auth/approle/role/" + role,
         {{"token_policies", {v.policy}}, {"token_ttl", "1h"}});
    Env env = VaultEnv("");
    env.erase("VAULT_TOKEN");
    env["VAULT_AUTH_METHOD"] = "approle";
    env["VAULT_RENEW_INTERVAL"] = "10s";  // the shortest keystrel allows
    env["VAULT_APPROLE_ROLE_ID"] =
        Root("GET", "auth/approle/role/" + role + "/role-id")["data"]["role_id"];
    env["VAULT_APPROLE_SECRET_ID"] =
        Root("POST", "auth/approle/role/" + role + "/secret-id")["data"]["secret_id"];
    v.ks = LaunchOwn(env);
    ASSERT_TRUE(v.ks) << v.what;
  }
  // Renewed: the renewal answered (nothing logged) and the token's time to live is whole
  // again; not renewed: keystrel logs the failure.
  auto renewed = [&](Variant& v) -> std::optional<bool> {
    if (v.ks->Stderr().find("token renew failed") != std::string::npos) return false;
    for (const auto& r : vault_.Requests()) {
      std::string token;
      if (r.path == "/v1/auth/token/renew") {
        token = r.Json().value("token", "");
      } else if (r.path == "/v1/auth/token/renew-self") {
        const auto header = r.headers.find("x-vault-token");
        if (header != r.headers.end()) token = header->second;
      } else {
        continue;
      }
      Json data = vault_.Call("POST", "auth/token/lookup", Json{{"token", token}}).body["data"];
      if (data.value("policies", Json()).dump().find("\"" + v.policy + "\"") == std::string::npos) {
        continue;
      }
      if (data.value("ttl", 0) >= 3595) return true;
    }
    return std::nullopt;
  };
  std::vector<std::optional<bool>> renewal(variants.size());
  const auto until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < until &&
         std::any_of(renewal.begin(), renewal.end(), [](auto& r) { return !r.has_value(); })) {
    for (size_t n = 0; n < variants.size(); n++) {
      if (!renewal[n]) renewal[n] = renewed(variants[n]);
    }
    std::this_thread::sleep_for(100ms);
  }
  // Revoked: every token of the process is gone after it stopped.
  const auto tokens = TokensSeen();
  for (size_t n = 0; n < variants.size(); n++) {
    Variant& v = variants[n];
    StopWith(*v.ks, SIGTERM);
    bool revoked = true;
    for (const auto& [token, policies] : tokens) {
      if (policies.dump().find("\"" + v.policy + "\"") == std::string::npos) continue;
      revoked =
          revoked && vault_.Call("POST", "auth/token/lookup", Json{{"token", token}}).status != 200;
    }
    const bool ok = renewal[n].value_or(false) && revoked;
    SCOPED_TRACE(v.what);
    ASSERT_TRUE(renewal[n].has_value()) << "no renewal in 25 s\n" << v.ks->Stderr();
    if (n == 0) {
      EXPECT_TRUE(ok) << "renewed: " << *renewal[n] << ", revoked: " << revoked << "\n"
                      << v.ks->Stderr();
    } else {
      EXPECT_FALSE(ok) << "keystrel's token is renewed and revoked all the same: the guide "
                          "grants more than keystrel needs";
    }
  }
}

}  // namespace
}  // namespace keystrel::testing
