// keystrel with commands side by side (NATS_MAX_IN_FLIGHT) over the Vault stand-in: a command
// that Vault holds up does not hold up the others, and a SIGTERM with commands in flight
// answers each of them once before the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/nats/consumer.h"
#include "tests/reliability/vault_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class InFlightTest : public VaultFaultsTest {
 protected:
  // Starts from the fixture's Vault environment and replaces only the in-flight limit, so a test
  // picks its `n` to cover the commands it wants open together.
  Env SideBySide(int n) const {
    Env env = VaultEnv();
    env["NATS_MAX_IN_FLIGHT"] = std::to_string(n);
    return env;
  }
  // Waits (bounded) until the stand-in has seen `n` reads of `path`.
  bool WaitForRequests(const std::string& path, size_t n) {
    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // stretches the wait.
    auto until = std::chrono::steady_clock::now() + kReliabilityWait;
    while (std::chrono::steady_clock::now() < until) {
      size_t reads = 0;
      // Each poll counts the whole request log afresh. Only GETs match, so a write to the same
      // path is not taken for a read.
      for (const auto& r : vault_.Requests()) reads += r.method == "GET" && r.path == "/v1/" + path;
      if (reads >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    // Running out of time is reported, not asserted, so the caller can fail with the process's
    // stderr.
    return false;
  }
  // A failed count becomes 0, so a check for exactly one answer fails on an error too.
  uint64_t Answers(const std::string& instance) {
    return client_->CountMessages(NatsServer::ResponseSubject(instance)).value_or(0);
  }
};

TEST_F(InFlightTest, ASlowVaultPathHoldsUpOnlyItsOwnCommand) {
  Worker w = StartKeystrel(SideBySide(8));
  // Both secrets are stored before the delay is set, so the setup itself is not held up.
  for (const char* key : {"slow", "fast"}) {
    ASSERT_EQ(Command("set_secret", {{"key", key}, {"value", "v"}})["status"], "success");
  }
  vault_.DelayPath("secret/data/bpmn/slow", 5s);
  ASSERT_TRUE(Publish("get_secret", {{"key", "slow"}}, "slow"));
  // One slow and seven fast commands make 8, just the limit, so the slow one can keep its slot
  // while all the others are in flight.
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(Publish("get_secret", {{"key", "fast"}}, "fast" + std::to_string(i)));
  }
  for (int i = 1; i <= 7; ++i) {
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("fast" + std::to_string(i)));
    ASSERT_TRUE(resp) << resp.error().message() << "\n" << w.process->Stderr();
    EXPECT_EQ((*resp)["status"], "success");
  }
  // This has to run within the 5s delay: the seven fast answers are already in, and the slow one
  // must still be open.
  EXPECT_EQ(Answers("slow"), 0u) << "the slow command is still with Vault";
  auto slow = client_->WaitForJSON(NatsServer::ResponseSubject("slow"), 20s);
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ((*slow)["status"], "success") << slow->dump();
  EXPECT_TRUE(w.process->Running());
}

TEST_F(InFlightTest, SigtermAnswersTheCommandsInFlightOnceAndTakesNoMore) {
  Worker w = StartKeystrel(SideBySide(8));
  // A SIGTERM before the handler is installed would end the process by default action, with no
  // orderly shutdown to test.
  ASSERT_TRUE(w.process->WaitCatchingSignals()) << w.process->Stderr();
  ASSERT_EQ(Command("set_secret", {{"key", "slow"}, {"value", "v"}})["status"], "success");
  vault_.DelayPath("secret/data/bpmn/slow", 2s);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(Publish("get_secret", {{"key", "slow"}}, "held" + std::to_string(i)));
  }
  // All four are with Vault once the stand-in has seen their requests.
  ASSERT_TRUE(WaitForRequests("secret/data/bpmn/slow", 4)) << w.process->Stderr();
  w.process->Signal(SIGTERM);
  // The log line fixes the order: "late" is published only after the shutdown has begun, otherwise
  // the process could rightly take it.
  ASSERT_TRUE(w.process->WaitForStderr("Shutting down...")) << w.process->Stderr();
  ASSERT_TRUE(Publish("echo", {{"message", "late"}}, "late"));

  auto status = w.process->Wait(30s);
  ASSERT_TRUE(status.has_value()) << w.process->Stderr();
  EXPECT_EQ(*status, 0) << w.process->Stderr();
  for (int i = 1; i <= 4; ++i) {
    const std::string instance = "held" + std::to_string(i);
    SCOPED_TRACE(instance);
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject(instance));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["status"], "success");
    EXPECT_EQ(Answers(instance), 1u);
  }
  EXPECT_EQ(Answers("late"), 0u) << "nothing is taken once the shutdown began";
  // No answer alone would not show that the command was left alone; the log must not mention its
  // receipt either.
  EXPECT_EQ(w.process->Stderr().find("Received command: c-late"), std::string::npos);

  // The next process of the group answers the late one, and nothing twice.
  Worker next = StartKeystrel(SideBySide(8));
  auto late = client_->WaitForJSON(NatsServer::ResponseSubject("late"));
  ASSERT_TRUE(late) << late.error().message() << "\n" << next.process->Stderr();
  // Six commands in all: one set_secret, four held and one late. Counting answers only after they
  // settle lets a repeated answer show up.
  auto settled = client_->WaitSettled(nats::Consumer::DurableName(kQueueGroup), 6);
  ASSERT_TRUE(settled) << settled.error().message();
  for (const char* instance : {"held1", "held2", "held3", "held4", "late"}) {
    EXPECT_EQ(Answers(instance), 1u) << instance;
  }
  EXPECT_EQ(next.process->Stderr().find("Received command: c-held"), std::string::npos)
      << "a command answered before the shutdown came again";
}

}  // namespace
}  // namespace keystrel::testing
