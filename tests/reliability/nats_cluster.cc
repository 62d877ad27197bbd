#include "tests/reliability/nats_cluster.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runkit/nats/nats_error.h"
#include "tests/e2e/keystrel_process.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Ok;
using runkit::Result;
using runkit::Status;
using runkit::nats::NatsErrorText;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPoll{50};
// A cluster needs longer than one server: routes form and the JetStream meta group elects.
constexpr std::chrono::milliseconds kClusterWait{30000};

}  // namespace

Result<std::unique_ptr<NatsCluster>> NatsCluster::Start(int nodes) {
  std::unique_ptr<NatsCluster> c(new NatsCluster());
  c->root_ = MakeTempDir("keystrel-cluster");
  if (c->root_.empty()) return Fail("nats cluster: no temporary directory");
  for (int i = 0; i < nodes; ++i) {
    Node n;
    n.name = fmt::format("node{}", i + 1);
    n.client_port = FreePort();
    n.cluster_port = FreePort();
    n.store = c->root_ + "/" + n.name;
    n.log = c->root_ + "/" + n.name + ".log";
    c->nodes_.push_back(n);
  }
  for (size_t i = 0; i < c->nodes_.size(); ++i) {
    if (auto s = c->Launch(i); !s) return Fail(s.error());
  }
  // Every node accepts clients.
  auto until = std::chrono::steady_clock::now() + kClusterWait;
  for (size_t i = 0; i < c->nodes_.size(); ++i) {
    if (auto s = c->WaitAccepting(i, until); !s) return Fail(s.error());
  }
  return c;
}

Status NatsCluster::WaitAccepting(size_t node, std::chrono::steady_clock::time_point until) const {
  while (true) {
    natsConnection* nc = nullptr;
    bool up = natsConnection_ConnectTo(&nc, Url(int(node)).c_str()) == NATS_OK;
    natsConnection_Destroy(nc);
    if (up) return Ok();
    if (std::chrono::steady_clock::now() >= until) {
      return Fail("nats cluster: " + nodes_[node].name + " not up\n" + Log(int(node)));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Status NatsCluster::Restart(int node) {
  if (nodes_[size_t(node)].pid > 0) return Fail("nats cluster: restart of a running node");
  if (auto s = Launch(size_t(node)); !s) return s;
  return WaitAccepting(size_t(node), std::chrono::steady_clock::now() + kClusterWait);
}

NatsCluster::~NatsCluster() {
  // The nodes go first because their stores and logs lie under root_. The removal reports failure
  // through ec, as a destructor must not throw.
  for (size_t i = 0; i < nodes_.size(); ++i) Kill(int(i));
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string NatsCluster::Url(int node) const {
  return fmt::format("nats://127.0.0.1:{}", nodes_[size_t(node)].client_port);
}

std::string NatsCluster::Urls() const {
  std::string out;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i > 0) out += ",";
    out += Url(int(i));
  }
  return out;
}

Status NatsCluster::Launch(size_t node) {
  Node& n = nodes_[node];
  std::string routes;
  // Names are unique, so comparing them leaves out the node itself: with three nodes, node2 gets
  // the cluster ports of node1 and node3.
  for (const auto& other : nodes_) {
    if (other.name == n.name) continue;
    if (!routes.empty()) routes += ",";
    routes += fmt::format("nats://127.0.0.1:{}", other.cluster_port);
  }
  std::vector<std::string> args = {"nats-server",
                                   "-js",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(n.client_port),
                                   "-sd",
                                   n.store,
                                   "-n",
                                   n.name,
                                   "--cluster_name",
                                   "keystrel-reliability",
                                   "--cluster",
                                   fmt::format("nats://127.0.0.1:{}", n.cluster_port),
                                   "--routes",
                                   routes};
  auto pid = SpawnWithLog(std::move(args), n.log, "nats cluster");
  if (!pid) return Fail(pid.error());
  n.pid = *pid;
  return Ok();
}

Status NatsCluster::CreateStream(int replicas) {
  return CreateStream(std::string(kStreamName),
                      {std::string(kCommandPrefix) + ".>", std::string(kResponsePrefix) + ".>",
                       std::string(kReplyPrefix) + ".>"},
                      replicas);
}

Status NatsCluster::CreateStream(const std::string& name, const std::vector<std::string>& subjects,
                                 int replicas) {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, Urls().c_str());
  if (s != NATS_OK) return Fail("nats cluster: connect: " + NatsErrorText(s));
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) {
    natsConnection_Destroy(nc);
    return Fail("nats cluster: JetStream: " + NatsErrorText(s));
  }
  std::vector<const char*> subj;
  for (const auto& x : subjects) subj.push_back(x.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subj.data();
  cfg.SubjectsLen = int(subj.size());
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  std::string last;
  Status result = Fail("nats cluster: stream not created");
  auto until = std::chrono::steady_clock::now() + kClusterWait;
  while (std::chrono::steady_clock::now() < until) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    if (s == NATS_OK || jerr == JSStreamNameExistErr) {
      result = Ok();
      break;
    }
    last = NatsErrorText(s);
    result = Fail("nats cluster: create stream: " + last);
    std::this_thread::sleep_for(kPoll * 4);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return result;
}

Result<int> NatsCluster::Leader(const std::string& stream, const std::string& consumer) const {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, Urls().c_str());
  if (s != NATS_OK) return Fail("nats cluster: connect: " + NatsErrorText(s));
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, nullptr);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const char* leader = nullptr;
  jsStreamInfo* si = nullptr;
  jsConsumerInfo* ci = nullptr;
  if (s == NATS_OK && consumer.empty()) {
    s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &jerr);
    if (s == NATS_OK && si->Cluster != nullptr) leader = si->Cluster->Leader;
  } else if (s == NATS_OK) {
    s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
    if (s == NATS_OK && ci->Cluster != nullptr) leader = ci->Cluster->Leader;
  }
  Result<int> out = Fail("nats cluster: " + stream + " " + consumer + " has no leader");
  if (s != NATS_OK) out = Fail("nats cluster: info of " + stream + ": " + NatsErrorText(s));
  for (size_t i = 0; leader != nullptr && i < nodes_.size(); ++i) {
    if (nodes_[i].name == leader) out = int(i);
  }
  jsStreamInfo_Destroy(si);
  jsConsumerInfo_Destroy(ci);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

Result<int> NatsCluster::LeadElsewhere(int node, const std::string& stream,
                                       const std::string& consumer) {
  const std::string api = consumer.empty()
                              ? "$JS.API.STREAM.LEADER.STEPDOWN." + stream
                              : "$JS.API.CONSUMER.LEADER.STEPDOWN." + stream + "." + consumer;
  auto until = std::chrono::steady_clock::now() + kClusterWait;
  Result<int> leader = Leader(stream, consumer);
  while (std::chrono::steady_clock::now() < until) {
    if (leader && *leader != node) return leader;
    if (leader) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, Urls().c_str()) == NATS_OK) {
        natsMsg* reply = nullptr;
        (void)natsConnection_RequestString(&reply, nc, api.c_str(), "", 5000);
        natsMsg_Destroy(reply);
      }
      natsConnection_Destroy(nc);
    }
    std::this_thread::sleep_for(kPoll * 10);
    leader = Leader(stream, consumer);
  }
  return Fail("nats cluster: " + stream + " " + consumer + " still led by node " +
              std::to_string(node));
}

void NatsCluster::Pause(int node) {
  if (nodes_[size_t(node)].pid > 0) kill(nodes_[size_t(node)].pid, SIGSTOP);
}

Result<int> NatsCluster::StreamLeader() const {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, Urls().c_str());
  if (s != NATS_OK) return Fail("nats cluster: connect: " + NatsErrorText(s));
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, nullptr);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Each step runs only if the one before succeeded, and every path reaches the common cleanup
  // below, where the destroy calls accept null.
  if (s == NATS_OK) s = js_GetStreamInfo(&si, js, std::string(kStreamName).c_str(), nullptr, &jerr);
  Result<int> out = Fail("nats cluster: stream has no leader");
  if (s != NATS_OK) out = Fail("nats cluster: stream info: " + NatsErrorText(s));
  if (s == NATS_OK && si->Cluster != nullptr && si->Cluster->Leader != nullptr) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // The server reports its leader by the name Launch passed with -n, so "node2" becomes index
      // 1. With no match the "no leader" error stands.
      if (nodes_[i].name == si->Cluster->Leader) out = int(i);
    }
  }
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

void NatsCluster::Kill(int node) {
  Node& n = nodes_[size_t(node)];
  if (n.pid <= 0) return;
  kill(n.pid, SIGKILL);
  kill(n.pid, SIGCONT);  // a paused node ends as well
  int status = 0;
  waitpid(n.pid, &status, 0);
  n.pid = -1;
}

std::string NatsCluster::Log(int node) const {
  std::ifstream in(nodes_[size_t(node)].log);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Keeps the last 4000 bytes, where the reason for a failed start is likeliest. A log that cannot
  // be opened gives an empty string.
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace keystrel::testing
