/*
 * Checks how a context ends, by its cancel function, by its deadline or through its parent, and
 * that an end passes down to descendants but not up. Each test derives a chain from Background,
 * ends one link and reads Done, Err or WaitFor on the others.
 */
#include "runkit/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace runkit {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour is far off, so the grandchild can only end through cancel_child, and its error must
  // be Canceled and not DeadlineExceeded.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineIsNeverLaterThanTheParents) {
  auto [parent, c1] = WithTimeout(Context::Background(), 10ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  // The child asks for an hour but gets the parent's 10 ms, which is why the five-second wait
  // below ends with true.
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(child.Remaining(), 0ns);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The address of ctx serves as a unique key. The value belongs to the derived context alone, so
  // ctx itself finds nothing under that key, while a cancel of ctx still wakes a wait on
  // value_ctx.
  auto value_ctx = WithValue(ctx, &ctx, std::make_shared<int>(7));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(value_ctx.WaitFor(10s));
  t.join();
  EXPECT_EQ(*std::static_pointer_cast<const int>(value_ctx.Value(&ctx)), 7);
  EXPECT_EQ(ctx.Value(&ctx), nullptr);
}

}  // namespace
}  // namespace runkit
