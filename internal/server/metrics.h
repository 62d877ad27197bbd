// Metrics: keystrel's counters, served by the HTTP server as "/metrics" in the Prometheus text
// format.
//
//   keystrel_commands_total{operation,status}        commands answered, by operation and
//                                                    status ("success", "error", or
//                                                    "handler_error" when no response came)
//   keystrel_command_duration_seconds{operation}     time from dispatch to response
//   keystrel_response_publish_failures_total         responses that could not be published
//   keystrel_response_publish_retries_total          publishes of responses tried again
//   keystrel_commands_handed_back_total              commands handed back for redelivery
//                                                    because they could not be answered
//   keystrel_commands_over_delivery_limit_total      commands answered
//                                                    "delivery_limit_exceeded" instead of being
//                                                    carried out
//   keystrel_response_publish_permanent_failures_total  responses no delivery could publish
//                                                    (their commands acknowledged unanswered)
//   keystrel_response_publish_transient_failures_total  responses unpublished after their
//                                                    retries for a reason that may pass
//   keystrel_answers_kept_total                      answers kept for a command's redelivery
//   keystrel_kept_answers_sent_total                 kept answers sent on a redelivery
//   keystrel_nats_connected                          1 while commands can be taken (connected
//                                                    and subscribed), else 0
//   keystrel_commands_in_flight                      commands being carried out now
//   keystrel_commands_in_flight_limit                how many may be carried out at once
//   keystrel_consumer_pending_commands               in the stream, not yet delivered
//   keystrel_consumer_ack_pending_commands           delivered, not yet acknowledged
//   keystrel_consumer_redelivered_commands           delivered more than once, not yet
//                                                    acknowledged
//   keystrel_consumer_waiting_pull_requests          the group's pull requests waiting
//   keystrel_vault_request_retries_total             Vault requests sent again after a failure
//                                                    that passes (refused, sealed, 429, ...)
// The four consumer gauges show the group consumer's latest reading (SetBacklog); they are
// absent before the first.
//
// The Vault metrics (vault_metrics.h) are registered beside these and served with them.
//
// Operation names arrive from outside; names the service does not know are counted under
// "unknown" so that a stream of made-up names cannot grow the label set without bound.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace keystrel::server {

class Metrics {
 public:
  // `knownOperations`: the operation names recorded under their own label.
  explicit Metrics(const std::vector<std::string>& knownOperations);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void RecordCommand(std::string_view operation, std::string_view status,
                     std::chrono::nanoseconds duration);

  // Where the running count of responses that failed to publish is read from, at every scrape.
  // Set it before the server serves; without it the count stays 0.
  void SetPublishFailures(std::function<uint64_t()> source);
  // The same for the running count of publish retries.
  void SetPublishRetries(std::function<uint64_t()> source);
  // The same for the running count of commands handed back for redelivery.
  void SetHandBacks(std::function<uint64_t()> source);
  // The same for the running count of commands refused over the delivery limit.
  void SetOverDelivered(std::function<uint64_t()> source);

  // A command began or ended being carried out (InstrumentedHandler); any thread.
  void CommandStarted() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void CommandEnded() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  // How many commands the consumer carries out at once.
  void SetInFlightLimit(int64_t limit);

  // One reading of the group's JetStream consumer (backlog_poller.h).
  struct Backlog {
    uint64_t pending = 0;      // in the stream, not yet delivered
    uint64_t ackPending = 0;   // delivered, not yet acknowledged
    uint64_t redelivered = 0;  // delivered more than once, not yet acknowledged
    uint64_t waiting = 0;      // pull requests waiting on the server
  };
  void SetBacklog(const Backlog& backlog);

  // The registry every keystrel metric is served from, for families defined elsewhere
  // (VaultMetrics).
  prometheus::Registry& Registry() { return *registry_; }
  // The same for the running count of Vault requests sent again.
  void SetVaultRequestRetries(std::function<uint64_t()> source);
  // The same for the two kinds of publish failures, and for the answers kept and sent again.
  void SetPermanentFailures(std::function<uint64_t()> source);
  void SetTransientFailures(std::function<uint64_t()> source);
  void SetAnswersKept(std::function<uint64_t()> source);
  void SetKeptAnswersSent(std::function<uint64_t()> source);

  // The text exposition of every metric, with the connection gauge set to `natsConnected`.
  std::string Scrape(bool natsConnected);

 private:
  // A counter that follows a running count kept elsewhere, read at every scrape.
  struct Mirror {
    prometheus::Counter& counter;
    std::function<uint64_t()> source;
    uint64_t seen = 0;
    void CatchUp();
  };

  std::string operationLabel(std::string_view operation) const;
  // The series of one operation label and status, made on first use. The library builds a
  // new metric (and finds it already there) at every Add: each is made once and kept here.
  prometheus::Counter& commandCounter(const std::string& operation, std::string_view status);
  prometheus::Histogram& durationHistogram(const std::string& operation);

  const std::set<std::string, std::less<>> known_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& commands_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& natsConnected_;

  std::mutex seriesMu_;                                                // guards the two maps below
  std::map<std::string, prometheus::Counter*, std::less<>> counters_;  // "operation\nstatus"
  std::map<std::string, prometheus::Histogram*, std::less<>> histograms_;

  std::mutex mu_;  // guards the mirrors
  Mirror publishFailures_;
  Mirror publishRetries_;
  Mirror handBacks_;
  Mirror overDelivered_;
  Mirror vaultRequestRetries_;
  Mirror permanentFailures_;
  Mirror transientFailures_;
  Mirror answersKept_;
  Mirror keptAnswersSent_;

  std::atomic<int64_t> inFlight_{0};
  prometheus::Gauge& inFlightGauge_;
  prometheus::Gauge& inFlightLimit_;

  // The backlog gauges, made at the first reading so that "not read yet" is no series at all.
  struct BacklogGauges;
  std::mutex backlogMu_;  // guards backlog_
  std::unique_ptr<BacklogGauges> backlog_;
};

}  // namespace keystrel::server
