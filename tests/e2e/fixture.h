// The surroundings of one keystrel process in the end-to-end tests: a real nats-server with the
// command stream, the engine's registry (RegistryFake), a free HTTP port, and the environment
// that points keystrel at them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "tests/e2e/keystrel_process.h"
#include "tests/support/fakes/registry_fake.h"
#include "tests/support/nats/js_client.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::testing {

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nats = NatsServer::Start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
    port_ = FreePort();
  }

  // Everything keystrel needs to run with the in-memory store and heartbeats every 200ms.
  Env BaseEnv() const {
    return Env{
        {"NATS_URL", nats_->Url()},
        {"NATS_SUBJECT_PREFIX", std::string(kCommandPrefix)},
        {"NATS_QUEUE_GROUP", std::string(kQueueGroup)},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(port_)},
        {"SERVICE_NAME", "keystrel"},
        {"SERVICE_TYPE", "secret-manager"},
        {"SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(port_)},
        {"ENGINE_URL", registry_.URL()},
        {"HEARTBEAT_INTERVAL", "200ms"},
        // No collector runs in these tests: sample nothing, and point the exporter at a port
        // where nothing listens.
        {"OTEL_TRACES_SAMPLER_ARG", "0"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
    };
  }

  std::unique_ptr<KeystrelProcess> Launch(const Env& env) {
    auto p = KeystrelProcess::Start(env);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Launches keystrel and waits until it serves, consumes and waits for signals.
  std::unique_ptr<KeystrelProcess> LaunchRunning(const Env& env) {
    auto p = Launch(env);
    if (!p) return nullptr;
    EXPECT_TRUE(WaitServing(port_)) << p->Stderr() << p->Stdout();
    EXPECT_TRUE(p->WaitCatchingSignals()) << p->Stderr();
    // The consumer subscribes on its own task; a shutdown before that would (rightly) log the
    // failed subscription, which is not what these tests look at.
    EXPECT_TRUE(p->WaitForStderr("Subscribed to ")) << p->Stderr();
    return p;
  }

  // Sends `signo` and expects an orderly exit with status 0.
  void StopWith(KeystrelProcess& p, int signo) {
    p.Signal(signo);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value()) << "keystrel did not exit\n" << p.Stderr();
    EXPECT_EQ(*code, 0) << p.Stderr();
  }

  std::unique_ptr<NatsServer> nats_;
  RegistryFake registry_;
  int port_ = 0;
};

}  // namespace keystrel::testing
