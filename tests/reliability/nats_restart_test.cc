// The NATS server restarted in the middle of sustained load: keystrel says so when the
// connection goes and comes back, reconnects and goes on, and no command is lost without
// keystrel saying so.
#include <gtest/gtest.h>

#include "internal/nats/consumer.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class NatsRestartTest : public ReliabilityTest {};

TEST_F(NatsRestartTest, KeystrelReconnectsAndEveryCommandIsAnsweredOrReported) {
  constexpr uint64_t kCommands = 3000;
  // Acknowledgements lost with the connection bring their commands back within seconds.
  PrecreateDurable(2000ms);
  std::vector<Worker> workers;
  for (int i = 0; i < 2; ++i) workers.push_back(StartKeystrel());

  bench::LoadReport r = RunLoad(Load(kCommands, 16, "restart"), kCommands / 3, [&] {
    auto st = nats_->Restart();
    ASSERT_TRUE(st) << st.error().message();
  });
  std::printf("nats-server restarted mid-load: %s\n", r.Summary().c_str());

  // The stream is the record of what happened: every stored command has a response, or
  // keystrel counted a response it could not publish.
  ASSERT_NO_FATAL_FAILURE(ExpectNothingLostUnnoticed("restart", kCommands, workers));

  // After the restart the group serves as before.
  bench::LoadReport after = RunLoad(Load(500, 16, "after"));
  EXPECT_EQ(after.answered, 500u) << after.Summary();
  EXPECT_EQ(after.duplicates, 0u);
  for (auto& w : workers) {
    EXPECT_EQ(Metric(w.port, "keystrel_nats_connected"), 1);
    // One line each way, naming the server.
    const std::string err = w.process->Stderr();
    for (const std::string& line :
         {"NATS connection to " + nats_->Url() + " lost, reconnecting\n",
          "NATS connection restored: reconnected to " + nats_->Url() + "\n"}) {
      size_t at = err.find(line);
      EXPECT_NE(at, std::string::npos) << line << err.substr(0, 3000);
      EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "logged twice: " << line;
    }
  }
}

}  // namespace
}  // namespace keystrel::testing
