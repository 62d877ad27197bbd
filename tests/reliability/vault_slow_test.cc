// Vault slower than the 30-second command deadline: the command is answered with an error at
// the deadline, the commands queued behind it are answered next, and the process goes on.
#include <gtest/gtest.h>

#include "tests/reliability/vault_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(VaultFaultsTest, ASlowVaultMeetsTheThirtySecondDeadline) {
  Worker w = StartKeystrel(VaultEnv());
  ASSERT_EQ(Command("set_secret", {{"key", "db"}, {"value", "s3cret-value"}})["status"], "success");

  vault_.DelayPath("secret/data/", 40s);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Publish("get_secret", {{"key", "db"}}, "slow"));
  // Queued behind the slow one: answered right after it, by the same process.
  ASSERT_TRUE(Publish("echo", {{"message", "next"}}, "queued"));
  auto slow = client_->WaitForJSON(NatsServer::ResponseSubject("slow"), 40s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ((*slow)["status"], "error") << slow->dump();
  EXPECT_EQ((*slow)["error_code"], "secret_not_found");
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 36s) << "the deadline did not bound the Vault call";

  auto queued = client_->WaitForJSON(NatsServer::ResponseSubject("queued"), 10s);
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ((*queued)["status"], "success");
  EXPECT_TRUE(w.process->Running());

  vault_.ClearFaults();
  runkit::Json resp = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(resp["status"], "success") << resp.dump();
  EXPECT_EQ(resp["output_variables"]["value"], "s3cret-value");
}

}  // namespace
}  // namespace keystrel::testing
