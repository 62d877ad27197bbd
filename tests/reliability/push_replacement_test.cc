// Real keystrel processes taking over a queue group from an earlier release, whose processes
// shared a durable push consumer: several started at once replay nothing the earlier release
// acknowledged, one killed while holding the earlier release back leaves the replacement to the
// next, and one stopped then leaves the earlier release running as before.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/nats/durables.h"

namespace keystrel::testing {
namespace {

class PushReplacementTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    conn_ = std::make_unique<JetStreamConnection>(Url());
  }

  std::unique_ptr<EarlierRelease> Earlier() {
    return EarlierRelease::Start(Url(), nats_->StreamName(), nats_->CommandSubjects(),
                                 std::string(kQueueGroup));
  }

  // Publishes echo commands <prefix>1..<prefix><last>, each for the instance of its name.
  void Publish(const std::string& prefix, int first, int last) {
    for (int i = first; i <= last; ++i) {
      const std::string id = prefix + std::to_string(i);
      ASSERT_TRUE(client_->Publish(nats_->CommandSubject("echo"),
                                   runkit::Json{{"command_id", id},
                                                {"instance_id", id},
                                                {"operation", "echo"},
                                                {"input_variables", {{"message", id}}}}
                                       .dump()));
    }
  }

  // How many answers the stream holds for instances whose names begin with `prefix`.
  size_t Answers(const std::string& prefix) {
    auto all = client_->Messages(NatsServer::ResponseSubject(">"));
    EXPECT_TRUE(all) << all.error().message();
    if (!all) return 0;
    const std::string begin = NatsServer::ResponseSubject(prefix);
    return std::count_if(all->begin(), all->end(),
                         [&](const StoredMessage& m) { return m.subject.starts_with(begin); });
  }

  std::optional<ConsumerView> Durable() const {
    return conn_->Look(nats_->StreamName(), nats::Consumer::DurableName(kQueueGroup));
  }

  std::unique_ptr<JetStreamConnection> conn_;
};

constexpr char kWaiting[] =
    "Replacing push consumer keystrel-workers of stream KEYSTREL by a pull consumer: its "
    "deliveries are held back; waiting for its running processes to acknowledge 4 commands";

class StartedAtOnce : public PushReplacementTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartedAtOnce, ReplayNothingTheEarlierReleaseAcknowledged) {
  Publish("acked-", 1, 50);
  {
    auto old = Earlier();
    ASSERT_TRUE(old->WaitPushed(50));
    old->AckFirst(50);
  }
  std::vector<std::unique_ptr<KeystrelProcess>> processes;
  for (int i = 0; i < GetParam(); ++i) {
    auto p = KeystrelProcess::Start(KeystrelEnv(FreePort()));
    ASSERT_TRUE(p) << p.error().message();
    processes.push_back(std::move(*p));
  }
  for (auto& p : processes) ASSERT_TRUE(p->WaitForStderr("Subscribed to ")) << p->Stderr();
  Publish("after-", 1, 1);
  auto answer = client_->WaitForJSON(NatsServer::ResponseSubject("after-1"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(Answers("after-"), 1u);
  EXPECT_EQ(Answers("acked-"), 0u) << "acknowledged commands were carried out again";
  auto durable = Durable();
  ASSERT_TRUE(durable && durable->pull);
  EXPECT_EQ(durable->start, 51u);
  for (auto& p : processes) {
    for (const std::string& line : p->PlainLog()) {
      if (line.find("starting after stream sequence ") == std::string::npos) continue;
      EXPECT_NE(line.find("starting after stream sequence 50"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, StartedAtOnce, ::testing::Values(2, 3, 4, 5, 6));

TEST_F(PushReplacementTest, AProcessKilledWhileHoldingBackLeavesTheReplacementToTheNext) {
  Publish("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));
  auto first = KeystrelProcess::Start(KeystrelEnv(FreePort()));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->WaitForStderr(kWaiting)) << (*first)->Stderr();
  (*first)->Signal(SIGKILL);
  ASSERT_EQ((*first)->Wait(), 128 + SIGKILL);
  auto held = Durable();
  ASSERT_TRUE(held && !held->pull);
  EXPECT_EQ(held->maxAckPending, 1);
  EXPECT_EQ(held->rateLimit, 1u);

  old->Ack({0, 1, 2, 3});  // the earlier release finishes its work
  Worker next = StartKeystrel();
  EXPECT_TRUE(next.process->WaitForStderr(
      "Replaced push consumer keystrel-workers of stream KEYSTREL by a pull consumer starting "
      "after stream sequence 4; 0 unacknowledged commands are delivered again"))
      << next.process->Stderr();
  Publish("q", 5, 5);
  auto answer = client_->WaitForJSON(NatsServer::ResponseSubject("q5"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(Answers("q"), 1u) << "q1..q4 were the earlier release's";
  EXPECT_FALSE(conn_->Look(nats_->StreamName(),
                           nats::ReplacementRecordName(nats::Consumer::DurableName(kQueueGroup))));
}

// The rollback the issue met: the new release stopped while holding the earlier one back, which
// then took one command at a time at one bit per second.
TEST_F(PushReplacementTest, AProcessStoppedWhileHoldingBackLeavesTheEarlierReleaseRunning) {
  Publish("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));
  auto first = KeystrelProcess::Start(KeystrelEnv(FreePort()));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->WaitForStderr(kWaiting)) << (*first)->Stderr();
  ASSERT_TRUE((*first)->WaitCatchingSignals());
  (*first)->Signal(SIGTERM);
  ASSERT_EQ((*first)->Wait(), 0) << (*first)->Stderr();
  EXPECT_NE((*first)->Stderr().find("Stopped replacing push consumer keystrel-workers of stream "
                                    "KEYSTREL: its deliveries are no longer held back"),
            std::string::npos)
      << (*first)->Stderr();
  auto push = Durable();
  ASSERT_TRUE(push && !push->pull);
  EXPECT_EQ(push->maxAckPending, 1000);
  EXPECT_EQ(push->rateLimit, 0u);

  old->Ack({0, 1, 2, 3});
  Publish("q", 5, 8);
  EXPECT_TRUE(old->WaitPushed(8)) << "the earlier release stalled at " << old->Pushed();
}

}  // namespace
}  // namespace keystrel::testing
