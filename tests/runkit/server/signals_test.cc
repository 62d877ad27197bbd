// SignalWatch: signals become queued events while it lives, and get their old effect back after.
#include "runkit/server/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace runkit::server {
namespace {

using namespace std::chrono_literals;

// Raises real signals in the test process and reads them back through SignalWatch. A watch
// replaces the handlers for SIGTERM and SIGINT, holds one pending signal for Wait, and restores
// the defaults when destroyed. Since handlers belong to the whole process, each test must let its
// watch go before the next one makes another.
bool handlerIsDefault(int signo) {
  struct sigaction sa {};
  ::sigaction(signo, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(SignalWatchTest, DeliversSignalsAndRestoresDefaults) {
  ASSERT_TRUE(handlerIsDefault(SIGTERM));
  ASSERT_TRUE(handlerIsDefault(SIGINT));
  {
    auto watch = SignalWatch::New();
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_FALSE(handlerIsDefault(SIGTERM));
    EXPECT_FALSE(handlerIsDefault(SIGINT));

    ::raise(SIGTERM);
    // raise() returns after the handler has run, so the signal is already queued and Wait needn't
    // block.
    EXPECT_EQ((*watch)->Wait(Context::Background()), SIGTERM);
    // After one was taken, the queue has room again.
    std::thread later([] {
      std::this_thread::sleep_for(20ms);
      ::kill(::getpid(), SIGINT);
    });
    // This time Wait is entered first and the signal arrives about 20 ms later.
    EXPECT_EQ((*watch)->Wait(Context::Background()), SIGINT);
    later.join();
  }
  EXPECT_TRUE(handlerIsDefault(SIGTERM));
  EXPECT_TRUE(handlerIsDefault(SIGINT));
}

TEST(SignalWatchTest, QueueHoldsOneSignal) {
  auto watch = SignalWatch::New();
  ASSERT_TRUE(watch);
  ::raise(SIGINT);
  ::raise(SIGTERM);  // dropped: one is pending
  EXPECT_EQ((*watch)->Wait(Context::Background()), SIGINT);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With SIGINT taken, the ended context lets Wait return at once; a queued SIGTERM would have
  // appeared here.
  EXPECT_EQ((*watch)->Wait(ctx), std::nullopt);
}

TEST(SignalWatchTest, ContextEndStopsTheWait) {
  auto watch = SignalWatch::New();
  ASSERT_TRUE(watch);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ((*watch)->Wait(ctx), std::nullopt);
  canceller.join();
  auto [timed, release] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ((*watch)->Wait(timed), std::nullopt);
}

TEST(SignalWatchTest, OneAtATime) {
  auto first = SignalWatch::New();
  ASSERT_TRUE(first);
  auto second = SignalWatch::New();
  EXPECT_FALSE(second);
  // Destroys the watch inside the result, which frees the place for the third.
  first->reset();
  auto third = SignalWatch::New();
  EXPECT_TRUE(third);
}

TEST(SignalNameTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  // Signals without a name here fall back to their number.
  EXPECT_EQ(SignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace runkit::server
