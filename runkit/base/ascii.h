// ASCII letter case, for texts whose case rules are ASCII's alone (URL schemes, HTTP header
// names, setting values, Go-style error texts), whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace runkit {

// `c` with 'A'..'Z' turned into 'a'..'z'; every other byte as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `text` with every ASCII capital turned into its small letter; other bytes (UTF-8 included)
// kept.
std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are the same text when ASCII letter case is ignored; other bytes must be
// equal.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Whether `text` is an HTTP token (header names, methods, baggage keys): one or more of the
// letters, digits and "!#$%&'*+-.^_`|~".
bool IsHttpToken(std::string_view text);

// The bytes the C library's isspace takes for white space in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the bytes of `chars` at its start (TrimLeft), at its end (TrimRight) or at
// either end (Trim). The view points into `text`.
std::string_view TrimLeft(std::string_view text, std::string_view chars);
std::string_view TrimRight(std::string_view text, std::string_view chars);
std::string_view Trim(std::string_view text, std::string_view chars);

// `text` without the spaces and tabs at either end (HTTP's optional white space, and the blanks
// that trace context and baggage headers allow around their members).
std::string_view TrimBlanks(std::string_view text);

// `text` without the ASCII white space of kAsciiSpace at either end.
std::string_view TrimAsciiSpace(std::string_view text);

}  // namespace runkit
