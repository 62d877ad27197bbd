/*
 * Checks the conversion between duration text and signed 64-bit nanoseconds in both directions.
 * Tables pin the value of each accepted text, the exact error message of each rejected one and the
 * written form of chosen values. A last test feeds FormatDuration's output to ParseDuration and
 * expects the same count, so the two must agree on units, sign and limits.
 */
#include "runkit/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace runkit {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two limits are not symmetric: the lowest value is one nanosecond further from zero than the
// highest. So "-9223372036854775808ns" parses, while the same digits without the sign overflow and
// are rejected.
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

// A text is an optional sign and then number and unit pairs that are added up, and the sign covers
// the whole sum: "-2m3.4s" is -(120 s + 3.4 s) = -123.4 s. Units may repeat or come in any order,
// so "1s1s" is two seconds. A plain "0" needs no unit, but "00" does.
TEST(ParseDurationTest, AcceptsGoodText) {
  struct Case {
    const char* text;
    // Whole numbers must stay exact: 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // they can't go through floating point. Fractions are looser. The digits of
    // "0.3333333333333333333h" come to just under 1200000000000 ns and a strict cut would give
    // 1199999999999, yet 20 minutes is wanted, as rounding in a double gives. "1.9ns" is still cut
    // to 1.
    nanoseconds want;
  } cases[] = {
      // simple
      {"0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      // sign
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"0h", nanoseconds(0)},
      // decimals
      {"5.0s", seconds(5)},
      {"5.6s", seconds(5) + milliseconds(600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.0s", seconds(1)},
      {"1.00s", seconds(1)},
      {"1.004s", seconds(1) + milliseconds(4)},
      {"1.0040s", seconds(1) + milliseconds(4)},
      {"100.00100s", seconds(100) + milliseconds(1)},
      {"1.5h", minutes(90)},
      // every unit
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      // several in a row, in any order
      {"1h30m", minutes(90)},
      {"1m30s", seconds(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + seconds(10) + milliseconds(500)},
      {"-2m3.4s", -(minutes(2) + seconds(3) + milliseconds(400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + seconds(14) + milliseconds(425)},
      {"1s1s", seconds(2)},
      // large values
      {"52763797000ns", nanoseconds(52763797000)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      // fractions with many digits: precision beyond a nanosecond is dropped, not an error
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"1.0000000000000000000000000001s", seconds(1)},
      {"0.0000000001s", nanoseconds(0)},
      {"1.9ns", nanoseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Counts are compared as integers, so a result that is off by a single nanosecond fails.
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// The message depends on where parsing stops. A number at the end of the text has a missing unit.
// Otherwise the unit is everything up to the next digit or dot, so "1s-2s" reports "s-": a sign is
// accepted only at the very front. Text with no number where one must stand, and values out of
// range, get the general "invalid duration".
TEST(ParseDurationTest, RejectsBadTextWithExactMessage) {
  struct Case {
    // A view with an explicit length can carry a NUL byte, as in the case of "\0s" with length 2;
    // a plain C string would end before the "s".
    std::string_view text;
    // The message quotes the input with a backslash before quotes and backslashes, and with \xHH
    // for control bytes and each byte beyond ASCII. The literals with \xff are split in two
    // because a hex escape in C++ takes every hex digit that follows: the input is the byte FF and
    // then the letters "ff", which the message shows as \xffff.
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1\\s", R"(time: unknown unit "\\s" in duration "1\\s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\uFFFD hello \uFFFD world",
       R"(time: invalid duration "\xef\xbf\xbd hello \xef\xbf\xbd world")"},
      {std::string_view("1s\n", 3), R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {std::string_view("\0s", 2), R"(time: invalid duration "\x00s")"},
      {"1\x7f", "time: unknown unit \"\x7f\" in duration \"1\x7f\""},  // DEL stays as it is
      // overflow of signed 64-bit nanoseconds
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036s854ms775us808ns", R"(time: invalid duration "9223372036s854ms775us808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
  };
  // The overflow cases reach the limit by different ways. "3000000h" is too large once multiplied
  // by its unit, while in "2562047h2562047h" each term fits and only the sum does not, so the
  // range must be checked after each addition too.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Below one second the text has one unit with a fraction, so 1100 ns is "1.1µs". From one second
// on it runs from the largest unit that is not zero down to seconds, zeros included: 90 minutes is
// "1h30m0s". Trailing zeros of a fraction are dropped. The lowest value has no positive
// counterpart in 64 signed bits, so it can't be written by negating it first.
TEST(FormatDurationTest, WritesShortestForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(3300), "3.3s"},
      {seconds(1), "1s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {seconds(30), "30s"},
      {-nanoseconds(1), "-1ns"},
      {-minutes(1), "-1m0s"},
      {-milliseconds(1500), "-1.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The values cross the borders between written forms: 3001 ns becomes "3.001µs", so the parser
// must accept the micro sign that the formatter writes, and 25 hours and 1 ns becomes
// "25h0m0.000000001s", with no unit above hours.
TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  const nanoseconds values[] = {
      nanoseconds(0),
      nanoseconds(7),
      microseconds(3) + nanoseconds(1),
      milliseconds(999),
      seconds(59) + nanoseconds(999'999'999),
      hours(25) + nanoseconds(1),
      -seconds(61),
      kMax,
      kMin,
  };
  for (nanoseconds d : values) {
    const std::string text = FormatDuration(d);
    SCOPED_TRACE(text);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace runkit
