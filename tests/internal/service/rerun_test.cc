// Every operation run a second time with the same inputs, over the state its first run left, as
// the workflow engine does when it retries a service task whose answer it did not get: the
// second answer, and what Vault holds afterwards, against the Vault stand-in's rules. Then the
// bootstraps run again with one entry more, as operators re-run them for one team or cluster
// more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/vault/memory_storage.h"
#include "internal/vault/vault_storage.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::testing {
namespace {

// Members that hold times, or count writes, and so differ between two runs by nature.
const std::set<std::string> kVolatileMembers = {
    "timestamp",     "created_at",    "updated_at",       "created_time", "updated_time",
    "deletion_time", "creation_time", "last_update_time", "modify_index", "last_vault_rotation"};

// `value` without the volatile members, at every depth.
Json WithoutVolatile(Json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (kVolatileMembers.contains(it.key())) {
        it = value.erase(it);
      } else {
        *it = WithoutVolatile(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) e = WithoutVolatile(e);
  }
  return value;
}

// Whether `all` holds everything `some` holds: every member of an object (at every depth)
// with an equal value; other values compare whole. The differences go to `why`.
bool Holds(const Json& all, const Json& some, const std::string& where, std::string& why) {
  if (!some.is_object() || !all.is_object()) {
    if (all == some) return true;
    why += where + ": " + some.dump() + " became " + all.dump() + "\n";
    return false;
  }
  bool ok = true;
  for (const auto& [key, value] : some.items()) {
    auto it = all.find(key);
    if (it == all.end()) {
      why += where + "/" + key + ": gone\n";
      ok = false;
    } else if (!Holds(*it, value, where + "/" + key, why)) {
      ok = false;
    }
  }
  return ok;
}

constexpr const char* kToken = "reviewer-jwt";
constexpr const char* kCACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
const Json kRedirectURIs = Json::array({"https://vault.example/ui/vault/auth/oidc/oidc/callback"});

enum class Store { kVault, kMemory };

// One operation run twice with the same inputs.
struct Rerun {
  std::string operation;
  Json inputs;
  // Null: the second answer is a success with the outputs of the first. Otherwise the outputs
  // that the operation's rules give a second run (an existence test that skips).
  Json secondOutputs = nullptr;
  // Non-empty: the second run fails by nature with this "<code>: <message>".
  std::string secondFailure;
  // Output members that hold a new value on each run (a new secret ID).
  std::vector<std::string> freshOutputs;
  // Paths (read with the root token) whose answer each run changes by nature (a rotated
  // password); everything else that Vault holds stays as the first run left it.
  std::vector<std::string> freshState;
  Store store = Store::kVault;
  // More checks of the two outputs (for operations that make something new).
  std::function<void(const Json& first, const Json& second)> alsoCheck;
};

class RerunTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    if (HasFatalFailure()) return;
    vault::VaultClientConfig config{.AuthMethod = "token", .StaticToken = standin_.RootToken()};
    auto store = vault::NewVaultStorage(api(), config, clock_);
    ASSERT_TRUE(store) << store.error().message();
    vaultStore_ = std::move(*store);
    overVault_ = service::NewHandler(*vaultStore_, "", &api(), clock_);
    overMemory_ = service::NewHandler(memoryStore_, "", &api(), clock_);

    // What the operations below work on, as an earlier set-up left it.
    Prepare("POST", "sys/auth/approle", {{"type", "approle"}});
    Prepare("POST", "sys/auth/kubernetes", {{"type", "kubernetes"}});
    Prepare("POST", "sys/auth/k8s-a", {{"type", "kubernetes"}});
    Prepare("POST", "sys/auth/oidc", {{"type", "oidc"}});
    Prepare("POST", "sys/mounts/ad", {{"type", "ad"}});
    Prepare("POST", "ad/config", {{"binddn", "cn=vault,dc=example,dc=com"}, {"bindpass", "b"}});
    Prepare("POST", "ad/roles/app", {{"service_account_name", "svc-app@example.com"}});
    Prepare("POST", "ad/roles/rot", {{"service_account_name", "svc-rot@example.com"}});
    Prepare("PUT", "secret/data/k8s/k8s-a",
            {{"data",
              {{"token_reviewer_jwt", kToken},
               {"kubernetes_ca_cert", kCACert},
               {"kubernetes_host", "https://k8s-a.example:6443"}}}});
    Prepare("PUT", "auth/approle/role/reader", {{"token_policies", {"reader"}}});
    Prepare("PUT", "auth/approle/role/retired", {{"token_policies", {"reader"}}});
    Prepare("PUT", "auth/k8s-a/role/t-k8s-a",
            {{"bound_service_account_names", {"t"}}, {"bound_service_account_namespaces", {"*"}}});
    Prepare("PUT", "sys/policies/acl/doomed",
            {{"policy", "path \"x/*\" { capabilities = [\"read\"] }"}});
    Prepare("PUT", "identity/group/name/gone", {{"type", "internal"}});
    auto ctx = runkit::Context::Background();
    ASSERT_TRUE(vaultStore_->Set(ctx, "app/db", "s3cret", vault::Metadata{{"owner", "a"}}));
    ASSERT_TRUE(vaultStore_->Set(ctx, "app/old", "stale", vault::Metadata{}));
    ASSERT_TRUE(memoryStore_.Set(ctx, "mem/old", "stale", vault::Metadata{}));
  }

 public:
  // The outputs of a successful run over the Vault store (null, and a test failure, when it
  // fails).
  Json OutputsOf(const std::string& operation, const Json& inputs) {
    ServiceResponse resp = runOn(*overVault_, operation, inputs);
    EXPECT_EQ(describe(resp), "success") << operation;
    return resp.OutputVariables;
  }

 protected:
  // Sets up state with a request that must succeed.
  void Prepare(const std::string& method, const std::string& path, const Json& body) {
    auto r = Call(method, path, body);
    ASSERT_LT(r.status, 300) << method << " " << path << ": " << r.body.dump();
  }

  // The body's "data" of a request with the root token; null unless it answered 200.
  Json Data(const std::string& method, const std::string& path, const std::string& query = "") {
    auto r = standin_.Call(method, path, nullptr, query);
    return r.status == 200 ? r.body.value("data", Json()) : Json();
  }
  std::vector<std::string> Keys(const std::string& path) {
    Json data = Data("GET", path, "list=true");
    return data.is_object() ? data.value("keys", std::vector<std::string>{})
                            : std::vector<std::string>{};
  }

  // What Vault and the memory store hold, without times and write counters: mounts, auth
  // methods, policies, identity groups with their aliases, the roles and configuration of every
  // auth method with their role IDs, and the value and custom metadata of every key-value
  // secret (a KV write keeps the old version: only the current one is compared).
  Json Snapshot() {
    Json snap;
    const Json mounts = Data("GET", "sys/mounts");
    snap["mounts"] = mounts;
    const Json auths = Data("GET", "sys/auth");
    snap["auth"] = auths;
    for (const auto& name : Keys("sys/policies/acl")) {
      snap["policies"][name] = Data("GET", "sys/policies/acl/" + name);
    }
    for (const auto& id : Keys("identity/group/id")) {
      Json group = Data("GET", "identity/group/id/" + id);
      snap["groups"][group.value("name", id)] = group;
    }
    for (const auto& [path, info] : auths.items()) {
      const std::string type = info.value("type", "");
      if (type == "token") continue;
      for (const auto& role : Keys("auth/" + path + "role")) {
        snap["roles"][path + role] = Data("GET", "auth/" + path + "role/" + role);
        if (type == "approle") {
          snap["role_ids"][path + role] = Data("GET", "auth/" + path + "role/" + role + "/role-id");
        }
      }
      if (Json config = Data("GET", "auth/" + path + "config"); !config.is_null()) {
        snap["auth_config"][path] = config;
      }
    }
    for (const auto& [path, info] : mounts.items()) {
      if (info.value("type", "") == "kv" &&
          info.value("options", Json::object()).value("version", "") == "2") {
        WalkKV(path, "", snap["kv"]);
      }
    }
    auto listed = memoryStore_.List(runkit::Context::Background(), "");
    for (const auto& s : *listed) {
      snap["memory"][s.Key] = {{"value", s.Value},
                               {"metadata", s.Metadata ? Json(*s.Metadata) : Json()}};
    }
    return WithoutVolatile(snap);
  }

  // Adds the current value and the custom metadata of every secret under `folder` of the KV
  // version 2 mount `mount` to `out`, by "<mount><key>".
  void WalkKV(const std::string& mount, const std::string& folder, Json& out) {
    for (const auto& name : Keys(mount + "metadata/" + folder)) {
      const std::string key = folder + name;
      if (key.ends_with("/")) {
        WalkKV(mount, key, out);
        continue;
      }
      auto read = standin_.Call("GET", mount + "data/" + key);
      Json data = read.body.value("data", Json());
      out[mount + key] = {
          {"data", data.is_object() ? data.value("data", Json()) : Json()},
          {"custom_metadata",
           Data("GET", mount + "metadata/" + key).value("custom_metadata", Json())}};
    }
  }

  // Runs `row` twice and checks the second answer and what Vault holds after it.
  void RunTwice(const Rerun& row);

  std::unique_ptr<vault::VaultStorage> vaultStore_;
  vault::MemoryStorage memoryStore_{clock_};
  std::unique_ptr<service::Handler> overVault_;
  std::unique_ptr<service::Handler> overMemory_;
};

// Logs in with the AppRole `roleID` and `secretID`; true when Vault hands out a token.
bool AppRoleLoginWorks(VaultStandin& standin, const std::string& roleID,
                       const std::string& secretID) {
  auto r =
      standin.Call("PUT", "auth/approle/login", {{"role_id", roleID}, {"secret_id", secretID}});
  return r.status == 200 && r.body["auth"].value("client_token", "") != "";
}

void RerunTest::RunTwice(const Rerun& row) {
  service::Handler& handler = row.store == Store::kMemory ? *overMemory_ : *overVault_;
  auto fresh = [&] {
    Json out = Json::object();
    for (const auto& entry : row.freshState) {
      const size_t blank = entry.find(' ');
      const std::string path = entry.substr(blank + 1);
      out[entry] = entry.starts_with("LIST ") ? Json(Keys(path)) : Data("GET", path);
    }
    return out;
  };

  ServiceResponse first = runOn(handler, row.operation, row.inputs);
  ASSERT_EQ(describe(first), "success");
  const Json afterFirst = Snapshot();
  const Json freshAfterFirst = fresh();

  ServiceResponse second = runOn(handler, row.operation, row.inputs);
  if (!row.secondFailure.empty()) {
    EXPECT_EQ(describe(second), row.secondFailure);
  } else {
    ASSERT_EQ(describe(second), "success");
    Json firstOut = WithoutVolatile(first.OutputVariables);
    Json secondOut = WithoutVolatile(second.OutputVariables);
    for (const auto& key : row.freshOutputs) {
      ASSERT_TRUE(firstOut.contains(key) && secondOut.contains(key)) << key;
      EXPECT_NE(firstOut[key], secondOut[key]) << key;
      EXPECT_NE(secondOut[key], "") << key;
      firstOut.erase(key);
      secondOut.erase(key);
    }
    EXPECT_EQ(secondOut, row.secondOutputs.is_null() ? firstOut : row.secondOutputs);
    if (row.alsoCheck) row.alsoCheck(first.OutputVariables, second.OutputVariables);
  }
  EXPECT_EQ(Snapshot(), afterFirst);
  const Json freshAfterSecond = fresh();
  for (const auto& entry : row.freshState) {
    EXPECT_NE(freshAfterSecond[entry], freshAfterFirst[entry]) << entry;
  }
}

TEST_F(RerunTest, EveryOperationGivesTheSameAnswerAndStateWhenRunAgain) {
  const std::string roleID = Data("GET", "auth/approle/role/reader/role-id").value("role_id", "");
  ASSERT_FALSE(roleID.empty());
  auto bothSecretIDsLogIn = [&](const Json& first, const Json& second) {
    // The second secret ID does not revoke the first.
    EXPECT_TRUE(AppRoleLoginWorks(standin_, roleID, first.value("secret_id", "")));
    EXPECT_TRUE(AppRoleLoginWorks(standin_, roleID, second.value("secret_id", "")));
  };

  const std::vector<Rerun> rows = {
      // Built-in operations.
      {"echo", {{"message", "hi"}}},
      {"info", Json::object()},
      {"health_check", Json::object()},
      {"compensate", Json::object()},
      {"encode_base64", {{"data", "hello"}}},
      {"decode_base64", {{"encoded", "aGVsbG8="}}},
      // Secrets, over the Vault store (and a delete over the memory store).
      {"get_secret", {{"key", "app/db"}}},
      {"set_secret", {{"key", "app/new"}, {"value", "v1"}, {"metadata", {{"owner", "b"}}}}},
      {"delete_secret", {{"key", "app/old"}}},
      {.operation = "delete_secret",
       .inputs = {{"key", "mem/old"}},
       .secondFailure = "deletion_error: secret not found: mem/old",
       .store = Store::kMemory},
      {"list_secrets", {{"prefix", "app/"}}},
      // Engines and auth methods.
      {.operation = "mount-engine",
       .inputs = {{"path", "team-kv"}, {"type", "kv"}},
       .secondOutputs = {{"path", "team-kv"},
                         {"type", "kv"},
                         {"mounted", false},
                         {"forced", false},
                         {"skipped", true}}},
      {.operation = "enable-auth-backend",
       .inputs = {{"path", "k8s-b"}, {"type", "kubernetes"}},
       .secondOutputs = {{"path", "k8s-b"},
                         {"type", "kubernetes"},
                         {"enabled", true},
                         {"forced", false},
                         {"skipped", true}}},
      {"write-keep-file", {{"mount", "secret"}, {"path", "teams/.keep"}}},
      {"list_auth_methods", Json::object()},
      {"get_auth_method_roles", {{"method", "approle/"}}},
      {"get_auth_method_policy", {{"method", "approle"}, {"role_name", "reader"}}},
      // Policies.
      {"create-policy", {{"name", "ci-reader"}}},
      {"create_policy", {{"policy_name", "team-x"}, {"team", "x"}}},
      {"delete_policy", {{"policy_name", "doomed"}}},
      // AppRole.
      {"init-approle", {{"approle_roles", {{{"name", "ansible"}, {"policies", {"ops"}}}}}}},
      {"create-approle-role",
       {{"role_name", "deployer"}, {"policies", "a, b"}, {"token_ttl", "2h"}}},
      {"create_approle", {{"role_name", "builder"}, {"policies", {"ci"}}}},
      {"get_approle", {{"role_name", "reader"}}},
      {"list_approles", Json::object()},
      {"delete_approle", {{"role_name", "retired"}}},
      {.operation = "rotate-approle-secret-id",
       .inputs = {{"role_name", "reader"}, {"metadata", {{"run", "x"}}}},
       .freshOutputs = {"secret_id", "secret_id_accessor"},
       .freshState = {"LIST auth/approle/role/reader/secret-id"},
       .alsoCheck = bothSecretIDsLogIn},
      {.operation = "rotate_approle_secret_id",
       .inputs = {{"role_name", "reader"}},
       .freshOutputs = {"secret_id", "secret_id_accessor"},
       .freshState = {"LIST auth/approle/role/reader/secret-id"},
       .alsoCheck = bothSecretIDsLogIn},
      // Kubernetes.
      {"configure-k8s-auth", {{"backend", "k8s-a"}, {"cluster_secret_path", "secret/data/k8s"}}},
      {.operation = "create-k8s-policy",
       .inputs = {{"policy_name", "k8s-a-apps"},
                  {"secret_path", "secret/data/apps"},
                  {"cluster", "k8s-a"}},
       .secondOutputs =
           {{"created", false}, {"policy", "k8s-a-apps"}, {"forced", false}, {"skipped", true}}},
      {"create-k8s-auth-role",
       {{"backend", "k8s-a"},
        {"role_name", "web"},
        {"policy", "apps"},
        {"bound_namespaces", {"web"}}}},
      {"create-team-cluster-role", {{"team", "t2"}, {"cluster", "k8s-a"}}},
      {"delete_k8s_roles", {{"team", "t"}, {"clusters", "k8s-a"}}},
      // OIDC and teams.
      {"create-oidc-role",
       {{"role_name", "people"}, {"policies", "p"}, {"allowed_redirect_uris", kRedirectURIs}}},
      {"create-oidc-identity-group",
       {{"group_name", "devs"},
        {"policies", "dev"},
        {"alias_name", "okta-devs"},
        {"alias_mount", "oidc"}}},
      {"delete_identity_group", {{"group_name", "gone"}}},
      {"init-team",
       {{"commands",
         {{{"name", "alpha"}, {"oidc_group_name", "okta-alpha"}}, {{"name", "beta"}}}}}},
      // GitLab.
      {.operation = "init-gitlab-jwt",
       .inputs = {{"gitlab_instances",
                   {{{"key", "gl-a"}, {"bound_issuer", "https://gitlab.example"}}}}},
       .secondOutputs =
           {{"instances",
             {{{"key", "gl-a"}, {"jwt_backend", "auth/gl-a"}, {"mount_path", "cicd/gl-a"}}}}}},
      // Directory accounts.
      {"get_ad_password", {{"role_name", "app"}}},
      {.operation = "rotate_ad_password",
       .inputs = {{"role_name", "rot"}},
       .freshState = {"GET ad/creds/rot"}},
  };

  std::set<std::string> covered;
  std::set<std::string> fresh;
  for (const Rerun& row : rows) {
    SCOPED_TRACE(row.operation + " " + row.inputs.dump());
    covered.insert(row.operation);
    if (!row.freshOutputs.empty() || !row.freshState.empty()) fresh.insert(row.operation);
    RunTwice(row);
  }

  // Every operation of the table has its row, and the table's re-run rule is what a second
  // run shows: a new value exactly where the table says so.
  for (const auto& entry : service::Handler::Table()) {
    const std::string name(entry.name);
    EXPECT_TRUE(covered.contains(name)) << name;
    EXPECT_EQ(entry.rerun == service::Rerun::kFreshEachRun, fresh.contains(name)) << name;
  }
}

// The re-run rule decides which failed Vault requests are sent again: after a failure that
// Vault may have carried out (a 502 or 504 from a proxy), an operation whose second run makes
// something new fails rather than make it twice; one whose second run changes nothing is sent
// again. After Vault's own "not carried out" (sealed), both are.
TEST_F(RerunTest, FailedRequestsAreSentAgainOnlyWhereTheOperationMayRunTwice) {
  auto retrying =
      vault::NewHashiCorpVaultAPI(standin_.Address(), "",
                                  vault::RetrySettings{.retries = 2,
                                                       .wait = std::chrono::milliseconds(1),
                                                       .maxWait = std::chrono::milliseconds(2)});
  ASSERT_TRUE(retrying.has_value());
  (*retrying)->setToken(standin_.RootToken());
  auto handler = service::NewHandler(memoryStore_, "", retrying->get(), clock_);
  struct Case {
    std::string operation;
    Json inputs;
    std::string path;  // the write (or read) that fails once
    int status;
    std::string message;
    bool succeeds;
  };
  const Case cases[] = {
      {"rotate-approle-secret-id",
       {{"role_name", "reader"}},
       "auth/approle/role/reader/secret-id",
       502,
       "",
       false},
      {"rotate_approle_secret_id",
       {{"role_name", "reader"}},
       "auth/approle/role/reader/secret-id",
       504,
       "",
       false},
      {"rotate_ad_password", {{"role_name", "rot"}}, "ad/rotate-role/rot", 502, "", false},
      {"rotate-approle-secret-id",
       {{"role_name", "reader"}},
       "auth/approle/role/reader/secret-id",
       503,
       "Vault is sealed",
       true},
      {"rotate_ad_password",
       {{"role_name", "rot"}},
       "ad/rotate-role/rot",
       429,
       "request path \"ad/rotate-role/rot\": rate limit quota exceeded",
       true},
      {"create-policy", {{"name", "ci-reader"}}, "sys/policies/acl/ci-reader", 502, "", true},
      {"create-approle-role",
       {{"role_name", "deployer"}, {"policies", "a"}},
       "auth/approle/role/deployer",
       504,
       "",
       true},
      {"get_ad_password", {{"role_name", "app"}}, "ad/creds/app", 502, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.status));
    standin_.ClearFaults();
    standin_.FailPath("", c.path, c.status, c.message, 1);
    ServiceResponse resp = runOn(*handler, c.operation, c.inputs);
    size_t sends = 0, applied = 0;
    for (const auto& r : standin_.Requests()) {
      if (r.path != "/v1/" + c.path) continue;
      ++sends;
      if (r.status < 300) ++applied;
    }
    if (c.succeeds) {
      EXPECT_EQ(describe(resp), "success");
      EXPECT_EQ(sends, 2u);
      EXPECT_EQ(applied, 1u);
    } else {
      EXPECT_THAT(describe(resp), ::testing::HasSubstr("Code: " + std::to_string(c.status) + "."));
      EXPECT_EQ(sends, 1u);
      EXPECT_EQ(applied, 0u);
    }
  }
}

// What the four operations of the Kubernetes set-up answer for a cluster set up afresh.
Json KubernetesAdded(const std::string& cluster) {
  return {{"enable",
           {{"path", cluster},
            {"type", "kubernetes"},
            {"enabled", true},
            {"forced", false},
            {"skipped", false}}},
          {"configure", {{"backend", cluster}, {"configured", true}}},
          {"policy", {{"created", true}, {"policy", "apps-" + cluster}, {"forced", false}}},
          {"role",
           {{"role", "auth/" + cluster + "/role/payments-" + cluster + "-default"},
            {"role_name", "payments-" + cluster + "-default"},
            {"backend", cluster},
            {"team", "payments"},
            {"cluster", cluster},
            {"namespace", "default"},
            {"created", true}}}};
}

// One bootstrap run over all entries but the last, then again over all of them.
struct Bootstrap {
  std::string name;
  Json entries;
  // Runs the bootstrap over `entries` and gives one output object per entry, in order.
  std::function<Json(RerunTest&, const Json& entries)> run;
  // What an entry set up by the first run answers on the second, from its first answer (the
  // operation's existence test may answer a skip); unchanged when absent.
  std::function<Json(Json)> again;
  // The output of the entry that the second run adds.
  Json added;
  // Members of the Snapshot (JSON pointers) that the added entry brings.
  std::vector<std::string> addedState;
};

// The one output `key` of a bootstrap operation, which must succeed.
Json BootstrapOutputs(RerunTest& t, const std::string& operation, const Json& inputs,
                      const std::string& key) {
  Json out = t.OutputsOf(operation, inputs);
  return out.is_object() ? out.value(key, Json()) : Json();
}

TEST_F(RerunTest, BootstrapsRunAgainWithOneEntryMoreKeepWhatIsThereAndAddTheNewOne) {
  for (const char* cluster : {"c1", "c2", "c3"}) {
    Prepare("PUT", std::string("secret/data/k8s/") + cluster,
            {{"data",
              {{"value",
                Json{{"token_reviewer_jwt", kToken}, {"kubernetes_ca_cert", kCACert}}.dump()}}}});
  }
  auto withoutPolicy = [](Json info) {
    info.erase("policy");
    return info;
  };
  // The Kubernetes set-up of a cluster is a workflow of four operations per cluster.
  auto kubernetesClusters = [](RerunTest& t, const Json& clusters) {
    Json out = Json::array();
    for (const auto& c : clusters) {
      const std::string cluster = c.get<std::string>();
      out.push_back(Json{
          {"enable",
           t.OutputsOf("enable-auth-backend", {{"path", cluster}, {"type", "kubernetes"}})},
          {"configure",
           t.OutputsOf("configure-k8s-auth",
                       {{"backend", cluster}, {"cluster_secret_path", "secret/data/k8s"}})},
          {"policy", t.OutputsOf("create-k8s-policy", {{"policy_name", "apps-" + cluster},
                                                       {"secret_path", "secret/data/apps"},
                                                       {"cluster", cluster}})},
          {"role",
           t.OutputsOf("create-team-cluster-role", {{"team", "payments"}, {"cluster", cluster}})}});
    }
    return out;
  };

  const std::vector<Bootstrap> rows = {
      {.name = "init-team",
       .entries = {{{"name", "alpha"}, {"oidc_group_name", "okta-alpha"}},
                   {{"name", "beta"}},
                   {{"name", "gamma"}, {"oidc_group_name", "okta-gamma"}}},
       .run =
           [](RerunTest& t, const Json& e) {
             return BootstrapOutputs(t, "init-team", {{"commands", e}}, "teams");
           },
       .added = {{"name", "gamma"}, {"group", "vault-gamma"}, {"alias", "okta-gamma"}},
       .addedState = {"/policies/gamma-users", "/groups/vault-gamma/alias/id"}},
      {.name = "init-approle",
       .entries = {{{"name", "r1"}}, {{"name", "r2"}, {"policies", {"ops"}}}, {{"name", "r3"}}},
       .run =
           [](RerunTest& t, const Json& e) {
             return BootstrapOutputs(t, "init-approle", {{"approle_roles", e}}, "roles");
           },
       .added = nullptr,  // its role ID is Vault's: checked below through the state
       .addedState = {"/policies/r3", "/roles/approle~1r3", "/role_ids/approle~1r3"}},
      {.name = "init-gitlab-jwt",
       .entries = {{{"key", "gl-1"}}, {{"key", "gl-2"}, {"bound_audiences", {"ci"}}}},
       .run =
           [](RerunTest& t, const Json& e) {
             return BootstrapOutputs(t, "init-gitlab-jwt", {{"gitlab_instances", e}}, "instances");
           },
       .again = withoutPolicy,
       .added = {{"key", "gl-2"},
                 {"jwt_backend", "auth/gl-2"},
                 {"mount_path", "cicd/gl-2"},
                 {"policy", "cicd-gl-2"}},
       .addedState = {"/auth/gl-2~1", "/mounts/cicd~1gl-2~1", "/policies/cicd-gl-2",
                      "/roles/gl-2~1cicd"}},
      {.name = "Kubernetes clusters",
       .entries = {"c1", "c2", "c3"},
       .run = kubernetesClusters,
       .again =
           [](Json out) {
             out["enable"]["skipped"] = true;
             out["policy"] = {{"created", false},
                              {"policy", out["policy"]["policy"]},
                              {"forced", false},
                              {"skipped", true}};
             return out;
           },
       .added = KubernetesAdded("c3"),
       .addedState = {"/auth/c3~1", "/auth_config/c3~1", "/policies/apps-c3",
                      "/roles/c3~1payments-c3-default"}},
  };

  for (const Bootstrap& row : rows) {
    SCOPED_TRACE(row.name);
    Json fewer = row.entries;
    fewer.erase(fewer.size() - 1);
    const Json first = WithoutVolatile(row.run(*this, fewer));
    ASSERT_EQ(first.size(), fewer.size()) << first.dump();
    const Json before = Snapshot();

    const Json second = WithoutVolatile(row.run(*this, row.entries));
    ASSERT_EQ(second.size(), row.entries.size()) << second.dump();
    for (size_t i = 0; i < fewer.size(); ++i) {
      EXPECT_EQ(second[i], row.again ? row.again(first[i]) : first[i]) << "entry " << i;
    }
    if (!row.added.is_null()) {
      EXPECT_EQ(second.back(), row.added);
    }

    const Json after = Snapshot();
    std::string changed;
    EXPECT_TRUE(Holds(after, before, "", changed)) << changed;
    for (const auto& pointer : row.addedState) {
      EXPECT_FALSE(before.contains(Json::json_pointer(pointer))) << pointer;
      EXPECT_TRUE(after.contains(Json::json_pointer(pointer))) << pointer;
    }
  }
  // The role the second init-approle run added answers with its role ID, as the others do.
  const Json roles =
      BootstrapOutputs(*this, "init-approle", {{"approle_roles", {{{"name", "r3"}}}}}, "roles");
  EXPECT_EQ(roles[0]["role_id"], Snapshot()["role_ids"]["approle/r3"]["role_id"]);
}

}  // namespace
}  // namespace keystrel::testing
