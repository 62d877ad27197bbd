// Quoting for messages: a text from outside (a setting, a key, a part of a URL) shown between
// double quotes in an error text or a log line, so that none of its bytes can end the quotes,
// start a line of its own or reach a terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace runkit {

// How Quote writes the bytes it does not keep. In every style the bytes below 0x20 and from
// 0x80 on are written as \xHH (two lower-case hex digits), one escape per byte, and the other
// printable ASCII bytes are kept.
enum class QuoteStyle {
  // '"' and '\' with a backslash before them, DEL (0x7F) as \x7f: the form of keystrel's own
  // messages (URL parts, metadata keys).
  kBackslash,
  // As kBackslash, but DEL is kept as it is: the form in which the engine's duration parser
  // (Go's time package) quotes a duration text.
  kBackslashKeepDel,
  // '"', '\' and DEL as \xHH as well, so that the text between the quotes holds no escape but
  // \xHH: the form of the tracing set-up's messages.
  kHex,
};

// `text` between double quotes, written in `style`.
std::string Quote(std::string_view text, QuoteStyle style = QuoteStyle::kBackslash);

}  // namespace runkit
