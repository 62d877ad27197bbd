// A NATS outage longer than the client library's own reconnection budget (60 attempts): with
// its waits shortened through its settings, keystrel goes on trying far past that and answers
// again once the server is back; where an operator limits the attempts, /live fails once they
// are spent, so that the supervisor restarts the process. bench/reliability/fault-soak.sh
// nats-outage runs the full-length outage with the default waits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

// libnats's default number of reconnection attempts, after which it closes the connection.
constexpr int kLibraryReconnectBudget = 60;

// The NATS server's port while the server is down: every connection is accepted and closed at
// once, and counted, so that each of the client's reconnection attempts shows.
class DownServer {
 public:
  explicit DownServer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        close(c);
        ++attempts_;
      }
    });
  }
  ~DownServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  DownServer(const DownServer&) = delete;
  DownServer& operator=(const DownServer&) = delete;

  bool Listening() const { return listening_; }
  int Attempts() const { return attempts_; }
  bool WaitForAttempts(int n, std::chrono::milliseconds bound) const {
    auto until = std::chrono::steady_clock::now() + bound;
    while (attempts_ < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return attempts_ >= n;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> attempts_{0};
  std::jthread thread_;
};

class NatsOutageTest : public ReliabilityTest {
 protected:
  // Sends an echo command with instance `id` through a fresh client and expects its answer.
  void ExpectAnswered(const std::string& id) {
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->Publish(nats_->CommandSubject("echo"),
                                   R"({"instance_id":")" + id + R"(","operation":"echo"})"));
    auto answer = (*client)->WaitForJSON(NatsServer::ResponseSubject(id), kReliabilityWait);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["status"], "success");
  }

  // Stops the server and holds its port down until `attempts` reconnection attempts came.
  void Outage(int attempts) {
    ASSERT_TRUE(nats_->Stop());
    DownServer down(nats_->Port());
    ASSERT_TRUE(down.Listening());
    EXPECT_TRUE(down.WaitForAttempts(attempts, kReliabilityWait)) << down.Attempts() << " attempts";
  }

  // The waits of keystrel's reconnection, shortened.
  static Env ShortWaits() {
    return {{"NATS_RECONNECT_WAIT", "10ms"}, {"NATS_RECONNECT_JITTER", "5ms"}};
  }
};

TEST_F(NatsOutageTest, AnswersAgainAfterMoreAttemptsThanTheLibrarysBudget) {
  Worker w = StartKeystrel(ShortWaits());
  ASSERT_TRUE(w.process);
  ASSERT_TRUE(WaitServing(w.port));
  ASSERT_NO_FATAL_FAILURE(ExpectAnswered("before-outage"));

  ASSERT_NO_FATAL_FAILURE(Outage(3 * kLibraryReconnectBudget));
  auto back = nats_->Restart();
  ASSERT_TRUE(back) << back.error().message();

  // The same process takes commands again, and never stopped being alive.
  ASSERT_NO_FATAL_FAILURE(ExpectAnswered("after-outage"));
  auto live = HttpGet(w.port, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  // Log lines reach the file from a writer thread of their own, a moment after they were made.
  EXPECT_TRUE(w.process->WaitForStderr("NATS connection restored: reconnected to " + nats_->Url()))
      << w.process->Stderr();
  const std::string err = w.process->Stderr();
  EXPECT_EQ(err.find("reconnecting gave up"), std::string::npos) << err;
}

TEST_F(NatsOutageTest, LimitedAttemptsEndInAFailingLiveProbe) {
  Env env = ShortWaits();
  env["NATS_MAX_RECONNECTS"] = "5";
  Worker w = StartKeystrel(env);
  ASSERT_TRUE(w.process);
  ASSERT_TRUE(WaitServing(w.port));
  auto live = HttpGet(w.port, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  ASSERT_NO_FATAL_FAILURE(Outage(5));
  ASSERT_TRUE(w.process->WaitForStderr(
      "NATS connection closed: reconnecting gave up (No server available for connection); "
      "/live now fails\n"))
      << w.process->Stderr();
  live = HttpGet(w.port, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 503);
  EXPECT_EQ(live->body, "{\"status\":\"dead\"}\n");
  auto ready = HttpGet(w.port, "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
}

}  // namespace
}  // namespace keystrel::testing
