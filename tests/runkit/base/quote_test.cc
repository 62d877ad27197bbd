// Quoted texts in messages: what each style keeps, escapes with a backslash, or writes as \xHH.
#include "runkit/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

TEST(QuoteTest, EachStyleWritesEveryKindOfByteItsWay) {
  struct Case {
    std::string text;
    std::string backslash, keep_del, hex;
  } cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text, with: (punctuation) ~!", R"("plain text, with: (punctuation) ~!")",
       R"("plain text, with: (punctuation) ~!")", R"("plain text, with: (punctuation) ~!")"},
      {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")", R"("say \x22hi\x22")"},
      {R"(a\b)", R"("a\\b")", R"("a\\b")", R"("a\x5cb")"},
      {"line\nbreak\r\t", R"("line\x0abreak\x0d\x09")", R"("line\x0abreak\x0d\x09")",
       R"("line\x0abreak\x0d\x09")"},
      {std::string("nul\0", 4), R"("nul\x00")", R"("nul\x00")", R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")", "\"del\x7f\"", R"("del\x7f")"},
      {"\x1f \x20", R"("\x1f  ")", R"("\x1f  ")", R"("\x1f  ")"},
      {"caf\xc3\xa9", R"("caf\xc3\xa9")", R"("caf\xc3\xa9")", R"("caf\xc3\xa9")"},
      {"\xff\x80", R"("\xff\x80")", R"("\xff\x80")", R"("\xff\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Quote(c.text), c.backslash);
    EXPECT_EQ(Quote(c.text, QuoteStyle::kBackslash), c.backslash);
    EXPECT_EQ(Quote(c.text, QuoteStyle::kBackslashKeepDel), c.keep_del);
    EXPECT_EQ(Quote(c.text, QuoteStyle::kHex), c.hex);
  }
}

// Whatever the text, the quoted form is one line of printable ASCII whose only unescaped
// double quotes are the two around it.
TEST(QuoteTest, NoByteEscapesTheQuotes) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(char(b));
  for (QuoteStyle style :
       {QuoteStyle::kBackslash, QuoteStyle::kBackslashKeepDel, QuoteStyle::kHex}) {
    SCOPED_TRACE(int(style));
    const std::string q = Quote(every, style);
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q.front(), '"');
    EXPECT_EQ(q.back(), '"');
    for (size_t i = 1; i + 1 < q.size(); ++i) {
      const unsigned char c = q[i];
      EXPECT_TRUE(c >= 0x20 && (c < 0x7F || (c == 0x7F && style == QuoteStyle::kBackslashKeepDel)))
          << i;
      if (c == '\\') {
        ++i;  // the escaped byte
        continue;
      }
      EXPECT_NE(c, '"') << "unescaped quote at " << i;
    }
  }
}

}  // namespace
}  // namespace runkit
