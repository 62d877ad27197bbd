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
//   keystrel_response_publish_permanent_failures_total  responses no delivery could publish
//                                                    (their commands acknowledged unanswered)
//   keystrel_response_publish_transient_failures_total  responses unpublished after their
//                                                    retries for a reason that may pass
//   keystrel_answers_kept_total                      answers kept for a command's redelivery
//   keystrel_kept_answers_sent_total                 kept answers sent on a redelivery
//   keystrel_nats_connected                          1 while commands can be taken (connected
//                                                    and subscribed), else 0
//
// Operation names arrive from outside; names the service does not know are counted under
// "unknown" so that a stream of made-up names cannot grow the label set without bound.
// Thread-safe.
#pragma once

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

  std::mutex series_mu_;                                               // guards the two maps below
  std::map<std::string, prometheus::Counter*, std::less<>> counters_;  // "operation\nstatus"
  std::map<std::string, prometheus::Histogram*, std::less<>> histograms_;

  std::mutex mu_;  // guards the mirrors
  Mirror publishFailures_;
  Mirror publishRetries_;
  Mirror handBacks_;
  Mirror permanentFailures_;
  Mirror transientFailures_;
  Mirror answersKept_;
  Mirror keptAnswersSent_;
};

}  // namespace keystrel::server
