#include "runkit/telemetry/baggage.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "runkit/base/ascii.h"
#include "runkit/base/json.h"
#include "runkit/base/percent.h"
#include "runkit/base/split.h"

namespace runkit::telemetry {
namespace {

// Only the address matters: it is the key under which the context stores the baggage, and the
// value 0 is not read.
const char kBaggageKey = 0;

// baggage-octet: printable ASCII without blank, '"', ',', ';' and '\'.
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Decodes a value of baggage-octets with %XX escapes; nullopt when it breaks the grammar.
std::optional<std::string> DecodeValue(std::string_view v) {
  for (unsigned char c : v) {
    // The check runs on the raw text, before decoding, so an escaped delimiter is accepted where a
    // bare one is not: "a%2Cb" gives "a,b", while "a,b" is refused. '%' itself is an octet and
    // passes.
    if (!IsBaggageOctet(c)) return std::nullopt;
  }
  auto decoded = PercentDecode(v);
  if (!decoded) return std::nullopt;
  return SanitizeUTF8(*decoded);
}

std::string EncodeValue(std::string_view v) {
  // '%' is a baggage-octet but must still be escaped, or a literal "%41" in a value would be read
  // back as "A".
  return PercentEncode(v, [](unsigned char c) { return IsBaggageOctet(c) && c != '%'; });
}

// A property: key OWS "=" OWS value, or a key alone.
bool ValidProperty(std::string_view p) {
  size_t eq = p.find('=');
  if (eq == std::string_view::npos) return IsHttpToken(TrimBlanks(p));
  return IsHttpToken(TrimBlanks(p.substr(0, eq))) &&
         DecodeValue(TrimBlanks(p.substr(eq + 1))).has_value();
}

// Properties separated by ";", each valid.
bool ValidProperties(std::string_view props) {
  std::vector<std::string_view> pieces = Split(props, ';');
  return std::all_of(pieces.begin(), pieces.end(), ValidProperty);
}

// One list-member; false when it breaks the grammar.
bool ParseMember(std::string_view text, Baggage::Member& out) {
  // Properties are cut off before '=' is looked for, so "k;p=1" fails for want of a value instead
  // of taking the property's '='. Only the first '=' splits the pair: "k=a=b" has the value "a=b".
  size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = TrimBlanks(pair.substr(0, eq));
  if (!IsHttpToken(key)) return false;
  auto value = DecodeValue(TrimBlanks(pair.substr(eq + 1)));
  if (!value) return false;
  std::string metadata;
  if (semi != std::string_view::npos) {
    std::string_view props = text.substr(semi + 1);
    if (!ValidProperties(props)) return false;
    metadata = std::string(TrimBlanks(props));
  }
  // `out` is written only here, so a refused member leaves it untouched.
  out = {std::string(key), std::move(*value), std::move(metadata)};
  return true;
}

}  // namespace

std::optional<std::string> Baggage::Get(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

void Baggage::Set(std::string key, std::string value, std::string metadata) {
  for (Member& m : members_) {
    // A replaced member keeps its place in the order but loses its old metadata, even when the
    // caller passes none.
    if (m.key == key) {
      m.value = std::move(value);
      m.metadata = std::move(metadata);
      return;
    }
  }
  members_.push_back({std::move(key), std::move(value), std::move(metadata)});
}

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return WithValue(ctx, &kBaggageKey, std::make_shared<const Baggage>(std::move(baggage)));
}

Baggage BaggageFromContext(const Context& ctx) {
  // The cast relies on ContextWithBaggage being the one place that stores under this file-local
  // key, always as a const Baggage.
  auto value = std::static_pointer_cast<const Baggage>(ctx.Value(&kBaggageKey));
  return value ? *value : Baggage();
}

Baggage ParseBaggage(std::string_view header) {
  Baggage baggage;
  if (header.size() > kMaxBaggageBytes) return baggage;
  size_t seen = 0;
  for (std::string_view text : SplitList(header)) {
    Baggage::Member m;
    if (seen < kMaxBaggageMembers && ParseMember(text, m)) {
      ++seen;
      baggage.Set(std::move(m.key), std::move(m.value), std::move(m.metadata));
    }
  }
  return baggage;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  size_t count = 0;
  for (const Baggage::Member& m : baggage.Members()) {
    if (!IsHttpToken(m.key)) continue;
    std::string member = m.key + "=" + EncodeValue(m.value);
    // Metadata set in code is written only when it reads back as properties, so that it can
    // never add members of its own.
    if (!m.metadata.empty() && ValidProperties(m.metadata)) member += ";" + m.metadata;
    size_t size = out.size() + (out.empty() ? 0 : 1) + member.size();
    // Stopping instead of skipping keeps the result a prefix of the valid members: with 8190 bytes
    // written, a 2-byte member needs 8193 with its comma, and nothing after it is tried either.
    if (size > kMaxBaggageBytes || count == kMaxBaggageMembers) break;
    if (!out.empty()) out.push_back(',');
    out += member;
    ++count;
  }
  return out;
}

}  // namespace runkit::telemetry
