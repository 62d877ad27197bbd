#include "internal/server/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace keystrel::server {
namespace {

// Commands run from microseconds (built-in operations) to the 30-second deadline.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

std::shared_ptr<prometheus::Registry> newRegistry() {
  return std::make_shared<prometheus::Registry>();
}

}  // namespace

// Complete before the constructor, which destroys it when a later member fails to build.
struct Metrics::BacklogGauges {
  prometheus::Gauge& pending;
  prometheus::Gauge& ackPending;
  prometheus::Gauge& redelivered;
  prometheus::Gauge& waiting;
};

Metrics::Metrics(const std::vector<std::string>& knownOperations)
    : known_(knownOperations.begin(), knownOperations.end()),
      registry_(newRegistry()),
      commands_(prometheus::BuildCounter()
                    .Name("keystrel_commands_total")
                    .Help("Commands answered, by operation and response status")
                    .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("keystrel_command_duration_seconds")
                     .Help("Time from dispatch to response, by operation")
                     .Register(*registry_)),
      natsConnected_(
          prometheus::BuildGauge()
              .Name("keystrel_nats_connected")
              .Help("1 while commands can be taken from NATS (connected and subscribed), else 0")
              .Register(*registry_)
              .Add({})),
      publishFailures_{prometheus::BuildCounter()
                           .Name("keystrel_response_publish_failures_total")
                           .Help("Responses that could not be published")
                           .Register(*registry_)
                           .Add({})},
      publishRetries_{prometheus::BuildCounter()
                          .Name("keystrel_response_publish_retries_total")
                          .Help("Publishes of responses tried again after a failure")
                          .Register(*registry_)
                          .Add({})},
      handBacks_{prometheus::BuildCounter()
                     .Name("keystrel_commands_handed_back_total")
                     .Help("Commands handed back for redelivery because they could not be "
                           "answered")
                     .Register(*registry_)
                     .Add({})},
      overDelivered_{prometheus::BuildCounter()
                         .Name("keystrel_commands_over_delivery_limit_total")
                         .Help("Commands delivered more often than the delivery limit, answered "
                               "delivery_limit_exceeded without being carried out")
                         .Register(*registry_)
                         .Add({})},
      vaultRequestRetries_{prometheus::BuildCounter()
                               .Name("keystrel_vault_request_retries_total")
                               .Help("Vault requests sent again after a failure that passes "
                                     "(refused connection, sealed, standby, 429, 502, 503, 504)")
                               .Register(*registry_)
                               .Add({})},
      permanentFailures_{prometheus::BuildCounter()
                             .Name("keystrel_response_publish_permanent_failures_total")
                             .Help("Responses that no delivery could publish; their commands "
                                   "were acknowledged without an answer")
                             .Register(*registry_)
                             .Add({})},
      transientFailures_{prometheus::BuildCounter()
                             .Name("keystrel_response_publish_transient_failures_total")
                             .Help("Responses still unpublished after their retries for a "
                                   "reason that may pass; their commands were handed back")
                             .Register(*registry_)
                             .Add({})},
      answersKept_{prometheus::BuildCounter()
                       .Name("keystrel_answers_kept_total")
                       .Help("Answers kept for the redelivery of their commands")
                       .Register(*registry_)
                       .Add({})},
      keptAnswersSent_{prometheus::BuildCounter()
                           .Name("keystrel_kept_answers_sent_total")
                           .Help("Kept answers sent on a redelivery, without carrying the "
                                 "command out again")
                           .Register(*registry_)
                           .Add({})},
      inFlightGauge_(prometheus::BuildGauge()
                         .Name("keystrel_commands_in_flight")
                         .Help("Commands being carried out now")
                         .Register(*registry_)
                         .Add({})),
      inFlightLimit_(prometheus::BuildGauge()
                         .Name("keystrel_commands_in_flight_limit")
                         .Help("How many commands keystrel carries out at once "
                               "(nats.subscriber.max_in_flight)")
                         .Register(*registry_)
                         .Add({})) {}

Metrics::~Metrics() = default;

// Operation names outside the known set share one label, so arbitrary command input cannot create
// new series without bound.
std::string Metrics::operationLabel(std::string_view operation) const {
  if (known_.contains(operation)) return std::string(operation);
  return "unknown";
}

prometheus::Counter& Metrics::commandCounter(const std::string& operation,
                                             std::string_view status) {
  std::string key = operation + '\n' + std::string(status);
  std::lock_guard lock(seriesMu_);
  auto it = counters_.find(key);
  if (it == counters_.end()) {
    auto& made = commands_.Add({{"operation", operation}, {"status", std::string(status)}});
    it = counters_.emplace(std::move(key), &made).first;
  }
  return *it->second;
}

prometheus::Histogram& Metrics::durationHistogram(const std::string& operation) {
  std::lock_guard lock(seriesMu_);
  auto it = histograms_.find(operation);
  if (it == histograms_.end()) {
    auto& made = durations_.Add({{"operation", operation}}, kDurationBuckets);
    it = histograms_.emplace(operation, &made).first;
  }
  return *it->second;
}

void Metrics::RecordCommand(std::string_view operation, std::string_view status,
                            std::chrono::nanoseconds duration) {
  // Both series take the same folded label, so counts and durations stay comparable.
  std::string op = operationLabel(operation);
  commandCounter(op, status).Increment();
  // Converts to seconds, the unit of the bucket bounds: 250 ms is observed as 0.25.
  durationHistogram(op).Observe(std::chrono::duration<double>(duration).count());
}

void Metrics::Mirror::CatchUp() {
  if (!source) return;
  // A counter only goes up: bring it level with the running count.
  uint64_t now = source();
  // With seen at 3 and a source at 5, the counter rises by 2 and seen becomes 5. A source that
  // falls back adds nothing until it passes seen again, and installing a new source does not reset
  // seen.
  if (now > seen) {
    counter.Increment(double(now - seen));
    seen = now;
  }
}

void Metrics::SetPublishFailures(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  publishFailures_.source = std::move(source);
}

void Metrics::SetPublishRetries(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  publishRetries_.source = std::move(source);
}

void Metrics::SetHandBacks(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  handBacks_.source = std::move(source);
}

void Metrics::SetOverDelivered(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  overDelivered_.source = std::move(source);
}

void Metrics::SetInFlightLimit(int64_t limit) { inFlightLimit_.Set(double(limit)); }

void Metrics::SetBacklog(const Backlog& b) {
  std::lock_guard lock(backlogMu_);
  if (!backlog_) {
    auto gauge = [this](const char* name, const char* help) -> prometheus::Gauge& {
      return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
    };
    backlog_ = std::make_unique<BacklogGauges>(BacklogGauges{
        gauge("keystrel_consumer_pending_commands",
              "Commands in the stream that the group's consumer has not delivered yet"),
        gauge("keystrel_consumer_ack_pending_commands",
              "Commands the group's consumer delivered that are not acknowledged yet"),
        gauge("keystrel_consumer_redelivered_commands",
              "Commands delivered more than once that are not acknowledged yet"),
        gauge("keystrel_consumer_waiting_pull_requests",
              "Pull requests of the group's processes waiting on the server"),
    });
  }
  backlog_->pending.Set(double(b.pending));
  backlog_->ackPending.Set(double(b.ackPending));
  backlog_->redelivered.Set(double(b.redelivered));
  backlog_->waiting.Set(double(b.waiting));
}

void Metrics::SetVaultRequestRetries(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  vaultRequestRetries_.source = std::move(source);
}

void Metrics::SetPermanentFailures(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  permanentFailures_.source = std::move(source);
}

void Metrics::SetTransientFailures(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  transientFailures_.source = std::move(source);
}

void Metrics::SetAnswersKept(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  answersKept_.source = std::move(source);
}

void Metrics::SetKeptAnswersSent(std::function<uint64_t()> source) {
  std::lock_guard lock(mu_);
  keptAnswersSent_.source = std::move(source);
}

std::string Metrics::Scrape(bool natsConnected) {
  {
    std::lock_guard lock(mu_);
    publishFailures_.CatchUp();
    publishRetries_.CatchUp();
    handBacks_.CatchUp();
    overDelivered_.CatchUp();
    vaultRequestRetries_.CatchUp();
    permanentFailures_.CatchUp();
    transientFailures_.CatchUp();
    answersKept_.CatchUp();
    keptAnswersSent_.CatchUp();
  }
  natsConnected_.Set(natsConnected ? 1 : 0);
  inFlightGauge_.Set(double(inFlight_.load(std::memory_order_relaxed)));
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace keystrel::server
