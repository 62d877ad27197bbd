// The surroundings of keystrel's reliability tests: real keystrel processes (build/keystrel) in
// one queue group against a real nats-server, driven by the load driver of bench/load, with
// the answers checked against what the JetStream stream holds.
//
// A test starts processes with StartKeystrel, runs load with RunLoad (optionally doing
// something "mid-load" once a number of commands were answered), and checks with Ledger that
// every command stored in the stream has a response in the stream, and how many.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/load/load_driver.h"
#include "tests/e2e/keystrel_process.h"
#include "tests/support/fakes/registry_fake.h"
#include "tests/support/nats/js_client.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::testing {

// The one bound of the waits in these tests beyond the NATS fixture's own.
inline constexpr std::chrono::milliseconds kReliabilityWait{30000};

// What the stream holds for one load run.
struct Ledger {
  uint64_t commands = 0;                // distinct commands stored
  std::map<std::string, int> answers;   // instance id -> responses stored for it
  std::vector<std::string> unanswered;  // stored commands without a response
  uint64_t duplicates = 0;              // responses beyond the first
};

// One running keystrel with the HTTP port it serves.
struct Worker {
  std::unique_ptr<KeystrelProcess> process;
  int port = 0;
};

class ReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The environment of one keystrel with the in-memory store in kQueueGroup, pointed at
  // `nats_url` (Url() when empty) and at the registry fake, serving on `port`.
  Env KeystrelEnv(int port, const std::string& nats_url = "") const;

  // Starts a keystrel with KeystrelEnv plus `extra` and waits until it answers a command.
  Worker StartKeystrel(const Env& extra = {}, const std::string& nats_url = "");

  // Creates the queue group's durable consumer as keystrel would, but with `ack_wait`, so that
  // a test sees redeliveries within seconds (keystrel uses an existing durable as it is).
  void PrecreateDurable(std::chrono::milliseconds ack_wait, JetStreamClient* client = nullptr);

  // Runs `options` against the running processes. When `at_answered` > 0, `mid_load` runs on
  // the test's thread once that many measured commands were answered (bounded wait).
  bench::LoadReport RunLoad(bench::LoadOptions options, uint64_t at_answered = 0,
                            const std::function<void()>& mid_load = {});

  // The default options: the fixture's server, a run id of its own, echo commands.
  bench::LoadOptions Load(uint64_t count, int in_flight, const std::string& run_id) const;

  // Reads the stream for `run_id`'s commands and responses (retried within kReliabilityWait).
  Ledger ReadLedger(const std::string& run_id, JetStreamClient* client = nullptr);

  // Reads the ledger of `run_id` again until every stored command has a response in the
  // stream or `bound` has passed. A command whose answer could not be stored is handed
  // back and answered again only after its redelivery delay, which may come after the load
  // driver has finished: the driver also counts answers that reached it but not the stream.
  Ledger ReadLedgerOnceAnswered(const std::string& run_id,
                                std::chrono::milliseconds bound = kReliabilityWait);

  // Checks the stream's record of `run_id` after a fault, once every command has had time for
  // its redelivery: `commands` stored, every worker still running, and each stored command
  // answered or its response counted by a worker as failed to publish. Prints the figures, and
  // on failure the workers' log lines about the first unanswered commands.
  void ExpectNothingLostUnnoticed(const std::string& run_id, uint64_t commands,
                                  const std::vector<Worker>& workers);

  // The sum of the Prometheus samples named `name` (over all their labels) at port's
  // /metrics; -1 when unreadable or absent.
  static double Metric(int port, const std::string& name);

  // The URL(s) keystrel, the driver and the durable's creation use: the fixture's server, or
  // what a test put in cluster_url_.
  std::string Url() const { return cluster_url_.empty() ? nats_->Url() : cluster_url_; }

  std::unique_ptr<NatsServer> nats_;
  std::string cluster_url_;
  std::unique_ptr<JetStreamClient> client_;
  RegistryFake registry_;
  int probes_ = 0;
};

}  // namespace keystrel::testing
