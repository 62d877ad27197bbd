// UTF-8: every valid sequence decodes to its code point and back, every invalid one is refused
// at its first byte; Unicode white space is trimmed at the ends only.
#include "runkit/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

TEST(Utf8Test, DecodeRuneReadsOneValidSequence) {
  struct Case {
    std::string text;
    char32_t codePoint;
    size_t length;  // 0: invalid
  } cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},   // the shortest two-byte form
      {"\xC3\xA9z", 0xE9, 2},  // é, and the byte after it is not read
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},  // the last code point before the surrogates
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},  // a continuation byte first
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},  // overlong forms
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},  // surrogates
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x80", 0, 0},
      {"\xF0\x90\x80", 0, 0},
      {"\xC3z", 0, 0},  // no continuation byte
      {"\xE2\x80z", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(r.codePoint, c.codePoint);
    }
  }
}

TEST(Utf8Test, AppendRuneWritesWhatDecodeRuneReads) {
  for (char32_t cp : {char32_t(0), char32_t('a'), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF),
                      char32_t(0x800), char32_t(0xFFFD), char32_t(0xFFFF), char32_t(0x10000),
                      char32_t(0x10FFFF)}) {
    SCOPED_TRACE(uint32_t(cp));
    std::string out = "x";
    AppendRune(out, cp);
    Rune r = DecodeRune(std::string_view(out).substr(1));
    EXPECT_EQ(r.codePoint, cp);
    EXPECT_EQ(r.length, out.size() - 1);
  }
}

TEST(Utf8Test, TrimUnicodeSpaceTakesWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xC2\x85z\xC2\xA0", "z"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80z\xE2\x80\x80", "z"},                          // U+1680, U+2000
      {"\xE2\x80\x8Az\xE2\x80\xA8\xE2\x80\xA9", "z"},              // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFz\xE2\x81\x9F\xE3\x80\x80", "z"},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // U+200B is not
      {"\xEF\xBB\xBFz", "\xEF\xBB\xBFz"},                          // nor is U+FEFF
      {"z\xC2\xA0\xC2\xA0z", "z\xC2\xA0\xC2\xA0z"},                // inside: kept
      {" \xA0z\xA0 ", "\xA0z\xA0"},                                // a stray byte is no space
      {"\xC2 z", "\xC2 z"},
      {"z \xE2\x80", "z \xE2\x80"},  // cut short at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(TrimUnicodeSpace(c.text), c.trimmed);
  }
}

TEST(Utf8Test, IsUnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << uint32_t(cp);
  }
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B,
                      0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << uint32_t(cp);
  }
}

}  // namespace
}  // namespace runkit
