#include "runkit/telemetry/otlp_json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "runkit/base/json.h"

namespace runkit::telemetry {
namespace {

constexpr uint32_t kContextHasIsRemote = 0x100;
constexpr uint32_t kContextIsRemote = 0x200;

void AppendKey(std::string& out, std::string_view key) {
  AppendJSONString(out, key);
  out.push_back(':');
}

// The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer cannot be too
// small and the error code of to_chars needs no check.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no number for NaN or the infinities, so they go out as the strings that protobuf's JSON
// mapping uses. Other values get the shortest digits that read back as the same double, at most 24
// characters, as in -2.2250738585072014e-308.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

void AppendAnyValue(std::string& out, const AttributeValue& value) {
  out.push_back('{');
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendKey(out, "stringValue");
    AppendJSONString(out, *s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    AppendKey(out, "boolValue");
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    AppendKey(out, "intValue");
    // Quoted because many JSON readers hold numbers as doubles, which cannot represent every
    // integer above 2^53.
    out.push_back('"');
    AppendInt(out, *i);
    out.push_back('"');
  } else {
    AppendKey(out, "doubleValue");
    // Whatever is left must be a double: std::get throws on another alternative, so a new type in
    // the variant needs its own branch above.
    AppendDouble(out, std::get<double>(value));
  }
  out.push_back('}');
}

void AppendAttributes(std::string& out, const Attributes& attrs) {
  AppendKey(out, "attributes");
  out.push_back('[');
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"key\":";
    AppendJSONString(out, attrs[i].key);
    out += ",\"value\":";
    AppendAnyValue(out, attrs[i].value);
    out.push_back('}');
  }
  out.push_back(']');
}

void AppendTime(std::string& out, std::string_view key, int64_t unixNano) {
  AppendKey(out, key);
  out.push_back('"');
  AppendInt(out, unixNano);
  out.push_back('"');
}

void AppendSpan(std::string& out, const SpanData& s) {
  out += "{\"traceId\":\"" + ToHex(s.context.traceId) + "\",\"spanId\":\"" +
         ToHex(s.context.spanId) + "\"";
  if (!s.context.traceState.empty()) {
    out += ",\"traceState\":";
    AppendJSONString(out, s.context.traceState);
  }
  if (!IsZero(s.parentSpanId)) out += ",\"parentSpanId\":\"" + ToHex(s.parentSpanId) + "\"";
  out += ",\"flags\":";
  AppendInt(out, OtlpSpanFlags(s));
  out += ",\"name\":";
  AppendJSONString(out, s.name);
  out += ",\"kind\":";
  AppendInt(out, int(s.kind));
  out.push_back(',');
  AppendTime(out, "startTimeUnixNano", s.startUnixNano);
  out.push_back(',');
  AppendTime(out, "endTimeUnixNano", s.endUnixNano);
  if (!s.attributes.empty()) {
    out.push_back(',');
    AppendAttributes(out, s.attributes);
  }
  if (!s.events.empty()) {
    out += ",\"events\":[";
    for (size_t i = 0; i < s.events.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('{');
      AppendTime(out, "timeUnixNano", s.events[i].timeUnixNano);
      out += ",\"name\":";
      AppendJSONString(out, s.events[i].name);
      if (!s.events[i].attributes.empty()) {
        out.push_back(',');
        AppendAttributes(out, s.events[i].attributes);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (s.status != StatusCode::kUnset) {
    out += ",\"status\":{";
    if (s.status == StatusCode::kError && !s.statusMessage.empty()) {
      out += "\"message\":";
      AppendJSONString(out, s.statusMessage);
      out.push_back(',');
    }
    out += "\"code\":";
    AppendInt(out, int(s.status));
    out.push_back('}');
  }
  out.push_back('}');
}

// Groups by the address that key returns, not by content: two equal resources held in different
// objects become two groups, and spans with a null pointer share one. Pointers A, B, A give the
// groups {1st, 3rd} and {2nd}. The search is linear in the number of distinct keys. No group is
// ever empty, which the front() calls in AppendScopeSpans and AppendResourceSpans rely on.
template <typename T, typename Key>
std::vector<std::vector<const SpanData*>> GroupBy(const std::vector<const SpanData*>& spans,
                                                  Key key) {
  std::vector<const T*> keys;
  std::vector<std::vector<const SpanData*>> groups;
  for (const SpanData* s : spans) {
    const T* k = key(*s);
    size_t i = 0;
    while (i < keys.size() && keys[i] != k) ++i;
    if (i == keys.size()) {
      keys.push_back(k);
      groups.emplace_back();
    }
    groups[i].push_back(s);
  }
  return groups;
}

void AppendScopeSpans(std::string& out, const std::vector<const SpanData*>& spans) {
  const InstrumentationScope* scope = spans.front()->scope.get();
  out += "{\"scope\":{";
  if (scope != nullptr) {
    out += "\"name\":";
    AppendJSONString(out, scope->name);
    if (!scope->version.empty()) {
      out += ",\"version\":";
      AppendJSONString(out, scope->version);
    }
  }
  out += "},\"schemaUrl\":";
  AppendJSONString(out, kSchemaURL);
  out += ",\"spans\":[";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendSpan(out, *spans[i]);
  }
  out += "]}";
}

void AppendResourceSpans(std::string& out, const std::vector<const SpanData*>& spans) {
  const Resource* resource = spans.front()->resource.get();
  out += "{\"resource\":{";
  if (resource != nullptr) AppendAttributes(out, resource->attributes);
  out.push_back('}');
  if (resource != nullptr && !resource->schemaUrl.empty()) {
    out += ",\"schemaUrl\":";
    AppendJSONString(out, resource->schemaUrl);
  }
  out += ",\"scopeSpans\":[";
  auto groups =
      GroupBy<InstrumentationScope>(spans, [](const SpanData& s) { return s.scope.get(); });
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendScopeSpans(out, groups[i]);
  }
  out += "]}";
}

}  // namespace

uint32_t OtlpSpanFlags(const SpanData& span) {
  uint32_t flags = span.context.flags | kContextHasIsRemote;
  if (span.parentRemote) flags |= kContextIsRemote;
  return flags;
}

std::string EncodeExportRequest(std::span<const SpanData> spans) {
  std::vector<const SpanData*> all;
  all.reserve(spans.size());
  for (const SpanData& s : spans) all.push_back(&s);
  std::string out = "{\"resourceSpans\":[";
  auto groups = GroupBy<Resource>(all, [](const SpanData& s) { return s.resource.get(); });
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendResourceSpans(out, groups[i]);
  }
  out += "]}";
  return out;
}

}  // namespace runkit::telemetry
