// The probe server of the real keystrel process under attack over real sockets: endless chunked
// trailer fields, clients that pipeline requests and never read the answers, bodies held just
// short of their end, and a client that ends its side of the connection after pipelined
// requests. Whatever they do, keystrel's resident memory stays within the HTTP server's bound
// (read from /proc) and /live answers within 100 ms; the pipelined requests are all answered.
//
// Each attack's load is bounded (a rate of bytes, a number of connections), so that the figures
// mean the same on a loaded 2-core machine: the latency is the slowest of a few probes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture.h"
#include "tests/support/http/attack.h"
#include "tests/support/http/raw_http.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

// The HTTP server's bound of what it holds for all connections (its MaxBufferedBytes), and
// what the allocator and the threads' own use may add to it: together far below the
// container's 256 MiB, and far below what each attack makes of a server without the bound.
constexpr size_t kServerBound = 4 * 1024 * 1024;
constexpr size_t kSlack = 12 * 1024 * 1024;
constexpr auto kLiveBound = 100ms;
#ifdef KEYSTREL_SANITIZED
// AddressSanitizer holds freed memory back in its quarantine, so keystrel's resident memory
// grows with what it frees: there it says nothing about what the server holds.
constexpr bool kMemoryMeans = false;
#else
constexpr bool kMemoryMeans = true;
#endif

constexpr auto kAttackTime = 3s;
constexpr auto kSampleEvery = 100ms;
constexpr auto kFirstProbeAfter = 1s;  // the attack has built up by then
constexpr auto kProbeEvery = 400ms;
constexpr std::string_view kLive = "GET /live HTTP/1.1\r\nHost: keystrel\r\n\r\n";

struct Figures {
  size_t rssGrowth = 0;  // the most resident memory during the attack, less that before it
  std::chrono::microseconds slowestLive{0};
  int probes = 0;
  std::string failure;  // the first probe that got no answer
};

class ProbeAttackE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ks_ = LaunchRunning(BaseEnv());
    ASSERT_TRUE(ks_);
    // Every route has answered once: what they allocate for good is in the baseline.
    for (const char* path : {"/live", "/ready", "/health", "/info", "/metrics"}) {
      ASSERT_TRUE(HttpGet(port_, path)) << path;
    }
  }

  void TearDown() override {
    if (ks_) StopWith(*ks_, SIGTERM);
  }

  // Runs the attacks for kAttackTime, sampling keystrel's memory and timing /live meanwhile.
  Figures UnderAttack(const std::vector<AttackOptions>& attacks) {
    Figures f;
    auto before = ResidentBytes(ks_->Pid());
    EXPECT_TRUE(before) << before.error().message();
    size_t most = before.value_or(0);
    std::vector<std::unique_ptr<Attack>> running;
    for (const AttackOptions& o : attacks) {
      running.push_back(std::make_unique<Attack>("127.0.0.1", port_, o));
    }
    const auto start = std::chrono::steady_clock::now();
    auto nextProbe = start + kFirstProbeAfter;
    while (std::chrono::steady_clock::now() - start < kAttackTime) {
      std::this_thread::sleep_for(kSampleEvery);
      if (auto rss = ResidentBytes(ks_->Pid()); rss) most = std::max(most, *rss);
      if (std::chrono::steady_clock::now() < nextProbe) continue;
      nextProbe += kProbeEvery;
      ++f.probes;
      auto took = TimeRequest("127.0.0.1", port_, kLive, 2s);
      if (!took && f.failure.empty()) f.failure = took.error().message();
      if (took) f.slowestLive = std::max(f.slowestLive, *took);
    }
    for (const auto& a : running) {
      EXPECT_GT(a->Sent(), 0) << "the attack sent nothing";
    }
    running.clear();
    f.rssGrowth = most - before.value_or(most);
    EXPECT_TRUE(ks_->Running()) << ks_->Stderr();
    return f;
  }

  // The bounds every attack is held to.
  void ExpectHeld(const Figures& f) {
    std::printf("resident memory +%.1f MiB, slowest /live %.1f ms of %d probes%s%s\n",
                double(f.rssGrowth) / (1 << 20), double(f.slowestLive.count()) / 1000, f.probes,
                f.failure.empty() ? "" : ", failed: ", f.failure.c_str());
    EXPECT_EQ(f.failure, "") << "a /live probe got no answer";
    EXPECT_LT(f.slowestLive, kLiveBound) << "over " << f.probes << " probes";
    if (kMemoryMeans) {
      EXPECT_LT(f.rssGrowth, kServerBound + kSlack) << "resident memory grew by this many bytes";
    }
  }

  std::unique_ptr<KeystrelProcess> ks_;
};

// A chunked POST /live whose last chunk is followed by trailer fields without end: each
// request is cut off at the request limit, so memory does not grow with the flood.
TEST_F(ProbeAttackE2ETest, EndlessTrailerFieldsDoNotGrowMemory) {
  ExpectHeld(UnderAttack({{.kind = AttackKind::kTrailerFlood,
                           .connections = 16,
                           .bytesPerSecond = 48 * 1024 * 1024}}));
}

// Trailer lines of three bytes: each byte is looked at once, so the loop that answers /live
// never falls behind.
TEST_F(ProbeAttackE2ETest, ShortTrailerLinesDoNotStarveLive) {
  ExpectHeld(UnderAttack({{.kind = AttackKind::kShortTrailers,
                           .connections = 16,
                           .bytesPerSecond = 16 * 1024 * 1024}}));
}

// 600 clients pipelining GET /metrics with small receive buffers, never reading: more than the
// connection limit, all stuck writing. They make room for /live instead of locking it out.
TEST_F(ProbeAttackE2ETest, ClientsThatNeverReadDoNotLockLiveOut) {
  ExpectHeld(UnderAttack({{.kind = AttackKind::kSlowReader,
                           .connections = 600,
                           .path = "/metrics",
                           .bytesPerSecond = 32 * 1024 * 1024}}));
}

// 250 POSTs to /live announcing 1 MiB - 1 of body: no probe route reads a body, and one of that
// size is refused before it is read.
TEST_F(ProbeAttackE2ETest, BodiesForRoutesThatReadNoneAreNotHeld) {
  ExpectHeld(UnderAttack(
      {{.kind = AttackKind::kBodyHolder, .connections = 250, .bytesPerSecond = 64 * 1024 * 1024}}));
}

// Whatever 600 hostile connections do at once.
TEST_F(ProbeAttackE2ETest, SixHundredHostileConnectionsAtOnce) {
  std::vector<AttackOptions> all;
  for (AttackKind kind : {AttackKind::kTrailerFlood, AttackKind::kShortTrailers,
                          AttackKind::kSlowReader, AttackKind::kBodyHolder}) {
    all.push_back({.kind = kind,
                   .connections = 150,
                   .path = kind == AttackKind::kSlowReader ? "/metrics" : "/live",
                   .bytesPerSecond = 16 * 1024 * 1024});
  }
  ExpectHeld(UnderAttack(all));
}

// Three complete requests, then the client's end of the stream (as `nc -N` sends it): all three
// are answered, with the probes' usual answers.
TEST_F(ProbeAttackE2ETest, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  // /info's answer names the build, so the expected one is asked for on a connection of its own.
  auto single = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_TRUE((*single)->Send("GET /info HTTP/1.1\r\nHost: k\r\n\r\n"));
  auto info = (*single)->Read();
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->status, 200);
  ASSERT_TRUE(info->body.starts_with("{\"name\":\"keystrel\",\"version\":\"1.0.0\","))
      << info->body;

  auto conn = RawConnection::Open("127.0.0.1", port_);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(
      (*conn)->Send("GET /live HTTP/1.1\r\nHost: k\r\n\r\n"
                    "POST /info HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\n\r\nabc"
                    "GET /ready HTTP/1.1\r\nHost: k\r\n\r\n"));
  (*conn)->ShutdownWrite();
  const std::string expected[] = {
      "{\"status\":\"alive\"}\n",
      info->body,
      "{\"status\":\"ready\"}\n",
  };
  for (const std::string& body : expected) {
    auto res = (*conn)->Read();
    ASSERT_TRUE(res) << body << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    EXPECT_EQ(res->body, body);
  }
  EXPECT_TRUE((*conn)->WaitClosed());
}

}  // namespace
}  // namespace keystrel::testing
