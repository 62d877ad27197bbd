// A queue group moving from an earlier release, whose processes shared a durable push
// consumer of the same name: the first process of this release replaces it by the pull
// consumer without losing a command and without replaying what was acknowledged in order.
#include <nats/nats.h>

#include <deque>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

// A process of an earlier release: bound to the group's push durable with manual
// acknowledgement, it holds what it is pushed until the test acknowledges it.
class EarlierRelease {
 public:
  static std::unique_ptr<EarlierRelease> Start(const NatsServer& server) {
    auto p = std::unique_ptr<EarlierRelease>(new EarlierRelease);
    EXPECT_EQ(natsConnection_ConnectTo(&p->nc_, server.Url().c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&p->js_, p->nc_, nullptr), NATS_OK);
    const std::string subject = server.CommandSubjects();
    const std::string group(kQueueGroup);
    const std::string durable = Consumer::DurableName(kQueueGroup);
    auto made = EnsureGroupConsumer(JetStreamContext{p->nc_, p->js_}, server.StreamName(), subject,
                                    group, durable, kAckWait);
    EXPECT_TRUE(made) << made.error().message();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.ManualAck = true;
    so.Stream = server.StreamName().c_str();
    so.Consumer = durable.c_str();
    so.Config.Durable = durable.c_str();
    so.Queue = group.c_str();
    jsErrCode jerr = static_cast<jsErrCode>(0);
    EXPECT_EQ(
        js_Subscribe(&p->sub_, p->js_, subject.c_str(), OnMessage, p.get(), nullptr, &so, &jerr),
        NATS_OK);
    return p;
  }
  ~EarlierRelease() {
    Die();
    std::lock_guard lock(mu_);
    for (natsMsg* m : held_) natsMsg_Destroy(m);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  // Waits (bounded) until it was pushed `n` messages.
  bool WaitPushed(size_t n) {
    return WaitFor([&] {
      std::lock_guard lock(mu_);
      return pushed_ >= n;
    });
  }
  size_t Pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  // Acknowledges the held messages at these positions (0 = the first pushed), synchronously.
  void Ack(std::initializer_list<size_t> positions) {
    std::lock_guard lock(mu_);
    for (size_t i : positions) EXPECT_EQ(natsMsg_AckSync(held_.at(i), nullptr, nullptr), NATS_OK);
  }
  // Ends without acknowledging what it still holds (its subscription goes, the durable stays).
  void Die() {
    if (sub_ == nullptr) return;
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }

 private:
  EarlierRelease() = default;
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<EarlierRelease*>(closure);
    std::lock_guard lock(self->mu_);
    self->held_.push_back(msg);
    ++self->pushed_;
  }

  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::deque<natsMsg*> held_;
  size_t pushed_ = 0;
};

class PushReplacementTest : public ConsumerFixture {
 protected:
  // Whether the group's durable is a pull consumer now (it has no deliver subject).
  bool DurableIsPull() {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsConsumerInfo* ci = nullptr;
    bool pull = false;
    if (natsConnection_ConnectTo(&nc, server_->Url().c_str()) == NATS_OK &&
        natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
        js_GetConsumerInfo(&ci, js, server_->StreamName().c_str(), Durable().c_str(), nullptr,
                           nullptr) == NATS_OK) {
      pull = ci->Config->DeliverSubject == nullptr || *ci->Config->DeliverSubject == '\0';
    }
    jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return pull;
  }
};

TEST_F(PushReplacementTest, CommandsADeadProcessHeldAreAnsweredAndTheAcknowledgedOnesAreNot) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 6);
  auto old = EarlierRelease::Start(*server_);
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
  EXPECT_TRUE(DurableIsPull());
  PublishCommands("q", 7, 7);
  for (int i : {4, 5, 6, 7}) {
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-q" + std::to_string(i)));
    ASSERT_TRUE(resp) << i << ": " << resp.error().message();
  }
  ASSERT_TRUE(client_->WaitSettled(Durable(), 4));
  // q5 comes again: above the acknowledgement floor the server keeps no record of which were
  // acknowledged. Nothing at or below it comes again.
  EXPECT_EQ(rc->handler.Seen(), (std::vector<std::string>{"q4", "q5", "q6", "q7"}));
}

constexpr char kWaiting[] =
    "Replacing push consumer keystrel-workers of stream KEYSTREL by a pull consumer: its "
    "deliveries are held back; waiting for its running processes to acknowledge 4 commands\n";

TEST_F(PushReplacementTest, RunningProcessesOfTheEarlierReleaseFinishWhatTheyHoldFirst) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = EarlierRelease::Start(*server_);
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
  EXPECT_TRUE(DurableIsPull());

  PublishCommands("q", 5, 5);
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-q5"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(rc->handler.Seen(), std::vector<std::string>{"q5"}) << "nothing replayed";
  EXPECT_EQ(old->Pushed(), 4u);
}

TEST_F(PushReplacementTest, NewCommandsAreHeldBackFromTheEarlierReleaseWhileItFinishes) {
  runkit::LogCapture log;
  PublishCommands("q", 1, 4);
  auto old = EarlierRelease::Start(*server_);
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

}  // namespace
}  // namespace keystrel::nats
