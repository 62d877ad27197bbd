// ASCII letter case: only 'A'..'Z' change, whatever the bytes around them.
#include "runkit/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

TEST(AsciiTest, LowerChangesOnlyAsciiCapitals) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Content-Type", "content-type"},
      {"already lower 123", "already lower 123"},
      {"@[`{", "@[`{"},                // the bytes just before and after 'A'..'Z' and 'a'..'z'
      {"CAF\xC3\x89", "caf\xC3\x89"},  // "CAFÉ": the UTF-8 bytes of É stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsciiLower(c.text), c.want);
  }
}

TEST(AsciiTest, EqualFoldIgnoresAsciiCaseOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"traceparent", "TraceParent", true},
      {"Content-Length", "content-length", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal);
  }
}

TEST(AsciiTest, IsHttpTokenTakesTokenCharactersOnly) {
  struct Case {
    std::string text;
    bool token;
  } cases[] = {
      {"Content-Type", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"a b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a\x7f", false},
      {"\xC3\xA9", false},  // é: letters beyond ASCII are not token characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsHttpToken(c.text), c.token);
  }
}

TEST(AsciiTest, TrimBlanksDropsSpacesAndTabsAtTheEndsOnly) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {" \t a b \t ", "a b"}, {"a\tb", "a\tb"}, {" \t", ""}, {"", ""},
      {"\na\r", "\na\r"},  // line ends are not blanks: a header parser sees them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimBlanks(c.text), c.trimmed);
  }
}

TEST(AsciiTest, TrimTakesTheGivenBytesAtEachEnd) {
  struct Case {
    std::string text, chars, left, right, both;
  } cases[] = {
      {"", " ", "", "", ""},
      {"   ", " ", "", "", ""},
      {" a b ", " ", "a b ", " a b", "a b"},
      {"\r\n a\r\n", " \r\n", "a\r\n", "\r\n a", "a"},
      {"xaxbx", "x", "axbx", "xaxb", "axb"},  // never inside
      {" a ", "", " a ", " a ", " a "},       // no bytes: nothing taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" less \"" + c.chars + "\"");
    EXPECT_EQ(TrimLeft(c.text, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.text, c.chars), c.right);
    EXPECT_EQ(Trim(c.text, c.chars), c.both);
  }
}

TEST(AsciiTest, TrimAsciiSpaceTakesWhatIsspaceCalls) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0"},  // U+00A0 is no ASCII white space
      {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimAsciiSpace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace runkit
