// keystrel's own login outlives a Vault outage longer than its logins before the report
// (vault.max_retries): /ready falls once the token's lease has run out, and the renewal task
// logs in again by itself once Vault is back, without a restart. The Vault role's policy is the
// operations guide's minimal one: the token renews itself through Vault's default policy.
#include <gtest/gtest.h>

#include <thread>

#include "tests/reliability/vault_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

int ReadyStatus(int port) {
  auto answer = HttpGet(port, "/ready");
  return answer ? answer->status : 0;
}

TEST_F(VaultFaultsTest, RenewalOutlivesAnOutageLongerThanItsRetriesWithoutARestart) {
  // The guide's minimal policy, for the store's folder only.
  ASSERT_LT(vault_
                .Call("PUT", "sys/policies/acl/keystrel",
                      {{"policy",
                        "path \"secret/data/bpmn/*\" { capabilities = [\"create\", \"read\", "
                        "\"update\", \"delete\"] }\npath \"secret/metadata/bpmn/*\" { "
                        "capabilities = [\"create\", \"update\", \"list\"] }"}})
                .status,
            300);
  ASSERT_EQ(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
  // A lease of 11 s: renewed after 10 s (the shortest period), ended a second later.
  ASSERT_LT(
      vault_
          .Call("POST", "auth/approle/role/keystrel",
                {{"token_policies", "keystrel"}, {"token_ttl", "11s"}, {"token_max_ttl", "1h"}})
          .status,
      300);
  Env env = VaultEnv();
  env.erase("VAULT_TOKEN");
  env["VAULT_AUTH_METHOD"] = "approle";
  env["VAULT_APPROLE_ROLE_ID"] =
      vault_.Call("GET", "auth/approle/role/keystrel/role-id").body["data"]["role_id"];
  env["VAULT_APPROLE_SECRET_ID"] =
      vault_.Call("POST", "auth/approle/role/keystrel/secret-id").body["data"]["secret_id"];
  env["VAULT_MAX_RETRIES"] = "1";      // one login 2 s after the failed renewal, then the report
  env["VAULT_REQUEST_RETRIES"] = "0";  // the login's own waits, not the requests'
  const auto started = std::chrono::steady_clock::now();
  Worker w = StartKeystrel(env);
  ASSERT_TRUE(WaitServing(w.port, kReliabilityWait));
  ASSERT_EQ(Command("set_secret", {{"key", "db"}, {"value", "v1"}})["status"], "success");

  // Away for 16 s: the renewal at 10 s, the login at 12 s and the next one or two all fail.
  ASSERT_TRUE(vault_.RefuseConnectionsFor(16s));
  const auto back = std::chrono::steady_clock::now() + 16s;
  bool fell = false;
  while (std::chrono::steady_clock::now() < back - 500ms) {
    const int ready = ReadyStatus(w.port);
    if (std::chrono::steady_clock::now() - started < 10s) {
      EXPECT_EQ(ready, 200) << "the lease has not run out yet";
    }
    if (ready == 503) fell = true;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(fell) << "/ready stayed 200 with an ended lease";
  EXPECT_TRUE(
      w.process->WaitForStderr("Vault token error: re-authentication failed after "
                               "retries: vault renew token: "));
  auto health = HttpGet(w.port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_NE(health->body.find("\"dependencies\":false"), std::string::npos) << health->body;

  // Vault is back: a later login succeeds by itself (within the next waits of 4 to 8 s).
  EXPECT_TRUE(w.process->WaitForStderr("Vault re-authentication succeeded after ", 20s))
      << w.process->Stderr();
  auto until = std::chrono::steady_clock::now() + kReliabilityWait;
  while (ReadyStatus(w.port) != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ReadyStatus(w.port), 200);
  runkit::Json got = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(got["status"], "success") << got.dump();
  EXPECT_EQ(got["output_variables"]["value"], "v1");
  EXPECT_TRUE(w.process->Running()) << "the same process, never restarted";
}

}  // namespace
}  // namespace keystrel::testing
