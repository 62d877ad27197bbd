// Percent-encoding (RFC 3986 "%XX" escapes) of URL paths, query values, header values and
// setting texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runkit {

// The value of hex digit `c` (either letter case), or -1 when `c` is not one.
int HexDigitValue(char c);

// Whether `c` is an unreserved character of RFC 3986: an ASCII letter or digit, '-', '.', '_'
// or '~'.
bool IsUnreserved(unsigned char c);

// `text` with every byte for which `keep` is false written as "%XX" (two upper-case hex
// digits); the other bytes as they are. `keep` is a plain function so that a call site names
// its rule.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c));

// `text` with every byte "%XX"-escaped except the unreserved ones and those in `also_keep`.
std::string PercentEncode(std::string_view text, std::string_view alsoKeep = "");

// `text` with its "%XX" escapes (either letter case) decoded; nullopt when a "%" is not
// followed by two hex digits. Other bytes are kept as they are ('+' stays '+').
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace runkit
