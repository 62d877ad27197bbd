// Real keystrel processes with the Vault stand-in on a three-node NATS cluster: a command is
// carried out once when the stream its answers go to loses its leader, a kept answer is what a
// redelivery sends, and a command lost with a killed node comes back within the acknowledgement
// wait. Non-idempotent operations (a new AppRole secret ID each run) are counted in the
// requests the stand-in records.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "internal/nats/consumer.h"
#include "internal/nats/kept_answers.h"
#include "tests/reliability/nats_cluster.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using runkit::Json;

const std::string kDurable = nats::Consumer::DurableName(kQueueGroup);

class CarriedOnceClusterTest : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    ASSERT_TRUE(vault_.Start());
    ASSERT_EQ(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
    ASSERT_LT(vault_.Call("POST", "auth/approle/role/load", Json::object()).status, 300);
    auto cluster = NatsCluster::Start(3);
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    cluster_url_ = cluster_->Urls();
  }

  // A client of `stream`, connected to every node but `avoid`.
  std::unique_ptr<JetStreamClient> ClientOf(const std::string& stream, int avoid) {
    std::string urls;
    for (int i = 0; i < cluster_->Size(); ++i) {
      if (i == avoid) continue;
      urls += (urls.empty() ? "" : ",") + cluster_->Url(i);
    }
    auto c = JetStreamClient::Connect(urls, stream);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  Env VaultEnv(const Env& extra = {}) {
    Env env{{"VAULT_STORAGE_BACKEND", "vault"},
            {"VAULT_ADDRESS", vault_.Address()},
            {"VAULT_AUTH_METHOD", "token"},
            {"VAULT_TOKEN", vault_.CreateToken({"root"}, std::chrono::hours(1))}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // How often each command (by the instance identifier in its secret ID's metadata) was
  // carried out.
  std::map<std::string, int> Rotations() {
    std::map<std::string, int> runs;
    for (const auto& r : vault_.Requests()) {
      if (r.path != "/v1/auth/approle/role/load/secret-id") continue;
      auto meta = runkit::ParseJSON(r.Json().value("metadata", "{}"));
      if (meta && meta->is_object()) ++runs[meta->value("command", "")];
    }
    return runs;
  }

  // Moves every leader that `node`'s loss would take away (the streams', the group's durable,
  // the answers bucket) to other nodes.
  void LeadAwayFrom(int node, const std::vector<std::string>& streams) {
    for (const auto& s : streams) {
      auto l = cluster_->LeadElsewhere(node, s);
      ASSERT_TRUE(l) << l.error().message();
    }
    auto l = cluster_->LeadElsewhere(node, std::string(kStreamName), kDurable);
    ASSERT_TRUE(l) << l.error().message();
    l = cluster_->LeadElsewhere(node, "KV_" + nats::KeptAnswers::BucketName(kQueueGroup));
    ASSERT_TRUE(l) << l.error().message();
  }

  VaultStandin vault_;
  std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(CarriedOnceClusterTest, LosingTheResponseStreamsLeaderUnderLoadCarriesEachCommandOutOnce) {
  constexpr uint64_t kCommands = 400;
  // Commands and answers in streams of their own, each on every node.
  ASSERT_TRUE(
      cluster_->CreateStream(std::string(kStreamName), {std::string(kCommandPrefix) + ".>"}, 3));
  ASSERT_TRUE(cluster_->CreateStream("ANSWERS", {std::string(kResponsePrefix) + ".>"}, 3));
  auto victim = cluster_->Leader("ANSWERS");
  ASSERT_TRUE(victim) << victim.error().message();
  // The processes stay connected through the loss: they use the other two nodes.
  std::string urls;
  for (int i = 0; i < cluster_->Size(); ++i) {
    if (i != *victim) urls += (urls.empty() ? "" : ",") + cluster_->Url(i);
  }
  std::vector<Worker> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(StartKeystrel(VaultEnv({{"NATS_MAX_IN_FLIGHT", "8"}}), urls));
  }
  ASSERT_NO_FATAL_FAILURE(LeadAwayFrom(*victim, {std::string(kStreamName)}));

  bench::LoadOptions o = Load(kCommands, 16, "leader");
  o.url = urls;
  o.workload = bench::Workload::kRotate;
  o.slotTimeout = 20000ms;
  bench::LoadReport r = RunLoad(o, kCommands / 3, [&] { cluster_->Kill(*victim); });
  std::printf("answers' stream leader (node %d) killed mid-load: %s\n", *victim + 1,
              r.Summary().c_str());
  EXPECT_TRUE(r.missing.empty()) << r.Summary();
  EXPECT_EQ(r.answered, kCommands);

  // Kept answers go out on their redelivery, after the load driver already had its answers (a
  // publish that timed out may still have been stored).
  auto commands = ClientOf(std::string(kStreamName), *victim);
  ASSERT_TRUE(commands);
  auto settled = commands->WaitSettled(kDurable, kCommands, kReliabilityWait);
  ASSERT_TRUE(settled) << settled.error().message();
  auto runs = Rotations();
  int twice = 0;
  for (uint64_t n = 0; n < kCommands; ++n) {
    const std::string id = "leader-" + std::to_string(n);
    EXPECT_EQ(runs[id], 1) << id;
    twice += runs[id] > 1 ? 1 : 0;
  }
  double kept = 0, sent = 0, retries = 0;
  for (const auto& w : workers) {
    EXPECT_TRUE(w.process->Running()) << w.process->Stderr();
    kept += std::max(0.0, Metric(w.port, "keystrel_answers_kept_total"));
    sent += std::max(0.0, Metric(w.port, "keystrel_kept_answers_sent_total"));
    retries += std::max(0.0, Metric(w.port, "keystrel_response_publish_retries_total"));
  }
  std::printf("carried out twice: %d; publish retries %.0f, answers kept %.0f, sent kept %.0f\n",
              twice, retries, kept, sent);
  EXPECT_EQ(kept, sent) << "every kept answer was sent";
}

TEST_F(CarriedOnceClusterTest, ARedeliveredCommandWithAKeptAnswerIsAnsweredFromIt) {
  ASSERT_TRUE(cluster_->CreateStream(
      std::string(kStreamName),
      {std::string(kCommandPrefix) + ".>", std::string(kResponsePrefix) + ".>"}, 3));
  // The Reply-To subjects live on one node only, which the test stops for a while.
  ASSERT_TRUE(cluster_->CreateStream("REPLIES", {std::string(kReplyPrefix) + ".>"}, 1));
  auto paused = cluster_->Leader("REPLIES");
  ASSERT_TRUE(paused) << paused.error().message();
  const int other = (*paused + 1) % cluster_->Size();
  Worker w = StartKeystrel(VaultEnv(), cluster_->Url(other));
  ASSERT_NO_FATAL_FAILURE(LeadAwayFrom(*paused, {std::string(kStreamName)}));
  auto commands = ClientOf(std::string(kStreamName), *paused);
  ASSERT_TRUE(commands);

  cluster_->Pause(*paused);
  const std::string reply = std::string(kReplyPrefix) + ".kept";
  Json cmd = {{"command_id", "kept-1"},
              {"instance_id", "kept-1"},
              {"operation", "rotate_approle_secret_id"},
              {"input_variables", {{"role_name", "load"}, {"metadata", {{"command", "kept-1"}}}}}};
  ASSERT_TRUE(commands->Publish(std::string(kCommandPrefix) + ".rotate", cmd.dump(),
                                {{"Reply-To", reply}}));
  // Its answer times out against the stopped node until keystrel keeps it and hands it back.
  EXPECT_TRUE(
      w.process->WaitForStderr("Kept the answer of command kept-1 in bucket ", kReliabilityWait))
      << w.process->Stderr();
  // The node comes back as a new process, with its store: what the stopped one had not read
  // yet (the answers that timed out) is gone with it.
  cluster_->Kill(*paused);
  ASSERT_TRUE(cluster_->Restart(*paused));
  auto replies = ClientOf("REPLIES", -1);
  ASSERT_TRUE(replies);
  // The redelivery comes 5 s after the hand-back; one lost while the node rejoins comes again
  // after the acknowledgement wait.
  const auto redelivered = kReliabilityWait + nats::kAckWait;
  auto resp = replies->WaitForJSON(reply, redelivered);
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << w.process->Stderr();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_EQ((*resp)["output_variables"]["rotated"], true);
  EXPECT_TRUE(
      w.process->WaitForStderr(") was carried out before: sending its kept answer\n", redelivered))
      << w.process->Stderr();
  EXPECT_NE(w.process->Stderr().find("Command kept-1 (delivery "), std::string::npos);
  EXPECT_EQ(Rotations()["kept-1"], 1) << "answered from the kept answer, not carried out again";
  auto settled = commands->WaitSettled(kDurable, 2, redelivered);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_GE(settled->delivered, 2u);
  EXPECT_EQ(Metric(w.port, "keystrel_kept_answers_sent_total"), 1);
}

TEST_F(CarriedOnceClusterTest, ACommandLostWithAKilledNodeIsAnsweredWithinTheAcknowledgementWait) {
  ASSERT_TRUE(cluster_->CreateStream(3));
  const int victim = 1;
  // keystrel reaches the cluster through the node that dies (it learns of the others from it);
  // the group's durable is its own, with keystrel's acknowledgement wait.
  Worker w = StartKeystrel(VaultEnv({{"NATS_MAX_IN_FLIGHT", "4"}}), cluster_->Url(victim));
  ASSERT_NO_FATAL_FAILURE(LeadAwayFrom(victim, {std::string(kStreamName)}));
  auto client = ClientOf(std::string(kStreamName), victim);
  ASSERT_TRUE(client);

  // Stopped, the node still holds keystrel's connection and its open pull requests: the
  // command goes to keystrel through it and never arrives.
  cluster_->Pause(victim);
  const auto sent = std::chrono::steady_clock::now();
  Json cmd = {{"command_id", "lost-1"},
              {"instance_id", "lost-1"},
              {"operation", "rotate_approle_secret_id"},
              {"input_variables", {{"role_name", "load"}, {"metadata", {{"command", "lost-1"}}}}}};
  ASSERT_TRUE(client->Publish(std::string(kCommandPrefix) + ".rotate", cmd.dump()));
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    auto c = client->Counters(kDurable);
    delivered = c && c->num_ack_pending == 1;
    if (!delivered) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(delivered) << "the command never left toward the stopped node";
  cluster_->Kill(victim);

  auto resp = client->WaitForJSON(NatsServer::ResponseSubject("lost-1"), 45s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << w.process->Stderr();
  EXPECT_EQ((*resp)["status"], "success");
  std::printf("answered %.1f s after it was sent\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 45s);
  EXPECT_EQ(Rotations()["lost-1"], 1);
}

}  // namespace
}  // namespace keystrel::testing
