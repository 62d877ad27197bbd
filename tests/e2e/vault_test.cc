// keystrel with the Vault back end against the Vault stand-in: token login at start, the secret
// operations through NATS, and the token revoked at shutdown.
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
    const std::string instance = "i-" + operation + "-" + std::to_string(++sent_);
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

  bool tokenValid() {
    auto r = vault_.Call("POST", "auth/token/lookup", Json{{"token", token_}});
    return r.status == 200;
  }

  VaultStandin vault_;
  std::string token_;
  std::unique_ptr<JetStreamClient> client_;
  int sent_ = 0;
};

TEST_F(VaultE2ETest, ServesSecretsAndRevokesItsTokenAtShutdown) {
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
  EXPECT_FALSE(list["output_variables"]["secrets"][0].contains("value"));

  Json del = Command("delete_secret", {{"key", "db"}});
  EXPECT_EQ(del["status"], "success") << del.dump();
  Json gone = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(gone["status"], "error");
  EXPECT_EQ(gone["error_code"], "secret_not_found");

  EXPECT_TRUE(tokenValid());
  StopWith(*ks, SIGTERM);
  EXPECT_FALSE(tokenValid()) << "the token is revoked at shutdown";
  bool revoked = false;
  for (const auto& r : vault_.Requests()) {
    if (r.path.rfind("/v1/auth/token/revoke", 0) == 0) revoked = true;
  }
  EXPECT_TRUE(revoked);

  // The shutdown sequence is the same as with the in-memory store.
  EXPECT_EQ(ks->StructuredMessages(),
            (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                      "Received shutdown signal", "Shutting down..."}));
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
  EXPECT_EQ(get["error_code"], "secret_not_found");
  EXPECT_NE(get["error_message"].get<std::string>().find("permission denied"), std::string::npos)
      << get.dump();
  Json set = Command("set_secret", {{"key", "db"}, {"value", "v"}});
  EXPECT_EQ(set["error_code"], "storage_error") << set.dump();
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(ks->Stderr().find("not-a-valid-token"), std::string::npos);
}

TEST_F(VaultE2ETest, SigintAlsoRevokes) {
  auto ks = LaunchRunning(VaultEnv());
  ASSERT_TRUE(ks);
  EXPECT_TRUE(tokenValid());
  StopWith(*ks, SIGINT);
  EXPECT_FALSE(tokenValid());
}

}  // namespace
}  // namespace keystrel::testing
