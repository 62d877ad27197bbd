// How many commands one process holds and handles at once, and what a shutdown does with them:
// the in-flight limit, holding only what is being handled, and a Close with commands in hand.
#include <future>

#include "internal/nats/consumer.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

using InFlightTest = ConsumerFixture;

// Waits until every one of b<first>..b<last> was answered, each exactly once.
void ExpectAnsweredOnce(JetStreamClient& client, int first, int last) {
  for (int i = first; i <= last; ++i) {
    std::string subject = NatsServer::ResponseSubject("inst-b" + std::to_string(i));
    SCOPED_TRACE(subject);
    auto resp = client.WaitForJSON(subject);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["status"], "success");
    EXPECT_EQ(client.CountMessages(subject).value_or(0), 1u);
  }
}

TEST_F(InFlightTest, HoldsOnlyWhatItHandlesUpToTheLimit) {
  struct Case {
    int64_t max_in_flight;
    int commands;
  } cases[] = {{1, 3}, {8, 12}};
  int first = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.max_in_flight);
    auto rc = StartConsumer(std::string(kQueueGroup), {.MaxInFlight = tc.max_in_flight});
    ASSERT_TRUE(rc);
    const int last = first + tc.commands - 1;
    PublishCommands("b", first, last, "block");
    const int limit = static_cast<int>(tc.max_in_flight);
    ASSERT_TRUE(rc->handler.WaitHolding(limit)) << rc->handler.Holding() << " held";
    // The server's view: exactly the commands in hand are out; the rest wait in the stream for
    // any process of the group.
    auto counters = client_->Counters(Durable());
    ASSERT_TRUE(counters) << counters.error().message();
    EXPECT_EQ(counters->num_ack_pending, limit);
    EXPECT_EQ(counters->num_pending, uint64_t(tc.commands - limit));

    rc->handler.Release();
    ExpectAnsweredOnce(*client_, first, last);
    EXPECT_EQ(rc->handler.MostHeld(), limit) << "never more than the limit at once";
    auto settled = client_->WaitSettled(Durable(), uint64_t(last));
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(settled->delivered, uint64_t(last)) << "nothing delivered twice";
    rc->Stop();
    first = last + 1;
  }
}

TEST_F(InFlightTest, CloseFinishesTheCommandsInHandAndLeavesTheRestToTheGroup) {
  auto rc = StartConsumer(std::string(kQueueGroup), {.MaxInFlight = 4});
  ASSERT_TRUE(rc);
  PublishCommands("b", 1, 6, "block");
  ASSERT_TRUE(rc->handler.WaitHolding(4));

  auto closed = std::async(std::launch::async, [&] { return rc->consumer->Close(); });
  // Close waits for the commands in hand; they are not cut off by it.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(rc->handler.Holding(), 4);
  rc->handler.Release();
  ASSERT_EQ(closed.wait_for(kNatsWait), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_FALSE(rc->consumer->IsConnected());
  ExpectAnsweredOnce(*client_, 1, 4);
  std::vector<std::string> seen = rc->handler.Seen();
  EXPECT_EQ(seen.size(), 4u) << "nothing new was taken once Close began";

  auto counters = client_->Counters(Durable());
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->num_ack_pending, 0) << "the four were acknowledged before the close";
  EXPECT_EQ(counters->num_pending, 2u) << "the rest stay in the stream";

  // Another process of the group takes the rest, each once.
  auto next = StartConsumer(std::string(kQueueGroup), {.MaxInFlight = 4});
  ASSERT_TRUE(next);
  next->handler.Release();
  ExpectAnsweredOnce(*client_, 1, 6);
  auto settled = client_->WaitSettled(Durable(), 6);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->delivered, 6u) << "nothing was delivered twice";
  EXPECT_EQ(next->handler.Seen().size(), 2u);
  rc->Stop();
}

}  // namespace
}  // namespace keystrel::nats
