#include "runkit/telemetry/span_context.h"

#include <memory>

#include "runkit/base/ascii.h"
#include "runkit/base/split.h"

namespace runkit::telemetry {
namespace {

const char kSpanContextKey = 0;

constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxKeyLength = 256;
constexpr size_t kMaxValueLength = 256;

bool IsLcAlphaOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Level 2 keys: (lcalpha / DIGIT) 0*255(lcalpha / DIGIT / "_" / "-" / "*" / "/" / "@"). Every
// Level 1 key (including the tenant@system form) is one of these.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength || !IsLcAlphaOrDigit(key.front())) return false;
  for (char c : key) {
    if (!IsLcAlphaOrDigit(c) && c != '_' && c != '-' && c != '*' && c != '/' && c != '@') {
      return false;
    }
  }
  return true;
}

// 0*255(chr) nblk-chr: printable ASCII without "," and "=", not ending in a blank. Leading
// blanks belong to the value; trailing ones were already trimmed as optional white space.
bool ValidValue(std::string_view value) {
  if (value.empty() || value.size() > kMaxValueLength || value.back() == ' ') return false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

Context ContextWithSpanContext(const Context& ctx, SpanContext sc) {
  return WithValue(ctx, &kSpanContextKey, std::make_shared<const SpanContext>(std::move(sc)));
}

std::optional<SpanContext> SpanContextFromContext(const Context& ctx) {
  auto value = std::static_pointer_cast<const SpanContext>(ctx.Value(&kSpanContextKey));
  if (value == nullptr || !value->IsValid()) return std::nullopt;
  return *value;
}

std::optional<std::string> NormalizeTraceState(std::string_view header) {
  std::string out;
  std::vector<std::string_view> keys;
  // Leading blanks of a member sit before its key; trailing ones are optional white space.
  for (std::string_view member : SplitList(header)) {
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq);
    std::string_view value = member.substr(eq + 1);
    if (!ValidKey(key) || !ValidValue(value)) return std::nullopt;
    for (std::string_view seen : keys) {
      if (seen == key) return std::nullopt;
    }
    if (keys.size() == kMaxTraceStateMembers) return std::nullopt;
    keys.push_back(key);
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

}  // namespace runkit::telemetry
