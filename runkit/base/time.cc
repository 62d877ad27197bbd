#include "runkit/base/time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace runkit {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 must fall on
// day -1: -1 / 86400 is 0, and the correction for a remainder with differing signs makes it -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil ToCivil(int64_t unixSeconds) {
  int64_t dayNumber = FloorDiv(unixSeconds, kSecondsPerDay);
  int64_t rem = unixSeconds - dayNumber * kSecondsPerDay;
  year_month_day ymd{sys_days{days{dayNumber}}};
  return Civil{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
               int(rem / 3600), int(rem % 3600 / 60),       int(rem % 60)};
}

// Checks its own bounds and leaves `out` untouched on failure, so callers must not use the value
// after false.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error BadTime(std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\": {}", text, why);
}

}  // namespace

// Carries whole seconds out of nsec so that it ends in 0 to 999999999: (0, -1) becomes second -1
// with 999999999 nanoseconds.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, 1'000'000'000);
  nsec -= FloorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  return Time{sec, int32_t(nsec)};
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

int LocalOffsetSeconds(const Time& t) {
  // Every response and log line asks for the offset of the current second, and localtime_r takes
  // the C library's zone lock: each thread keeps the answer for the last second it asked about,
  // with the TZ it was made under, so that a zone set anew (setenv and tzset) is followed.
  struct Cached {
    int64_t sec = INT64_MIN;
    bool hasZone = false;
    std::string zone;
    int offset = 0;
  };
  thread_local Cached cached;
  const char* zone = std::getenv("TZ");
  if (t.sec == cached.sec && (zone != nullptr) == cached.hasZone &&
      (zone == nullptr || cached.zone == zone)) {
    return cached.offset;
  }
  time_t tt = static_cast<time_t>(t.sec);
  struct tm local {};
  cached.offset = localtime_r(&tt, &local) == nullptr ? 0 : int(local.tm_gmtoff);
  cached.sec = t.sec;
  cached.hasZone = zone != nullptr;
  cached.zone = zone != nullptr ? zone : "";
  return cached.offset;
}

std::string FormatRFC3339Nano(const Time& t, int offsetSeconds) {
  Civil c = ToCivil(t.sec + offsetSeconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out +=
        fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

std::string FormatRFC3339NanoLocal(const Time& t) {
  return FormatRFC3339Nano(t, LocalOffsetSeconds(t));
}

Result<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return Fail(BadTime(s, "not in RFC 3339 form"));
  }
  if (month < 1 || month > 12) return Fail(BadTime(s, "month out of range"));
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                     std::chrono::day{unsigned(day)}};
  if (day < 1 || !ymd.ok()) return Fail(BadTime(s, "day out of range"));
  if (hour > 23) return Fail(BadTime(s, "hour out of range"));
  if (minute > 59) return Fail(BadTime(s, "minute out of range"));
  if (second > 59) return Fail(BadTime(s, "second out of range"));

  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(BadTime(s, "fractional second without digits"));
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Fail(BadTime(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(BadTime(s, "time zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(BadTime(s, "missing zone offset"));
  }
  if (pos != s.size()) return Fail(BadTime(s, "extra text after the time"));

  int64_t dayNumber = sys_days{ymd}.time_since_epoch().count();
  int64_t sec = dayNumber * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time{sec, int32_t(nsec)};
}

std::string FormatLogPrefix(const Time& t) {
  Civil c = ToCivil(t.sec + LocalOffsetSeconds(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace runkit
