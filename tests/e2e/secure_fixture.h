// The surroundings of keystrel against secured NATS servers: a private directory for the
// certificates and identities a test makes, servers started with the test's configuration,
// and helpers that run keystrel until it answers a command, or until its start-up fails.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/runkit/telemetry/collector_fake.h"
#include "tests/support/nats/identities.h"

namespace keystrel::testing {

// One keystrel that answered a command, and everything it showed meanwhile: its standard error
// and output, the bodies of its HTTP endpoints and the spans it exported.
struct Answered {
  std::unique_ptr<KeystrelProcess> process;
  std::string shown;
};

class SecureNatsTest : public E2ETest {
 protected:
  void SetUp() override {
    // A TLS connection's write to a server that went away raises SIGPIPE (OpenSSL writes
    // without MSG_NOSIGNAL), which would end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = MakeTempDir("keystrel-secure");
    ASSERT_FALSE(dir_.empty());
    port_ = FreePort();
  }
  void TearDown() override {
    nats_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts a server with `options` (its stream made through options.admin).
  std::unique_ptr<NatsServer> StartServer(NatsServerOptions options) {
    auto server = NatsServer::Start(std::move(options));
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  // BaseEnv (REQUIRES: nats_ runs) with NATS_URL `url` and `extra`.
  Env EnvFor(const std::string& url, const Env& extra) const {
    Env env = BaseEnv();
    env["NATS_URL"] = url;
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Runs keystrel with `env` until it answers an echo command sent through `server` (nats_
  // when null), exporting its spans to a collector, and stops it.
  // `whileRunning` runs once the command was answered, before the stop.
  Answered ExpectAnswers(const Env& env, const std::string& id, NatsServer* server = nullptr,
                         const std::function<void()>& whileRunning = {}) {
    Answered out;
    server = server != nullptr ? server : nats_.get();
    CollectorFake collector;
    Env traced = env;
    traced["OTEL_TRACES_SAMPLER_ARG"] = "1";
    traced["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.URL();
    out.process = LaunchRunning(traced);
    if (!out.process) return out;
    auto client = server->Client();
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return out;
    EXPECT_TRUE(
        (*client)->Publish(server->CommandSubject("echo"),
                           R"({"command_id":")" + id + R"(","instance_id":")" + id +
                               R"(","operation":"echo","input_variables":{"message":"hi"}})"));
    auto answer = (*client)->WaitForJSON(NatsServer::ResponseSubject(id), kE2EWait);
    EXPECT_TRUE(answer) << answer.error().message() << "\n" << out.process->Stderr();
    if (answer) {
      EXPECT_EQ((*answer)["status"], "success") << answer->dump();
    }
    if (whileRunning) whileRunning();
    for (const char* path : {"/info", "/health", "/ready", "/live", "/metrics"}) {
      if (auto got = HttpGet(port_, path)) out.shown += got->body;
    }
    EXPECT_NE(out.shown.find("{\"status\":\"alive\"}"), std::string::npos) << out.shown;
    StopWith(*out.process, SIGTERM);
    EXPECT_TRUE(collector.WaitForSpans(1)) << "no span to look for secrets in";
    for (const auto& span : collector.Spans()) out.shown += span.span.dump() + span.resource.dump();
    out.shown += out.process->Stderr() + out.process->Stdout();
    return out;
  }

  // Publishes an echo command with instance `id` through `client` to `server` and expects its
  // successful answer.
  static void ExpectEcho(JetStreamClient& client, const NatsServer& server, const std::string& id) {
    ASSERT_TRUE(client.Publish(server.CommandSubject("echo"),
                               R"({"instance_id":")" + id + R"(","operation":"echo"})"));
    auto answer = client.WaitForJSON(NatsServer::ResponseSubject(id), kE2EWait);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["status"], "success") << answer->dump();
  }

  // Runs keystrel with `env` and expects its start-up to fail; its last plain log line.
  std::string StartUpFailure(const Env& env) {
    auto p = Launch(env);
    if (!p) return "";
    auto code = p->Wait();
    EXPECT_EQ(code, std::optional<int>(1)) << p->Stderr();
    auto lines = p->PlainLog();
    return lines.empty() ? "" : lines.back();
  }

  // Fails the test when any of `secrets` appears in `shown`.
  static void ExpectNoSecret(const std::string& shown, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(shown.find(secret), std::string::npos) << "a secret shows: " << secret;
    }
  }

  std::string dir_;
};

}  // namespace keystrel::testing
