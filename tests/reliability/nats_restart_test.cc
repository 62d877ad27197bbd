// The NATS server restarted in the middle of sustained load: keystrel reconnects and goes on,
// and no command is lost without keystrel saying so.
#include <gtest/gtest.h>

#include "internal/nats/consumer.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class NatsRestartTest : public ReliabilityTest {};

TEST_F(NatsRestartTest, KeystrelReconnectsAndEveryCommandIsAnsweredOrReported) {
  constexpr uint64_t kCommands = 3000;
  // Acknowledgements lost with the connection bring their commands back within seconds.
  PrecreateDurable(2000ms);
  std::vector<Worker> workers;
  for (int i = 0; i < 2; ++i) workers.push_back(StartKeystrel());

  bench::LoadReport r = RunLoad(Load(kCommands, 16, "restart"), kCommands / 3, [&] {
    auto st = nats_->Restart();
    ASSERT_TRUE(st) << st.error().message();
  });
  std::printf("nats-server restarted mid-load: %s\n", r.Summary().c_str());

  // The stream is the record of what happened: every stored command has a response, or
  // keystrel counted a response it could not publish.
  Ledger l = ReadLedger("restart");
  double publish_failures = 0;
  for (auto& w : workers) {
    EXPECT_TRUE(w.process->Running()) << w.process->Stderr();
    double f = Metric(w.port, "keystrel_response_publish_failures_total");
    ASSERT_GE(f, 0) << "metrics unreadable";
    publish_failures += f;
  }
  std::printf("stored=%llu answered=%zu duplicates=%llu unanswered=%zu publish_failures=%.0f\n",
              static_cast<unsigned long long>(l.commands), l.answers.size(),
              static_cast<unsigned long long>(l.duplicates), l.unanswered.size(), publish_failures);
  EXPECT_EQ(l.commands, kCommands);
  EXPECT_LE(double(l.unanswered.size()), publish_failures)
      << "commands lost without a logged publish failure";

  // After the restart the group serves as before.
  bench::LoadReport after = RunLoad(Load(500, 16, "after"));
  EXPECT_EQ(after.answered, 500u) << after.Summary();
  EXPECT_EQ(after.duplicates, 0u);
  for (auto& w : workers) {
    EXPECT_EQ(Metric(w.port, "keystrel_nats_connected"), 1);
  }
}

}  // namespace
}  // namespace keystrel::testing
