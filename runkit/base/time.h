// Wall-clock instants and their text forms.
//
// Time covers the whole range of RFC 3339 years (0000 to 9999) with nanoseconds. Its default
// value is the zero time, 0001-01-01T00:00:00Z, which keystrel uses for "unknown" (Unix seconds
// -62135596800, as the engine's own services write it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace runkit {

struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t sec = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                // 0 to 999,999,999

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec == kZeroUnixSeconds && nsec == 0; }
  int64_t Unix() const { return sec; }
  int64_t UnixNano() const { return sec * 1'000'000'000 + nsec; }

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// The host's UTC offset in seconds at instant `t` (from the TZ environment / system zone).
int LocalOffsetSeconds(const Time& t);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no fraction at a whole
// second), in the zone with `offset_seconds` east of UTC; "Z" when the offset is zero.
std::string FormatRFC3339Nano(const Time& t, int offsetSeconds);
// The same in the host's local zone.
std::string FormatRFC3339NanoLocal(const Time& t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The error message names the
// problem; callers wrap it.
Result<Time> ParseRFC3339(std::string_view text);

// The plain line log's prefix: local "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string FormatLogPrefix(const Time& t);

}  // namespace runkit
