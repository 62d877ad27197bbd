// The plain line log keeps each message on its one line, whatever the message holds.
#include "runkit/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runkit/base/clock.h"
#include "runkit/base/time.h"

namespace runkit {
namespace {

// The text after the "YYYY/MM/DD HH:MM:SS " prefix of each captured line.
std::vector<std::string> messages(const std::string& text) {
  // Cuts the text at each newline. A newline at the very end adds no empty entry, because the next
  // start is then the text's size and the loop ends.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // The prefix is 20 bytes: 10 for the date, 8 for the time and a blank after each. An empty
    // message leaves exactly 20, for which substr(20) gives "". A shorter line is kept whole, so
    // that it shows up in the comparison.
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
  // A message that broke its line would add an entry here. The count must match before the loop
  // uses one index for both lists.
  ASSERT_EQ(got.size(), std::size(cases)) << capture.Text();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].logged) << i;
}

TEST(ShortenedTest, LongTextsKeepABoundedPrefixAndTheirSize) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string text;
    size_t most;
    std::string shown;
  } cases[] = {
      {"cmd-1", 5, "cmd-1"},
      {"cmd-12", 5, "cmd-1... (6 bytes)"},
      {"", 0, ""},
      {std::string(200000, 'x'), kLoggedTextBytes,
       std::string(kLoggedTextBytes, 'x') + "... (200000 bytes)"},
      // The cut falls inside a two-byte sequence: the whole sequence goes.
      {"abcd" + e_acute + "fg", 5, "abcd... (8 bytes)"},
      {"abcd" + e_acute + "fg", 6, "abcd" + e_acute + "... (8 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(Shortened(c.text, c.most), c.shown);
  }
}

TEST(LogLineTest, PrefixIsTheLocalDateAndTime) {
  LogCapture capture;
  Logf("value {}", 7);
  std::string text = capture.Text();
  // 20 bytes of prefix, 7 of "value 7" and the newline make 28.
  ASSERT_EQ(text.size(), 20u + 7u + 1u) << text;
  // "YYYY/MM/DD HH:MM:SS "
  for (size_t i : {4u, 7u}) EXPECT_EQ(text[i], '/');
  for (size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text.substr(19), " value 7\n");
}

TEST(LogLineTest, PrefixFollowsTheClockFromSecondToSecond) {
  // Lines logged in three seconds in a row from one thread: each carries its own second, not
  // the one of a line before it.
  LogCapture capture;
  std::vector<std::pair<std::string, std::string>> bounds;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      Time now = SystemClock().Now();
      // Sleeps until just past the next full second: at nsec 300,000,000 that is 700 ms, plus 5 ms
      // to be clearly over the border.
      std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.nsec) +
                                  std::chrono::milliseconds(5));
    }
    // The second may change between this reading and the log call, so the clock is read on both
    // sides and the line may carry either prefix.
    std::string before = FormatLogPrefix(SystemClock().Now());
    LogLine("tick");
    bounds.emplace_back(before, FormatLogPrefix(SystemClock().Now()));
  }
  std::string text = capture.Text();
  std::vector<std::string> prefixes;
  // Each line ends with a newline, so after the last one the position equals the text's size and
  // the loop stops.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    prefixes.push_back(text.substr(at, 20));
  }
  ASSERT_EQ(prefixes.size(), bounds.size()) << text;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(prefixes[i] == bounds[i].first || prefixes[i] == bounds[i].second)
        << prefixes[i] << " not within " << bounds[i].first << "and " << bounds[i].second;
    if (i > 0) {
      // Each round slept into a new second, so equal neighbours would mean that a prefix was
      // reused from the line before.
      EXPECT_NE(prefixes[i], prefixes[i - 1]) << text;
    }
  }
}

}  // namespace
}  // namespace runkit
