// Answers kept for a redelivery, against a real nats-server: the bucket keystrel makes, what a
// later delivery finds there and sends instead of carrying the command out again, and the
// progress notes that keep a long command from being handed to a second process.
#include "internal/nats/kept_answers.h"

#include <chrono>
#include <thread>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

using namespace std::chrono_literals;

class KeptAnswersTest : public ConsumerFixture {
 protected:
  void SetUp() override {
    ConsumerFixture::SetUp();
    ASSERT_EQ(natsConnection_ConnectTo(&js_.conn, server_->Url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&js_.js, js_.conn, nullptr), NATS_OK);
  }
  void TearDown() override {
    jsCtx_Destroy(js_.js);
    natsConnection_Destroy(js_.conn);
  }

  // A bound of its own for each call (a context made once would run out for the later tests).
  static runkit::Context Bound() {
    return runkit::WithTimeout(runkit::Context::Background(), kNatsWait).first;
  }

  JetStreamContext js_;
};

TEST_F(KeptAnswersTest, TheBucketKeepsAnEntryForItsOwnCommandUntilRemoved) {
  KeptAnswers kept(&js_, KeptAnswers::BucketName("keystrel workers.a"), 90s);
  EXPECT_EQ(kept.Bucket(), "keystrel-answers-keystrel_workers_a");
  const uint64_t digest = KeptAnswers::Digest("the command");
  EXPECT_NE(digest, KeptAnswers::Digest("another command"));
  // No bucket yet: nothing kept, and nothing made by looking.
  auto none = kept.Find(Bound(), "7", digest);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  Answer answer{.subject = "wf.reply.x", .data = R"({"status":"success"})", .status = "success"};
  ASSERT_TRUE(kept.Keep(Bound(), server_->StreamName(), "7", digest, answer));
  // Made like the command stream (file storage, one replica), with the entries' age limit.
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_GetStreamInfo(&si, js_.js, ("KV_" + kept.Bucket()).c_str(), nullptr, &jerr),
            NATS_OK);
  EXPECT_EQ(si->Config->Storage, js_FileStorage);
  EXPECT_EQ(si->Config->Replicas, 1);
  EXPECT_EQ(si->Config->MaxAge, std::chrono::nanoseconds(90s).count());
  jsStreamInfo_Destroy(si);

  auto found = kept.Find(Bound(), "7", digest);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->answer.subject, "wf.reply.x");
  EXPECT_EQ((*found)->answer.data, answer.data);
  EXPECT_EQ((*found)->answer.status, "success");
  // The same sequence of another command (a stream made anew) is not this answer.
  auto other = kept.Find(Bound(), "7", KeptAnswers::Digest("another command"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  kept.Remove(**found);
  auto gone = kept.Find(Bound(), "7", digest);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(KeptAnswersTest, ARedeliveryWithAKeptAnswerIsAnsweredFromItWithoutCarryingItOut) {
  struct Case {
    uint64_t deliveries;
    int64_t limit;
  } cases[] = {{2, 5}, {6, 5}};  // the kept answer also goes before the delivery limit's refusal
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "kept" + std::to_string(++n);
    SCOPED_TRACE(id);
    runkit::LogCapture log;
    EchoHandler handler;
    auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler,
                         {.MaxDeliveries = tc.limit});
    ASSERT_TRUE(c) << c.error().message();
    const std::string data = Command(id, "inst-" + id);
    const uint64_t sequence = 100 + uint64_t(n);
    // What an earlier delivery kept: its answer, on the reply subject it named.
    KeptAnswers kept(&js_, KeptAnswers::BucketName(kQueueGroup), 60s);
    Answer earlier{.subject = server_->ReplySubject(id),
                   .data = R"({"command_id":")" + id + R"(","status":"success","earlier":true})",
                   .status = "success"};
    ASSERT_TRUE(kept.Keep(Bound(), server_->StreamName(), std::to_string(sequence),
                          KeptAnswers::Digest(data), earlier));

    FakeDelivery msg(data, tc.deliveries, sequence, "KEYSTREL");
    (*c)->handleMessage(msg);
    EXPECT_EQ(msg.acks, 1);
    EXPECT_EQ(msg.hand_backs, 0);
    EXPECT_TRUE(handler.Seen().empty()) << "the operation must not run again";
    auto resp = client_->WaitForJSON(server_->ReplySubject(id));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*resp, Json::parse(earlier.data));
    EXPECT_EQ((*c)->KeptAnswersSent(), 1u);
    EXPECT_NE(log.Text().find("Command " + id + " (delivery " + std::to_string(tc.deliveries) +
                              ") was carried out before: sending its kept answer\n"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("Sent sync response for command " + id + " to " +
                              server_->ReplySubject(id) + ": status=success\n"),
              std::string::npos);
    auto after = kept.Find(Bound(), std::to_string(sequence), KeptAnswers::Digest(data));
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after) << "the entry goes once its answer was sent";
  }
}

TEST_F(KeptAnswersTest, ARedeliveryWithoutAKeptAnswerIsCarriedOut) {
  EchoHandler handler;
  auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  // The bucket exists but holds nothing for this command (its process died carrying it out).
  KeptAnswers kept(&js_, KeptAnswers::BucketName(kQueueGroup), 60s);
  ASSERT_TRUE(kept.Ensure(server_->StreamName()));
  FakeDelivery msg(Command("again", "inst-again"), 2, 55, "KEYSTREL");
  (*c)->handleMessage(msg);
  EXPECT_EQ(msg.acks, 1);
  EXPECT_EQ(handler.Seen(), std::vector<std::string>{"again"});
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-again"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_EQ((*c)->KeptAnswersSent(), 0u);
}

TEST_F(KeptAnswersTest, ACommandLongerThanTheAcknowledgementWaitIsNotHandedToAnotherProcess) {
  // The group's durable with a short wait: without progress notes the server would deliver the
  // command again after 1.5 s.
  PullConsumerSettings pull;
  pull.stream = server_->StreamName();
  pull.subject = server_->CommandSubjects();
  pull.durable = Durable();
  pull.ackWait = 1500ms;
  ASSERT_TRUE(EnsurePullConsumer(js_, pull, Bound()));
  auto first = StartConsumer();
  auto second = StartConsumer();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(
      client_->Publish(server_->CommandSubject("op"), Command("slow", "inst-slow", "block")));
  ASSERT_TRUE(WaitFor([&] { return first->handler.Holding() + second->handler.Holding() == 1; }));
  std::this_thread::sleep_for(4500ms);  // three acknowledgement waits
  EXPECT_EQ(first->handler.Seen().size() + second->handler.Seen().size(), 1u)
      << "delivered to a second process while the first still worked on it";
  first->handler.Release();
  second->handler.Release();
  ASSERT_TRUE(client_->WaitForJSON(NatsServer::ResponseSubject("inst-slow")));
  auto settled = client_->WaitSettled(Durable(), 1);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->delivered, 1u);
  EXPECT_EQ(settled->num_redelivered, 0);
}

}  // namespace
}  // namespace keystrel::nats
