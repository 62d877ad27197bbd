// The list splitter: members trimmed by the caller's rule, empty ones dropped; and the plain
// split that keeps every piece.
#include "runkit/base/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runkit/base/utf8.h"

namespace runkit {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(SplitTest, SplitListTrimsEachMemberAndDropsTheEmptyOnes) {
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {"", {}},
      {",", {}},
      {" , \t,", {}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {" a , b ,c ", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {"a b,c\td", {"a b", "c\td"}},         // blanks inside a member stay
      {"a,\nb\n", {"a", "\nb\n"}},           // line ends are no blanks
      {"k=v;p, k2=v2", {"k=v;p", "k2=v2"}},  // only the separator splits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitList(c.text), c.want);
  }
}

TEST(SplitTest, SplitListTakesTheSeparatorAndTheTrimmingRule) {
  EXPECT_EQ(SplitList("a; b;;c", ';'), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(SplitList("a,\nb\r\n, \v", ',', TrimAsciiSpace), (Pieces{"a", "b"}));
  // U+3000 and U+00A0 are Unicode white space; "\xE3\x80" alone is no character at all.
  EXPECT_EQ(SplitList("\xE3\x80\x80z\xC2\xA0,\xC2\xA0,\xE3\x80", ',', TrimUnicodeSpace),
            (Pieces{"z", "\xE3\x80"}));
}

TEST(SplitTest, SplitKeepsEveryPieceAsItIs) {
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {"", {""}},
      {";", {"", ""}},
      {"a", {"a"}},
      {"a;;b", {"a", "", "b"}},
      {" a ; b", {" a ", " b"}},
      {"a;", {"a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Split(c.text, ';'), c.want);
  }
}

}  // namespace
}  // namespace runkit
