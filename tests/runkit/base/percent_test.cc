// Percent-encoding: which bytes each rule keeps, the "%XX" form of the others, and the decoding
// of escapes in either letter case.
#include "runkit/base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

// A rule narrower than the default: digits and "-._~" are not kept, so "1" becomes "%31" and "-"
// becomes "%2D".
bool KeepLetters(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(PercentTest, EncodeKeepsUnreservedAndTheNamedBytes) {
  struct Case {
    // The bytes in also_keep are added to the unreserved ones. With "/" a path keeps its
    // separators and only the blank in "my app" is escaped.
    std::string text, also_keep, want;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"secret/data/my app", "/", "secret/data/my%20app"},
      {"a+b,c;d=e@f:g$h&i", "/$&+,:;=@", "a+b,c;d=e@f:g$h&i"},
      {"caf\xc3\xa9", "", "caf%C3%A9"},  // upper-case hex digits, one escape per byte
      {std::string("\0\x7f\xff", 3), "", "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncode(c.text, c.also_keep), c.want);
  }
}

TEST(PercentTest, EncodeWithARuleKeepsWhatTheRuleKeeps) {
  EXPECT_EQ(PercentEncode("ab-1~Z", KeepLetters), "ab%2D%31%7EZ");
  EXPECT_EQ(PercentEncode("", KeepLetters), "");
}

TEST(PercentTest, DecodeReadsEscapesInEitherCase) {
  struct Case {
    std::string text;
    // nullopt stands for a malformed escape, which fails the whole text: "ok%2" does not give back
    // "ok". An empty text is valid and decodes to an empty string.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},  // '+' is not a blank here
      {"a%20b", "a b"},
      {"%c3%A9%2f", "\xc3\xa9/"},
      {"%00", std::string("\0", 1)},
      {"%25zz", "%zz"},  // a decoded "%" is not read again
      {"%", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%g0", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecode(c.text), c.want);
  }
}

// The round trip holds because both rules escape "%" itself, as "%25". A rule that kept it would
// let the decoder take a literal "%" for the start of an escape.
TEST(PercentTest, DecodeUndoesEncodeForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
  EXPECT_EQ(PercentDecode(PercentEncode(all, KeepLetters)), all);
}

TEST(PercentTest, HexDigitValues) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These are the neighbours of the valid ranges: "/" and ":" around the digits, "@" and "`"
  // before the letters, "G" and "g" after them. The length of 8 is needed to get past the NUL
  // byte.
  for (char c : std::string("gG/:@`\x00\xff", 8)) {
    // Without the cast to unsigned char, \xff would be traced as -1 where char is signed.
    SCOPED_TRACE(int(static_cast<unsigned char>(c)));
    EXPECT_EQ(HexDigitValue(c), -1);
  }
}

}  // namespace
}  // namespace runkit
