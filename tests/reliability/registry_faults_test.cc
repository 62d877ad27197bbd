// The engine's registry failing while keystrel is under load: unreachable, answering 500, or
// holding its requests unanswered. Registration and heartbeats only warn; every command is
// answered, and the process still shuts down in order.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

class RegistryFaultsTest : public ReliabilityTest {
 protected:
  // Runs load on `w` and checks every command was answered, then a clean SIGTERM exit.
  void LoadThenStop(Worker& w, const std::string& run_id) {
    bench::LoadReport r = RunLoad(Load(2000, 16, run_id));
    EXPECT_EQ(r.answered, 2000u) << r.Summary();
    EXPECT_EQ(r.notSuccess, 0u);
    EXPECT_TRUE(w.process->Running()) << w.process->Stderr();
    w.process->Signal(SIGTERM);
    auto code = w.process->Wait();
    ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM\n" << w.process->Stderr();
    EXPECT_EQ(*code, 0) << w.process->Stderr();
  }

  // The runner's warnings (structured log lines at level "warn").
  static std::vector<std::string> Warnings(const KeystrelProcess& p) {
    std::vector<std::string> out;
    for (const auto& line : p.StructuredLog()) {
      if (line.value("level", "") == "warn") out.push_back(line.value("message", ""));
    }
    return out;
  }
};

TEST_F(RegistryFaultsTest, UnreachableRegistry) {
  ClosedPort engine;
  Worker w = StartKeystrel({{"ENGINE_URL", engine.Url("http")}, {"HEARTBEAT_INTERVAL", "100ms"}});
  LoadThenStop(w, "unreachable");
  EXPECT_FALSE(Warnings(*w.process).empty()) << w.process->Stderr();
}

TEST_F(RegistryFaultsTest, RegistryAnswering500) {
  registry_.SetStatus(RegistryFake::kRegister, 500);
  registry_.SetStatus(RegistryFake::kHeartbeat, 500);
  Worker w = StartKeystrel({{"HEARTBEAT_INTERVAL", "100ms"}});
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 2));
  LoadThenStop(w, "r500");
  EXPECT_EQ(Warnings(*w.process).size(), 1u) << "the registration's warning";
  int failed_beats = 0;
  for (const auto& line : w.process->PlainLog()) {
    if (line == "Heartbeat failed with status: 500 (service may need re-registration)") {
      ++failed_beats;
    }
  }
  EXPECT_GE(failed_beats, 2) << w.process->Stderr();
}

TEST_F(RegistryFaultsTest, RegistryHoldingRequestsUnanswered) {
  // Heartbeats hang until their own time limit; commands do not wait for them.
  Worker w = StartKeystrel({{"HEARTBEAT_INTERVAL", "100ms"}});
  registry_.Stall(RegistryFake::kHeartbeat);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 1));
  LoadThenStop(w, "stalled");
  registry_.Release();
}

}  // namespace
}  // namespace keystrel::testing
