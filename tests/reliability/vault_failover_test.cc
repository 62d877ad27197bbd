// keystrel over the Vault stand-in while Vault fails for a moment, as a cluster does on a seal,
// a leader change, a rate limit or a restart: commands ride each window out by sending their
// requests again, what makes something new each run is carried out once per command, a wait
// never reaches past the command's deadline, and with vault.request_retries 0 every request
// is sent once, as before there were retries.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/vault_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using NodeState = VaultStandin::NodeState;
using Quota = VaultStandin::RateLimitQuota;

// One fault window of about a second, shorter than the shortest two waits of the default
// retries (half a second, then one).
struct Window {
  const char* name;
  std::function<void(VaultStandin&)> open;
};

const std::vector<Window>& Windows() {
  static const std::vector<Window> windows = {
      {"sealed", [](VaultStandin& v) { v.SetNodeState(NodeState::kSealed, "", 1s); }},
      {"a standby without an active node",
       [](VaultStandin& v) { v.SetNodeState(NodeState::kNoActiveNode, "", 1s); }},
      {"a rate-limit quota",
       [](VaultStandin& v) {
         v.SetRateLimitQuota(Quota{.rate = 1, .interval = 60s, .block_interval = 1s}, 1s);
       }},
      {"refused connections", [](VaultStandin& v) { EXPECT_TRUE(v.RefuseConnectionsFor(1s)); }},
      {"a restart", [](VaultStandin& v) { EXPECT_TRUE(v.Restart(500ms, 500ms)); }},
  };
  return windows;
}

TEST_F(VaultFaultsTest, ALoadOfReadsAndWritesThroughEachFaultWindowFailsNoCommand) {
  Worker w = StartKeystrel(VaultEnv());
  double retries = 0;
  int run = 0;
  for (const Window& window : Windows()) {
    SCOPED_TRACE(window.name);
    bench::LoadOptions o = Load(300, 8, "window" + std::to_string(++run));
    o.workload = bench::Workload::kSecrets;  // set_secret and get_secret in turn
    bench::LoadReport report = RunLoad(o, 40, [&] { window.open(vault_); });
    EXPECT_EQ(report.answered, 300u) << report.Summary();
    EXPECT_EQ(report.notSuccess, 0u) << report.Summary() << "\n" << w.process->Stderr();
    const double now = Metric(w.port, "keystrel_vault_request_retries_total");
    EXPECT_GT(now, retries) << "the window must have been met";
    retries = now;
    vault_.ClearFaults();
  }
  EXPECT_TRUE(w.process->Running());
  EXPECT_NE(w.process->Stderr().find("Vault request retried: "), std::string::npos);
  EXPECT_EQ(w.process->Stderr().find(token_), std::string::npos) << "the token in the log";
}

// A new secret ID each run: through every window each command makes exactly one, counted from
// the requests Vault carried out. After a proxy's 502 the request may have been carried out,
// so the command fails instead of risking a second one.
TEST_F(VaultFaultsTest, WhatMakesSomethingNewIsCarriedOutOncePerCommand) {
  ASSERT_EQ(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
  ASSERT_LT(vault_.Call("POST", "auth/approle/role/reader", {{"token_policies", "default"}}).status,
            300);
  Worker w = StartKeystrel(VaultEnv());
  const std::string path = "/v1/auth/approle/role/reader/secret-id";
  auto carriedOut = [&] {
    int n = 0;
    for (const auto& r : vault_.Requests()) n += r.path == path && r.status == 200;
    return n;
  };
  std::vector<Window> windows = Windows();
  windows.push_back({"a proxy's 502", [](VaultStandin& v) {
                       v.FailPath("PUT", "auth/approle/role/reader/secret-id", 502, "", 1);
                     }});
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    vault_.ClearFaults();
    vault_.ClearRequests();
    window.open(vault_);
    int succeeded = 0;
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      runkit::Json resp = Command("rotate-approle-secret-id", {{"role_name", "reader"}});
      if (resp["status"] == "success") {
        ++succeeded;
        ids.insert(resp["output_variables"].value("secret_id", ""));
      } else {
        EXPECT_EQ(resp["error_code"], "vault_error") << resp.dump();
        EXPECT_NE(resp.value("error_message", "").find("Code: 502."), std::string::npos)
            << resp.dump();
      }
    }
    EXPECT_EQ(carriedOut(), succeeded);
    EXPECT_EQ(ids.size(), size_t(succeeded));
    EXPECT_EQ(succeeded, std::string(window.name) == "a proxy's 502" ? 2 : 3);
  }
  EXPECT_TRUE(w.process->Running());
}

// A Retry-After beyond the command's deadline: the command fails at once with the 429's text
// instead of waiting for nothing.
TEST_F(VaultFaultsTest, RetriesStopAtTheDeadlineWithTheLastErrorsText) {
  Worker w = StartKeystrel(VaultEnv());
  ASSERT_EQ(Command("set_secret", {{"key", "db"}, {"value", "v"}})["status"], "success");
  vault_.SetRateLimitQuota(Quota{.rate = 1, .interval = 60s, .block_interval = 60s});
  ASSERT_EQ(Command("get_secret", {{"key", "db"}})["status"], "success");  // the quota's one
  vault_.ClearRequests();
  runkit::Json resp = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(resp["status"], "error");
  EXPECT_EQ(resp["error_code"], "secret_not_found");
  EXPECT_EQ(resp["error_message"],
            "vault read db: Error making API request.\n\nURL: GET " + vault_.Address() +
                "/v1/secret/data/bpmn/db\nCode: 429. Errors:\n\n* request path "
                "\"secret/data/bpmn/db\": rate limit quota exceeded");
  EXPECT_EQ(vault_.Requests().size(), 1u) << "no second attempt";
  EXPECT_TRUE(w.process->Running());
}

TEST_F(VaultFaultsTest, NoRequestRetriesSendsEachRequestOnceAsBefore) {
  Env env = VaultEnv();
  env["VAULT_REQUEST_RETRIES"] = "0";
  Worker w = StartKeystrel(env);
  ASSERT_EQ(Command("set_secret", {{"key", "db"}, {"value", "v"}})["status"], "success");
  vault_.ClearRequests();
  vault_.SetNodeState(NodeState::kSealed);
  runkit::Json resp = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(resp["status"], "error");
  EXPECT_EQ(resp["error_message"], "vault read db: Error making API request.\n\nURL: GET " +
                                       vault_.Address() +
                                       "/v1/secret/data/bpmn/db\nCode: 503. Errors:\n\n* Vault is "
                                       "sealed");
  EXPECT_EQ(vault_.Requests().size(), 1u);
  vault_.SetNodeState(NodeState::kActive);
  EXPECT_EQ(Command("get_secret", {{"key", "db"}})["status"], "success");
  ASSERT_TRUE(WaitServing(w.port, kReliabilityWait));
  EXPECT_EQ(Metric(w.port, "keystrel_vault_request_retries_total"), 0);
  EXPECT_EQ(w.process->Stderr().find("Vault request retried"), std::string::npos);
}

}  // namespace
}  // namespace keystrel::testing
