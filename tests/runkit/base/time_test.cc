#include "runkit/base/time.h"

#include <gtest/gtest.h>

namespace runkit {
namespace {

TEST(TimeTest, FormatDropsTrailingZerosAndWritesZForUtc) {
  struct Case {
    Time t;
    int offset;
    const char* want;
  } cases[] = {
      {Time::FromUnix(1700000000), 0, "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 120000000), 0, "2023-11-14T22:13:20.12Z"},
      {Time::FromUnix(1700000000, 1), 0, "2023-11-14T22:13:20.000000001Z"},
      {Time::FromUnix(1700000000), 3600 + 1800, "2023-11-14T23:43:20+01:30"},
      {Time::FromUnix(1700000000), -7 * 3600, "2023-11-14T15:13:20-07:00"},
      {Time{}, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.want);
  }
}

TEST(TimeTest, ParseAcceptsRfc3339AndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"2023-11-14T22:13:20Z", true, 1700000000, 0},
      {"2023-11-14T23:13:20.5+01:00", true, 1700000000, 500000000},
      {"0001-01-01T00:00:00Z", true, Time::kZeroUnixSeconds, 0},
      {"2023-11-14 22:13:20Z", false, 0, 0},
      {"2023-11-14T22:13:20", false, 0, 0},
      {"2023-02-30T00:00:00Z", false, 0, 0},
      {"2023-11-14T24:00:00Z", false, 0, 0},
      {"2023-11-14T22:13:20.Z", false, 0, 0},
      {"yesterday", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRFC3339(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->sec, c.sec);
      EXPECT_EQ(r->nsec, c.nsec);
    }
  }
}

}  // namespace
}  // namespace runkit
