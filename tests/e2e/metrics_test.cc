// keystrel's /metrics after commands over Vault (the stand-in, with keystrel's own AppRole
// login): every metric the dashboard, the alert rules and the plain autoscaler use is served,
// the exposition passes Prometheus's own lint, and a thousand commands with keys and role names
// never seen before add no series to those a few commands of each kind made.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/docs/monitoring_files.h"
#include "tests/e2e/fixture.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using runkit::Json;

// How long the thousand commands may take to be answered, sanitizers included.
constexpr auto kThousandWait = std::chrono::seconds(120);

// The sample lines of an exposition, without their values: one entry per series.
std::set<std::string> Series(const std::string& text) {
  std::set<std::string> out;
  for (const auto& line : Lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    out.insert(line.substr(0, line.rfind(' ')));
  }
  return out;
}

// The metric names of the sample lines.
std::set<std::string> SampleNames(const std::string& text) {
  std::set<std::string> out;
  for (const auto& series : Series(text)) out.insert(series.substr(0, series.find_first_of("{ ")));
  return out;
}

double Sample(const std::string& text, const std::string& series) {
  for (const auto& line : Lines(text)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

class MetricsE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(vault_.Start());
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // keystrel on the Vault store, logging in with an AppRole role whose tokens may use every
  // path, `inFlight` commands at a time.
  Env VaultEnv(int inFlight) {
    auto ok = [](const StandinResponse& r) { EXPECT_LT(r.status, 300) << r.body.dump(); };
    ok(vault_.Call("PUT", "sys/policies/acl/all",
                   {{"policy",
                     "path \"*\" { capabilities = [\"create\", \"read\", \"update\", \"delete\", "
                     "\"list\"] }"}}));
    ok(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}));
    ok(vault_.Call("POST", "auth/approle/role/keystrel",
                   {{"token_policies", "all"}, {"token_ttl", "1h"}}));
    Env env = BaseEnv();
    env["VAULT_STORAGE_BACKEND"] = "vault";
    env["VAULT_ADDRESS"] = vault_.Address();
    env["VAULT_AUTH_METHOD"] = "approle";
    env["VAULT_APPROLE_ROLE_ID"] =
        vault_.Call("GET", "auth/approle/role/keystrel/role-id").body["data"]["role_id"];
    env["VAULT_APPROLE_SECRET_ID"] =
        vault_.Call("POST", "auth/approle/role/keystrel/secret-id").body["data"]["secret_id"];
    env["NATS_MAX_IN_FLIGHT"] = std::to_string(inFlight);
    return env;
  }

  // Publishes one command; its answer goes to "wf.resp.i-<n>".
  std::string Publish(const std::string& operation, const Json& inputs) {
    const std::string n = std::to_string(++sent_);
    Json cmd = {{"command_id", "c-" + n},
                {"instance_id", "i-" + n},
                {"operation", operation},
                {"input_variables", inputs}};
    auto st = client_->Publish(nats_->CommandSubject(operation), cmd.dump());
    EXPECT_TRUE(st) << st.error().message();
    return "i-" + n;
  }
  // Sends one command and returns its response's status.
  std::string Command(const std::string& operation, const Json& inputs) {
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject(Publish(operation, inputs)));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? resp->value("status", "") : "";
  }

  std::string Scrape() {
    auto answer = HttpGet(port_, "/metrics");
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? answer->body : "";
  }
  // Scrapes until a sample of `name` is served (the consumer's gauges come with the poller's
  // first reading), within the end-to-end bound.
  std::string ScrapeOnce(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + kE2EWait;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      text = Scrape();
      if (SampleNames(text).contains(name)) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  // One command of each kind the series test runs; `tag` makes its names new.
  void OneOfEach(const std::string& tag, bool wait) {
    const std::pair<std::string, Json> commands[] = {
        {"set_secret", {{"key", "bounded-key-" + tag}, {"value", "v"}}},
        {"get_secret", {{"key", "bounded-missing-" + tag}}},
        {"create_approle", {{"role_name", "bounded-role-" + tag}, {"policies", {"default"}}}},
        {"get_approle", {{"role_name", "bounded-gone-" + tag}}},
    };
    for (const auto& [op, inputs] : commands) {
      if (wait) {
        EXPECT_FALSE(Command(op, inputs).empty()) << op;
      } else {
        Publish(op, inputs);
      }
    }
  }

  VaultStandin vault_;
  std::unique_ptr<JetStreamClient> client_;
  int sent_ = 0;
};

TEST_F(MetricsE2ETest, ServesEveryMetricTheDashboardTheRulesAndTheAutoscalerUse) {
  auto ks = LaunchRunning(VaultEnv(2));
  ASSERT_TRUE(ks);
  EXPECT_EQ(Command("set_secret", {{"key", "db"}, {"value", "v"}}), "success");
  EXPECT_EQ(Command("get_secret", {{"key", "db"}}), "success");
  EXPECT_EQ(Command("list_secrets", {{"prefix", ""}}), "success");
  EXPECT_EQ(Command("get_secret", {{"key", "absent"}}), "error");
  EXPECT_EQ(Command("create_approle", {{"role_name", "ci"}, {"policies", {"default"}}}), "success");
  EXPECT_EQ(Command("get_approle", {{"role_name", "ci"}}), "success");
  EXPECT_EQ(Command("list_auth_methods", Json::object()), "success");
  EXPECT_EQ(Command("echo", {{"message", "hi"}}), "success");

  const std::string text = ScrapeOnce("keystrel_consumer_pending_commands");
  const std::set<std::string> served = SampleNames(text);
  const std::set<std::string> used = MonitoredMetricNames();
  ASSERT_GE(used.size(), 10u);
  for (const auto& name : used) {
    EXPECT_TRUE(served.contains(name)) << name << " is used but not served:\n" << text;
  }

  // Prometheus's own lint of the exposition: names, units, _total, help texts.
  const std::string file = ks->Dir() + "/metrics.txt";
  std::ofstream(file) << text;
  std::unique_ptr<FILE, int (*)(FILE*)> lint(
      popen(("promtool check metrics < '" + file + "' 2>&1").c_str(), "r"), pclose);
  ASSERT_TRUE(lint);
  std::string complaints;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, lint.get())) complaints.append(buf, n);
  EXPECT_EQ(pclose(lint.release()), 0) << complaints;
  EXPECT_EQ(complaints, "");

  // Every request fitted a known shape, keystrel's own login among them.
  EXPECT_EQ(text.find("path=\"other\""), std::string::npos) << text;
  EXPECT_GE(Sample(text,
                   "keystrel_vault_request_duration_seconds_count{method=\"PUT\",path=\"auth/"
                   "{mount}/login\",status_class=\"2xx\"}"),
            1);
  const double renewed = Sample(text, "keystrel_vault_token_last_renewal_timestamp_seconds");
  const double expiry = Sample(text, "keystrel_vault_token_expiry_timestamp_seconds");
  EXPECT_GT(renewed, 1.6e9) << "the login is the first renewal";
  EXPECT_NEAR(expiry - renewed, 3600, 1) << "the role's one-hour lease";
  EXPECT_EQ(Sample(text, "keystrel_commands_in_flight_limit"), 2);
  EXPECT_EQ(Sample(text, "keystrel_commands_in_flight"), 0);
  StopWith(*ks, SIGTERM);
}

TEST_F(MetricsE2ETest, AThousandCommandsWithNewKeysAndRoleNamesAddNoSeries) {
  auto ks = LaunchRunning(VaultEnv(4));
  ASSERT_TRUE(ks);
  OneOfEach("warm", true);
  const std::string before = ScrapeOnce("keystrel_consumer_pending_commands");
  auto counters = client_->Counters(std::string(kQueueGroup));
  ASSERT_TRUE(counters) << counters.error().message();

  constexpr int kCommands = 1000;
  for (int i = 0; i < kCommands / 4; ++i) OneOfEach(std::to_string(i) + "x", false);
  auto settled = client_->WaitSettled(std::string(kQueueGroup), counters->delivered + kCommands,
                                      kThousandWait);
  ASSERT_TRUE(settled) << settled.error().message();

  const std::string after = Scrape();
  const std::set<std::string> fixed = Series(before);
  std::vector<std::string> added;
  for (const auto& s : Series(after)) {
    if (!fixed.contains(s)) added.push_back(s);
  }
  EXPECT_TRUE(added.empty()) << "new series: " << ::testing::PrintToString(added);
  EXPECT_EQ(Series(after).size(), fixed.size());
  EXPECT_EQ(after.find("bounded-"), std::string::npos) << "a name of a command became a label";
  EXPECT_EQ(Sample(after, "keystrel_commands_total{operation=\"set_secret\",status=\"success\"}"),
            1 + kCommands / 4);
  StopWith(*ks, SIGTERM);
}

}  // namespace
}  // namespace keystrel::testing
