// Spans: what a finished span records (SpanData) and the handle that code holds while the
// span runs (Span).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/telemetry/attributes.h"
#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/span_context.h"

namespace runkit::telemetry {

// The values are those of the OTLP encoding.
enum class SpanKind : int { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

// The library that made a span ("runkit/http").
struct InstrumentationScope {
  std::string name;
  std::string version;
};

// Something that happened at one moment of a span's life ("retry").
struct SpanEvent {
  int64_t timeUnixNano = 0;
  std::string name;
  Attributes attributes;
};

struct SpanData {
  SpanContext context;
  SpanId parentSpanId{};  // all zero for a root span
  bool parentRemote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t startUnixNano = 0;
  int64_t endUnixNano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;  // in the order they were added
  StatusCode status = StatusCode::kUnset;
  std::string statusMessage;  // only with kError
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

class SpanProcessor;

// A running span. A default-constructed Span, and a span the sampler dropped, records nothing
// (IsRecording() is false) but may still carry a valid context to propagate. Ending is
// idempotent; the destructor ends a span that was not ended. Move-only; one thread at a time.
class Span {
 public:
  Span() = default;
  ~Span() { End(); }
  Span(Span&&) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  bool IsRecording() const { return data_ != nullptr; }

  void SetName(std::string name);
  // Replaces an earlier value of the same key.
  void SetAttribute(std::string_view key, AttributeValue value);
  // Records an event named `name` at the current time.
  void AddEvent(std::string name, Attributes attributes = {});
  // Error with a description, or Ok; Unset is ignored, and nothing changes an Ok. The
  // description is kept only with Error.
  void SetStatus(StatusCode code, std::string_view description = {});
  // Takes the end time and hands the span to its processor (when recording).
  void End();

 private:
  friend class Tracer;
  Span(SpanContext context, std::unique_ptr<SpanData> data,
       std::shared_ptr<SpanProcessor> processor, Clock* clock)
      : context_(std::move(context)),
        data_(std::move(data)),
        processor_(std::move(processor)),
        clock_(clock) {}

  SpanContext context_;
  std::unique_ptr<SpanData> data_;  // null when not recording or ended
  std::shared_ptr<SpanProcessor> processor_;
  Clock* clock_ = nullptr;
};

// A context derived from `ctx` whose current span is `span` (its children's parent).
Context ContextWithSpan(const Context& ctx, const Span& span);

}  // namespace runkit::telemetry
