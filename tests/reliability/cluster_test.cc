// A three-node NATS cluster with the command stream replicated on every node loses one node in
// the middle of sustained load: the stream and the durable consumer go on with the other two,
// keystrel (connected to the cluster's URLs) goes on, and no command is lost unreported.
#include <gtest/gtest.h>

#include "internal/nats/consumer.h"
#include "tests/reliability/nats_cluster.h"
#include "tests/reliability/reliability_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class ClusterTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    auto cluster = NatsCluster::Start(3);
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    ASSERT_TRUE(cluster_->CreateStream(3));
    cluster_url_ = cluster_->Urls();
    auto client = JetStreamClient::Connect(cluster_url_, std::string(kStreamName));
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(ClusterTest, LosingTheStreamLeaderMidLoadLosesNoCommand) {
  constexpr uint64_t kCommands = 3000;
  PrecreateDurable(3000ms);
  std::vector<Worker> workers;
  for (int i = 0; i < 2; ++i) workers.push_back(StartKeystrel());

  int killed = -1;
  bench::LoadReport r = RunLoad(Load(kCommands, 16, "cluster"), kCommands / 3, [&] {
    auto leader = cluster_->StreamLeader();
    ASSERT_TRUE(leader) << leader.error().message();
    killed = *leader;
    cluster_->Kill(killed);
  });
  std::printf("cluster node %d (stream leader) killed mid-load: %s\n", killed + 1,
              r.Summary().c_str());

  // The two remaining nodes elect a new leader and serve the stream.
  auto leader = cluster_->StreamLeader();
  auto until = std::chrono::steady_clock::now() + kReliabilityWait;
  while ((!leader || *leader == killed) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    leader = cluster_->StreamLeader();
  }
  ASSERT_TRUE(leader) << leader.error().message();
  EXPECT_NE(*leader, killed);

  ASSERT_NO_FATAL_FAILURE(ExpectNothingLostUnnoticed("cluster", kCommands, workers));

  bench::LoadReport after = RunLoad(Load(500, 16, "after"));
  EXPECT_EQ(after.answered, 500u) << after.Summary();
}

}  // namespace
}  // namespace keystrel::testing
