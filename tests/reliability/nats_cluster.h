// NatsCluster: a cluster of real `nats-server -js` nodes on loopback for reliability tests,
// each with its own JetStream store in one private temporary directory (removed on
// destruction, with every node stopped).
//
//   auto cluster = NatsCluster::Start(3);
//   ASSERT_TRUE(cluster) << cluster.error().message();
//   (*cluster)->CreateStream(3);            // the command stream, replicated on every node
//   (*cluster)->Kill(1);                    // SIGKILL one node
//
// Thread-compatible: one thread drives a NatsCluster.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

class NatsCluster {
 public:
  // Starts `nodes` nodes routed to each other and waits (bounded) until every node accepts
  // clients and JetStream answers through the first node.
  static runkit::Result<std::unique_ptr<NatsCluster>> Start(int nodes);
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // "nats://127.0.0.1:<p1>,nats://127.0.0.1:<p2>,..." : every node's client URL.
  std::string Urls() const;
  std::string Url(int node) const;
  int Size() const { return int(nodes_.size()); }

  // Creates the stream the NatsServer fixture creates (same name and subjects), file-backed
  // with `replicas` copies; retried within the bound while the cluster elects its leaders.
  runkit::Status CreateStream(int replicas);

  // A file-backed stream `name` capturing `subjects`, with `replicas` copies (retried as above).
  runkit::Status CreateStream(const std::string& name, const std::vector<std::string>& subjects,
                              int replicas);

  // The node that leads the stream now (its index), or an error.
  runkit::Result<int> StreamLeader() const;
  // The node that leads stream `stream`, or consumer `consumer` of it when not empty.
  runkit::Result<int> Leader(const std::string& stream, const std::string& consumer = "") const;
  // Asks the leader of `stream` (or of its consumer `consumer`) to step down until a node
  // other than `node` leads it (bounded); the leader then, or an error.
  runkit::Result<int> LeadElsewhere(int node, const std::string& stream,
                                    const std::string& consumer = "");

  // Stops node `node` (SIGSTOP: its connections stay open and carry nothing). Kill ends it; a
  // stopped node let go on would call elections at once with its stale timers and unsettle
  // the whole cluster for seconds.
  void Pause(int node);

  // Ends node `node` at once with SIGKILL and reaps it.
  void Kill(int node);
  // Starts a killed node `node` again with its store, and waits (bounded) until it accepts
  // clients.
  runkit::Status Restart(int node);
  bool Running(int node) const { return nodes_[size_t(node)].pid > 0; }

  // The end of node `node`'s log (for failure messages).
  std::string Log(int node) const;

 private:
  struct Node {
    std::string name;
    int client_port = 0;
    int cluster_port = 0;
    std::string store;
    std::string log;
    pid_t pid = -1;
  };
  NatsCluster() = default;
  runkit::Status Launch(size_t node);
  // Waits until node `node` accepts clients or `until` has passed.
  runkit::Status WaitAccepting(size_t node, std::chrono::steady_clock::time_point until) const;

  std::string root_;
  std::vector<Node> nodes_;
};

}  // namespace keystrel::testing
