// The probes of the real keystrel process: with an empty listen host they answer on IPv4 and
// IPv6, every method gets the answer (a POST or PATCH without a body at once), and slow clients
// that trickle their headers never keep /live, /ready or /health from answering.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/fixture.h"
#include "tests/support/http/raw_http.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class ProbesE2ETest : public E2ETest {
 protected:
  // keystrel listening on every address (an empty host).
  std::unique_ptr<KeystrelProcess> LaunchEverywhere() {
    Env env = BaseEnv();
    env["SERVER_HOST"] = "";
    return LaunchRunning(env);
  }
};

TEST_F(ProbesE2ETest, EmptyHostAnswersOnIPv4AndIPv6) {
  auto ks = LaunchEverywhere();
  ASSERT_TRUE(ks);
  std::vector<std::string> peers = {"127.0.0.1"};
  if (HaveIPv6Loopback()) peers.push_back("::1");
  for (const std::string& peer : peers) {
    SCOPED_TRACE(peer);
    auto live = Exchange(peer, port_, "GET /live HTTP/1.1\r\nHost: keystrel\r\n\r\n");
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(live->status, 200);
    EXPECT_EQ(live->body, "{\"status\":\"alive\"}\n");
    auto ready = Exchange(peer, port_, "GET /ready HTTP/1.1\r\nHost: keystrel\r\n\r\n");
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "{\"status\":\"ready\"}\n");
  }
  StopWith(*ks, SIGTERM);
  if (peers.size() == 1) GTEST_SKIP() << "no IPv6 loopback on this machine: IPv4 only";
}

TEST_F(ProbesE2ETest, EveryMethodWithOrWithoutABody) {
  auto ks = LaunchEverywhere();
  ASSERT_TRUE(ks);
  for (std::string request : {"POST /ready HTTP/1.1\r\n\r\n", "PATCH /ready HTTP/1.1\r\n\r\n",
                              "PUT /ready HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
                              "DELETE /ready HTTP/1.1\r\n\r\n", "OPTIONS /ready HTTP/1.1\r\n\r\n",
                              "PROPFIND /ready HTTP/1.1\r\n\r\n", "GET /ready HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto res = Exchange("127.0.0.1", port_, request);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"status\":\"ready\"}\n");
  }
  StopWith(*ks, SIGTERM);
}

TEST_F(ProbesE2ETest, ProbesAnswerWhileSlowClientsHoldConnections) {
  auto ks = LaunchEverywhere();
  ASSERT_TRUE(ks);
  Tricklers slow("127.0.0.1", port_, 32, 500ms);
  ASSERT_EQ(slow.Opened(), 32);
  ASSERT_TRUE(slow.WaitSent(2));
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/live", "/ready", "/health"}) {
      SCOPED_TRACE(path);
      auto conn = RawConnection::Open("127.0.0.1", port_);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
      auto res = (*conn)->Read(false, 5s);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
    }
  }
  StopWith(*ks, SIGTERM);
}

}  // namespace
}  // namespace keystrel::testing
