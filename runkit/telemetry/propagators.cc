#include "runkit/telemetry/propagators.h"

#include "runkit/base/ascii.h"
#include "runkit/telemetry/baggage.h"

namespace runkit::telemetry {
namespace {

constexpr size_t kVersion00Length = 55;  // "00-" + 32 + "-" + 16 + "-" + 2

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs at least two characters, as it indexes without a check. Both digits are tested before the
// shift because -1 would spoil the byte; "a1" gives 10 << 4 | 1 = 161.
std::optional<uint8_t> HexByte(std::string_view two) {
  int hi = LowerHexDigit(two[0]);
  int lo = LowerHexDigit(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return uint8_t(hi << 4 | lo);
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view value) {
  value = TrimBlanks(value);
  if (value.size() < kVersion00Length || value[2] != '-') return std::nullopt;
  std::optional<uint8_t> version = HexByte(value.substr(0, 2));
  if (!version || *version == 0xFF) return std::nullopt;
  if (*version == 0x00 && value.size() != kVersion00Length) return std::nullopt;
  // A later version may append fields, but only after a "-".
  if (value.size() > kVersion00Length && value[kVersion00Length] != '-') return std::nullopt;
  if (value[35] != '-' || value[52] != '-') return std::nullopt;
  auto traceId = ParseTraceId(value.substr(3, 32));
  auto spanId = ParseSpanId(value.substr(36, 16));
  std::optional<uint8_t> flags = HexByte(value.substr(53, 2));
  if (!traceId || !spanId || !flags || IsZero(*traceId) || IsZero(*spanId)) {
    return std::nullopt;
  }
  SpanContext sc;
  sc.traceId = *traceId;
  sc.spanId = *spanId;
  sc.flags = *flags & kKnownFlags;
  sc.remote = true;
  return sc;
}

std::string FormatTraceParent(const SpanContext& sc) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t flags = sc.flags & kKnownFlags;
  std::string out = "00-" + ToHex(sc.traceId) + "-" + ToHex(sc.spanId) + "-";
  out.push_back(kHex[flags >> 4]);
  out.push_back(kHex[flags & 0xF]);
  return out;
}

Context TraceContextPropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  std::optional<SpanContext> sc = ParseTraceParent(carrier.Get(kTraceParentHeader));
  if (!sc) return ctx;
  sc->traceState = NormalizeTraceState(carrier.Get(kTraceStateHeader)).value_or("");
  return ContextWithSpanContext(ctx, std::move(*sc));
}

void TraceContextPropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  std::optional<SpanContext> sc = SpanContextFromContext(ctx);
  if (!sc) return;
  carrier.Set(kTraceParentHeader, FormatTraceParent(*sc));
  if (!sc->traceState.empty()) carrier.Set(kTraceStateHeader, sc->traceState);
}

Context BaggagePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  Baggage incoming = ParseBaggage(carrier.Get(kBaggageHeader));
  if (incoming.empty()) return ctx;
  // Starting from the context's own baggage keeps the local members whose keys the header does not
  // hold: a=1,b=2 in the context and b=3 in the header give a=1,b=3.
  Baggage merged = BaggageFromContext(ctx);
  for (const Baggage::Member& m : incoming.Members()) merged.Set(m.key, m.value, m.metadata);
  return ContextWithBaggage(ctx, std::move(merged));
}

void BaggagePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  std::string header = FormatBaggage(BaggageFromContext(ctx));
  if (!header.empty()) carrier.Set(kBaggageHeader, header);
}

Context CompositePropagator::Extract(const Context& ctx, const TextMapCarrier& carrier) const {
  Context out = ctx;
  for (const auto& p : parts_) out = p->Extract(out, carrier);
  return out;
}

void CompositePropagator::Inject(const Context& ctx, TextMapCarrier& carrier) const {
  for (const auto& p : parts_) p->Inject(ctx, carrier);
}

std::shared_ptr<TextMapPropagator> NewW3CPropagator() {
  return std::make_shared<CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{
          std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()});
}

}  // namespace runkit::telemetry
