// Integers from text: the whole text or nothing, every value of the type and none beyond.
#include "runkit/base/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace runkit {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(IntegerTest, ParseInt64ReadsTheWholeTextInRange) {
  struct Case {
    std::string text;
    int base;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"42", 10, 42},
      {"+42", 10, 42},
      {"-42", 10, -42},
      {"007", 10, 7},
      {"-0", 10, 0},
      {"9223372036854775807", 10, kMax},
      {"-9223372036854775808", 10, kMin},
      {"9223372036854775808", 10, std::nullopt},  // one past the largest
      {"-9223372036854775809", 10, std::nullopt},
      {"99999999999999999999999", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"+-1", 10, std::nullopt},
      {"--1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"1e3", 10, std::nullopt},
      {"0x10", 10, std::nullopt},  // no prefixes: the caller reads them
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"-7fffffffffffffff", 16, -kMax},
      {"8000000000000000", 16, std::nullopt},
      {"17", 8, 15},
      {"8", 8, std::nullopt},
      {"a", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in base " + std::to_string(c.base));
    EXPECT_EQ(ParseInt64(c.text, c.base), c.want);
  }
}

TEST(IntegerTest, ParseUint64ReadsDigitsAlone) {
  struct Case {
    std::string text;
    int base;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 10, 0},
      {"18446744073709551615", 10, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"-0", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"1a", 16, 26},
      {" 1a", 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in base " + std::to_string(c.base));
    EXPECT_EQ(ParseUint64(c.text, c.base), c.want);
  }
}

}  // namespace
}  // namespace runkit
