/*
 * Quotes text byte by byte: one predicate picks the bytes written as hex, and the rest are kept,
 * with a backslash where needed.
 */
#include "runkit/base/quote.h"

namespace runkit {
namespace {

bool WrittenAsHex(unsigned char c, QuoteStyle style) {
  if (c < 0x20 || c >= 0x80) return true;
  if (c == 0x7F) return style != QuoteStyle::kBackslashKeepDel;
  if (c == '"' || c == '\\') return style == QuoteStyle::kHex;
  return false;
}

}  // namespace

std::string Quote(std::string_view text, QuoteStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    if (WrittenAsHex(c, style)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // In kHex style these two were already written as hex above and never get here.
    if (c == '"' || c == '\\') out += '\\';
    out += char(c);
  }
  out += '"';
  return out;
}

}  // namespace runkit
