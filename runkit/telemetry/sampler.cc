#include "runkit/telemetry/sampler.h"

#include <fmt/format.h>

namespace runkit::telemetry {
namespace {

std::string ParentTraceState(const SpanContext* parent) {
  return parent != nullptr ? parent->traceState : "";
}

class Fixed final : public Sampler {
 public:
  explicit Fixed(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceId&, std::string_view,
                              SpanKind) const override {
    return {on_, ParentTraceState(parent)};
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class TraceIdRatio final : public Sampler {
 public:
  TraceIdRatio(double fraction, uint64_t bound) : fraction_(fraction), bound_(bound) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceId& traceId, std::string_view,
                              SpanKind) const override {
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | traceId[i];
    return {(x >> 1) < bound_, ParentTraceState(parent)};
  }
  std::string Description() const override {
    return fmt::format("TraceIdRatioBased{{{}}}", fraction_);
  }

 private:
  double fraction_;
  uint64_t bound_;
};

class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SpanContext* parent, const TraceId& traceId,
                              std::string_view name, SpanKind kind) const override {
    if (parent == nullptr) return root_->ShouldSample(parent, traceId, name, kind);
    return {parent->IsSampled(), parent->traceState};
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

std::shared_ptr<const Sampler> AlwaysOnSampler() { return std::make_shared<Fixed>(true); }
std::shared_ptr<const Sampler> AlwaysOffSampler() { return std::make_shared<Fixed>(false); }

std::shared_ptr<const Sampler> TraceIdRatioBasedSampler(double fraction) {
  // Taking 1 and above out here keeps the product below under 2^63, so its conversion to uint64_t
  // is in range.
  if (fraction >= 1) return AlwaysOnSampler();
  // Written as a negation so that NaN, which is neither above 0 nor at least 1, ends up here too.
  // A bound of 0 samples nothing, as no unsigned value is below it.
  if (!(fraction > 0)) return std::make_shared<TraceIdRatio>(0, 0);
  // 2^63 as a double is exact; the product truncates like an unsigned conversion should.
  return std::make_shared<TraceIdRatio>(fraction, uint64_t(fraction * 9223372036854775808.0));
}

std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root) {
  // The root must not be null: ParentBased calls it without a check.
  return std::make_shared<ParentBased>(std::move(root));
}

}  // namespace runkit::telemetry
