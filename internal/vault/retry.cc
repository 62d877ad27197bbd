#include "internal/vault/retry.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "runkit/base/ascii.h"
#include "runkit/base/integer.h"

namespace keystrel::vault {
namespace {

using runkit::http::TransportFailure;

// What a Vault node answers when it cannot serve a request itself (its HTTP layer and core):
// none of these comes from a handler, so nothing was carried out.
constexpr std::array<std::string_view, 4> kNotServing = {
    "Vault is sealed",
    "no active Vault instance found",
    "node is not active",
    "local node not active but active cluster node not found",
};

bool Mentions(const std::vector<std::string>& errors, std::string_view text) {
  return std::find(errors.begin(), errors.end(), text) != errors.end();
}

bool NotServing(const std::vector<std::string>& errors) {
  return std::any_of(kNotServing.begin(), kNotServing.end(),
                     [&](std::string_view t) { return Mentions(errors, t); });
}

std::optional<int64_t> WholeSeconds(std::string_view s) {
  if (s.size() > 9) return std::nullopt;
  std::optional<uint64_t> v = runkit::ParseUint64(s);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

FailureClass ClassifyTransport(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::kNotConnected:
      return FailureClass::kNotCarriedOut;
    case TransportFailure::kNoAnswer:
      return FailureClass::kMaybeCarriedOut;
    default:
      return FailureClass::kLasting;
  }
}

FailureClass ClassifyAnswer(long status, const std::vector<std::string>& errors) {
  // 307: a standby's redirect that led to another standby (only one is followed).
  if (status == 429 || status == 307) return FailureClass::kNotCarriedOut;
  if ((status == 500 || status == 503) && NotServing(errors)) return FailureClass::kNotCarriedOut;
  if (status == 502 || status == 503 || status == 504) return FailureClass::kMaybeCarriedOut;
  return FailureClass::kLasting;
}

std::chrono::milliseconds BackOff(const RetrySettings& settings, int n, double jitter) {
  double full = double(settings.wait.count());
  for (int i = 1; i < n && full < double(settings.maxWait.count()); ++i) full *= 2;
  full = std::min(full, double(settings.maxWait.count()));
  const double part = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(int64_t(std::llround(full * part)));
}

std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value, runkit::Time now) {
  value = runkit::Trim(value, " ");
  if (std::optional<int64_t> seconds = WholeSeconds(value)) {
    return std::chrono::seconds(*seconds);
  }
  // "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 1123; Go writes "UTC" for its zone).
  const std::string text(value);
  struct tm parts = {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
  if (end == nullptr) return std::nullopt;
  const std::string_view zone(end);
  if (zone != " GMT" && zone != " UTC") return std::nullopt;
  const int64_t at = int64_t(::timegm(&parts));
  const int64_t leftMs = at * 1000 - now.UnixNano() / 1'000'000;
  return std::chrono::milliseconds(std::max<int64_t>(0, leftMs));
}

}  // namespace keystrel::vault
