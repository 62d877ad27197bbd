// BoundedQueue between threads: order, the wait for room, the waits that Close ends, and the
// time-out of ReceiveFor.
#include "runkit/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/wait.h"

namespace runkit {
namespace {

using namespace std::chrono_literals;

using keystrel::testing::kWait;

// The capacity of three lets one thread make all three sends without waiting; with less room the
// third would block, as nobody receives yet. Receive and ReceiveFor take turns to show that both
// draw from the same front.
TEST(BoundedQueueTest, ItemsComeOutInTheOrderTheyWentIn) {
  BoundedQueue<std::string> q(3);
  ASSERT_TRUE(q.Send("a"));
  ASSERT_TRUE(q.Send("b"));
  ASSERT_TRUE(q.Send("c"));
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_EQ(q.ReceiveFor(kWait), "b");
  EXPECT_EQ(q.Receive(), "c");
}

TEST(BoundedQueueTest, SendWaitsForRoom) {
  BoundedQueue<int> q(0);  // taken as room for one
  ASSERT_TRUE(q.Send(1));
  auto second = std::async(std::launch::async, [&] { return q.Send(2); });
  // A future still not ready after 50 ms means that Send is waiting inside the call.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "sent into a full queue";
  // Taking 1 frees the only slot, and that is what lets the waiting Send finish and return true.
  EXPECT_EQ(q.Receive(), 1);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(q.ReceiveFor(kWait), 2);
}

TEST(BoundedQueueTest, ReceiveWaitsForAnItem) {
  BoundedQueue<int> q(1);
  auto got = std::async(std::launch::async, [&] { return q.Receive(); });
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout) << "received from an empty queue";
  ASSERT_TRUE(q.Send(7));
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

TEST(BoundedQueueTest, ReceiveForGivesUpWhenNothingComes) {
  BoundedQueue<int> q(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.ReceiveFor(20ms), std::nullopt);
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(BoundedQueueTest, CloseEndsAWaitingSendAndDropsItsItem) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  auto blocked = std::async(std::launch::async, [&] { return q.Send(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Close comes while Send(2) waits for room, so that call returns false and 2 never enters the
  // queue: the receives below give 1 and then nothing.
  q.Close();
  ASSERT_EQ(blocked.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Receive(), 1);  // what was queued before Close still comes out
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueueTest, CloseEndsWaitingReceives) {
  BoundedQueue<int> q(1);
  auto waiting = std::async(std::launch::async, [&] { return q.Receive(); });
  // This wait is twice kWait, so being ready within kWait below shows that Close ended it and not
  // its own time-out.
  auto timed = std::async(std::launch::async, [&] { return q.ReceiveFor(kWait * 2); });
  // Close may run before either thread has started to receive. Both orders must give nullopt, so
  // no pause is needed here.
  q.Close();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(timed.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(timed.get(), std::nullopt);
  q.Close();  // a second Close changes nothing
  EXPECT_EQ(q.ReceiveFor(0ms), std::nullopt);
}

}  // namespace
}  // namespace runkit
