// A three-node NATS cluster with the command stream replicated on every node loses its stream
// leader in the middle of sustained load, in several rounds (each on a fresh cluster): the
// stream and the durable consumer go on with the other two nodes, keystrel (connected to the
// cluster's URLs) goes on, and every command is answered.
#include <gtest/gtest.h>

#include "internal/nats/consumer.h"
#include "tests/reliability/nats_cluster.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class ClusterTest : public ReliabilityTest {
 protected:
  // A fresh cluster with the stream and the group's durable consumer; the fixture's URL and
  // client point at it.
  void StartCluster() {
    client_.reset();
    cluster_.reset();
    auto cluster = NatsCluster::Start(3);
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    ASSERT_TRUE(cluster_->CreateStream(3));
    cluster_url_ = cluster_->Urls();
    auto client = JetStreamClient::Connect(cluster_url_, std::string(kStreamName));
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    PrecreateDurable(3000ms);
  }

  // Waits (bounded) until a node other than `killed` leads the stream.
  void ExpectNewLeader(int killed) {
    auto leader = cluster_->StreamLeader();
    auto until = std::chrono::steady_clock::now() + kReliabilityWait;
    while ((!leader || *leader == killed) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      leader = cluster_->StreamLeader();
    }
    ASSERT_TRUE(leader) << leader.error().message();
    EXPECT_NE(*leader, killed);
  }

  std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(ClusterTest, LosingTheStreamLeaderMidLoadLosesNoAnswer) {
  constexpr int kRounds = 3;
  constexpr uint64_t kCommands = 450;
  double retries = 0;
  std::vector<Worker> workers;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    workers.clear();
    ASSERT_NO_FATAL_FAILURE(StartCluster());
    for (int i = 0; i < 2; ++i) workers.push_back(StartKeystrel());

    const std::string run = "cluster" + std::to_string(round);
    int killed = -1;
    bench::LoadReport r = RunLoad(Load(kCommands, 16, run), kCommands / 3, [&] {
      auto leader = cluster_->StreamLeader();
      ASSERT_TRUE(leader) << leader.error().message();
      killed = *leader;
      cluster_->Kill(killed);
    });
    std::printf("round %d: cluster node %d (stream leader) killed mid-load: %s\n", round,
                killed + 1, r.Summary().c_str());
    ASSERT_GE(killed, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNewLeader(killed));

    ASSERT_NO_FATAL_FAILURE(ExpectNothingLostUnnoticed(run, kCommands, workers));
    Ledger l = ReadLedger(run);
    EXPECT_TRUE(l.unanswered.empty())
        << l.unanswered.size() << " commands never answered, the first " << l.unanswered[0];
    for (const auto& w : workers) {
      retries += std::max(0.0, Metric(w.port, "keystrel_response_publish_retries_total"));
    }
  }
  std::printf("publish retries over %d rounds: %.0f\n", kRounds, retries);

  bench::LoadReport after = RunLoad(Load(200, 16, "after"));
  EXPECT_EQ(after.answered, 200u) << after.Summary();
}

}  // namespace
}  // namespace keystrel::testing
