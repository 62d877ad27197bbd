// Standard error's writer: every line arrives whole, in order and once; a burst shares writes;
// a lone line does not wait for a batch; a stalled reader holds writers back instead of letting
// memory grow; Close writes what is pending.
#include "runkit/base/batched_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace runkit {
namespace {

using keystrel::testing::kWait;
using namespace std::chrono_literals;

// A descriptor pair whose reading end sees each write(2) as one record.
struct RecordPair {
  int reader = -1, writer = -1;
  RecordPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      reader = fds[0];
      writer = fds[1];
    }
  }
  ~RecordPair() {
    ::close(reader);
    ::close(writer);
  }
  // The next record, or "" when none arrives within `wait`.
  std::string Next(std::chrono::milliseconds wait) const {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) != 1) return "";
    std::string buf(1 << 16, '\0');
    ssize_t n = ::recv(reader, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

std::string ReadWhole(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, size_t(n));
  return out;
}

TEST(BatchedWriterTest, LinesFromManyThreadsArriveWholeInOrderAndOnce) {
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 8, kLines = 2000;
  {
    BatchedWriter writer(fd, 1ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(size_t(i % 40), 'x') + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    writer.Flush();
  }
  std::string text = ReadWhole(fd);
  ::close(fd);
  std::vector<int> next(kThreads, 0);
  size_t at = 0, lines = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unfinished last line";
    std::string line = text.substr(at, end - at);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[size_t(t)]) << "out of order or lost: " << line;
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, size_t(i % 40)) << "torn: " << line;
    ++next[size_t(t)];
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

TEST(BatchedWriterTest, ABurstSharesWritesAndALoneLineGoesOutAtOnce) {
  RecordPair pair;
  ASSERT_GE(pair.reader, 0);
  BatchedWriter writer(pair.writer, 60s);
  // Nothing pending: the line is written now, not at the end of a window or a flush.
  writer.Write("first\n");
  EXPECT_EQ(pair.Next(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)), "first\n");
  // Lines handed over within the window wait for it, then go out in one write; Flush cuts the
  // window short.
  constexpr int kBurst = 500;
  std::string expected;
  for (int i = 0; i < kBurst; ++i) {
    std::string line = "burst " + std::to_string(i) + "\n";
    writer.Write(line);
    expected += line;
  }
  EXPECT_EQ(pair.Next(100ms), "") << "a line of the burst went out inside the window";
  auto before = std::chrono::steady_clock::now();
  writer.Flush();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kWait) << "Flush waited out the window";
  EXPECT_EQ(pair.Next(0ms), expected) << "the burst did not go out in one write";
  EXPECT_EQ(pair.Next(0ms), "");
}

TEST(BatchedWriterTest, AStalledReaderHoldsWritersBackAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int pipeSize = ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
  ASSERT_GT(pipeSize, 0);
  constexpr size_t kMaxPending = 4096;
  const std::string line(100, 'a');
  constexpr int kLines = 20000;  // 2 MB: far beyond the pipe's buffer and the bound
  std::atomic<int> handed{0};
  BatchedWriter writer(fds[1], 1ms, kMaxPending);
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      writer.Write(line + "\n");
      handed.fetch_add(1);
    }
    writer.Flush();
  });
  // Nobody reads yet: once the pipe is full, the producer stops within the bound.
  int seen = -1;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until && seen != handed.load();) {
    seen = handed.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen, handed.load()) << "the producer never stopped";
  EXPECT_LT(handed.load(), kLines);
  // The pipe, the batch the writer is stuck on, and what is pending behind it.
  EXPECT_LE(size_t(handed.load()) * (line.size() + 1),
            size_t(pipeSize) + 2 * (kMaxPending + line.size() + 1))
      << "more was taken in than the pipe and the bound hold";
  size_t got = 0;
  std::string buf(65536, '\0');
  bool clean = true;
  while (got < size_t(kLines) * (line.size() + 1)) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char want = (got + size_t(i)) % (line.size() + 1) == line.size() ? '\n' : 'a';
      clean = clean && buf[size_t(i)] == want;
    }
    got += size_t(n);
  }
  producer.join();
  EXPECT_TRUE(clean) << "bytes out of place";
  EXPECT_EQ(got, size_t(kLines) * (line.size() + 1));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BatchedWriterTest, CloseWritesWhatIsPendingAndLaterLinesGoOutAtOnce) {
  RecordPair pair;
  ASSERT_GE(pair.reader, 0);
  BatchedWriter writer(pair.writer, 60s);
  writer.Write("one\n");
  EXPECT_EQ(pair.Next(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)), "one\n");
  writer.Write("two\n");  // inside the window: pending
  writer.Close();
  EXPECT_EQ(pair.Next(0ms), "two\n");
  writer.Write("three\n");
  EXPECT_EQ(pair.Next(0ms), "three\n");
  writer.Flush();  // nothing pending: returns
}

}  // namespace
}  // namespace runkit
