// keystrel with the Vault back end against the in-process Vault stand-in, for the Vault fault
// tests: the environment, and one-line helpers that send a command and return its response.
#pragma once

#include <chrono>
#include <string>

#include "runkit/base/json.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {

class VaultFaultsTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    ASSERT_TRUE(vault_.Start());
    token_ = vault_.CreateToken({"root"}, std::chrono::hours(1));
    ASSERT_FALSE(token_.empty());
  }

  Env VaultEnv() const {
    return Env{{"VAULT_STORAGE_BACKEND", "vault"},
               {"VAULT_ADDRESS", vault_.Address()},
               {"VAULT_AUTH_METHOD", "token"},
               {"VAULT_TOKEN", token_}};
  }

  // Publishes one command whose instance id is `instance`.
  bool Publish(const std::string& operation, const runkit::Json& inputs,
               const std::string& instance) {
    runkit::Json cmd = {{"command_id", "c-" + instance},
                        {"instance_id", instance},
                        {"operation", operation},
                        {"input_variables", inputs}};
    auto st = client_->Publish(nats_->CommandSubject(operation), cmd.dump());
    EXPECT_TRUE(st) << st.error().message();
    return bool(st);
  }

  // Sends one command and returns its response (null when none came within kNatsWait).
  runkit::Json Command(const std::string& operation, const runkit::Json& inputs) {
    const std::string instance = "v-" + std::to_string(++sent_);
    if (!Publish(operation, inputs, instance)) return nullptr;
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject(instance));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : runkit::Json();
  }

  VaultStandin vault_;
  std::string token_;
  int sent_ = 0;
};

}  // namespace keystrel::testing
