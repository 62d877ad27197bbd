// The Vault-backed secret store against the Vault stand-in: the KV version 2 layout of every
// request, the custom-metadata write that keeps annotations on a real engine, the three login
// methods, the renewal task's periods, increments, retries and waits (on a fake clock shared
// with the stand-in), the errors queue, revocation at Close, and secrets kept out of the log.
#include "internal/vault/vault_storage.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/vault/hashicorp_api.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/duration.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/base/time.h"
#include "tests/internal/vault/recording_clock.h"
#include "tests/support/vault/http_listener.h"
#include "tests/support/vault/vault_standin.h"
#include "tests/support/wait.h"

namespace keystrel::vault {
namespace {

using namespace std::chrono_literals;
using runkit::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::VaultStandin;

using testing::kWait;

// The marker "<absent>" keeps a header that was not sent apart from one sent empty. Callers look
// names up in lower case.
std::string Header(const RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<absent>" : it->second;
}

// Takes the host's offset at that very instant, so the expected text holds in any time zone and on
// either side of a daylight-saving change.
std::string LocalStamp(int64_t unix_seconds) {
  runkit::Time t = runkit::Time::FromUnix(unix_seconds);
  return runkit::FormatRFC3339Nano(t, runkit::LocalOffsetSeconds(t));
}

// A Vault that grants every login a lease of `login_lease` seconds and every renewal a lease
// of 0, as no stand-in of a real server does, and keeps the renewals it was asked for.
class BareVault {
 public:
  // The handler captures `this`, so the object must stay where it was built while the listener
  // runs.
  explicit BareVault(int login_lease)
      : listener_([this, login_lease](const testing::HttpRequest& r) {
          return Answer(r, login_lease);
        }) {}

  runkit::Status Start() { return listener_.Start(0); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

  std::vector<RecordedRequest> Renewals() {
    std::lock_guard lock(mu_);
    return renewals_;
  }

 private:
  testing::HttpReply Answer(const testing::HttpRequest& r, int login_lease) {
    const bool renewal = r.target == "/v1/auth/token/renew-self";
    if (renewal) {
      std::lock_guard lock(mu_);
      renewals_.push_back({r.method, r.target, "", r.headers, r.body});
    }
    Json auth = {{"client_token", "t-bare"},
                 {"lease_duration", renewal ? 0 : login_lease},
                 {"renewable", true}};
    return {200, {{"Content-Type", "application/json"}}, Json({{"auth", auth}}).dump()};
  }

  std::mutex mu_;
  std::vector<RecordedRequest> renewals_;
  testing::HttpListener listener_;  // last: stops before what its handler uses goes
};

class VaultStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start().has_value());
    Mount("secret");
    // The store's own waits are tested here; the adapter's retries have tests of their own.
    auto api = NewHashiCorpVaultAPI(standin_.Address(), "", RetrySettings{.retries = 0});
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = std::move(*api);
    standin_.ClearRequests();
  }

  void TearDown() override {
    if (store_) store_->Close();
  }

  void Mount(const std::string& path) {
    auto r = standin_.Call("POST", "sys/mounts/" + path,
                           {{"type", "kv"}, {"options", {{"version", "2"}}}});
    // An "already in use" answer also passes, so a path that is mounted beforehand does not fail
    // the setup.
    ASSERT_TRUE(r.status == 204 || r.body.dump().find("already in use") != std::string::npos)
        << r.body.dump();
  }

  // The timeout runs on real time and bounds a call that hangs; advancing the fake clock is not
  // what ends it. The cancel function is kept in cancels_ for the life of the fixture.
  runkit::Context Ctx() {
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
    cancels_.push_back(cancel);
    return ctx;
  }

  // An AppRole role "app" whose tokens may use every path, with the given token TTLs.
  void SetUpAppRole(const std::string& ttl = "1h", const std::string& max_ttl = "24h") {
    auto r = standin_.Call("PUT", "sys/policies/acl/all",
                           {{"policy",
                             "path \"*\" { capabilities = [\"create\", \"read\", "
                             "\"update\", \"delete\", \"list\"] }"}});
    ASSERT_LT(r.status, 300) << r.body.dump();
    r = standin_.Call("POST", "sys/auth/approle", {{"type", "approle"}});
    ASSERT_TRUE(r.status == 204 || r.status == 400) << r.body.dump();
    r = standin_.Call("POST", "auth/approle/role/app",
                      {{"token_policies", "all"}, {"token_ttl", ttl}, {"token_max_ttl", max_ttl}});
    ASSERT_LT(r.status, 300) << r.body.dump();
    role_id_ = standin_.Call("GET", "auth/approle/role/app/role-id").body["data"]["role_id"];
    // Each call makes another secret ID and overwrites the member, so a config built earlier keeps
    // the previous one.
    secret_id_ = standin_.Call("POST", "auth/approle/role/app/secret-id").body["data"]["secret_id"];
    standin_.ClearRequests();
  }

  VaultClientConfig AppRoleConfig() {
    VaultClientConfig c;
    c.AuthMethod = "approle";
    c.AppRoleRoleID = role_id_;
    c.AppRoleSecretID = secret_id_;
    return c;
  }

  VaultClientConfig TokenConfig(const std::string& token) {
    VaultClientConfig c;
    c.AuthMethod = "token";
    c.StaticToken = token;
    return c;
  }

  // Replaces any store held before. Tests that open a second one close the first beforehand, so
  // that two renewal tasks never sleep on the clock at once.
  void Open(VaultClientConfig config) {
    auto store = NewVaultStorage(*api_, std::move(config), clock_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // Waits until the stand-in has received `n` requests whose path ends with `suffix`.
  bool WaitForRequests(const std::string& suffix, size_t n) {
    // Polls on real time, since requests come from the renewal task's thread. The count covers
    // requests since the last ClearRequests, so it includes a first login that was not cleared.
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (Matching(suffix).size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Matches on the end of the path, so "/login" finds the logins of every auth mount, while a full
  // tail such as "/auth/approle/login" finds one.
  std::vector<RecordedRequest> Matching(const std::string& suffix) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : standin_.Requests()) {
      if (r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  std::string URL(const std::string& path) { return standin_.Address() + path; }

  RecordingClock clock_;
  VaultStandin standin_{"root-token", clock_};
  std::unique_ptr<HashiCorpVaultAPI> api_;
  std::unique_ptr<VaultStorage> store_;
  std::vector<runkit::Canceler> cancels_;
  std::string role_id_;
  std::string secret_id_;
};

// ---- construction and the login methods

TEST_F(VaultStorageTest, TokenMethodSetsTheStaticTokenAndSendsNothing) {
  // The token really lasts 48 h, yet the store reports 24 h below: it assumes a day for a static
  // token and sends no lookup to learn more.
  std::string token = standin_.CreateToken({"root"}, 48h);
  Open(TokenConfig(token));
  EXPECT_TRUE(standin_.Requests().empty());
  EXPECT_EQ(api_->token(), token);
  EXPECT_EQ(store_->currentToken(), token);
  EXPECT_EQ(store_->currentTTL(), 24h);
}

// Each case fails in the login step, before a request is sent. "AppRole" is refused because method
// names are matched by exact case.
TEST_F(VaultStorageTest, ConstructionFailuresNameTheirCauseAndStartNothing) {
  struct Case {
    std::function<void(VaultClientConfig&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.AuthMethod = "token"; },
       "initial vault authentication: VAULT_TOKEN is required for token auth method"},
      {[](auto& c) { c.AuthMethod = "AppRole"; },
       "initial vault authentication: unsupported auth method: AppRole"},
      {[](auto& c) { c.AuthMethod = ""; },
       "initial vault authentication: unsupported auth method: "},
      {[](auto& c) { c.AuthMethod = "kubernetes"; },
       "initial vault authentication: read k8s jwt: K8S_JWT_PATH not configured"},
      {[](auto& c) {
         c.AuthMethod = "kubernetes";
         c.K8sJWTPath = "/nonexistent/token";
       },
       "initial vault authentication: read k8s jwt: read jwt from /nonexistent/token: open "
       "/nonexistent/token: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    VaultClientConfig config;
    // Cleared in each case so that the missing-token error does not depend on the config's
    // default; the case's own change is applied after it.
    config.StaticToken = "";
    c.set(config);
    auto store = NewVaultStorage(*api_, config, clock_);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.error);
  }
  EXPECT_TRUE(standin_.Requests().empty());
  // A renewal task would begin by sleeping on this clock, so an empty list shows that none was
  // started.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(VaultStorageTest, AppRoleLogsInWithRoleAndSecretIDAndUsesTheNewToken) {
  SetUpAppRole();
  Open(AppRoleConfig());
  auto logins = Matching("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].method, "PUT");
  EXPECT_EQ(logins[0].path, "/v1/auth/approle/login");
  // The whole body is compared, so an extra member would fail the test as much as a wrong one.
  EXPECT_EQ(logins[0].Json(), Json({{"role_id", role_id_}, {"secret_id", secret_id_}}));
  EXPECT_FALSE(store_->currentToken().empty());
  EXPECT_EQ(api_->token(), store_->currentToken());
  EXPECT_EQ(store_->currentTTL(), 1h);

  // Clears the login request, so that the first recorded request below is the secret's write and
  // its header shows the new token in use.
  standin_.ClearRequests();
  ASSERT_TRUE(store_->Set(Ctx(), "k", "v", std::nullopt).has_value());
  EXPECT_EQ(Header(standin_.Requests().at(0), "x-vault-token"), store_->currentToken());
}

// Missing credentials are not checked locally, unlike a missing static token: they go out as empty
// strings and the server's refusal becomes the construction error.
TEST_F(VaultStorageTest, AppRoleSendsEmptyCredentialsAndGivesTheLoginError) {
  SetUpAppRole();
  VaultClientConfig config;
  config.AuthMethod = "approle";
  auto store = NewVaultStorage(*api_, config, clock_);
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(),
              ::testing::StartsWith("initial vault authentication: vault login approle: Error "
                                    "making API request.\n\nURL: PUT " +
                                    URL("/v1/auth/approle/login") + "\nCode: 400."));
  auto logins = Matching("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Json(), Json({{"role_id", ""}, {"secret_id", ""}}));
}

// Adds a Kubernetes auth mount with a role "keystrel" granting 2 h tokens, and a directory for the
// service account token file that the store reads at login.
class KubernetesLoginTest : public VaultStorageTest {
 protected:
  void SetUp() override {
    VaultStorageTest::SetUp();
    ASSERT_EQ(standin_.Call("POST", "sys/auth/kubernetes", {{"type", "kubernetes"}}).status, 204);
    auto r = standin_.Call("POST", "auth/kubernetes/config",
                           {{"kubernetes_host", "https://kubernetes.default.svc"}});
    ASSERT_LT(r.status, 300) << r.body.dump();
    r = standin_.Call("POST", "auth/kubernetes/role/keystrel",
                      {{"bound_service_account_names", "keystrel"},
                       {"bound_service_account_namespaces", "workflows"},
                       {"token_ttl", "2h"},
                       {"audience", "vault"}});
    ASSERT_LT(r.status, 300) << r.body.dump();
    // Process id and test name together keep test processes running side by side from sharing or
    // removing each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vaultapi-k8s-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    standin_.ClearRequests();
  }
  void TearDown() override {
    // The store closes first, because its renewal task may still read the token file for a login.
    VaultStorageTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string WriteJWT(const std::string& content) {
    std::string path = dir_ / "token";
    // Binary mode keeps every byte, line ends included. The temporary stream is closed at the end
    // of the statement, so the content is on disk before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  VaultClientConfig K8sConfig(const std::string& path) {
    VaultClientConfig c;
    c.AuthMethod = "kubernetes";
    c.K8sRole = "keystrel";
    c.K8sJWTPath = path;
    return c;
  }
  std::filesystem::path dir_;
};

TEST_F(KubernetesLoginTest, SendsTheTokenFileByteForByteAndTheRole) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJrZXlzdHJlbCJ9.c2ln\n";
  standin_.AddKubernetesToken(jwt, "keystrel", "workflows");
  Open(K8sConfig(WriteJWT(jwt)));
  auto logins = Matching("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].method, "PUT");
  EXPECT_EQ(logins[0].path, "/v1/auth/kubernetes/login");
  EXPECT_EQ(logins[0].Json(), Json({{"jwt", jwt}, {"role", "keystrel"}}));
  EXPECT_EQ(store_->currentTTL(), 2h);
  EXPECT_EQ(api_->token(), store_->currentToken());
}

TEST_F(KubernetesLoginTest, ReadsTheFileAfreshAtEveryLogin) {
  const std::string first = "first.jwt.token", second = "second.jwt.token";
  standin_.AddKubernetesToken(first, "keystrel", "workflows");
  standin_.AddKubernetesToken(second, "keystrel", "workflows");
  std::string path = WriteJWT(first);
  VaultClientConfig config = K8sConfig(path);
  // With a set interval of one hour the first tick does not depend on the lease granted at login.
  config.RenewInterval = 1h;
  Open(config);
  // Rewritten while the store is asleep, so a store that kept the first content in memory would
  // send the wrong token at its second login.
  WriteJWT(second);
  standin_.FailPath("", "auth/token/renew", 403, "permission denied", 1);
  ASSERT_TRUE(clock_.Finish(1));  // the tick: renewal fails
  ASSERT_TRUE(clock_.Finish(2));  // 2 s, then the login
  ASSERT_TRUE(WaitForRequests("/login", 2));
  EXPECT_EQ(Matching("/login").at(1).Json()["jwt"], second);
}

// The token revokes itself: Vault's default policy, which every login token has, allows that.
TEST_F(KubernetesLoginTest, CloseRevokesTheLoginToken) {
  const std::string jwt = "k8s.jwt.token";
  standin_.AddKubernetesToken(jwt, "keystrel", "workflows");
  Open(K8sConfig(WriteJWT(jwt)));
  const std::string token = store_->currentToken();
  standin_.ClearRequests();
  store_->Close();
  auto revokes = Matching("/auth/token/revoke-self");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].status, 204);
  EXPECT_EQ(revokes[0].body, "");
  EXPECT_EQ(Header(revokes[0], "x-vault-token"), token);
  EXPECT_FALSE(api_->Read(Ctx(), "auth/token/lookup-self").has_value());
}

// ---- layout of the secrets

TEST_F(VaultStorageTest, SetWritesDataAndCustomMetadataAndGetReadsThemBack) {
  Open(TokenConfig(standin_.RootToken()));
  // The clock does not move in this test, so one stamp serves for creation and update time, both
  // written and read back.
  const std::string stamp = LocalStamp(kStart);
  ASSERT_TRUE(store_->Set(Ctx(), "db/main", "s3cr3t", Metadata{{"owner", "team"}}).has_value());

  auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/v1/secret/data/bpmn/db/main");
  // The same annotations go out twice: beside the data, and as the custom metadata of the second
  // request. Caller entries and the two times share one flat object.
  const Json annotations = {{"created_at", stamp}, {"owner", "team"}, {"updated_at", stamp}};
  EXPECT_EQ(requests[0].Json(), Json({{"data", {{"value", "s3cr3t"}}}, {"metadata", annotations}}));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/v1/secret/metadata/bpmn/db/main");
  EXPECT_EQ(requests[1].Json(), Json({{"custom_metadata", annotations}}));

  standin_.ClearRequests();
  auto secret = store_->Get(Ctx(), "db/main");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  // Reading takes a single request: the data answer carries the annotations too, so Get does not
  // ask the metadata path.
  ASSERT_EQ(standin_.Requests().size(), 1u);
  EXPECT_EQ(standin_.Requests()[0].method, "GET");
  EXPECT_EQ(standin_.Requests()[0].path, "/v1/secret/data/bpmn/db/main");
  EXPECT_EQ(secret->Key, "db/main");
  EXPECT_EQ(secret->Value, "s3cr3t");
  EXPECT_EQ(secret->Metadata->at("owner"), "team");
  EXPECT_EQ(secret->Metadata->at("created_at"), stamp);
  EXPECT_EQ(secret->Metadata->at("updated_at"), stamp);
  // The engine's own text members come along; its numbers, booleans and objects do not.
  EXPECT_TRUE(secret->Metadata->contains("created_time"));
  EXPECT_FALSE(secret->Metadata->contains("version"));
  EXPECT_FALSE(secret->Metadata->contains("destroyed"));
  EXPECT_FALSE(secret->Metadata->contains("custom_metadata"));
  EXPECT_EQ(secret->CreatedAt, runkit::Time::FromUnix(kStart));
  EXPECT_EQ(secret->UpdatedAt, runkit::Time::FromUnix(kStart));
}

TEST_F(VaultStorageTest, CallersCreationTimeStaysAndUpdateTimeIsFresh) {
  Open(TokenConfig(standin_.RootToken()));
  // Moves the clock away from the start, so the fresh update time cannot be mistaken for the
  // starting one.
  clock_.Advance(3600s);
  const std::string created = "2020-01-02T03:04:05Z";
  ASSERT_TRUE(store_->Set(Ctx(), "k", "v", Metadata{{"created_at", created}}).has_value());
  Json written = standin_.Requests().at(0).Json()["metadata"];
  EXPECT_EQ(written["created_at"], created);
  EXPECT_EQ(written["updated_at"], LocalStamp(kStart + 3600));

  auto secret = store_->Get(Ctx(), "k");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  // 2020-01-02T03:04:05Z in Unix seconds: 1577923200 for midnight plus 11045 for 3 h, 4 min and 5
  // s.
  EXPECT_EQ(secret->CreatedAt, runkit::Time::FromUnix(1577934245));
  EXPECT_EQ(secret->UpdatedAt, runkit::Time::FromUnix(kStart + 3600));
}

TEST_F(VaultStorageTest, MountAndPrefixSettingsShapeEveryPath) {
  Mount("kv");
  VaultClientConfig config = TokenConfig(standin_.RootToken());
  config.SecretMount = "kv";
  config.SecretPrefix = "team";
  Open(config);

  // The key begins with the same word as the prefix, so "team" must appear twice in the path. A
  // store that took the key as already prefixed would write to "team/db".
  ASSERT_TRUE(store_->Set(Ctx(), "team/db", "v", std::nullopt).has_value());
  auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/kv/data/team/team/db");
  EXPECT_EQ(requests[1].path, "/v1/kv/metadata/team/team/db");

  standin_.ClearRequests();
  auto listed = store_->List(Ctx(), "team/");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Names are relative to the listed folder: the result is "db", not "team/db", and must be joined
  // to the prefix before it can be passed to Get.
  EXPECT_EQ((*listed)[0].Key, "db");
  ASSERT_EQ(standin_.Requests().size(), 1u);
  EXPECT_EQ(standin_.Requests()[0].method, "GET");
  EXPECT_EQ(standin_.Requests()[0].path, "/v1/kv/metadata/team/team/");
  EXPECT_EQ(standin_.Requests()[0].query, "list=true");

  standin_.ClearRequests();
  auto top = store_->List(Ctx(), "");
  ASSERT_TRUE(top.has_value()) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  // One level only: the folder holding the secret is listed with a slash at its end, and the
  // secret below it is not.
  EXPECT_EQ((*top)[0].Key, "team/");
  EXPECT_EQ(standin_.Requests().at(0).path, "/v1/kv/metadata/team");

  standin_.ClearRequests();
  ASSERT_TRUE(store_->Delete(Ctx(), "team/db").has_value());
  EXPECT_EQ(standin_.Requests().at(0).method, "DELETE");
  EXPECT_EQ(standin_.Requests().at(0).path, "/v1/kv/data/team/team/db");
}

TEST_F(VaultStorageTest, ListGivesTheNamesInOrderAndNothingAsAnEmptyList) {
  Open(TokenConfig(standin_.RootToken()));
  // The engine has no such folder yet; the store reports that as an empty list and not as an
  // error.
  auto nothing = store_->List(Ctx(), "");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(standin_.Requests().at(0).path, "/v1/secret/metadata/bpmn");

  for (const char* key : {"b", "a", "dir/c"}) {
    ASSERT_TRUE(store_->Set(Ctx(), key, "v", Metadata{{"tag", "x"}}).has_value());
  }
  auto listed = store_->List(Ctx(), "");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> keys;
  for (const Secret& s : *listed) {
    keys.push_back(s.Key);
    // List carries names alone, with values, metadata and times left empty, so a caller that needs
    // them must Get each key.
    EXPECT_EQ(s.Value, "");
    EXPECT_EQ(s.Metadata, std::nullopt);
    EXPECT_TRUE(s.CreatedAt.IsZero());
    EXPECT_TRUE(s.UpdatedAt.IsZero());
  }
  EXPECT_THAT(keys, ElementsAre("a", "b", "dir/"));
}

TEST_F(VaultStorageTest, MissingDeletedAndOddSecrets) {
  Open(TokenConfig(standin_.RootToken()));
  auto missing = store_->Get(Ctx(), "nope");
  ASSERT_FALSE(missing.has_value());
  // Two different messages follow: this one for a key that never existed, and "secret data not
  // found" for one whose latest version was deleted.
  EXPECT_EQ(missing.error().message(), "secret not found: nope");

  ASSERT_TRUE(store_->Set(Ctx(), "gone", "v", std::nullopt).has_value());
  ASSERT_TRUE(store_->Delete(Ctx(), "gone").has_value());
  auto deleted = store_->Get(Ctx(), "gone");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "secret data not found: gone");

  // Deleting what is not there is not checked.
  EXPECT_TRUE(store_->Delete(Ctx(), "never").has_value());

  // Written by someone else: no "value" member, or one that is not a text.
  auto r = standin_.Call("PUT", "secret/data/bpmn/other", {{"data", {{"password", "p"}}}});
  ASSERT_EQ(r.status, 200);
  r = standin_.Call("PUT", "secret/data/bpmn/number", {{"data", {{"value", 42}}}});
  ASSERT_EQ(r.status, 200);
  for (const char* key : {"other", "number"}) {
    SCOPED_TRACE(key);
    auto secret = store_->Get(Ctx(), key);
    ASSERT_TRUE(secret.has_value()) << secret.error().message();
    EXPECT_EQ(secret->Value, "");
    // Without annotations both times come from the engine's creation time of the version.
    auto created = runkit::ParseRFC3339(secret->Metadata->at("created_time"));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(secret->CreatedAt, *created);
    EXPECT_EQ(secret->UpdatedAt, *created);
    EXPECT_EQ(secret->CreatedAt.Unix(), kStart);
  }

  // An annotation that is not RFC 3339 gives the zero time and no error.
  r = standin_.Call("PUT", "secret/metadata/bpmn/other",
                    {{"custom_metadata", {{"created_at", "yesterday"}}}});
  ASSERT_LT(r.status, 300);
  auto odd = store_->Get(Ctx(), "other");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  // A present but unreadable annotation does not fall back to the engine's creation time, whereas
  // the absent updated_at does, so UpdatedAt is still set.
  EXPECT_TRUE(odd->CreatedAt.IsZero());
  EXPECT_EQ(odd->Metadata->at("created_at"), "yesterday");
  EXPECT_FALSE(odd->UpdatedAt.IsZero());
}

TEST_F(VaultStorageTest, MetadataTheEngineCannotHoldIsLeftOutAndNamedByKeyOnly) {
  Open(TokenConfig(standin_.RootToken()));
  // One character too long to be kept as a custom metadata value.
  const std::string long_value(513, 'x');
  // Good and bad entries side by side: a key of 128 characters stays and one of 129 goes. Text
  // beyond ASCII stays, while empty values and control characters in a key or a value are left
  // out.
  Metadata metadata = {
      {"owner", "team"},   {"name", "M\xC3\xBCller"},    {std::string(128, 'k'), "max key"},
      {"empty", ""},       {"toolong", long_value},      {"newline", "line1\nline2-hidden-value"},
      {"bad\x01key", "v"}, {std::string(129, 'q'), "v"},
  };
  runkit::LogCapture log;
  ASSERT_TRUE(store_->Set(Ctx(), "app", "value-must-not-be-logged", metadata).has_value());

  Json custom = Matching("/metadata/bpmn/app").at(0).Json()["custom_metadata"];
  std::vector<std::string> kept;
  for (const auto& [key, value] : custom.items()) kept.push_back(key);
  // The JSON object iterates in key order, which puts the run of "k" between "created_at" and
  // "name".
  EXPECT_THAT(kept,
              ElementsAre("created_at", std::string(128, 'k'), "name", "owner", "updated_at"));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("\"empty\""));
  EXPECT_THAT(text, HasSubstr("\"toolong\""));
  EXPECT_THAT(text, HasSubstr("\"newline\""));
  // The control character reaches the log as an escape, so a key cannot break up or garble the
  // line.
  EXPECT_THAT(text, HasSubstr("\"bad\\x01key\""));
  EXPECT_THAT(text, HasSubstr(std::string(129, 'q')));
  EXPECT_THAT(text, Not(HasSubstr("hidden-value")));
  EXPECT_THAT(text, Not(HasSubstr(long_value)));
  EXPECT_THAT(text, Not(HasSubstr("value-must-not-be-logged")));
  // All rejected keys share one log line, whatever their number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  auto secret = store_->Get(Ctx(), "app");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(secret->Metadata->at("name"), "M\xC3\xBCller");
  EXPECT_EQ(secret->Metadata->at("owner"), "team");
  EXPECT_FALSE(secret->Metadata->contains("empty"));
}

TEST_F(VaultStorageTest, AtMostSixtyFourEntriesAndTheTimesAreAlwaysAmongThem) {
  Open(TokenConfig(standin_.RootToken()));
  Metadata metadata;
  // Two digits with a leading zero make text order equal to number order, so it is clear which
  // keys are cut.
  for (int i = 0; i < 70; ++i) metadata[fmt::format("k{:02}", i)] = "v";
  runkit::LogCapture log;
  ASSERT_TRUE(store_->Set(Ctx(), "many", "v", metadata).has_value());
  Json custom = Matching("/metadata/bpmn/many").at(0).Json()["custom_metadata"];
  EXPECT_EQ(custom.size(), 64u);
  EXPECT_TRUE(custom.contains("created_at"));
  EXPECT_TRUE(custom.contains("updated_at"));
  EXPECT_TRUE(custom.contains("k61"));
  // The two times take two of the 64 places, leaving 62 for the caller: k00 to k61 stay, and the
  // last eight in key order are dropped and logged.
  EXPECT_FALSE(custom.contains("k62"));
  EXPECT_THAT(log.Text(), HasSubstr("[\"k62\" \"k63\" \"k64\" \"k65\" \"k66\" \"k67\" \"k68\" "
                                    "\"k69\"]"));
  auto secret = store_->Get(Ctx(), "many");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->CreatedAt, runkit::Time::FromUnix(kStart));
}

// Each case fails one request once and expects the same form of error: the operation with the key
// or prefix, then the client's own text. A failed metadata write fails the whole Set, although the
// data write before it went through.
TEST_F(VaultStorageTest, FailuresAreWrappedWithTheKeyOrPrefix) {
  Open(TokenConfig(standin_.RootToken()));
  struct Case {
    const char* method;
    const char* path;  // after /v1/
    const char* query;
    std::function<runkit::Status()> call;
    const char* context;
  };
  // Drops the value of a Get or List result, so that all four operations fit the one function type
  // in Case.
  auto status = [](auto result) -> runkit::Status {
    if (!result) return runkit::Fail(result.error());
    return runkit::Ok();
  };
  const std::vector<Case> cases = {
      {"GET", "secret/data/bpmn/k", "", [&] { return status(store_->Get(Ctx(), "k")); },
       "vault read k"},
      {"PUT", "secret/data/bpmn/k", "", [&] { return store_->Set(Ctx(), "k", "v", std::nullopt); },
       "vault write k"},
      {"PUT", "secret/metadata/bpmn/k", "",
       [&] { return store_->Set(Ctx(), "k", "v", std::nullopt); }, "vault write k"},
      {"DELETE", "secret/data/bpmn/k", "", [&] { return store_->Delete(Ctx(), "k"); },
       "vault delete k"},
      {"GET", "secret/metadata/bpmn/team/", "?list=true",
       [&] { return status(store_->List(Ctx(), "team/")); }, "vault list team/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Removes faults left by an earlier case, so the failure seen belongs to the request named
    // here.
    standin_.ClearFaults();
    standin_.FailPath(c.method, c.path, 500, "boom", 1);
    runkit::Status st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              std::string(c.context) + ": Error making API request.\n\nURL: " + c.method + " " +
                  URL(std::string("/v1/") + c.path) + c.query + "\nCode: 500. Errors:\n\n* boom");
  }
}

// The check covers the path built from mount, prefix and key, so ".." cannot climb out of the
// folder in any of the four operations. Even "./x", which would stay inside, is refused.
TEST_F(VaultStorageTest, KeysThatWouldLeaveTheFolderAreRefused) {
  Open(TokenConfig(standin_.RootToken()));
  auto read = store_->Get(Ctx(), "../../../sys/mounts");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "vault read ../../../sys/mounts: vault path \"secret/data/bpmn/../../../sys/mounts\" "
            "holds a \"..\" segment");
  EXPECT_FALSE(store_->Set(Ctx(), "a/../../b", "v", std::nullopt).has_value());
  EXPECT_FALSE(store_->Delete(Ctx(), "./x").has_value());
  EXPECT_FALSE(store_->List(Ctx(), "../").has_value());
  // All of them failed before anything was sent.
  EXPECT_TRUE(standin_.Requests().empty());
}

// ---- renewal

// The renewal period: the set interval, else half the token's time to live, and never below
// 10 s. Each renewal asks for the time to live the store holds; a granted lease replaces it,
// and when half of it is above 10 s it becomes the period, counted from the renewal.
TEST_F(VaultStorageTest, RenewalPeriodIsTheIntervalOrHalfTheLeaseAndNeverBelowTenSeconds) {
  struct Case {
    std::string name;
    std::function<VaultClientConfig()> login;  // against the stand-in
    std::optional<int> bare_login_lease;       // else against a BareVault granting this
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds lease;    // held after the login, and asked for at the renewal
    std::chrono::nanoseconds first;    // the sleep until the first renewal
    std::chrono::nanoseconds renewed;  // held after the renewal
    std::chrono::nanoseconds second;   // the sleep after it
  };
  auto static_token = [&] { return TokenConfig(standin_.CreateToken({"root"}, 48h)); };
  auto approle = [&](std::string ttl, std::string max_ttl) {
    return [=, this] {
      SetUpAppRole(ttl, max_ttl);
      return AppRoleConfig();
    };
  };
  auto hour_token = [&] {
    auto created = standin_.Call(
        "POST", "auth/token/create",
        {{"policies", Json::array({"root"})}, {"ttl", "1h"}, {"explicit_max_ttl", "1h"}});
    EXPECT_EQ(created.status, 200) << created.body.dump();
    return TokenConfig(created.body["auth"]["client_token"]);
  };
  const std::vector<Case> cases = {
      {"a static token: half the day it is taken to last, then half the day granted", static_token,
       std::nullopt, 0s, 24h, 12h, 24h, 12h},
      {"an interval below the floor: 10 s, until a renewal grants a longer lease", static_token,
       std::nullopt, 5s, 24h, 10s, 24h, 12h},
      {"an AppRole lease of an hour: half an hour", approle("1h", "24h"), std::nullopt, 0s, 1h,
       30min, 1h, 30min},
      {"a lease of 15 s: half is below the floor, so 10 s, and the period stays",
       approle("15s", "1h"), std::nullopt, 0s, 15s, 10s, 15s, 10s},
      {"an interval, then half of what is left of the hour the renewal granted", hour_token,
       std::nullopt, 1min, 24h, 1min, 59min, 29min + 30s},
      {"a login lease of 0: 10 s, and a renewal granting 0 keeps it", nullptr, 0, 0s, 0s, 10s, 0s,
       10s},
      {"a renewal granting 0 keeps the lease and the period", nullptr, 60, 0s, 60s, 30s, 60s, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = clock_.Sleeps().size();
    std::optional<BareVault> bare;
    std::unique_ptr<HashiCorpVaultAPI> bare_api;
    HashiCorpVaultAPI* api = api_.get();
    VaultClientConfig config;
    if (c.bare_login_lease) {
      bare.emplace(*c.bare_login_lease);
      ASSERT_TRUE(bare->Start().has_value());
      auto made = NewHashiCorpVaultAPI(bare->Address(), "");
      ASSERT_TRUE(made.has_value()) << made.error().message();
      bare_api = std::move(*made);
      api = bare_api.get();
      config.AuthMethod = "approle";
    } else {
      config = c.login();
    }
    config.RenewInterval = c.interval;
    auto made = NewVaultStorage(*api, config, clock_);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::unique_ptr<VaultStorage> store = std::move(*made);
    const std::string token = store->currentToken();
    standin_.ClearRequests();
    EXPECT_EQ(store->currentTTL(), c.lease);

    EXPECT_EQ(clock_.WaitForSleep(before + 1), c.first);
    ASSERT_TRUE(clock_.Finish(before + 1));
    // The next sleep begins once the renewal has been answered.
    EXPECT_EQ(clock_.WaitForSleep(before + 2), c.second);
    EXPECT_EQ(store->currentTTL(), c.renewed);
    auto renewals = bare ? bare->Renewals() : Matching("/auth/token/renew-self");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(renewals[0].method, "PUT");
    EXPECT_EQ(
        renewals[0].Json(),
        Json({{"increment", std::chrono::duration_cast<std::chrono::seconds>(c.lease).count()}}));
    EXPECT_EQ(Header(renewals[0], "x-vault-token"), token);
    store->Close();
  }
}

TEST_F(VaultStorageTest, FailedRenewalThenSuccessfulLoginReportsOneErrorAndGoesOn) {
  SetUpAppRole("1h", "24h");
  Open(AppRoleConfig());
  const std::string first = store_->currentToken();
  standin_.FailPath("", "auth/token/renew", 403, "permission denied", 1);
  ASSERT_EQ(clock_.WaitForSleep(1), 30min);
  ASSERT_TRUE(clock_.Finish(1));

  auto err = store_->Errors().ReceiveFor(kWait);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "token renew failed: vault renew token: Error making API request."
            "\n\nURL: PUT " +
                URL("/v1/auth/token/renew-self") + "\nCode: 403. Errors:\n\n* permission denied");
  ASSERT_EQ(clock_.WaitForSleep(2), 2s);
  ASSERT_TRUE(clock_.Finish(2));
  ASSERT_TRUE(WaitForRequests("/auth/approle/login", 2));
  EXPECT_EQ(clock_.WaitForSleep(3), 30min);
  EXPECT_NE(store_->currentToken(), first);
  EXPECT_EQ(api_->token(), store_->currentToken());
  EXPECT_EQ(store_->currentTTL(), 1h);
  EXPECT_FALSE(store_->Errors().ReceiveFor(50ms).has_value());

  // The next tick renews the new token.
  ASSERT_TRUE(clock_.Finish(3));
  ASSERT_TRUE(WaitForRequests("/auth/token/renew-self", 2));
  EXPECT_EQ(Header(Matching("/auth/token/renew-self").at(1), "x-vault-token"),
            store_->currentToken());
}

// After the stepped logins the store reports giving up, as before, but goes on: further logins
// follow after waits that double up to five minutes (each a whole number of seconds between
// half and all of its length), each failure reported with the next wait, until one succeeds
// and renewal goes on with its token.
TEST_F(VaultStorageTest, AfterTheRetriesReportsAndGoesOnLoggingInWithWaitsDoublingToFiveMinutes) {
  struct Case {
    int max_retries;
    std::vector<std::chrono::nanoseconds> stepped;
    std::vector<std::chrono::nanoseconds> doubling;  // the full length of each further wait
  };
  const std::vector<Case> cases = {
      {0, {2s, 4s, 6s}, {12s, 24s, 48s, 96s, 192s, 300s, 300s}},
      {5, {2s, 4s, 6s, 8s, 10s}, {20s, 40s}},
      {1, {2s}, {4s, 8s, 16s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_retries);
    if (store_) store_->Close();
    store_.reset();
    standin_.ClearFaults();
    SetUpAppRole("1h", "24h");
    const size_t before = clock_.Sleeps().size();
    VaultClientConfig config = AppRoleConfig();
    config.MaxRetries = c.max_retries;
    Open(config);
    const std::string first_token = store_->currentToken();
    standin_.ClearRequests();
    standin_.FailPath("", "auth/token/renew", 403, "permission denied");
    standin_.FailPath("", "auth/approle/login", 400, "invalid role or secret ID");

    ASSERT_TRUE(clock_.Finish(before + 1));
    size_t n = before + 2;
    for (size_t i = 0; i < c.stepped.size(); ++i, ++n) {
      EXPECT_EQ(clock_.WaitForSleep(n), c.stepped[i]);
      ASSERT_TRUE(clock_.Finish(n));
      ASSERT_TRUE(WaitForRequests("/auth/approle/login", i + 1));
    }
    const std::string renew_error = "vault renew token: Error making API request.\n\nURL: PUT " +
                                    URL("/v1/auth/token/renew-self") +
                                    "\nCode: 403. Errors:\n\n* permission denied";
    auto first = store_->Errors().ReceiveFor(kWait);
    auto second = store_->Errors().ReceiveFor(kWait);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->message(), "token renew failed: " + renew_error);
    EXPECT_EQ(second->message(), "re-authentication failed after retries: " + renew_error);

    const std::string login_error = "vault login approle: Error making API request.\n\nURL: PUT " +
                                    URL("/v1/auth/approle/login") +
                                    "\nCode: 400. Errors:\n\n* invalid role or secret ID";
    std::optional<std::chrono::nanoseconds> announced;
    for (size_t i = 0; i < c.doubling.size(); ++i, ++n) {
      SCOPED_TRACE(i);
      std::optional<std::chrono::nanoseconds> wait = clock_.WaitForSleep(n);
      ASSERT_TRUE(wait.has_value());
      EXPECT_GE(*wait, c.doubling[i] / 2);
      EXPECT_LE(*wait, c.doubling[i]);
      EXPECT_EQ(*wait, std::chrono::round<std::chrono::seconds>(*wait));
      if (announced) {
        EXPECT_EQ(*wait, *announced);
      }
      if (i + 1 == c.doubling.size()) break;
      ASSERT_TRUE(clock_.Finish(n));
      auto err = store_->Errors().ReceiveFor(kWait);
      ASSERT_TRUE(err.has_value());
      const std::string head = "re-authentication failed, next attempt in ";
      ASSERT_TRUE(err->message().starts_with(head)) << err->message();
      const std::string rest = err->message().substr(head.size());
      ASSERT_TRUE(rest.ends_with(": " + login_error)) << rest;
      auto in = runkit::ParseDuration(rest.substr(0, rest.size() - login_error.size() - 2));
      ASSERT_TRUE(in.has_value()) << rest;
      announced = *in;
    }
    EXPECT_EQ(Matching("/auth/approle/login").size(), c.stepped.size() + c.doubling.size() - 1);

    // Vault takes logins again: the next attempt succeeds, and renewal goes on with its token.
    standin_.ClearFaults();
    runkit::LogCapture log;
    ASSERT_TRUE(clock_.Finish(n));
    EXPECT_EQ(clock_.WaitForSleep(n + 1), 30min);
    EXPECT_NE(store_->currentToken(), first_token);
    EXPECT_EQ(api_->token(), store_->currentToken());
    EXPECT_TRUE(store_->HasValidToken());
    EXPECT_THAT(log.Text(),
                HasSubstr(fmt::format("Vault re-authentication succeeded after {} failed attempts",
                                      c.stepped.size() + c.doubling.size() - 1)));
    EXPECT_FALSE(store_->Errors().ReceiveFor(20ms).has_value());
    ASSERT_TRUE(clock_.Finish(n + 1));
    ASSERT_TRUE(WaitForRequests("/auth/token/renew-self", 2));
  }
}

// /ready follows HasValidToken: a token is valid from its login until its lease ends by the
// clock, renewed or not, unless Vault refused a renewal because it no longer knows the token;
// a login that hands out a new token makes it valid again, the static token that was refused
// stays refused.
TEST_F(VaultStorageTest, HoldsAValidTokenUntilItsLeaseEndsOrVaultNoLongerKnowsIt) {
  auto error = [&] {
    auto err = store_->Errors().ReceiveFor(kWait);
    return err ? err->message() : std::string("<none>");
  };
  // Vault away for longer than the logins before the report: the lease of 50 s ends.
  SetUpAppRole("50s", "1h");
  const runkit::Time opened = clock_.Now();
  Open(AppRoleConfig());
  EXPECT_TRUE(store_->HasValidToken());
  standin_.FailPath("", "auth/token/renew", 503, "Vault is sealed");
  standin_.FailPath("", "auth/approle/login", 503, "Vault is sealed");
  ASSERT_EQ(clock_.WaitForSleep(1), 25s);
  ASSERT_TRUE(clock_.Finish(1));  // the renewal fails
  EXPECT_THAT(error(), HasSubstr("token renew failed: "));
  for (size_t n = 2; n <= 4; ++n) ASSERT_TRUE(clock_.Finish(n));  // 2, 4, 6 s: logins fail
  EXPECT_THAT(error(), HasSubstr("re-authentication failed after retries: "));
  ASSERT_TRUE(clock_.Finish(5));  // 6 to 12 s: one more login fails
  EXPECT_THAT(error(), HasSubstr("re-authentication failed, next attempt in "));
  ASSERT_TRUE(clock_.WaitForSleep(6).has_value());  // 12 to 24 s
  EXPECT_TRUE(store_->HasValidToken()) << "the lease has not ended yet";
  clock_.Advance(std::chrono::nanoseconds(opened.UnixNano() - clock_.Now().UnixNano()) + 51s);
  EXPECT_FALSE(store_->HasValidToken());
  standin_.ClearFaults();
  ASSERT_TRUE(clock_.Finish(6));  // the login succeeds
  EXPECT_EQ(clock_.WaitForSleep(7), 25s);
  EXPECT_TRUE(store_->HasValidToken());

  // Revoked behind keystrel's back: the next renewal learns it, the next login mends it.
  ASSERT_LT(standin_.Call("PUT", "auth/token/revoke", {{"token", store_->currentToken()}}).status,
            300);
  ASSERT_TRUE(clock_.Finish(7));
  EXPECT_THAT(error(), HasSubstr("invalid token"));
  ASSERT_EQ(clock_.WaitForSleep(8), 2s);
  EXPECT_FALSE(store_->HasValidToken());
  ASSERT_TRUE(clock_.Finish(8));
  EXPECT_EQ(clock_.WaitForSleep(9), 25s);
  EXPECT_TRUE(store_->HasValidToken());
  store_->Close();
  store_.reset();

  // The static token: refused once, it stays refused, since a login gives the same token.
  const std::string token = standin_.CreateToken({"root"}, 48h);
  const size_t before = clock_.Sleeps().size();
  Open(TokenConfig(token));
  ASSERT_LT(standin_.Call("PUT", "auth/token/revoke", {{"token", token}}).status, 300);
  ASSERT_TRUE(clock_.Finish(before + 1));
  EXPECT_THAT(error(), HasSubstr("invalid token"));
  ASSERT_TRUE(clock_.Finish(before + 2));
  ASSERT_TRUE(clock_.WaitForSleep(before + 3).has_value());
  EXPECT_EQ(store_->currentToken(), token);
  EXPECT_FALSE(store_->HasValidToken());
}

TEST_F(VaultStorageTest, StaticTokenIsSetAgainAfterAFailedRenewal) {
  std::string token = standin_.CreateToken({"root"}, 48h);
  Open(TokenConfig(token));
  standin_.FailPath("", "auth/token/renew", 500, "storage trouble", 1);
  // Changes the client's token behind the store's back, so the check at the end can only pass if
  // the store sets it again.
  api_->setToken("something-else");
  ASSERT_TRUE(clock_.Finish(1));
  // Receiving the error shows that the renewal failed and the retry cycle has begun.
  ASSERT_TRUE(store_->Errors().ReceiveFor(kWait).has_value());
  ASSERT_TRUE(clock_.Finish(2));
  EXPECT_EQ(clock_.WaitForSleep(3), 12h);
  EXPECT_EQ(api_->token(), token);
  // A static token has no login to repeat, so setting it again takes no request.
  EXPECT_TRUE(Matching("/login").empty());
}

// ---- Close

TEST_F(VaultStorageTest, CloseRevokesTheTokenOfItsOwnLoginOnce) {
  SetUpAppRole();
  Open(AppRoleConfig());
  const std::string token = store_->currentToken();
  standin_.ClearRequests();
  store_->Close();
  auto revokes = Matching("/auth/token/revoke-self");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "PUT");
  EXPECT_EQ(revokes[0].body, "");
  EXPECT_EQ(Header(revokes[0], "x-vault-token"), token);
  EXPECT_EQ(api_->token(), token);
  auto after = api_->Read(Ctx(), "auth/token/lookup-self");
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message(), HasSubstr("Code: 403."));
  // The drain of the errors queue ends, and a second Close does nothing.
  EXPECT_FALSE(store_->Errors().Receive().has_value());
  store_->Close();
  EXPECT_EQ(Matching("/auth/token/revoke-self").size(), 1u);
}

// The operator's token outlives keystrel, also after a failed renewal set it again, so the
// next start with the same token works.
TEST_F(VaultStorageTest, CloseKeepsTheOperatorsStaticToken) {
  const std::string token = standin_.CreateToken({"root"}, 48h);
  for (bool renewalFailed : {false, true}) {
    SCOPED_TRACE(renewalFailed ? "after a failed renewal" : "at once");
    // Both rounds use one clock, so the second counts its sleeps from here.
    const size_t before = clock_.Sleeps().size();
    Open(TokenConfig(token));
    if (renewalFailed) {
      standin_.FailPath("", "auth/token/renew", 500, "storage trouble", 1);
      ASSERT_TRUE(clock_.Finish(before + 1));  // the tick: renewal fails
      ASSERT_TRUE(store_->Errors().ReceiveFor(kWait).has_value());
      ASSERT_TRUE(clock_.Finish(before + 2));  // 2 s, then the token is set again
      // The third sleep begins only after the token was set again, so Close meets a finished retry
      // and not one still under way.
      ASSERT_TRUE(clock_.WaitForSleep(before + 3).has_value());
    }
    standin_.ClearRequests();
    store_->Close();
    EXPECT_TRUE(Matching("/auth/token/revoke").empty());
    // Both ways of revoking are ruled out: by naming the token, and by a token ending itself.
    EXPECT_TRUE(Matching("/auth/token/revoke-self").empty());
    store_.reset();

    // A new client with the same token stands for the next start and shares no state with the
    // closed store.
    auto again = NewHashiCorpVaultAPI(standin_.Address(), "");
    ASSERT_TRUE(again.has_value());
    (*again)->setToken(token);
    auto lookup = (*again)->Read(Ctx(), "auth/token/lookup-self");
    ASSERT_TRUE(lookup.has_value()) << lookup.error().message();
    ASSERT_TRUE(lookup->has_value());
    EXPECT_EQ((**lookup).Data["id"], token);
  }
}

TEST_F(VaultStorageTest, CloseDuringARetryWaitAbandonsTheCycleAndRevokesPromptly) {
  SetUpAppRole();
  Open(AppRoleConfig());
  const std::string token = store_->currentToken();
  standin_.FailPath("", "auth/token/renew", 403, "permission denied");
  ASSERT_TRUE(clock_.Finish(1));
  ASSERT_TRUE(store_->Errors().ReceiveFor(kWait).has_value());
  ASSERT_EQ(clock_.WaitForSleep(2), 2s);

  auto started = std::chrono::steady_clock::now();
  store_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(Matching("/auth/approle/login").size() == 1u);  // only the first login
  ASSERT_EQ(Matching("/auth/token/revoke-self").size(), 1u);
  EXPECT_EQ(Header(Matching("/auth/token/revoke-self")[0], "x-vault-token"), token);
  EXPECT_FALSE(store_->Errors().ReceiveFor(50ms).has_value());
}

// ---- secrets stay out of logs and error texts

TEST_F(VaultStorageTest, TokensSecretIDAndKubernetesTokenNeverReachTheLogOrErrors) {
  SetUpAppRole();
  const std::string k8s_jwt = "k8s-service-account-jwt-must-not-leak";
  const std::string static_token = standin_.CreateToken({"root"}, 48h);
  std::vector<std::string> texts;
  // Captures from here on, so the later steps all write into one text that is searched at the end.
  runkit::LogCapture log;

  // Logins that fail, by each method.
  VaultClientConfig wrong = AppRoleConfig();
  // Distinct texts are used as secrets, so that finding one in a message cannot be chance.
  wrong.AppRoleSecretID = "wrong-secret-id-must-not-leak";
  auto failed = NewVaultStorage(*api_, wrong, clock_);
  ASSERT_FALSE(failed.has_value());
  texts.push_back(failed.error().message());
  std::string jwt_path =
      std::filesystem::temp_directory_path() / ("vaultapi-jwt-" + std::to_string(::getpid()));
  std::ofstream(jwt_path) << k8s_jwt;
  ASSERT_EQ(standin_.Call("POST", "sys/auth/kubernetes", {{"type", "kubernetes"}}).status, 204);
  VaultClientConfig k8s;
  k8s.AuthMethod = "kubernetes";
  k8s.K8sRole = "keystrel";
  k8s.K8sJWTPath = jwt_path;
  auto k8s_failed = NewVaultStorage(*api_, k8s, clock_);
  ASSERT_FALSE(k8s_failed.has_value());
  texts.push_back(k8s_failed.error().message());
  std::filesystem::remove(jwt_path);

  // A store whose renewals and logins all fail, drained the way start-up drains it.
  Open(AppRoleConfig());
  const std::string login_token = store_->currentToken();
  standin_.FailPath("", "auth/token/renew", 403, "permission denied");
  standin_.FailPath("", "auth/approle/login", 400, "invalid role or secret ID");
  ASSERT_TRUE(clock_.Finish(1));
  // Sleep 1 was the wait before the renewal; 2 to 4 are the retry waits of 2, 4 and 6 s that the
  // default number of retries gives.
  for (size_t i = 2; i <= 4; ++i) ASSERT_TRUE(clock_.Finish(i));
  for (int i = 0; i < 2; ++i) {
    auto err = store_->Errors().ReceiveFor(kWait);
    ASSERT_TRUE(err.has_value());
    // Logging the errors too means that the captured text holds what an operator would see.
    runkit::Logf("vault token error: {}", err->message());
    texts.push_back(err->message());
  }
  // The line break makes this key unfit for custom metadata, so the message about left-out keys is
  // among the texts searched. The write still succeeds, as only renewal and login are made to
  // fail.
  ASSERT_TRUE(store_->Set(Ctx(), "k", "v", Metadata{{"bad\nkey", "v"}}).has_value());
  store_->Close();

  // The static token through renewal failures too.
  store_.reset();
  // The lasting faults of the previous part would otherwise still apply to this store.
  standin_.ClearFaults();
  const size_t before = clock_.Sleeps().size();
  Open(TokenConfig(static_token));
  standin_.FailPath("", "auth/token/renew", 403, "permission denied", 1);
  ASSERT_TRUE(clock_.Finish(before + 1));
  auto err = store_->Errors().ReceiveFor(kWait);
  ASSERT_TRUE(err.has_value());
  texts.push_back(err->message());
  store_->Close();

  // Taken after both stores are closed, so messages written during Close are included.
  texts.push_back(log.Text());
  for (const std::string& secret : {secret_id_, std::string("wrong-secret-id-must-not-leak"),
                                    k8s_jwt, static_token, login_token, standin_.RootToken()}) {
    for (const std::string& text : texts) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "secret " << secret;
    }
  }
  // Guards against an empty pass: if nothing had been captured, the search above would find no
  // secret either.
  EXPECT_THAT(log.Text(), HasSubstr("token renew failed"));
}

}  // namespace
}  // namespace keystrel::vault
