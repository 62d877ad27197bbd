#include "runkit/base/percent.h"

namespace runkit {
namespace {

template <typename Keep>
std::string Encode(std::string_view text, const Keep& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 on and indexes kHex
  // correctly.
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(char(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c)) {
  return Encode(text, keep);
}

std::string PercentEncode(std::string_view text, std::string_view alsoKeep) {
  return Encode(text, [alsoKeep](unsigned char c) {
    return IsUnreserved(c) || alsoKeep.find(char(c)) != std::string_view::npos;
  });
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text gets -1 here, the same as a wrong digit, so "%4"
    // gives nullopt.
    const int hi = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, giving 47, the byte '/'.
    out.push_back(char(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace runkit
