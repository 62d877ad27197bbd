#include "runkit/base/utf8.h"

namespace runkit {

Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {};
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The length the first byte announces, and the bits it carries.
  size_t length = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return {};  // a continuation byte, an overlong 0xC0 or 0xC1, or past U+10FFFF
  }
  if (text.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {};
  return {cp, length};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (true) {
    Rune r = DecodeRune(text);
    if (r.length == 0 || !IsUnicodeSpace(r.codePoint)) break;
    text.remove_prefix(r.length);
  }
  // The last code point: the shortest tail that is one whole sequence.
  while (!text.empty()) {
    size_t length = 0;
    for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
      Rune r = DecodeRune(text.substr(text.size() - n));
      if (r.length == n) {
        if (IsUnicodeSpace(r.codePoint)) length = n;
        break;
      }
    }
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace runkit
