// Sustained load on several keystrel processes of one queue group: every command stored in the
// stream is answered exactly once, the group shares the work, and the durable consumer ends
// with nothing pending, unacknowledged or redelivered.
#include <gtest/gtest.h>

#include "internal/nats/consumer.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

class LoadTest : public ReliabilityTest {};

TEST_F(LoadTest, ThreeProcessesAnswerEveryCommandExactlyOnce) {
  constexpr uint64_t kCommands = 15000;
  std::vector<Worker> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(StartKeystrel());

  bench::LoadOptions o = Load(kCommands, 48, "load");
  o.workload = bench::Workload::kEcho;
  bench::LoadReport r = RunLoad(o);
  EXPECT_EQ(r.sent, kCommands);
  EXPECT_EQ(r.answered, kCommands);
  EXPECT_TRUE(r.missing.empty()) << r.Summary();
  EXPECT_EQ(r.duplicates, 0u) << r.Summary();
  EXPECT_EQ(r.notSuccess, 0u) << r.Summary();

  Ledger l = ReadLedger("load");
  EXPECT_EQ(l.commands, kCommands);
  EXPECT_EQ(l.answers.size(), kCommands);
  EXPECT_TRUE(l.unanswered.empty())
      << l.unanswered.size() << " unanswered, first " << l.unanswered.front();
  EXPECT_EQ(l.duplicates, 0u);

  auto settled = client_->WaitSettled(nats::Consumer::DurableName(kQueueGroup), kCommands);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->num_redelivered, 0);
  EXPECT_EQ(settled->num_ack_pending, 0);

  // Every process took part: each counted commands of its own.
  double total = 0;
  for (auto& w : workers) {
    double handled = Metric(w.port, "keystrel_commands_total");
    EXPECT_GT(handled, 0) << "a process of the group got no command";
    total += handled;
    EXPECT_TRUE(w.process->Running());
  }
  EXPECT_EQ(total, double(kCommands));
  RecordProperty("throughput", int(r.Throughput()));
  std::printf("load: %s\n", r.Summary().c_str());
}

TEST_F(LoadTest, SecretOperationsUnderLoadKeepEachSetBeforeItsGet) {
  // One process handles commands in stream order, so each get finds the value its set wrote.
  constexpr uint64_t kCommands = 4000;
  Worker w = StartKeystrel();
  bench::LoadOptions o = Load(kCommands, 32, "secrets");
  o.workload = bench::Workload::kSecrets;
  bench::LoadReport r = RunLoad(o);
  EXPECT_EQ(r.answered, kCommands) << r.Summary();
  EXPECT_EQ(r.notSuccess, 0u) << r.Summary();
  EXPECT_EQ(r.duplicates, 0u);
  EXPECT_TRUE(w.process->Running());
  std::string err = w.process->Stderr();
  EXPECT_EQ(err.find("value-1"), std::string::npos) << "a secret value reached the log";
}

}  // namespace
}  // namespace keystrel::testing
