// Identifiers: hex forms, and that new ones are non-zero and do not repeat across threads or
// a fork.
#include "runkit/telemetry/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

namespace runkit::telemetry {
namespace {

// Refuses upper case, a trace id one digit short (31 instead of 32) and the non-hex digit "z". An
// all-zero id does parse, so callers that need a usable id must check IsZero as well.
TEST(Ids, HexRoundTripsInLowerCaseOnly) {
  auto t = ParseTraceId("4bf92f3577b34da6a3ce929d0e0e4736");
  ASSERT_TRUE(t);
  EXPECT_EQ(ToHex(*t), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(ParseTraceId("4BF92F3577B34DA6A3CE929D0E0E4736"));
  EXPECT_FALSE(ParseTraceId("4bf92f3577b34da6a3ce929d0e0e473"));
  EXPECT_FALSE(ParseSpanId("00f067aa0ba902bz"));
  EXPECT_EQ(ToHex(*ParseSpanId("00f067aa0ba902b7")), "00f067aa0ba902b7");
  EXPECT_TRUE(IsZero(*ParseSpanId("0000000000000000")));
}

TEST(Ids, NewIdsAreNonZeroAndDistinctAcrossThreads) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) {
        TraceId id = RandomIdGenerator().NewTraceId();
        SpanId sid = RandomIdGenerator().NewSpanId();
        EXPECT_FALSE(IsZero(id));
        EXPECT_FALSE(IsZero(sid));
        // Collected per thread and merged once, so the lock does not put the generator calls in
        // sequence.
        mine.push_back(ToHex(id));
        mine.push_back(ToHex(sid));
      }
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 rounds times 2 ids is 16000. Any repeat would shrink the set; trace and
  // span ids differ in length and cannot clash with each other.
  EXPECT_EQ(seen.size(), 4u * 2000u * 2u);
}

TEST(Ids, AForkedChildDoesNotRepeatItsParentsSequence) {
  (void)RandomIdGenerator().NewTraceId();  // the parent's generator is seeded
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child inherits a copy of the generator's memory. It sends its id through the pipe and
  // leaves with _exit, so it runs none of the test program's exit handlers.
  if (pid == 0) {
    TraceId id = RandomIdGenerator().NewTraceId();
    ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == ssize_t(id.size()) ? 0 : 1);
  }
  // If the child continued from the copied state, this draw would equal the id the child made.
  TraceId parent_next = RandomIdGenerator().NewTraceId();
  TraceId child{};
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), ssize_t(child.size()));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(child, parent_next);
}

}  // namespace
}  // namespace runkit::telemetry
