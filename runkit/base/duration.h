// Duration text: the form in which keystrel's configuration, operation inputs and log lines
// write spans of time ("30s", "1h30m", "1.5h", "300ms", "-2m").
//
// A duration is a signed 64-bit count of nanoseconds (std::chrono::nanoseconds).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace runkit {

// Parses duration text: an optional "+" or "-", then one or more decimal numbers, each with an
// optional fraction (".5", "1.", "1.25") and each followed at once by a unit: "ns", "us",
// "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m" or "h" ("1h30m", "2h45m10.5s"). The text "0"
// (with or without a sign) alone is zero. The total must fit in signed 64-bit nanoseconds
// (the most negative value, -2562047h47m16.854775808s, included); fractions finer than a
// nanosecond are truncated.
//
// Errors, with the input quoted (bytes outside printable ASCII written as \xHH, '"' and '\'
// escaped with a backslash):
//   time: invalid duration "<text>"                  empty, malformed, no digits, overflow
//   time: missing unit in duration "<text>"          a number without unit ("10", "1h30")
//   time: unknown unit "<unit>" in duration "<text>" ("1d", "1 s" has unit " s")
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration as text in the shortest form ParseDuration reads back exactly: "1h30m0s",
// "2m3.5s", "500ms", "1.5µs", "10ns", "0s", "-1m0s". Durations of a second or more use h, m
// and s with up to nine fraction digits (trailing zeros dropped); shorter ones use the
// largest of ms, µs (U+00B5) and ns that keeps the value at 1 or above.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace runkit
