// SpanContext: the part of a span that travels (trace and span ID, W3C trace flags and
// tracestate), and the slot of a Context that holds the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/telemetry/ids.h"

namespace runkit::telemetry {

// W3C trace-flags bits that keystrel knows; every other bit is sent as zero.
inline constexpr uint8_t kFlagSampled = 0x01;
inline constexpr uint8_t kFlagRandom = 0x02;
inline constexpr uint8_t kKnownFlags = kFlagSampled | kFlagRandom;

struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};
  uint8_t flags = 0;       // W3C trace flags, known bits only
  std::string traceState;  // W3C tracestate text, already validated ("" for none)
  bool remote = false;     // came from a propagator's Extract rather than a local span

  // Both identifiers non-zero.
  bool IsValid() const { return !IsZero(traceId) && !IsZero(spanId); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A context derived from `ctx` whose current span context is `sc`.
Context ContextWithSpanContext(const Context& ctx, SpanContext sc);
// The current span context of `ctx`, or nullopt when it has none (or only an invalid one).
std::optional<SpanContext> SpanContextFromContext(const Context& ctx);

// W3C tracestate: at most 32 "key=value" members. A header that breaks any rule (a key or
// value outside the grammar, more than 32 members, a key given twice) yields nullopt: the
// whole tracestate is dropped, which never affects the traceparent. Blank space around members
// and empty members are allowed; the result is the members joined by "," without blanks.
std::optional<std::string> NormalizeTraceState(std::string_view header);

}  // namespace runkit::telemetry
