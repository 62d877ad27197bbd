// Trace and span identifiers: their byte forms, their lower-case hex text and the random
// generator that makes new ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runkit::telemetry {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// True when every byte is zero (the invalid identifier).
template <size_t N>
bool IsZero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// Lower-case hex: 32 characters for a trace ID, 16 for a span ID.
std::string ToHex(const TraceId& id);
std::string ToHex(const SpanId& id);

// Reads exactly 32 (or 16) lower-case hex characters; nullopt for any other text. An all-zero
// identifier is returned as read: callers decide whether it is valid.
std::optional<TraceId> ParseTraceId(std::string_view hex);
std::optional<SpanId> ParseSpanId(std::string_view hex);

// Makes new identifiers. Implementations must be thread-safe.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  virtual TraceId NewTraceId() = 0;
  virtual SpanId NewSpanId() = 0;
};

// Uniformly random, never all-zero identifiers from a generator per thread, seeded from the
// kernel (getrandom) when a thread first asks and again in a child after fork(), so that
// neither threads nor forked processes repeat each other's identifiers. Never destroyed.
IdGenerator& RandomIdGenerator();

}  // namespace runkit::telemetry
