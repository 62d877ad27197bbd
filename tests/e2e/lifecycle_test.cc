// keystrel as a process: registration, heartbeats, probes, commands and the orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/e2e/fixture.h"
#include "tests/support/build_info.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs keystrel as a real process and judges it from outside: by the requests registry_ recorded,
// the HTTP answers on port_ and the process's own log in its structured and plain forms. Each test
// starts it with LaunchRunning, usually from BaseEnv, and ends it with StopWith. Full message
// lists are compared only after the stop, because the shutdown messages belong to them. The class
// adds nothing to its base and serves to group the tests.
class LifecycleTest : public E2ETest {};

// The position of `key` as a member name in `json`, or npos.
size_t memberAt(const std::string& json, const std::string& key) {
  // The quotes and colon keep a string value from being taken for a member name. This needs JSON
  // without a space before the colon, and it returns the first match at any depth, nested objects
  // included.
  return json.find("\"" + key + "\":");
}

TEST_F(LifecycleTest, RegistersBeatsAndWithdrawsInOrder) {
  Env env = BaseEnv();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // process starts. The "<" in zone is there for the escaping check below.
  std::ofstream(nats_->StoreDir() + "/../keystrel.yaml")
      << "service:\n  metadata:\n    team: platform\n    zone: \"a<b\"\n";
  env["CONFIG_PATH"] = nats_->StoreDir() + "/../keystrel.yaml";
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);

  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  auto reg = registry_.Requests(RegistryFake::kRegister)[0];
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.path, "/api/v1/registry/services");
  EXPECT_EQ(reg.Header("Content-Type"), "application/json");
  const std::string& body = reg.body;
  std::vector<std::string> order = {"id",       "name",   "type",         "endpoint",
                                    "metadata", "status", "heartbeat_at", "registered_at"};
  size_t last = 0;
  for (const auto& key : order) {
    SCOPED_TRACE(key);
    size_t at = memberAt(body, key);
    // This must stop the test before the order check: npos is the largest size_t and would pass as
    // a position after last.
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_GE(at, last) << body;
    last = at;
  }
  runkit::Json j = reg.Json();
  EXPECT_EQ(j["name"], "keystrel");
  EXPECT_EQ(j["type"], "secret-manager");
  EXPECT_EQ(j["endpoint"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(j["status"], "active");
  EXPECT_EQ(j["metadata"], runkit::Json::parse(R"({"team":"platform","zone":"a<b"})"));
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_NE(body.find(R"("metadata":{"team":"platform","zone":"a\u003cb"})"), std::string::npos)
      << body;

  // Heartbeats every 200ms, by name.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 3));
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Two intervals make 400ms. The bound is 100ms lower because the clock starts only after the
  // registration was seen, when the first beat may already be out.
  EXPECT_GE(elapsed, 300ms) << "three beats need at least two intervals after the first";
  auto beat = registry_.Requests(RegistryFake::kHeartbeat)[0];
  EXPECT_EQ(beat.method, "POST");
  EXPECT_EQ(beat.path, "/api/v1/registry/services/keystrel/heartbeat");
  EXPECT_EQ(beat.body, "");
  EXPECT_EQ(registry_.Count(RegistryFake::kUnregister), 0u);

  StopWith(*ks, SIGTERM);
  auto unreg = registry_.Requests(RegistryFake::kUnregister);
  // Exactly one withdrawal; this also makes unreg[0] valid.
  ASSERT_EQ(unreg.size(), 1u);
  EXPECT_EQ(unreg[0].method, "DELETE");
  EXPECT_EQ(unreg[0].path, "/api/v1/registry/services/keystrel");
  // The withdrawal is the last registry request: heartbeats stop with it.
  auto all = registry_.Requests();
  EXPECT_EQ(RegistryFake::Classify(all.back()), RegistryFake::kUnregister);
}

TEST_F(LifecycleTest, MetadataAbsentIsNull) {
  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  // Without configured metadata the member is still sent, as null. The comma in the searched text
  // shows that another member follows it.
  EXPECT_NE(registry_.Requests(RegistryFake::kRegister)[0].body.find(R"("metadata":null,)"),
            std::string::npos);
  StopWith(*ks, SIGTERM);
}

TEST_F(LifecycleTest, ProbesAnswerExactly) {
  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);

  auto health = HttpGet(port_, "/health");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->contentType, "application/json");
  auto h = runkit::ParseJSON(health->body);
  ASSERT_TRUE(h) << health->body;
  EXPECT_EQ(health->body.rfind(R"({"status":"healthy","service_name":"keystrel","timestamp":")", 0),
            0u)
      << health->body;
  EXPECT_NE(health->body.find(R"(,"checks":{"dependencies":true,"nats":true}})"
                              "\n"),
            std::string::npos)
      << health->body;
  EXPECT_TRUE((*h)["uptime_seconds"].is_number_integer());
  EXPECT_GE((*h)["uptime_seconds"].get<int64_t>(), 0);

  struct Case {
    const char* path;
    int status;
    std::string body;
    bool post;
  };
  const Case cases[] = {
      {"/ready", 200, "{\"status\":\"ready\"}\n", false},
      {"/live", 200, "{\"status\":\"alive\"}\n", false},
      {"/info", 200, ExpectedInfoDocument(), false},
      {"/ready", 200, "{\"status\":\"ready\"}\n", true},
      {"/info", 200, ExpectedInfoDocument(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + c.path);
    auto res = c.post ? HttpPost(port_, c.path) : HttpGet(port_, c.path);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->contentType, "application/json");
  }
  for (const char* path : {"/health/", "/ready/x", "/livez", "/"}) {
    SCOPED_TRACE(path);
    auto res = HttpGet(port_, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  auto metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("keystrel_nats_connected 1\n"), std::string::npos) << metrics->body;
  StopWith(*ks, SIGTERM);
}

TEST_F(LifecycleTest, ProbesFollowTheNatsConnection) {
  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);
  ASSERT_TRUE(nats_->Stop());
  bool down = false;
  // The process may notice the lost connection only after a while, so readiness is polled: up to
  // 300 tries 20ms apart, about 6s plus the requests themselves. A failed request counts as not
  // down yet.
  for (int i = 0; i < 300 && !down; ++i) {
    auto ready = HttpGet(port_, "/ready");
    down = ready && ready->status == 503;
    if (!down) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(down) << "readiness never reported the lost connection";
  auto ready = HttpGet(port_, "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "{\"status\":\"not ready\"}\n");
  auto health = HttpGet(port_, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_NE(health->body.find(R"("status":"unhealthy")"), std::string::npos);
  // Only the nats check turns false. Liveness below stays at 200, so a lost connection makes the
  // service unready but not dead.
  EXPECT_NE(health->body.find(R"("checks":{"dependencies":true,"nats":false})"), std::string::npos)
      << health->body;
  auto live = HttpGet(port_, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  StopWith(*ks, SIGTERM);
}

TEST_F(LifecycleTest, SignalsShutDownInOrder) {
  struct Case {
    int signo;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    // Both rounds share one fixture. Without clearing, the second would also count the first one's
    // withdrawal, giving 2 where 1 is expected.
    registry_.Clear();
    auto ks = LaunchRunning(BaseEnv());
    ASSERT_TRUE(ks);
    StopWith(*ks, c.signo);
    EXPECT_EQ(ks->StructuredMessages(),
              (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                        "Received shutdown signal", "Shutting down..."}))
        << ks->Stderr();
    auto log = ks->StructuredLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2]["signal"], c.name);
    for (const auto& e : log) {
      EXPECT_EQ(e["level"], "info");
      EXPECT_EQ(e["service"], "keystrel");
      std::string t = e["time"];
      EXPECT_EQ(t.find('.'), std::string::npos) << "whole seconds: " << t;
    }
    // Member order as written.
    std::string err = ks->Stderr();
    // Searched in the raw text, since comparing parsed values would not show the order. The
    // fragment ends at the opening quote of time, whose value varies.
    EXPECT_NE(err.find(std::string(R"({"level":"info","service":"keystrel","signal":")") + c.name +
                       R"(","time":")"),
              std::string::npos)
        << err;
    EXPECT_EQ(registry_.Count(RegistryFake::kUnregister), 1u);
    EXPECT_EQ(ks->Stdout(), "");
    EXPECT_FALSE(WaitServing(port_, 200ms)) << "nothing serves after exit";
  }
}

TEST_F(LifecycleTest, PlainLogAtStartAndEnd) {
  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);
  StopWith(*ks, SIGTERM);
  auto plain = ks->PlainLog();
  ASSERT_GE(plain.size(), 3u) << ks->Stderr();
  EXPECT_EQ(plain[0], "Starting keystrel...");
  EXPECT_EQ(plain[1], "Using in-memory storage (secrets will be lost on restart)");
  // The first two lines have fixed places; later ones are looked up anywhere, so the test does not
  // depend on the order of registration and subscription.
  auto has = [&](const std::string& line) {
    return std::find(plain.begin(), plain.end(), line) != plain.end();
  };
  EXPECT_TRUE(
      has("Service keystrel registered successfully at http://127.0.0.1:" + std::to_string(port_)))
      << ks->Stderr();
  EXPECT_TRUE(has("Subscribed to wf.cmd.keystrel.> with queue group keystrel-workers"))
      << ks->Stderr();
}

TEST_F(LifecycleTest, UnreachableRegistryOnlyWarns) {
  Env env = BaseEnv();
  ClosedPort engine;
  // With no registry at this URL, registering, heartbeats and withdrawing all fail, yet the
  // process must keep answering /health with 200 and still shut down in order.
  env["ENGINE_URL"] = engine.Url("http");
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->WaitForStderr("Heartbeat error: failed to send heartbeat: "));
  auto health = HttpGet(port_, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(ks->StructuredMessages(),
            (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                      "Failed to register with engine - service can still run",
                                      "Received shutdown signal", "Shutting down...",
                                      "Failed to unregister"}))
      << ks->Stderr();
  // Entries 2 and 5 of the list above are the two warnings. Only the start of each error is
  // compared, because the cause follows it.
  auto log = ks->StructuredLog();
  EXPECT_EQ(log[2]["level"], "warn");
  EXPECT_EQ(log[2]["error"].get<std::string>().rfind("failed to register service: ", 0), 0u);
  EXPECT_EQ(log[5]["level"], "warn");
  EXPECT_EQ(log[5]["error"].get<std::string>().rfind("failed to unregister service: ", 0), 0u);
}

TEST_F(LifecycleTest, EchoCommandAnswered) {
  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  // The response subject is formed from instance_id, so "i-echo" is the name waited on below. The
  // command_id comes back in the body and ties the answer to its command.
  ASSERT_TRUE((*client)->Publish(
      nats_->CommandSubject("echo"),
      R"({"command_id":"c-1","instance_id":"i-echo","token_id":"t-1","node_id":"n-1",)"
      R"("operation":"echo","input_variables":{"message":"hello"}})"));
  auto resp = (*client)->WaitForJSON(NatsServer::ResponseSubject("i-echo"));
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << ks->Stderr();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_EQ((*resp)["command_id"], "c-1");
  EXPECT_EQ((*resp)["output_variables"]["echo"], "hello");

  auto metrics = HttpGet(port_, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find(R"(keystrel_commands_total{operation="echo",status="success"} 1)"),
            std::string::npos)
      << metrics->body;
  StopWith(*ks, SIGTERM);
}

}  // namespace
}  // namespace keystrel::testing
