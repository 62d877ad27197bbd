// keystrel with the Vault back end against the Vault stand-in: token login at start, the secret
// operations through NATS, and at shutdown the operator's static token kept while a token of
// keystrel's own AppRole login is revoked.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/fixture.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using runkit::Json;

class VaultE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because nats_ is dereferenced below.
    E2ETest::SetUp();
    ASSERT_TRUE(vault_.Start());
    token_ = vault_.CreateToken({"root"}, std::chrono::hours(1));
    ASSERT_FALSE(token_.empty());
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  Env VaultEnv() {
    Env env = BaseEnv();
    env["VAULT_STORAGE_BACKEND"] = "vault";
    env["VAULT_ADDRESS"] = vault_.Address();
    env["VAULT_AUTH_METHOD"] = "token";
    env["VAULT_TOKEN"] = token_;
    return env;
  }

  // Sends one command and returns its response.
  Json Command(const std::string& operation, const Json& inputs) {
    // The counter makes every instance id, and so every response subject, unique within a test: a
    // first set_secret uses i-set_secret-1 and c-1. A late response to an earlier command
    // therefore cannot be taken for this one. The increment must come before the next statement
    // reads sent_.
    const std::string instance = "i-" + operation + "-" + std::to_string(++sent_);
    Json cmd = {{"command_id", "c-" + std::to_string(sent_)},
                {"instance_id", instance},
                {"operation", operation},
                {"input_variables", inputs}};
    auto st = client_->Publish(nats_->CommandSubject(operation), cmd.dump());
    EXPECT_TRUE(st) << st.error().message();
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject(instance));
    EXPECT_TRUE(resp) << resp.error().message();
    // A null value after a timeout equals none of the expected statuses, so the caller's own
    // checks fail too.
    return resp ? *resp : Json();
  }

  bool tokenValid(const std::string& token) {
    auto r = vault_.Call("POST", "auth/token/lookup", Json{{"token", token}});
    return r.status == 200;
  }
  bool tokenValid() { return tokenValid(token_); }

  // The tokens that revocations Vault received named: in the body, or as the caller's own.
  std::vector<std::string> revoked() {
    std::vector<std::string> out;
    for (const auto& r : vault_.Requests()) {
      if (r.path == "/v1/auth/token/revoke-self") {
        out.push_back(r.headers.count("x-vault-token") ? r.headers.at("x-vault-token") : "");
      } else if (r.path.rfind("/v1/auth/token/revoke", 0) == 0) {
        out.push_back(r.Json().value("token", ""));
      }
    }
    return out;
  }

  // An AppRole role whose tokens may use every path; the environment that logs in with it.
  Env AppRoleEnv() {
    // The order matters: the policy is there before the role names it, and the auth method must be
    // enabled before the role can be written under its path.
    auto r = vault_.Call("PUT", "sys/policies/acl/all",
                         {{"policy",
                           "path \"*\" { capabilities = [\"create\", \"read\", \"update\", "
                           "\"delete\", \"list\"] }"}});
    EXPECT_LT(r.status, 300) << r.body.dump();
    r = vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}});
    EXPECT_LT(r.status, 300) << r.body.dump();
    r = vault_.Call("POST", "auth/approle/role/keystrel", {{"token_policies", "all"}});
    EXPECT_LT(r.status, 300) << r.body.dump();
    Env env = VaultEnv();
    // Without the static token, keystrel can only get in through the role id and secret id set
    // below.
    env.erase("VAULT_TOKEN");
    env["VAULT_AUTH_METHOD"] = "approle";
    env["VAULT_APPROLE_ROLE_ID"] =
        vault_.Call("GET", "auth/approle/role/keystrel/role-id").body["data"]["role_id"];
    env["VAULT_APPROLE_SECRET_ID"] =
        vault_.Call("POST", "auth/approle/role/keystrel/secret-id").body["data"]["secret_id"];
    return env;
  }

  VaultStandin vault_;
  std::string token_;
  std::unique_ptr<JetStreamClient> client_;
  int sent_ = 0;
};

// The steps build on each other: the secret that is set is looked up in Vault, read, listed and
// deleted through keystrel, and only then is the process stopped and the token examined.
TEST_F(VaultE2ETest, ServesSecretsAndKeepsTheOperatorsTokenAtShutdown) {
  auto ks = LaunchRunning(VaultEnv());
  ASSERT_TRUE(ks);
  auto plain = ks->PlainLog();
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[1], "Using HashiCorp Vault storage (address=" + vault_.Address() + ")");

  Json set =
      Command("set_secret",
              {{"key", "db"}, {"value", "pa55-w0rd-value"}, {"metadata", {{"owner", "team-a"}}}});
  EXPECT_EQ(set["status"], "success") << set.dump();
  EXPECT_EQ(set["output_variables"]["secretSet"], true);

  // The secret is in Vault's key-value engine, not only in the process.
  auto stored = vault_.Call("GET", "secret/data/bpmn/db");
  ASSERT_EQ(stored.status, 200) << stored.body.dump();
  // The key-value engine wraps the stored fields in its own data object next to its metadata,
  // hence data twice.
  EXPECT_EQ(stored.body["data"]["data"]["value"], "pa55-w0rd-value");

  Json get = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(get["status"], "success") << get.dump();
  EXPECT_EQ(get["output_variables"]["value"], "pa55-w0rd-value");
  EXPECT_EQ(get["output_variables"]["metadata"]["owner"], "team-a");

  Json list = Command("list_secrets", {{"prefix", ""}});
  EXPECT_EQ(list["status"], "success") << list.dump();
  EXPECT_EQ(list["output_variables"]["count"], 1);
  ASSERT_EQ(list["output_variables"]["secrets"].size(), 1u);
  EXPECT_EQ(list["output_variables"]["secrets"][0]["key"], "db");
  // A listing names the secrets but must not carry their values.
  EXPECT_FALSE(list["output_variables"]["secrets"][0].contains("value"));

  Json del = Command("delete_secret", {{"key", "db"}});
  EXPECT_EQ(del["status"], "success") << del.dump();
  Json gone = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(gone["status"], "error");
  EXPECT_EQ(gone["error_code"], "secret_not_found");

  // Checked before the stop as well, so that a failure of the later check points at the shutdown.
  EXPECT_TRUE(tokenValid());
  StopWith(*ks, SIGTERM);
  EXPECT_TRUE(revoked().empty()) << "the static token is the operator's";
  EXPECT_TRUE(tokenValid());

  // The shutdown sequence is the same as with the in-memory store.
  EXPECT_EQ(ks->StructuredMessages(),
            (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                      "Received shutdown signal", "Shutting down..."}));
  // Read after the stop, so the search covers what the shutdown wrote too.
  std::string err = ks->Stderr();
  EXPECT_EQ(err.find("pa55-w0rd-value"), std::string::npos) << "no secret value in the log";
  EXPECT_EQ(err.find(token_), std::string::npos) << "no token in the log";
}

TEST_F(VaultE2ETest, TokenVaultRefusesAnswersWithStoreErrors) {
  // A static token is taken as given at start; Vault's refusal shows in each operation.
  Env env = VaultEnv();
  env["VAULT_TOKEN"] = "not-a-valid-token";
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  Json get = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(get["status"], "error") << get.dump();
  // The same refusal gets a different code for each operation: secret_not_found for a read,
  // storage_error for a write. For the read, only the message tells a refusal from a missing key.
  EXPECT_EQ(get["error_code"], "secret_not_found");
  EXPECT_NE(get["error_message"].get<std::string>().find("permission denied"), std::string::npos)
      << get.dump();
  Json set = Command("set_secret", {{"key", "db"}, {"value", "v"}});
  EXPECT_EQ(set["error_code"], "storage_error") << set.dump();
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(ks->Stderr().find("not-a-valid-token"), std::string::npos);
}

// A restart, a rolling update or Ctrl-C must leave the next start with a working token.
TEST_F(VaultE2ETest, TheNextStartWithTheSameStaticTokenWorks) {
  // Both passes use the one token_ of the fixture, so the SIGTERM pass starts with a token that
  // has already been through a SIGINT shutdown.
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
    auto ks = LaunchRunning(VaultEnv());
    ASSERT_TRUE(ks);
    Json set = Command("set_secret", {{"key", "db"}, {"value", "v"}});
    EXPECT_EQ(set["status"], "success") << set.dump();
    StopWith(*ks, signo);
    EXPECT_TRUE(tokenValid());
  }
  // The request log is not cleared between the passes, so this covers both shutdowns.
  EXPECT_TRUE(revoked().empty());
}

TEST_F(VaultE2ETest, AppRoleLoginTokenIsRevokedAtShutdown) {
  // Made once, outside the loop: both launches log in with the same role id and secret id.
  Env env = AppRoleEnv();
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
    // Without this, the second pass would still see the first pass's revocation, and the exact
    // comparison below would fail.
    vault_.ClearRequests();
    auto ks = LaunchRunning(env);
    ASSERT_TRUE(ks);
    Json set = Command("set_secret", {{"key", "db"}, {"value", "v"}});
    EXPECT_EQ(set["status"], "success") << set.dump();
    std::string used;
    for (const auto& r : vault_.Requests()) {
      // The header of keystrel's own write reveals the token it got from its login, which the test
      // has no other way to know.
      if (r.path == "/v1/secret/data/bpmn/db") used = r.headers.at("x-vault-token");
    }
    ASSERT_FALSE(used.empty());
    EXPECT_TRUE(tokenValid(used));
    StopWith(*ks, signo);
    // Exact equality demands a single revocation that names this very token.
    EXPECT_EQ(revoked(), std::vector<std::string>{used});
    EXPECT_FALSE(tokenValid(used));
    EXPECT_EQ(ks->Stderr().find(used), std::string::npos) << "no token in the log";
  }
}

}  // namespace
}  // namespace keystrel::testing
