// LoadDriver: the workflow engine's side of the command path under load, for the benchmarks
// in bench/ and the reliability tests in tests/reliability.
//
// It publishes commands through JetStream (each with a "Nats-Msg-Id" equal to its instance
// identifier, so that a re-publication after a lost acknowledgement is stored once), keeps at
// most `inFlight` commands unanswered, and collects every response from the response subjects
// "<response_prefix>.<instance id>" on a plain subscription. Each command has its own instance
// identifier "<run_id>-<n>", so a response names its command by its subject.
//
//   LoadOptions o;
//   o.url = server->Url(); o.count = 10000; o.inFlight = 32;
//   LoadDriver driver(o);
//   auto report = driver.Run();                 // blocks; bounded by the options' waits
//   if (report) fmt::print("{}\n", report->Summary());
//
// Run is called once. Answered() and Sent() may be read from any thread while Run works (for
// a test that acts "mid-load").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::bench {

// What each command asks for.
enum class Workload {
  kEcho,     // echo with a short message
  kSecrets,  // set_secret and get_secret in turn over 1024 keys (a set precedes its get)
  kGet,      // get_secret of one key, which Run stores first with one set_secret
  kSet,      // set_secret over 1024 keys in turn
  // rotate_approle_secret_id of the AppRole role "load" (which must exist), with the command's
  // instance identifier in the secret ID's metadata ({"command": id}): each run of the
  // operation leaves a request that names its command.
  kRotate,
};

// "echo", "secrets", "get", "set", "rotate"; an error for any other name.
runkit::Result<Workload> ParseWorkload(std::string_view name);

struct LoadOptions {
  std::string url = "nats://127.0.0.1:4222";  // or several, separated by commas
  // Commands go to "<subject_prefix>.<operation>".
  std::string subjectPrefix = "wf.cmd.keystrel";
  std::string responsePrefix = "wf.resp";
  // Distinguishes this run's instance identifiers from any other run's on the same stream.
  std::string runId = "load";
  Workload workload = Workload::kEcho;
  uint64_t count = 10000;  // measured commands
  uint64_t warmup = 0;     // commands sent and answered before the measured ones
  int inFlight = 32;       // most commands unanswered at once
  // Commands published per second, at a steady pace; 0: as fast as `inFlight` allows.
  double rate = 0;
  // A command unanswered this long stops holding its in-flight place (it may still be answered
  // later and is then counted); a lost command cannot stall the run.
  std::chrono::milliseconds slotTimeout{60000};
  // After the last publication, how long Run waits for the remaining answers.
  std::chrono::milliseconds answerWait{60000};
  // When publications go unacknowledged this long, the pending ones are published again.
  std::chrono::milliseconds republishAfter{3000};
};

struct LoadReport {
  uint64_t sent = 0;         // distinct measured commands published (acknowledged by the stream)
  uint64_t republished = 0;  // publications repeated after a failure or a lost acknowledgement
  uint64_t answered = 0;     // distinct measured commands with at least one response
  uint64_t duplicates = 0;   // responses beyond the first for a command
  uint64_t notSuccess = 0;   // first responses whose status was not "success"
  std::vector<std::string> missing;  // instance identifiers never answered
  double seconds = 0;                // from the first measured publication to the last answer
  // Latencies of first answers, publication to response, in microseconds, sorted.
  std::vector<double> latenciesUs;

  double Throughput() const { return seconds > 0 ? double(answered) / seconds : 0; }
  // The q-quantile (0..1) of the latencies in microseconds; 0 when there are none.
  double Quantile(double q) const;
  // One line: count, throughput, p50/p90/p99/max in milliseconds, duplicates, missing.
  std::string Summary() const;
};

class LoadDriver {
 public:
  explicit LoadDriver(LoadOptions options);
  ~LoadDriver();
  LoadDriver(const LoadDriver&) = delete;
  LoadDriver& operator=(const LoadDriver&) = delete;

  // Connects, subscribes to the responses, runs the warm-up and the measured commands, waits
  // for the answers (bounded by answerWait) and reports. Fails only when the driver cannot
  // connect or subscribe; commands that stay unanswered are listed in the report.
  runkit::Result<LoadReport> Run();

  // Measured commands published so far / answered so far.
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Answered() const { return answered_.load(); }

  struct State;

 private:
  LoadOptions options_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> answered_{0};
  std::unique_ptr<State> state_;
};

// Creates the stream `stream` capturing "<subject_prefix>.>", "<response_prefix>.>" and
// "wf.reply.>" when it is missing, or else purges it and deletes its consumers, so that a run
// starts from an empty stream and every worker's durable consumer is created afresh.
runkit::Status PrepareStream(const std::string& url, const std::string& stream,
                             const std::string& subjectPrefix, const std::string& responsePrefix);

}  // namespace keystrel::bench
