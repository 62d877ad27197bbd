// kill -9 of one keystrel process of a queue group in the middle of sustained load: what it
// held unacknowledged is redelivered to the others and answered, and nothing is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/nats/consumer.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class ProcessKillTest : public ReliabilityTest {};

TEST_F(ProcessKillTest, CommandsOfAKilledProcessAreRedeliveredAndAnswered) {
  constexpr uint64_t kCommands = 4000;
  // A short acknowledgement wait, so the killed process's commands come back within seconds.
  PrecreateDurable(1500ms);
  std::vector<Worker> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(StartKeystrel());

  double killed_handled = -1;
  bench::LoadReport r = RunLoad(Load(kCommands, 24, "kill"), kCommands / 3, [&] {
    killed_handled = Metric(workers[0].port, "keystrel_commands_total");
    // Frozen first, so that the server goes on pushing it its share of the load: at the kill it
    // surely holds commands it has not acknowledged, however the machine schedules the test.
    workers[0].process->Signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    workers[0].process->Signal(SIGKILL);
    auto status = workers[0].process->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGKILL);
  });
  std::printf("kill -9 mid-load: %s\n", r.Summary().c_str());
  EXPECT_GT(killed_handled, 0) << "the killed process had taken part";

  Ledger l = ReadLedger("kill");
  EXPECT_EQ(l.commands, kCommands);
  EXPECT_TRUE(l.unanswered.empty()) << l.unanswered.size() << " commands never answered";
  EXPECT_TRUE(r.missing.empty()) << r.Summary();
  // The process handles one command at a time and acknowledges right after its response, so
  // at most the one in hand can have been answered without its acknowledgement leaving.
  EXPECT_LE(l.duplicates, 1u);

  auto settled =
      client_->WaitSettled(nats::Consumer::DurableName(kQueueGroup), kCommands, kReliabilityWait);
  ASSERT_TRUE(settled) << settled.error().message();
  // Deliveries beyond one per command are the redeliveries of what the killed process held.
  EXPECT_GT(settled->delivered, kCommands) << "the killed process held nothing unacknowledged";
  std::printf("redelivered=%llu duplicates=%llu\n",
              static_cast<unsigned long long>(settled->delivered - kCommands),
              static_cast<unsigned long long>(l.duplicates));
  EXPECT_EQ(settled->num_ack_pending, 0);
  EXPECT_TRUE(workers[1].process->Running());
  EXPECT_TRUE(workers[2].process->Running());
}

}  // namespace
}  // namespace keystrel::testing
