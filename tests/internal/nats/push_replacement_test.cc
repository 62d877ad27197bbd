// A queue group moving from an earlier release, whose processes shared a durable push
// consumer of the same name: the first processes of this release replace it by the pull
// consumer without losing a command and without replaying what was acknowledged in order, also
// when several start at once and when one stops or dies at any step.
#include <nats/nats.h>

#include <latch>
#include <thread>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/consumer_fixture.h"
#include "tests/support/nats/durables.h"

namespace keystrel::nats {
namespace {

using keystrel::testing::ConsumerView;
using keystrel::testing::EarlierRelease;
using keystrel::testing::JetStreamConnection;

// How often `text` occurs in `log`.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class PushReplacementTest : public ConsumerFixture {
 protected:
  void SetUp() override {
    ConsumerFixture::SetUp();
    conn_ = std::make_unique<JetStreamConnection>(server_->Url());
  }

  std::unique_ptr<EarlierRelease> Earlier(const std::string& group = std::string(kQueueGroup)) {
    return EarlierRelease::Start(server_->Url(), server_->StreamName(), server_->CommandSubjects(),
                                 group);
  }

  // What a keystrel process of `group` asks for, with short waits.
  PullConsumerSettings Settings(const std::string& group = std::string(kQueueGroup)) const {
    PullConsumerSettings pull;
    pull.stream = server_->StreamName();
    pull.subject = server_->CommandSubjects();
    pull.durable = Consumer::DurableName(group);
    pull.ackWait = kAckWait;
    pull.maxAckPending = 1000;
    pull.quietWait = std::chrono::milliseconds(200);
    pull.takeOverWait = std::chrono::milliseconds(300);
    return pull;
  }

  // One process's call, on a connection of its own.
  runkit::Result<std::string> Replace(const PullConsumerSettings& pull,
                                      const runkit::Context& ctx = runkit::Context::Background()) {
    JetStreamConnection own(server_->Url());
    return EnsurePullConsumer(own.Context(), pull, ctx);
  }

  // `processes` calls at once, each on a connection of its own, the i-th starting i
  // milliseconds after the first: spread over the few milliseconds that one call's steps take,
  // as processes started together are.
  std::vector<runkit::Result<std::string>> ReplaceAtOnce(int processes,
                                                         const PullConsumerSettings& pull) {
    std::vector<runkit::Result<std::string>> results(processes, runkit::Fail("not run"));
    std::latch ready(processes);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < processes; ++i) {
        threads.emplace_back([&, i] {
          JetStreamConnection own(server_->Url());
          ready.arrive_and_wait();
          std::this_thread::sleep_for(std::chrono::milliseconds(i));
          results[i] = EnsurePullConsumer(own.Context(), pull, runkit::Context::Background());
        });
      }
    }
    return results;
  }

  std::optional<ConsumerView> Look(const std::string& name) const {
    return conn_->Look(server_->StreamName(), name);
  }

  // Sets the push consumer's two limits, as an operator taking an earlier release back would.
  void SetLimits(const std::string& durable, int64_t maxAckPending, uint64_t rateLimit) {
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, conn_->js(), server_->StreamName().c_str(), durable.c_str(),
                                 nullptr, nullptr),
              NATS_OK);
    jsConsumerConfig cc = *ci->Config;
    cc.Name = nullptr;
    cc.MaxAckPending = maxAckPending;
    cc.RateLimit = rateLimit;
    cc.Description = nullptr;
    jsConsumerInfo* updated = nullptr;
    EXPECT_EQ(js_UpdateConsumer(&updated, conn_->js(), server_->StreamName().c_str(), &cc, nullptr,
                                nullptr),
              NATS_OK);
    jsConsumerInfo_Destroy(updated);
    jsConsumerInfo_Destroy(ci);
  }

  // A pull durable made from the stream's first message, as something that does not know of the
  // replacement's record would make it.
  void MakePullFromFirst(const std::string& durable) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    const std::string subject = server_->CommandSubjects();
    cc.FilterSubject = subject.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(
        js_AddConsumer(&ci, conn_->js(), server_->StreamName().c_str(), &cc, nullptr, nullptr),
        NATS_OK);
    jsConsumerInfo_Destroy(ci);
  }

  // Takes `n` messages from the pull durable and acknowledges each.
  void TakeAndAck(const std::string& durable, int n) {
    const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + server_->StreamName() + "." + durable;
    for (int i = 0; i < n; ++i) {
      natsMsg* msg = nullptr;
      ASSERT_EQ(
          natsConnection_RequestString(&msg, conn_->conn(), next.c_str(), "{\"batch\":1}", 5000),
          NATS_OK);
      natsMsg* ack = nullptr;
      EXPECT_EQ(
          natsConnection_RequestString(&ack, conn_->conn(), natsMsg_GetReply(msg), "+ACK", 5000),
          NATS_OK);
      natsMsg_Destroy(ack);
      natsMsg_Destroy(msg);
    }
  }

  std::unique_ptr<JetStreamConnection> conn_;
};

TEST_F(PushReplacementTest, CommandsADeadProcessHeldAreAnsweredAndTheAcknowledgedOnesAreNot) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 6);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(6));
  // It answered q1..q3 in order, and q5 out of order, then died holding q4 and q6.
  old->Ack({0, 1, 2, 4});
  old->Die();

  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  EXPECT_TRUE(LogShows(log,
                       "Replaced push consumer keystrel-workers of stream KEYSTREL by a pull "
                       "consumer starting after stream sequence 3; 2 unacknowledged commands "
                       "are delivered again\n"))
      << log.Text();
  EXPECT_TRUE(Look(Durable())->pull);
  PublishCommands("q", 7, 7);
  for (int i : {4, 5, 6, 7}) {
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-q" + std::to_string(i)));
    ASSERT_TRUE(resp) << i << ": " << resp.error().message();
  }
  ASSERT_TRUE(client_->WaitSettled(Durable(), 4));
  // q5 comes again: above the acknowledgement floor the server keeps no record of which were
  // acknowledged. Nothing at or below it comes again.
  EXPECT_EQ(rc->handler.Seen(), (std::vector<std::string>{"q4", "q5", "q6", "q7"}));
  EXPECT_FALSE(Look(ReplacementRecordName(Durable()))) << "the record outlived the replacement";
}

constexpr char kWaiting[] =
    "Replacing push consumer keystrel-workers of stream KEYSTREL by a pull consumer: its "
    "deliveries are held back; waiting for its running processes to acknowledge 4 commands\n";

TEST_F(PushReplacementTest, RunningProcessesOfTheEarlierReleaseFinishWhatTheyHoldFirst) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));

  auto rc = LaunchConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(LogShows(log, kWaiting)) << log.Text();
  EXPECT_FALSE(rc->consumer->IsConnected()) << "not ready while the group moves";
  old->Ack({0, 1, 2, 3});  // the earlier process finishes its work
  ASSERT_TRUE(rc->consumer->Ready()->WaitFor(kNatsWait)) << log.Text();
  EXPECT_TRUE(LogShows(log,
                       "starting after stream sequence 4; 0 unacknowledged commands are "
                       "delivered again\n"))
      << log.Text();
  EXPECT_TRUE(Look(Durable())->pull);

  PublishCommands("q", 5, 5);
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-q5"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(rc->handler.Seen(), std::vector<std::string>{"q5"}) << "nothing replayed";
  EXPECT_EQ(old->Pushed(), 4u);
}

TEST_F(PushReplacementTest, NewCommandsAreHeldBackFromTheEarlierReleaseWhileItFinishes) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));
  auto rc = LaunchConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(LogShows(log, kWaiting)) << log.Text();

  PublishCommands("q", 5, 5);
  EXPECT_FALSE(WaitForWithin(std::chrono::milliseconds(500), [&] { return old->Pushed() > 4; }))
      << "a command published during the move went to the earlier release";
  // It dies without acknowledging anything: its commands and the new one are this release's.
  old->Die();
  ASSERT_TRUE(rc->consumer->Ready()->WaitFor(kNatsWait)) << log.Text();
  EXPECT_TRUE(LogShows(log,
                       "starting after stream sequence 0; 4 unacknowledged commands are "
                       "delivered again\n"))
      << log.Text();
  for (int i = 1; i <= 5; ++i) {
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-q" + std::to_string(i)));
    ASSERT_TRUE(resp) << i << ": " << resp.error().message();
  }
  EXPECT_EQ(rc->handler.Seen(), (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5"}));
}

// The fault this guards against: one process deleted the push consumer, another saw none and
// made the pull consumer from the stream's first message, and the first took it as its own.
TEST_F(PushReplacementTest, ProcessesStartingAtOnceReplayNothingTheEarlierReleaseAcknowledged) {
  PublishCommands("q", 1, 50);
  for (int processes = 2; processes <= 6; ++processes) {
    for (int trial = 1; trial <= 3; ++trial) {
      const std::string group = fmt::format("at-once-{}-{}", processes, trial);
      SCOPED_TRACE(group);
      {
        auto old = Earlier(group);
        ASSERT_TRUE(old->WaitPushed(50));
        old->AckFirst(50);
      }
      runkit::LogCapture log;
      const PullConsumerSettings pull = Settings(group);
      for (const auto& r : ReplaceAtOnce(processes, pull)) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, pull.durable);
      }
      auto made = Look(pull.durable);
      ASSERT_TRUE(made);
      EXPECT_TRUE(made->pull);
      EXPECT_EQ(made->start, 51u);
      EXPECT_EQ(made->numPending, 0u) << "acknowledged commands are delivered again";
      EXPECT_FALSE(Look(ReplacementRecordName(pull.durable)));
      const std::string text = log.Text();
      // Each process whose request deleted the push consumer says so (the server may confirm
      // the same delete to several); what each says must be true.
      EXPECT_GE(Count(text, "Replaced push consumer "), 1u) << text;
      EXPECT_EQ(Count(text, "starting after stream sequence "),
                Count(text, "starting after stream sequence 50"))
          << text;
    }
  }
}

TEST_F(PushReplacementTest, ProcessesStartingAtOnceAllWaitForTheEarlierReleaseToFinish) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 6);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(6));
  old->Ack({0, 1, 2});
  PullConsumerSettings pull = Settings();
  pull.quietWait = kNatsWait;
  constexpr int kProcesses = 4;
  std::vector<runkit::Result<std::string>> results;
  std::thread starting([&] { results = ReplaceAtOnce(kProcesses, pull); });
  const std::string waiting =
      "Replacing push consumer keystrel-workers of stream KEYSTREL by a pull consumer: its "
      "deliveries are held back; waiting for its running processes to acknowledge 3 commands\n";
  EXPECT_TRUE(WaitFor([&] { return Count(log.Text(), waiting) == kProcesses; })) << log.Text();
  old->Ack({3, 4});
  old->Die();  // holding q6
  starting.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  auto made = Look(Durable());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->start, 6u);
  EXPECT_EQ(made->numPending, 1u) << "only q6 is left";
  EXPECT_FALSE(Look(ReplacementRecordName(Durable())));
  const std::string text = log.Text();
  EXPECT_GE(Count(text,
                  "Replaced push consumer keystrel-workers of stream KEYSTREL by a pull consumer "
                  "starting after stream sequence 5; 1 unacknowledged commands are delivered "
                  "again\n"),
            1u)
      << text;
  EXPECT_EQ(Count(text, "starting after stream sequence "),
            Count(text, "starting after stream sequence 5"))
      << text;
}

// What the server holds once a call ended before a step.
enum class PushLeft { kAsBefore, kHeldBack, kGone };

struct StepCase {
  ReplacementStep step;
  bool killed;  // else stopped: its context ends
  PushLeft push;
  bool record;
  bool pull;
};

TEST_F(PushReplacementTest, AProcessStoppedOrKilledBeforeAnyStepLeavesWhatTheNextOneFinishes) {
  using S = ReplacementStep;
  constexpr StepCase kCases[] = {
      {S::kHoldBack, true, PushLeft::kAsBefore, false, false},
      {S::kHoldBack, false, PushLeft::kAsBefore, false, false},
      {S::kWait, true, PushLeft::kHeldBack, false, false},
      {S::kWait, false, PushLeft::kAsBefore, false, false},
      {S::kRecordStart, true, PushLeft::kHeldBack, false, false},
      // From the record on, a stopped process finishes the steps left: none of them waits.
      {S::kRecordStart, false, PushLeft::kGone, false, true},
      {S::kDeletePush, true, PushLeft::kHeldBack, true, false},
      {S::kDeletePush, false, PushLeft::kGone, false, true},
      {S::kCreatePull, true, PushLeft::kGone, true, false},
      {S::kCreatePull, false, PushLeft::kGone, false, true},
      {S::kDropRecord, true, PushLeft::kGone, true, true},
      {S::kDropRecord, false, PushLeft::kGone, false, true},
  };
  PublishCommands("q", 1, 6);
  int row = 0;
  for (const StepCase& c : kCases) {
    const std::string group = fmt::format("step-{}", ++row);
    SCOPED_TRACE(fmt::format("{}: before step {} {}", group, static_cast<int>(c.step),
                             c.killed ? "killed" : "stopped"));
    // An earlier-release process that answered q1..q3 and still works on q4..q6.
    auto old = Earlier(group);
    ASSERT_TRUE(old->WaitPushed(6));
    old->Ack({0, 1, 2});
    auto [ctx, stop] = runkit::WithCancel(runkit::Context::Background());
    PullConsumerSettings first = Settings(group);
    first.beforeStep = [&, stop = stop](ReplacementStep step) {
      if (step != c.step) return true;
      if (!c.killed) stop();
      return !c.killed;
    };
    // A process stopped once the floor is recorded finishes the replacement.
    EXPECT_EQ(Replace(first, ctx).has_value(), !c.killed && c.pull);

    const std::string record = ReplacementRecordName(first.durable);
    auto push = Look(first.durable);
    switch (c.push) {
      case PushLeft::kAsBefore:
        ASSERT_TRUE(push && !push->pull);
        EXPECT_EQ(push->maxAckPending, 1000);
        EXPECT_EQ(push->rateLimit, 0u);
        EXPECT_EQ(push->description, "");
        break;
      case PushLeft::kHeldBack:
        ASSERT_TRUE(push && !push->pull);
        EXPECT_EQ(push->maxAckPending, 1);
        EXPECT_EQ(push->rateLimit, 1u);
        break;
      case PushLeft::kGone:
        EXPECT_TRUE(!push || push->pull);
        break;
    }
    EXPECT_EQ(Look(record).has_value(), c.record);
    EXPECT_EQ(push && push->pull, c.pull);

    auto next = Replace(Settings(group));
    ASSERT_TRUE(next) << next.error().message();
    auto made = Look(first.durable);
    ASSERT_TRUE(made && made->pull);
    EXPECT_EQ(made->start, 4u) << "q1..q3 were acknowledged, q4..q6 not";
    EXPECT_EQ(made->numPending, 3u);
    EXPECT_FALSE(Look(record));
  }
}

// The rollback the issue met: the new release stopped while holding the earlier one back, which
// then took one command at a time at one bit per second.
TEST_F(PushReplacementTest, AProcessStoppedWhileHoldingBackLeavesTheEarlierReleaseRunning) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));
  auto rc = LaunchConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(LogShows(log, kWaiting)) << log.Text();
  EXPECT_EQ(Look(Durable())->maxAckPending, 1);

  rc->Stop();
  EXPECT_TRUE(LogShows(log,
                       "Stopped replacing push consumer keystrel-workers of stream KEYSTREL: its "
                       "deliveries are no longer held back\n"))
      << log.Text();
  auto push = Look(Durable());
  ASSERT_TRUE(push && !push->pull);
  EXPECT_EQ(push->maxAckPending, 1000);
  EXPECT_EQ(push->rateLimit, 0u);
  EXPECT_EQ(push->description, "");
  EXPECT_FALSE(Look(ReplacementRecordName(Durable())));
  old->Ack({0, 1, 2, 3});
  PublishCommands("q", 5, 8);
  EXPECT_TRUE(old->WaitPushed(8)) << "the earlier release stalled: " << old->Pushed();
}

// An earlier build of this release held the push consumer back without recording its limits,
// and died: those limits are the ones the earlier releases ran with, the server's defaults.
TEST_F(PushReplacementTest, AHoldBackWithoutARecordIsUndoneToTheServerDefaults) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(4));
  SetLimits(Durable(), 1, 1);
  auto [ctx, stop] = runkit::WithCancel(runkit::Context::Background());
  PullConsumerSettings pull = Settings();
  pull.beforeStep = [stop = stop](ReplacementStep step) {
    if (step == ReplacementStep::kWait) stop();
    return true;
  };
  EXPECT_FALSE(Replace(pull, ctx));
  auto push = Look(Durable());
  ASSERT_TRUE(push && !push->pull);
  EXPECT_EQ(push->maxAckPending, 1000);
  EXPECT_EQ(push->rateLimit, 0u);
  EXPECT_EQ(push->description, "");
}

struct FirstMessageCase {
  const char* name;
  bool acknowledgedPastTheFloor;  // it had already answered up to the push consumer's floor
  uint64_t start;                 // where the group's pull consumer starts afterwards
  bool warning;
};

TEST_F(PushReplacementTest, APullConsumerMadeFromTheFirstMessageAgainstTheRecordIsMadeAgain) {
  constexpr FirstMessageCase kCases[] = {
      {"nothing taken yet", false, 4, true},
      {"already past the floor", true, 1, false},
  };
  PublishCommands("q", 1, 6);
  for (const FirstMessageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string group = std::string("first-") + (c.acknowledgedPastTheFloor ? "b" : "a");
    {
      auto old = Earlier(group);
      ASSERT_TRUE(old->WaitPushed(6));
      old->AckFirst(3);
    }
    // One process deletes the push consumer and dies before it makes the pull consumer;
    // something that ignores the record then makes it from the first message.
    PullConsumerSettings first = Settings(group);
    first.beforeStep = [](ReplacementStep step) { return step != ReplacementStep::kCreatePull; };
    ASSERT_FALSE(Replace(first));
    MakePullFromFirst(first.durable);
    if (c.acknowledgedPastTheFloor) TakeAndAck(first.durable, 3);

    runkit::LogCapture log;
    auto next = Replace(Settings(group));
    ASSERT_TRUE(next) << next.error().message();
    auto made = Look(first.durable);
    ASSERT_TRUE(made && made->pull);
    EXPECT_EQ(made->start, c.start);
    EXPECT_EQ(made->numPending, 3u) << "q4..q6 are left";
    EXPECT_FALSE(Look(ReplacementRecordName(first.durable)));
    EXPECT_EQ(
        Count(log.Text(), fmt::format("Warning: pull consumer {} of stream KEYSTREL starts at "
                                      "stream sequence 1, before sequence 4 where push "
                                      "consumer {} left off; creating it again from there\n",
                                      first.durable, first.durable)),
        c.warning ? 1u : 0u)
        << log.Text();
  }
}

// The replacement was given up after the floor was recorded, the earlier release was taken back
// and went on: the record no longer says where the group stands.
TEST_F(PushReplacementTest, ARecordBesideAPushConsumerThatWentOnIsOutOfDate) {
  PublishCommands("q", 1, 6);
  auto old = Earlier();
  ASSERT_TRUE(old->WaitPushed(6));
  old->Ack({0, 1, 2});
  PullConsumerSettings first = Settings();
  first.beforeStep = [](ReplacementStep step) { return step != ReplacementStep::kDeletePush; };
  ASSERT_FALSE(Replace(first));
  ASSERT_TRUE(Look(ReplacementRecordName(Durable())));
  SetLimits(Durable(), 1000, 0);
  old->Ack({3, 4});
  old->Die();

  runkit::LogCapture log;
  auto next = Replace(Settings());
  ASSERT_TRUE(next) << next.error().message();
  auto made = Look(Durable());
  ASSERT_TRUE(made && made->pull);
  EXPECT_EQ(made->start, 6u) << "the record's sequence 4 would replay q4 and q5";
  EXPECT_TRUE(LogShows(log,
                       "Deleted record keystrel-workers_push_replacement of stream KEYSTREL: push "
                       "consumer keystrel-workers is no longer held back, so it is out of date\n"))
      << log.Text();
}

// A work-queue stream keeps only what was not acknowledged and refuses a second consumer over
// the same subjects, so there is no record to make, and nothing acknowledged to replay: also
// not what was acknowledged out of order.
TEST_F(PushReplacementTest, OnAWorkQueueStreamWhatIsLeftIsWhatWasNotAcknowledged) {
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  const char* subjects[] = {"wq.cmd.>"};
  sc.Name = "WORK";
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Retention = js_WorkQueuePolicy;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, conn_->js(), &sc, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  for (int i = 1; i <= 5; ++i) {
    const std::string data = Command("w" + std::to_string(i), "inst-w" + std::to_string(i));
    ASSERT_EQ(js_Publish(nullptr, conn_->js(), "wq.cmd.op", data.data(),
                         static_cast<int>(data.size()), nullptr, nullptr),
              NATS_OK);
  }
  auto old = EarlierRelease::Start(server_->Url(), "WORK", "wq.cmd.>", std::string(kQueueGroup));
  ASSERT_TRUE(old->WaitPushed(5));
  old->Ack({0, 1, 3});
  old->Die();

  runkit::LogCapture log;
  PullConsumerSettings pull = Settings();
  pull.stream = "WORK";
  pull.subject = "wq.cmd.>";
  auto made = Replace(pull);
  ASSERT_TRUE(made) << made.error().message();
  auto view = conn_->Look("WORK", Durable());
  ASSERT_TRUE(view && view->pull);
  EXPECT_EQ(view->numPending, 2u) << "w3 and w5 are left";
  EXPECT_FALSE(conn_->Look("WORK", ReplacementRecordName(Durable())));
  EXPECT_TRUE(LogShows(log,
                       "Replaced push consumer keystrel-workers of stream WORK by a pull consumer "
                       "starting with the first unacknowledged command; 2 unacknowledged commands "
                       "are delivered again\n"))
      << log.Text();
}

}  // namespace
}  // namespace keystrel::nats
