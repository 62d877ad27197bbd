// The Vault adapter against the Vault stand-in: the exact requests it sends, how it reads the
// answers (404 rules, errors in the Go client's form), login, renewal and revocation, token
// changes while requests are in flight, and the refusal and encoding of unsafe paths.
#include "internal/vault/hashicorp_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/json.h"
#include "tests/support/vault/http_listener.h"
#include "tests/support/vault/vault_standin.h"
#include "tests/support/wait.h"

namespace keystrel::vault {
namespace {

using namespace std::chrono_literals;
using runkit::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::VaultStandin;

using testing::kWait;

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer getenv returns may
  // no longer be valid once the variable is changed.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again, not set to an empty string, since code that
  // reads it can tell the two apart. Several guards in one scope are undone in reverse order of
  // construction, so two guards on the same name also end at the first value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the guard, as the string literals and table
  // entries passed in these tests do.
  const char* name_;
  // Empty when the variable was not set at construction, which is what sends the destructor to
  // unsetenv.
  std::optional<std::string> old_;
};

// Looks the name up exactly as given, and the callers pass it in lower case. A header that was not
// sent gives "<absent>", so it cannot be mistaken for one sent with an empty value.
std::string Header(const RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<absent>" : it->second;
}

class HashiCorpVaultAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start().has_value());
    auto mounted =
        standin_.Call("POST", "sys/mounts/kv", {{"type", "kv"}, {"options", {{"version", "2"}}}});
    ASSERT_EQ(mounted.status, 204) << mounted.body.dump();
    // Each request once: retries have tests of their own (retry_test.cc).
    auto api = NewHashiCorpVaultAPI(standin_.Address(), "", RetrySettings{.retries = 0});
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = std::move(*api);
    api_->setToken(standin_.RootToken());
    standin_.ClearRequests();
  }

  // Each call starts a new deadline of kWait, so a test with several requests does not share one
  // time budget among them. The canceler is kept in cancels_ and never called here, so a request
  // still in flight is not cut short by this helper. The push_back takes no lock: two threads must
  // not be in here at once.
  runkit::Context Ctx() {
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
    cancels_.push_back(cancel);
    return ctx;
  }

  // The one request the stand-in received since the last ClearRequests.
  RecordedRequest OnlyRequest() {
    // EXPECT is used because ASSERT cannot return from a function with a result. On a wrong count
    // the test goes on with the last request, or with an empty one if there was none, so that
    // back() is not called on an empty vector.
    auto requests = standin_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  // Writes a KV secret through the stand-in itself.
  void PutSecret(const std::string& name, Json data) {
    // The secret goes under a "data" member because that is the payload form of KV version 2. A
    // failed ASSERT leaves only this helper, not the calling test, though the test is still marked
    // as failed.
    auto r = standin_.Call("PUT", "kv/data/" + name, {{"data", std::move(data)}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }

  // The path must begin with "/", as in "/v1/kv/data/x", since it is appended to the address as it
  // is.
  std::string URL(const std::string& path) { return standin_.Address() + path; }

  // Declared before api_ so that it is destroyed after it: the adapter is gone before the server
  // it talks to.
  VaultStandin standin_;
  std::unique_ptr<HashiCorpVaultAPI> api_;
  std::vector<runkit::Canceler> cancels_;
};

TEST_F(HashiCorpVaultAPITest, ReadSendsGetWithTokenAndGivesTheDataObject) {
  PutSecret("app", {{"user", "x"}, {"port", 5432}});
  standin_.ClearRequests();

  // The result has two layers. The outer one says whether the call succeeded, the inner optional
  // whether there was a secret to return, hence the two has_value checks before the contents are
  // read.
  auto secret = api_->Read(Ctx(), "kv/data/app");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  ASSERT_TRUE(secret->has_value());
  // KV version 2 nests the stored object: the answer's own "data" holds a "data" member with the
  // secret, next to "metadata" with the version facts. Data is the outer object.
  EXPECT_EQ((*secret)->Data["data"], Json({{"user", "x"}, {"port", 5432}}));
  // The KV version metadata belongs to Data, under "metadata"; Read leaves the separate Metadata
  // field empty here.
  EXPECT_TRUE((*secret)->Metadata.empty());

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/kv/data/app");
  // Read and List both use GET, so the empty query is what sets a read apart from a list, which
  // adds list=true.
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(Header(r, "x-vault-token"), standin_.RootToken());
  EXPECT_EQ(Header(r, "x-vault-namespace"), "<absent>");
  EXPECT_EQ(r.body, "");
}

TEST_F(HashiCorpVaultAPITest, ReadOf404WithoutDataOrWarningsIsNothingAndNoError) {
  // The mount exists but the secret was never written, so this checks the KV engine's own 404. The
  // next call checks the 404 of a path that no mount serves.
  auto missing = api_->Read(Ctx(), "kv/data/never-written");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  // No mount at all: a 404 with an error text but no data is still "nothing there".
  auto no_route = api_->Read(Ctx(), "nomount/x");
  ASSERT_TRUE(no_route.has_value()) << no_route.error().message();
  EXPECT_FALSE(no_route->has_value());
}

TEST_F(HashiCorpVaultAPITest, ReadOf404WithDataOrWarningsGivesTheSecret) {
  // A soft-deleted KV secret: 404 whose envelope carries the version metadata.
  PutSecret("gone", {{"a", "b"}});
  // Deleting through kv/data/ removes only the newest version's contents and keeps its record, so
  // the read below still has metadata to return.
  ASSERT_EQ(standin_.Call("DELETE", "kv/data/gone").status, 204);
  auto deleted = api_->Read(Ctx(), "kv/data/gone");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  ASSERT_TRUE(deleted->has_value());
  EXPECT_TRUE((*deleted)->Data["data"].is_null());
  // value() falls back to "" when the member is missing, so Not("") demands that deletion_time is
  // both present and filled in.
  EXPECT_THAT((*deleted)->Data["metadata"].value("deletion_time", ""), Not(""));

  // A path outside the KV layout: 404 with a warning and no data.
  auto invalid = api_->Read(Ctx(), "kv/app");
  ASSERT_TRUE(invalid.has_value()) << invalid.error().message();
  // The warning alone makes the optional non-empty; a caller must therefore not take a present
  // secret as proof that data was found.
  EXPECT_TRUE(invalid->has_value());
}

TEST_F(HashiCorpVaultAPITest, ServerErrorsReadAsVaultsGoClientWritesThem) {
  // SetUp has already mounted kv/, so mounting it again is a certain way to get a 400 with a known
  // error text.
  auto conflict = api_->Write(Ctx(), "sys/mounts/kv", {{"type", "kv"}});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "Error making API request.\n\nURL: PUT " + URL("/v1/sys/mounts/kv") +
                "\nCode: 400. Errors:\n\n* path is already in use at kv/");

  // An unknown token makes the server refuse the list with 403. The expected text also shows that
  // the URL in an error includes the query, here ?list=true.
  api_->setToken("not-a-token");
  auto denied = api_->List(Ctx(), "kv/metadata/team");
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(
      denied.error().message(),
      ::testing::StartsWith("Error making API request.\n\nURL: GET " +
                            URL("/v1/kv/metadata/team?list=true") + "\nCode: 403. Errors:\n\n* "));
  EXPECT_THAT(denied.error().message(), HasSubstr("permission denied"));
}

TEST_F(HashiCorpVaultAPITest, ErrorsOfEveryMethodCarryMethodURLAndEachServerText) {
  struct Case {
    const char* method;
    const char* path;
    std::function<runkit::Status(HashiCorpVaultAPI&, const runkit::Context&)> call;
  };
  // Drops the value and keeps the error, so that Read and Write, which return a secret, fit the
  // same function type as Delete, which returns only a status.
  auto status = [](auto result) -> runkit::Status {
    if (!result) return runkit::Fail(result.error());
    return runkit::Ok();
  };
  const std::vector<Case> cases = {
      {"GET", "kv/data/x",
       [&](auto& api, auto& ctx) { return status(api.Read(ctx, "kv/data/x")); }},
      {"PUT", "kv/data/x",
       [&](auto& api, auto& ctx) {
         return status(api.Write(ctx, "kv/data/x", {{"data", {}}}));
       }},
      {"DELETE", "kv/data/x", [&](auto& api, auto& ctx) { return api.Delete(ctx, "kv/data/x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Faults are cleared first because the cases share one path, and a fault left from an earlier
    // case must not answer for the next one.
    standin_.ClearFaults();
    standin_.FailPath(c.method, c.path, 500, "internal trouble", 1);
    runkit::Status st = c.call(*api_, Ctx());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), std::string("Error making API request.\n\nURL: ") + c.method +
                                        " " + URL(std::string("/v1/") + c.path) +
                                        "\nCode: 500. Errors:\n\n* internal trouble");
  }
  // An answer with an empty error list names none.
  standin_.ClearFaults();
  standin_.FailPath("PUT", "kv/data/x", 503, "", 1);
  auto none = api_->Write(Ctx(), "kv/data/x", {{"data", {{"a", "b"}}}});
  ASSERT_FALSE(none.has_value());
  // The heading stays "Errors:" with nothing under it, because the answer could be parsed. "Raw
  // Message:" is the form for a body that could not.
  EXPECT_EQ(none.error().message(), "Error making API request.\n\nURL: PUT " +
                                        URL("/v1/kv/data/x") + "\nCode: 503. Errors:\n\n");
}

TEST_F(HashiCorpVaultAPITest, WriteSendsPutWithTheJSONPayloadAndAnAbsentOneAsNull) {
  // The payload is sent as given: the adapter adds no "data" wrapper of its own, so a caller
  // writing to KV version 2 supplies it.
  auto written = api_->Write(Ctx(), "kv/data/app", {{"data", {{"k", "v"}}}});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_TRUE(written->has_value());
  // The first write to a path creates version 1. The setup wrote no secret under this name, so the
  // number is fixed.
  EXPECT_EQ((*written)->Data["version"], 1);
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v1/kv/data/app");
  EXPECT_EQ(r.Json(), Json({{"data", {{"k", "v"}}}}));
  EXPECT_EQ(Header(r, "content-type"), "application/json");

  standin_.ClearRequests();
  // A null payload is still serialised: the body is the four characters null, not an empty body.
  // The server refuses it, and that refusal comes back as an ordinary API error.
  auto null_body = api_->Write(Ctx(), "kv/data/app", nullptr);
  ASSERT_FALSE(null_body.has_value());
  EXPECT_THAT(null_body.error().message(), HasSubstr("* no data provided"));
  EXPECT_EQ(OnlyRequest().body, "null");
}

TEST_F(HashiCorpVaultAPITest, WriteAnsweredWithoutBodyIsNothing) {
  auto policy = api_->Write(Ctx(), "sys/policies/acl/app",
                            {{"policy", "path \"kv/*\" { capabilities = [\"read\"] }"}});
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  // A success without a body gives an empty optional and no error, so callers of Write must check
  // the inner value before they use it.
  EXPECT_FALSE(policy->has_value());
}

TEST_F(HashiCorpVaultAPITest, ListSendsGetWithListTrueAndGivesTheKeys) {
  PutSecret("team/a", {{"v", "1"}});
  PutSecret("team/sub/b", {{"v", "2"}});
  standin_.ClearRequests();

  auto listed = api_->List(Ctx(), "kv/metadata/team");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_TRUE(listed->has_value());
  // One level is listed at a time. Of team/a and team/sub/b the first appears as "a", while the
  // second shows only its folder, marked by the trailing "/".
  EXPECT_EQ((*listed)->Data["keys"], Json::array({"a", "sub/"}));
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/kv/metadata/team");
  EXPECT_EQ(r.query, "list=true");

  // Nothing was stored under this prefix. List follows the same rule as Read here: nothing found
  // is a success with an empty optional, not an error.
  auto empty = api_->List(Ctx(), "kv/metadata/nobody/");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_FALSE(empty->has_value());
}

TEST_F(HashiCorpVaultAPITest, DeleteSendsDeleteAndDropsTheAnswer) {
  PutSecret("app", {{"v", "1"}});
  standin_.ClearRequests();
  auto st = api_->Delete(Ctx(), "kv/data/app");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.path, "/v1/kv/data/app");
  EXPECT_EQ(r.body, "");
}

TEST_F(HashiCorpVaultAPITest, NamespaceTravelsInItsHeaderAndNoTokenMeansNoTokenHeader) {
  // This adapter is never given a token, unlike api_ from the fixture, so the header must be left
  // out altogether and not sent with an empty value. The server then refuses the read, which
  // supplies the error text checked at the end.
  auto api = NewHashiCorpVaultAPI(standin_.Address(), "team-a");
  ASSERT_TRUE(api.has_value()) << api.error().message();
  auto read = (*api)->Read(Ctx(), "kv/data/x");
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(Header(r, "x-vault-namespace"), "team-a");
  EXPECT_EQ(Header(r, "x-vault-token"), "<absent>");
  EXPECT_EQ(Header(r, "x-vault-request"), "true");

  // The server names the namespace in its answer, and the error text carries it.
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message(),
              ::testing::StartsWith("Error making API request.\n\nNamespace: team-a\nURL: GET " +
                                    URL("/v1/kv/data/x") + "\nCode: 403. Errors:\n\n* "));
}

TEST_F(HashiCorpVaultAPITest, ControlBytesAreSentEncodedAndTheBareRefusalIsGivenRaw) {
  // The literal is split because a hex escape takes as many hex digits as follow it: "\x01b" in
  // one piece would be a single character 0x1b, not the byte 0x01 followed by the letter b.
  auto read = api_->Read(Ctx(),
                         "kv/data/a\x01"
                         "b");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(OnlyRequest().path, "/v1/kv/data/a%01b");
  // The refusal has no body, so there is no error list to read. The message takes the raw form and
  // ends after the heading.
  EXPECT_EQ(read.error().message(), "Error making API request.\n\nURL: GET " +
                                        URL("/v1/kv/data/a%01b") + "\nCode: 400. Raw Message:\n\n");
}

// ---- login, renewal, revocation

class AppRoleTest : public HashiCorpVaultAPITest {
 protected:
  void SetUp() override {
    HashiCorpVaultAPITest::SetUp();
    ASSERT_EQ(standin_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
    auto role = standin_.Call("POST", "auth/approle/role/app",
                              {{"token_policies", "default"}, {"token_ttl", "1h"}});
    ASSERT_LT(role.status, 300) << role.body.dump();
    role_id_ = standin_.Call("GET", "auth/approle/role/app/role-id").body["data"]["role_id"];
    secret_id_ = standin_.Call("POST", "auth/approle/role/app/secret-id").body["data"]["secret_id"];
    standin_.ClearRequests();
  }
  std::string role_id_;
  std::string secret_id_;
};

TEST_F(AppRoleTest, LoginWritesTheParametersAndTakesTheNewToken) {
  // A value other than the root token, so that the header check below can tell that the login went
  // out with the token held before it and that only the answer replaced it.
  api_->setToken("old-token");
  auto login = api_->Login(Ctx(), "approle", {{"role_id", role_id_}, {"secret_id", secret_id_}});
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_FALSE(login->token.empty());
  EXPECT_EQ(login->ttl, 1h);
  // Login both returns the new token and installs it in the adapter; the read at the end confirms
  // that later requests use it.
  EXPECT_EQ(api_->token(), login->token);

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v1/auth/approle/login");
  EXPECT_EQ(r.Json(), Json({{"role_id", role_id_}, {"secret_id", secret_id_}}));
  EXPECT_EQ(Header(r, "x-vault-token"), "old-token");

  // The new token works.
  standin_.ClearRequests();
  auto self = api_->Read(Ctx(), "auth/token/lookup-self");
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(Header(OnlyRequest(), "x-vault-token"), login->token);
}

TEST_F(AppRoleTest, FailedLoginIsWrappedAndLeavesTheTokenAndHidesTheSecretID) {
  auto login = api_->Login(Ctx(), "approle", {{"role_id", role_id_}, {"secret_id", "wrong"}});
  ASSERT_FALSE(login.has_value());
  // The prefix "vault login approle: " is put in front of the full API error, whose URL and server
  // text stay intact.
  EXPECT_EQ(login.error().message(), "vault login approle: Error making API request.\n\nURL: PUT " +
                                         URL("/v1/auth/approle/login") +
                                         "\nCode: 400. Errors:\n\n* invalid role or secret ID");
  // Still the root token from SetUp: the adapter's token is replaced only after a login has
  // produced one, so a failed login does not cost the caller the token already in use.
  EXPECT_EQ(api_->token(), standin_.RootToken());

  auto right = api_->Login(Ctx(), "approle", {{"role_id", role_id_}, {"secret_id", secret_id_}});
  ASSERT_TRUE(right.has_value());
  EXPECT_THAT(login.error().message(), Not(HasSubstr(secret_id_)));
}

TEST_F(HashiCorpVaultAPITest, RenewTokenSendsWholeSecondsAndTakesTheAnswersLease) {
  std::string token = standin_.CreateToken({"root"}, 1h);
  auto ttl = api_->RenewToken(Ctx(), token, 90700ms);
  ASSERT_TRUE(ttl.has_value()) << ttl.error().message();
  EXPECT_EQ(*ttl, 90s);
  EXPECT_EQ(api_->token(), token);

  // The token renews itself: Vault's default policy allows renew-self to every token.
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v1/auth/token/renew-self");
  EXPECT_EQ(r.Json(), Json({{"increment", 90}}));
  EXPECT_EQ(Header(r, "x-vault-token"), token);
}

TEST_F(HashiCorpVaultAPITest, RenewTokenFailureIsWrapped) {
  standin_.FailPath("", "auth/token/renew", 403, "permission denied", 1);
  auto ttl = api_->RenewToken(Ctx(), standin_.RootToken(), 1h);
  ASSERT_FALSE(ttl.has_value());
  EXPECT_EQ(ttl.error().message(), "vault renew token: Error making API request.\n\nURL: PUT " +
                                       URL("/v1/auth/token/renew-self") +
                                       "\nCode: 403. Errors:\n\n* permission denied");
}

TEST_F(HashiCorpVaultAPITest, RevokeTokenRevokesAndLeavesTheRevokedTokenSet) {
  std::string token = standin_.CreateToken({"root"}, 1h);
  auto st = api_->RevokeToken(Ctx(), token);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(api_->token(), token);
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v1/auth/token/revoke-self");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Header(r, "x-vault-token"), token);

  auto after = api_->Read(Ctx(), "auth/token/lookup-self");
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message(), HasSubstr("Code: 403."));
}

// Answers every request with one fixed reply, for answers a real server does not give on the
// paths the adapter uses (a login or renewal without an auth block).
class ScriptedServer {
 public:
  // The lambda holds its own copy of the reply, so the argument may be a temporary, as it is in
  // the tests below.
  explicit ScriptedServer(testing::HttpReply reply)
      : listener_([reply](const testing::HttpRequest&) { return reply; }) {}
  // Port 0 lets the system pick a free port, so Address is useful only after Start has succeeded.
  runkit::Status Start() { return listener_.Start(0); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

 private:
  testing::HttpListener listener_;
};

TEST(HashiCorpVaultAPIAuthBlock, LoginOrRenewalWithoutAuthBlockFailsAndKeepsTheToken) {
  // Four ways to have no usable login: auth is null, auth is missing, auth is there with an empty
  // client_token, and no body at all. The third has a lease of 60 seconds and is still refused, so
  // the token decides and not the lease.
  const std::vector<std::string> bodies = {
      R"({"data":null,"auth":null,"warnings":null})",
      R"({"data":{"x":1}})",
      R"({"auth":{"client_token":"","lease_duration":60}})",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The empty body is sent with status 204, the others with 200. Each body gets a new server and
    // a new adapter, so no token is carried from one case to the next.
    ScriptedServer server({body.empty() ? 204 : 200, {{"Content-Type", "application/json"}}, body});
    ASSERT_TRUE(server.Start().has_value());
    auto api = NewHashiCorpVaultAPI(server.Address(), "");
    ASSERT_TRUE(api.has_value());
    (*api)->setToken("kept");

    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
    runkit::CancelOnExit release(cancel);
    auto login = (*api)->Login(ctx, "kubernetes", {{"role", "r"}, {"jwt", "j"}});
    ASSERT_FALSE(login.has_value());
    // The HTTP request itself succeeded, so there is no "Error making API request." part: the
    // message is the adapter's own, behind the usual login prefix.
    EXPECT_EQ(login.error().message(), "vault login kubernetes: no auth info returned");
    EXPECT_EQ((*api)->token(), "kept");

    auto renew = (*api)->RenewToken(ctx, "kept", 1h);
    ASSERT_FALSE(renew.has_value());
    EXPECT_EQ(renew.error().message(), "vault renew token: no auth info returned");
    EXPECT_EQ((*api)->token(), "kept");
  }
}

// "No data" (the member absent or null) and "a data object without members" stay apart.
TEST(HashiCorpVaultAPIAnswers, DataIsTheAnswersObjectOrNullWhenItHasNone) {
  // A data member that is not an object, such as "text", counts as no data and gives null. An
  // empty object stays an object, so a caller can tell {} from null.
  struct Case {
    std::string body;
    Json data;
  } cases[] = {
      {R"({"data":{"a":1},"warnings":null})", {{"a", 1}}},
      {R"({"data":{}})", Json::object()},
      {R"({"data":null,"warnings":["w"]})", nullptr},
      {R"({"warnings":["w"]})", nullptr},
      {R"({"data":"text"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server({200, {{"Content-Type", "application/json"}}, c.body});
    ASSERT_TRUE(server.Start().has_value());
    auto api = NewHashiCorpVaultAPI(server.Address(), "");
    ASSERT_TRUE(api.has_value());
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
    runkit::CancelOnExit release(cancel);
    // The braces form one list of three pairs of the same type, which works because Read, Write
    // and List share a result type. The three requests are all sent while the list is built,
    // before the first answer is checked.
    for (auto [name, answer] : {std::pair{"read", (*api)->Read(ctx, "auth/approle/role/r")},
                                std::pair{"write", (*api)->Write(ctx, "auth/approle/role/r", {})},
                                std::pair{"list", (*api)->List(ctx, "auth/approle/role")}}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      // With status 200 the optional is filled even when the body has no data. An empty optional
      // comes from a 404 or an answer without a body.
      ASSERT_TRUE(answer->has_value());
      EXPECT_EQ((*answer)->Data, c.data);
    }
  }
}

TEST(HashiCorpVaultAPIAuthBlock, UnreadableErrorBodyIsGivenRaw) {
  ScriptedServer server({502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"});
  ASSERT_TRUE(server.Start().has_value());
  auto api = NewHashiCorpVaultAPI(server.Address(), "", RetrySettings{.retries = 0});
  ASSERT_TRUE(api.has_value());
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
  runkit::CancelOnExit release(cancel);
  auto read = (*api)->Read(ctx, "kv/data/x");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "Error making API request.\n\nURL: GET " + server.Address() +
                "/v1/kv/data/x\nCode: 502. Raw Message:\n\n<html>bad gateway</html>");
}

// ---- concurrency and deadlines

TEST_F(HashiCorpVaultAPITest, RequestInFlightKeepsTheTokenItWasBuiltWith) {
  // Two paths are needed so that the delay holds back the first request only and the second can
  // finish meanwhile.
  PutSecret("slow", {{"v", "1"}});
  PutSecret("fast", {{"v", "2"}});
  std::string second = standin_.CreateToken({"root"}, 1h);
  standin_.ClearRequests();
  standin_.DelayPath("kv/data/slow", 400ms);

  // launch::async forces a separate thread; a deferred call would not start before get() and the
  // wait loop below would run out. The future's destructor waits for the thread, so the captured
  // references stay valid even if an ASSERT leaves the test early.
  auto slow = std::async(std::launch::async, [&] { return api_->Read(Ctx(), "kv/data/slow"); });
  // Wait until the slow request has reached the server, then change the token under it.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (standin_.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(standin_.Requests().size(), 1u);
  api_->setToken(second);
  auto fast = api_->Read(Ctx(), "kv/data/fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  // A bounded wait, so a slow read that does not finish within kWait is reported as a failed
  // check.
  ASSERT_EQ(slow.wait_for(kWait), std::future_status::ready);
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.has_value()) << slow_result.error().message();
  ASSERT_TRUE(slow_result->has_value());

  // The entries are in order of arrival. The slow request was recorded before the fast one was
  // sent, so it is at index 0 although it finishes later.
  auto requests = standin_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/kv/data/slow");
  EXPECT_EQ(Header(requests[0], "x-vault-token"), standin_.RootToken());
  EXPECT_EQ(requests[1].path, "/v1/kv/data/fast");
  EXPECT_EQ(Header(requests[1], "x-vault-token"), second);
}

TEST_F(HashiCorpVaultAPITest, ExpiredContextAbandonsTheRequest) {
  // The numbers must stay in this order: a 100 ms deadline, a 1500 ms limit on the elapsed time
  // and a 2 s delay in the server. Only a call that gives up at its deadline, without waiting for
  // the answer, stays under the limit.
  standin_.DelayPath("kv/data/slow", 2s);
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), 100ms);
  runkit::CancelOnExit release(cancel);
  auto started = std::chrono::steady_clock::now();
  auto read = api_->Read(ctx, "kv/data/slow");
  ASSERT_FALSE(read.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // The error still matches DeadlineExceeded, so callers can test for it without reading the text.
  EXPECT_TRUE(read.error().Is(runkit::DeadlineExceeded()));
  // With no answer from the server there is no status code, so the message has the form Get "URL":
  // cause. The "Error making API request." form is kept for answers that did arrive.
  EXPECT_EQ(read.error().message(),
            "Get \"" + URL("/v1/kv/data/slow") + "\": context deadline exceeded");
}

// ---- safe paths

TEST(VaultURLPath, RefusesDotSegmentsAndPathsThatNameNothing) {
  // A segment is refused wherever it stands: first, in the middle, last, or before a trailing "/".
  // Paths of slashes alone have no segment left and name nothing, while the empty string has its
  // own message. Errors quote the path as the caller gave it, so "kv//data/.." keeps its double
  // slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kv/data/../../sys/mounts/kv",
       "vault path \"kv/data/../../sys/mounts/kv\" holds a \"..\" segment"},
      {"..", "vault path \"..\" holds a \"..\" segment"},
      {"kv/data/team/..", "vault path \"kv/data/team/..\" holds a \"..\" segment"},
      {"./sys/policies/acl/root", "vault path \"./sys/policies/acl/root\" holds a \".\" segment"},
      {"kv/data/./x", "vault path \"kv/data/./x\" holds a \".\" segment"},
      {"kv/metadata/team/./", "vault path \"kv/metadata/team/./\" holds a \".\" segment"},
      {"kv//data/..", "vault path \"kv//data/..\" holds a \"..\" segment"},
      {"/", "vault path \"/\" names no path"},
      {"//", "vault path \"//\" names no path"},
      {"", "vault path \"\" is empty"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto url = VaultURLPath(path);
    ASSERT_FALSE(url.has_value()) << *url;
    EXPECT_EQ(url.error().message(), error);
  }
}

TEST(VaultURLPath, EncodesWhatAPathCannotHoldAndKeepsTheRest) {
  // "%" is encoded too, so "%2e%2e" travels as "%252e%252e" and is decoded once to the literal
  // name, not to "..". "?" and "#" are encoded so that they cannot start a query or a fragment.
  // Dots are refused only when they make up a whole segment, so "user..x", ".hidden" and "a."
  // pass. Bytes outside ASCII are encoded one by one: the two bytes C3 BC become %C3%BC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sys/policies/acl/app", "/v1/sys/policies/acl/app"},
      {"kv/metadata/team/", "/v1/kv/metadata/team/"},
      {"kv/data/a b", "/v1/kv/data/a%20b"},
      {"kv/data/x?list=true", "/v1/kv/data/x%3Flist=true"},
      {"kv/data/x#frag", "/v1/kv/data/x%23frag"},
      {"kv/data/100%", "/v1/kv/data/100%25"},
      {"kv/data/%2e%2e", "/v1/kv/data/%252e%252e"},
      {"kv/data/a\nb\x01", "/v1/kv/data/a%0Ab%01"},
      {"kv/data/user..x/.hidden/a.", "/v1/kv/data/user..x/.hidden/a."},
      {"kv/data/m\xC3\xBCller", "/v1/kv/data/m%C3%BCller"},
      {"kv/data/a:b@c;d=e,f+g$h&i", "/v1/kv/data/a:b@c;d=e,f+g$h&i"},
      {"kv/data/q\"<>\\^`{|}", "/v1/kv/data/q%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto url = VaultURLPath(path);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, want);
  }
}

// The server drops empty segments before it routes a path; so does the adapter, keeping one
// trailing "/".
TEST(VaultURLPath, DropsEmptySegmentsAsTheServerCleansThem) {
  // In "//kv//data//a b//" the empty segments fall away, leaving kv, data and "a b". The segments
  // are encoded and joined, and the run of slashes at the end becomes one "/", which gives
  // "/v1/kv/data/a%20b/". A leading "/" is dropped as well, so no "//" follows "/v1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auth/approle//role", "/v1/auth/approle/role"},
      {"/sys/mounts", "/v1/sys/mounts"},
      {"kv/data///x", "/v1/kv/data/x"},
      {"kv/metadata//", "/v1/kv/metadata/"},
      {"kv/metadata/team/", "/v1/kv/metadata/team/"},
      {"//kv//data//a b//", "/v1/kv/data/a%20b/"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto url = VaultURLPath(path);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, want);
  }
}

TEST_F(HashiCorpVaultAPITest, UnsafePathsAreRefusedBeforeAnythingIsSent) {
  auto read = api_->Read(Ctx(), "kv/data/../../sys/mounts");
  ASSERT_FALSE(read.has_value());
  auto write = api_->Write(Ctx(), "sys/policies/acl/../../auth/token/create", {{"x", 1}});
  ASSERT_FALSE(write.has_value());
  auto del = api_->Delete(Ctx(), "sys/mounts/kv/..");
  ASSERT_FALSE(del.has_value());
  auto list = api_->List(Ctx(), "kv/metadata/./");
  ASSERT_FALSE(list.has_value());
  // Login puts the method name into "auth/" + method + "/login" and the check covers that whole
  // path. A method of "../token/create" is therefore refused, and the error quotes the built path.
  auto login = api_->Login(Ctx(), "../token/create", Json::object());
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(),
            "vault login ../token/create: vault path \"auth/../token/create/login\" holds a "
            "\"..\" segment");
  // Each of the five calls would have left a record here. SetUp cleared the list, so an empty one
  // means that the refusals came from the adapter and not from the server.
  EXPECT_TRUE(standin_.Requests().empty());
}

TEST_F(HashiCorpVaultAPITest, AwkwardNamesTravelEncodedAndComeBackAsTheyWere) {
  // The name mixes a query mark, a fragment mark, a sequence that looks already encoded, a space
  // and a lone "%". Each would change the request or the stored name if it were sent as it is or
  // decoded twice.
  const std::string name = "we?ird#name%2e 100%";
  auto written = api_->Write(Ctx(), "kv/data/team/" + name, {{"data", {{"v", "1"}}}});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // An empty query shows that the "?" stayed part of the path. This must come before the next
  // call, since OnlyRequest expects exactly one recorded request.
  EXPECT_EQ(OnlyRequest().query, "");

  auto read = api_->Read(Ctx(), "kv/data/team/" + name);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Data["data"]["v"], "1");

  auto listed = api_->List(Ctx(), "kv/metadata/team");
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  // The listing returns the name that the server stored, so equality here means that encoding and
  // decoding cancelled out exactly.
  EXPECT_EQ((*listed)->Data["keys"], Json::array({name}));
}

// ---- construction and the environment

TEST(NewHashiCorpVaultAPI, DefaultsVerifyTLSAndWaitSixtySeconds) {
  auto api = NewHashiCorpVaultAPI("https://vault.example:8200/", "ns");
  ASSERT_TRUE(api.has_value()) << api.error().message();
  const VaultHTTPSettings& s = (*api)->settings();
  EXPECT_EQ(s.address, "https://vault.example:8200");
  EXPECT_EQ(s.namespaceName, "ns");
  EXPECT_FALSE(s.tls.insecure);
  EXPECT_EQ(s.timeout, 60s);
  EXPECT_EQ(s.retry.retries, 2);  // as Vault's own client
  EXPECT_EQ(s.retry.wait, 1s);
  EXPECT_EQ((*api)->token(), "");
}

TEST(NewHashiCorpVaultAPI, ReadsTheVaultClientEnvironment) {
  char dir_template[] = "/tmp/vaultapi-env-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string ca = dir + "/ca.pem", cert = dir + "/c.pem", key = dir + "/k.pem";
  for (const std::string& f : {ca, cert, key}) {
    FILE* fp = std::fopen(f.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
  }
  {
    ScopedEnv e1("VAULT_CACERT", ca), e2("VAULT_CAPATH", dir), e3("VAULT_CLIENT_CERT", cert),
        e4("VAULT_CLIENT_KEY", key), e5("VAULT_TLS_SERVER_NAME", "vault.internal"),
        e6("VAULT_SKIP_VERIFY", "true"), e7("VAULT_CLIENT_TIMEOUT", "1m30s");
    auto api = NewHashiCorpVaultAPI("https://10.0.0.1:8200", "");
    ASSERT_TRUE(api.has_value()) << api.error().message();
    const VaultHTTPSettings& s = (*api)->settings();
    EXPECT_EQ(s.tls.caFile, ca);
    EXPECT_EQ(s.tls.caPath, "");  // the CA file wins
    EXPECT_EQ(s.tls.clientCert, cert);
    EXPECT_EQ(s.tls.clientKey, key);
    EXPECT_EQ(s.tls.serverName, "vault.internal");
    EXPECT_TRUE(s.tls.insecure);
    EXPECT_EQ(s.timeout, 90s);
  }
  {
    ScopedEnv e1("VAULT_CAPATH", dir), e2("VAULT_CLIENT_TIMEOUT", "15"),
        e3("VAULT_SKIP_VERIFY", "0"), e4("VAULT_ADDR", "http://127.0.0.1:9999");
    auto api = NewHashiCorpVaultAPI("", "");
    ASSERT_TRUE(api.has_value()) << api.error().message();
    EXPECT_EQ((*api)->settings().address, "http://127.0.0.1:9999");
    EXPECT_EQ((*api)->settings().tls.caPath, dir);
    EXPECT_FALSE((*api)->settings().tls.insecure);
    EXPECT_EQ((*api)->settings().timeout, 15s);
  }
  std::filesystem::remove_all(dir);
}

TEST(NewHashiCorpVaultAPI, UnusableEnvironmentFailsTheConstruction) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // One variable is set per case. "yes" is not among the accepted truth values, although "true"
  // and "0" are. "soon" has no number and "10x" has an unknown unit. A client certificate without
  // its key is refused whether or not the file exists, since the pair is incomplete.
  const Case cases[] = {
      {"VAULT_SKIP_VERIFY", "yes", "create vault client: could not parse VAULT_SKIP_VERIFY"},
      {"VAULT_CLIENT_TIMEOUT", "soon",
       "create vault client: could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_CLIENT_TIMEOUT", "10x",
       "create vault client: could not parse \"VAULT_CLIENT_TIMEOUT\""},
      {"VAULT_CACERT", "/nonexistent/ca.pem",
       "create vault client: Error loading CA File: cannot read /nonexistent/ca.pem"},
      {"VAULT_CLIENT_CERT", "/tmp/c.pem",
       "create vault client: both client cert and client key must be provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env(c.name, c.value);
    auto api = NewHashiCorpVaultAPI("https://127.0.0.1:8200", "");
    ASSERT_FALSE(api.has_value());
    EXPECT_EQ(api.error().message(), c.error);
  }
  auto bad = NewHashiCorpVaultAPI("vault:8200", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      "create vault client: invalid vault address \"vault:8200\": want http(s)://host[:port]");
}

// ---- TLS against a real TLS server with a certificate for "vault.test" from a test CA

class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because making keys and certificates is slow and the tests only read
  // them. It needs the openssl command on the PATH.
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/vaultapi-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string d = dir_;
    const std::string script =
        "cd " + d +
        " && mkdir -p hashed && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=keystrel test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=vault.test' && "
        "printf 'subjectAltName=DNS:vault.test\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf && "
        "cp ca.pem hashed/ && openssl rehash hashed";
    // The && chain stops at the first command that fails and passes its status on. The parentheses
    // make the redirection cover the whole chain and not just its last command.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>((dir_ + "/server.pem").c_str(),
                                                   (dir_ + "/server.key").c_str());
    // False when the certificate or key could not be loaded; without this check the failure would
    // show up later as a puzzling connection error.
    ASSERT_TRUE(server_->is_valid());
    // Runs on a thread of the server, while the test reads host_ through Host(), hence the lock.
    // It captures this, so the server must be stopped before the fixture goes away; TearDown does
    // that.
    server_->Get("/v1/kv/data/x", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      host_ = req.get_header_value("Host");
      res.set_content(R"({"data":{"data":{"v":"tls"}}})", "application/json");
    });
    // Binding comes before the thread starts, so port_ is known and no longer changes by the time
    // the test or the thread could use it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for at most 1000 sleeps of 1 ms until the accept loop runs, so that stop() in TearDown
    // meets a running server.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_->stop();
    // TearDown runs even when an ASSERT ended SetUp before the thread was started, hence the
    // joinable check. A thread that is still joinable when destroyed would end the whole process.
    if (thread_.joinable()) thread_.join();
  }

  // Builds a new adapter on each call because the environment is read at construction: a test must
  // set its ScopedEnv guards before calling this. A construction error is returned in the same way
  // as a read error.
  runkit::Result<std::optional<VaultSecret>> ReadX() {
    auto api = NewHashiCorpVaultAPI(Address(), "");
    if (!api) return runkit::Fail(api.error());
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kWait);
    runkit::CancelOnExit release(cancel);
    return (*api)->Read(ctx, "kv/data/x");
  }
  std::string Address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Host() {
    std::lock_guard lock(mu_);
    return host_;
  }

  // Static because SetUpTestSuite fills it once and each test reads the certificates from it.
  static std::string dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards host_, which the server's thread writes and the test's thread reads.
  std::mutex mu_;
  std::string host_;
};
std::string TlsTest::dir_;

TEST_F(TlsTest, UnknownCertificateAuthorityIsRefusedByDefault) {
  auto read = ReadX();
  ASSERT_FALSE(read.has_value());
  // No answer arrived, so the error has the same Get "URL": form as an expired deadline. The
  // wording after it comes from the TLS layer, so only the word "certificate" is checked.
  EXPECT_THAT(read.error().message(),
              ::testing::StartsWith("Get \"" + Address() + "/v1/kv/data/x\": "));
  EXPECT_THAT(read.error().message(), HasSubstr("certificate"));
}

TEST_F(TlsTest, TrustedCertificateForAnotherNameIsRefused) {
  // Trusting the CA removes the first reason for a refusal, so what remains is the name: the
  // certificate is for vault.test, but the address says 127.0.0.1.
  ScopedEnv ca("VAULT_CACERT", dir_ + "/ca.pem");
  auto read = ReadX();
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message(), HasSubstr("127.0.0.1"));
}

TEST_F(TlsTest, ServerNameIsVerifiedInsteadOfTheAddressHost) {
  // Runs the same read with the CA given as a file and then as a hashed directory, so both
  // settings are shown to reach the TLS check.
  for (const char* trust : {"VAULT_CACERT", "VAULT_CAPATH"}) {
    SCOPED_TRACE(trust);
    ScopedEnv ca(trust, dir_ + (std::string(trust) == "VAULT_CACERT" ? "/ca.pem" : "/hashed"));
    ScopedEnv name("VAULT_TLS_SERVER_NAME", "vault.test");
    auto read = ReadX();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->Data["data"]["v"], "tls");
    // The server name replaces the host only for the certificate check. The connection and the
    // Host header still use the address from the configuration.
    EXPECT_EQ(Host(), "127.0.0.1:" + std::to_string(port_));
  }
}

TEST_F(TlsTest, SkipVerifyAcceptsAnyCertificate) {
  // Neither a CA nor a server name is set, so both refusals seen above would apply; this one
  // setting turns off the check of the issuer and the check of the name.
  ScopedEnv skip("VAULT_SKIP_VERIFY", "true");
  auto read = ReadX();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->has_value());
}

}  // namespace
}  // namespace keystrel::vault
