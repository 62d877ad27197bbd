// The W3C propagators: Trace Context ("traceparent", "tracestate") and Baggage ("baggage"),
// and the composite of both that keystrel installs.
//
// Extraction never fails: a header that breaks its rules is ignored (an invalid traceparent
// also discards the tracestate; an invalid tracestate leaves the traceparent valid), and what
// cannot be read is simply not stored in the context. All propagators are stateless and
// thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/propagation.h"
#include "runkit/telemetry/span_context.h"

namespace runkit::telemetry {

inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Reads a traceparent value: "00-<32 hex>-<16 hex>-<2 hex>" in lower-case hex, blanks around
// it allowed. A later version (01 to fe) is read at the same offsets and may carry further
// "-"-separated fields, which are ignored; version ff, all-zero IDs, upper-case or non-hex
// digits and wrong lengths are invalid. Only the known flag bits are kept. The result is a
// remote span context without tracestate; nullopt when the value is invalid.
std::optional<SpanContext> ParseTraceParent(std::string_view value);

// "00-<trace id>-<span id>-<flags>" of a valid span context (known flag bits only).
std::string FormatTraceParent(const SpanContext& sc);

// Extract: stores the remote span context (with its tracestate) in the context.
// Inject: writes traceparent, and tracestate when not empty, for a valid span context.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
};

// Extract: merges the members of "baggage" over the context's baggage (the header's value wins
// for a key both hold). Inject: writes "baggage" when the context carries any.
class BaggagePropagator final : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;
};

// Runs its propagators in order, each on the result of the one before.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// W3C Trace Context followed by W3C Baggage.
std::shared_ptr<TextMapPropagator> NewW3CPropagator();

}  // namespace runkit::telemetry
