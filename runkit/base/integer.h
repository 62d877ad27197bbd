// Integers read from text: the whole text, in range, or nothing (std::from_chars underneath, so
// no locale, no exceptions and no overflow).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace runkit {

// `text` as an integer of `base` (2 to 36; letters of either case above 9): an optional "+" or
// "-" and one or more digits, nothing else (no blanks, no "0x"), within int64. nullopt
// otherwise.
std::optional<int64_t> ParseInt64(std::string_view text, int base = 10);

// `text` as digits of `base` alone (no sign), within uint64; nullopt otherwise.
std::optional<uint64_t> ParseUint64(std::string_view text, int base = 10);

}  // namespace runkit
