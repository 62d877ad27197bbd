// The plain line log keeps each message on its one line, whatever the message holds.
#include "runkit/base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

// The text after the "YYYY/MM/DD HH:MM:SS " prefix of each captured line.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    at = end + 1;
  }
  return out;
}

TEST(LogLineTest, EachMessageStaysOnItsLine) {
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"Sent response for command c-1: status=success",
       "Sent response for command c-1: status=success"},
      {"Processing command x\n2026/12/21 10:00:00 Forged line",
       "Processing command x\\n2026/12/21 10:00:00 Forged line"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"tab\tkept, ünïcode kept", "tab\tkept, ünïcode kept"},
      {"", ""},
  };
  LogCapture capture;
  for (const auto& c : cases) LogLine(c.message);
  auto got = messages(capture.Text());
  ASSERT_EQ(got.size(), std::size(cases)) << capture.Text();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].logged) << i;
}

TEST(LogLineTest, PrefixIsTheLocalDateAndTime) {
  LogCapture capture;
  Logf("value {}", 7);
  std::string text = capture.Text();
  ASSERT_EQ(text.size(), 20u + 7u + 1u) << text;
  // "YYYY/MM/DD HH:MM:SS "
  for (size_t i : {4u, 7u}) EXPECT_EQ(text[i], '/');
  for (size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text.substr(19), " value 7\n");
}

}  // namespace
}  // namespace runkit
