#include "runkit/base/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "runkit/base/quote.h"

namespace runkit {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Duration errors quote their text as the engine's own parser does, so the messages match.
std::string Quoted(std::string_view s) { return Quote(s, QuoteStyle::kBackslashKeepDel); }

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quoted(orig)); }

// Consumes leading digits; nothing when they exceed 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kSignBit / 10) return std::nullopt;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kSignBit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits. Digits past the precision of 63 bits are consumed but
// ignored: they cannot change the result by a whole nanosecond.
std::pair<uint64_t, double> LeadingFraction(std::string_view& s) {
  uint64_t x = 0;
  double scale = 1;
  bool saturated = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (saturated) continue;
    if (x > (kSignBit - 1) / 10) {
      saturated = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kSignBit) {
      saturated = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return {x, scale};
}

const Unit* FindUnit(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// Writes the fraction of v / 10^prec before `w` (trailing zeros and a bare point omitted) and
// returns v / 10^prec.
uint64_t FormatFraction(std::string& buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(std::string& buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return Fail(Invalid(orig));

    const size_t before = s.size();
    std::optional<uint64_t> whole = LeadingInt(s);
    if (!whole) return Fail(Invalid(orig));
    const bool pre = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      std::tie(frac, scale) = LeadingFraction(s);
      post = s.size() != at;
    }
    if (!pre && !post) return Fail(Invalid(orig));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + Quoted(orig)));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = FindUnit(name);
    if (unit == nullptr) {
      return Fail(Error("time: unknown unit " + Quoted(name) + " in duration " + Quoted(orig)));
    }

    uint64_t v = *whole;
    if (v > kSignBit / unit->nanos) return Fail(Invalid(orig));
    v *= unit->nanos;
    if (frac > 0) {
      // Double precision is exact to the nanosecond here: the fraction of one hour is at
      // most 3.6e12 ns.
      v += uint64_t(double(frac) * (double(unit->nanos) / scale));
      if (v > kSignBit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kSignBit) return Fail(Invalid(orig));
  }
  if (neg) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kSignBit - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(int64_t(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::string buf(32, '\0');
  size_t w = buf.size();
  const bool neg = d.count() < 0;
  uint64_t u = uint64_t(d.count());
  if (neg) u = 0 - u;

  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      buf[--w] = '0';
      return buf.substr(w);
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return buf.substr(w);
}

}  // namespace runkit
