// keystrel started before its stream exists (a pod that starts before the stream job ran): it
// is not ready while it cannot take commands, and once the stream is created it takes them and
// becomes ready, without a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class StreamLaterTest : public E2ETest {
 protected:
  void SetUp() override {
    auto nats = NatsServer::Start({.create_stream = false});
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
    port_ = FreePort();
  }

  // The status /ready answers once it answers at all (0 when it never does within the bound).
  int ReadyStatus() {
    if (!WaitServing(port_)) return 0;
    auto ready = HttpGet(port_, "/ready");
    return ready ? ready->status : 0;
  }

  // Polls /ready, which already answers, until it answers `status` (bounded).
  bool WaitReady(int status) {
    auto until = std::chrono::steady_clock::now() + kE2EWait;
    while (std::chrono::steady_clock::now() < until) {
      auto ready = HttpGet(port_, "/ready");
      if (ready && ready->status == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(StreamLaterTest, NotReadyWithoutItsStreamThenServesOnceItExists) {
  auto ks = Launch(BaseEnv());
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->WaitForStderr("Failed to subscribe (retrying in ")) << ks->Stderr();
  EXPECT_NE(ks->Stderr().find("failed to subscribe: no stream matches subject"), std::string::npos)
      << ks->Stderr();
  EXPECT_EQ(ReadyStatus(), 503) << ks->Stderr();
  auto health = HttpGet(port_, "/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(R"("nats":false)"), std::string::npos) << health->body;
  auto live = HttpGet(port_, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200) << "alive all the same";

  std::vector<std::string> subjects = {nats_->CommandSubjects(), "wf.resp.>"};
  ASSERT_TRUE(nats_->CreateStream(nats_->StreamName(), subjects));
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(
      (*client)->Publish(nats_->CommandSubject("echo"),
                         R"({"command_id":"c-later","instance_id":"i-later","operation":"echo",)"
                         R"("input_variables":{"message":"hello"}})"));
  auto resp = (*client)->WaitForJSON(NatsServer::ResponseSubject("i-later"), kE2EWait);
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << ks->Stderr();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_TRUE(WaitReady(200)) << ks->Stderr();

  EXPECT_TRUE(ks->Running()) << "no restart";
  // Log lines reach the file from a writer thread of their own, a moment after they were made.
  EXPECT_TRUE(
      ks->WaitForStderr("Subscribed to wf.cmd.keystrel.> with queue group keystrel-workers"))
      << ks->Stderr();
  StopWith(*ks, SIGTERM);
  // The missing stream is one cause, reported once however often it was retried.
  EXPECT_EQ(ks->StructuredMessages(),
            (std::vector<std::string>{"Starting keystrel...", "NATS consumer error",
                                      "Consumer readiness timeout, continuing anyway",
                                      "Received shutdown signal", "Shutting down..."}))
      << ks->Stderr();
}

}  // namespace
}  // namespace keystrel::testing
