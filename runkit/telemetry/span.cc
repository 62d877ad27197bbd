#include "runkit/telemetry/span.h"

#include "runkit/telemetry/span_processor.h"

namespace runkit::telemetry {

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The overwritten span has to end here, while its own processor and clock are still in place.
    End();
    context_ = std::move(other.context_);
    data_ = std::move(other.data_);
    processor_ = std::move(other.processor_);
    clock_ = other.clock_;
  }
  return *this;
}

void Span::SetName(std::string name) {
  if (data_) data_->name = std::move(name);
}

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (data_) telemetry::SetAttribute(data_->attributes, key, std::move(value));
}

void Span::AddEvent(std::string name, Attributes attributes) {
  if (data_) {
    data_->events.push_back({clock_->Now().UnixNano(), std::move(name), std::move(attributes)});
  }
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!data_ || code == StatusCode::kUnset || data_->status == StatusCode::kOk) return;
  data_->status = code;
  data_->statusMessage = code == StatusCode::kError ? std::string(description) : "";
}

void Span::End() {
  if (!data_) return;
  data_->endUnixNano = clock_->Now().UnixNano();
  std::unique_ptr<SpanData> data = std::move(data_);
  processor_->OnEnd(std::move(*data));
  processor_.reset();
}

Context ContextWithSpan(const Context& ctx, const Span& span) {
  if (!span.context().IsValid()) return ctx;
  return ContextWithSpanContext(ctx, span.context());
}

}  // namespace runkit::telemetry
