// Samplers: whether a new span is recorded and exported. Thread-safe and immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runkit/telemetry/span.h"
#include "runkit/telemetry/span_context.h"

namespace runkit::telemetry {

struct SamplingResult {
  bool sampled = false;    // recorded and exported; otherwise dropped
  std::string traceState;  // the tracestate of the new span (the parent's, unchanged)
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is the valid parent span context, or null for a root span.
  virtual SamplingResult ShouldSample(const SpanContext* parent, const TraceId& traceId,
                                      std::string_view name, SpanKind kind) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysOnSampler();
std::shared_ptr<const Sampler> AlwaysOffSampler();

// Samples a fixed fraction of traces, decided by the trace ID alone (the parent's flag is not
// looked at): the last 8 bytes of the ID, read big-endian and shifted right by one, sample when
// below fraction * 2^63. A higher fraction samples a superset of what a lower one samples;
// 1 or more samples everything, 0 or less nothing.
std::shared_ptr<const Sampler> TraceIdRatioBasedSampler(double fraction);

// Follows the parent's sampled flag when there is a parent (remote or local), and asks `root`
// for root spans.
std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root);

}  // namespace runkit::telemetry
