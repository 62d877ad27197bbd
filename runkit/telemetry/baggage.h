// Baggage: the name/value pairs that travel with a trace (W3C Baggage), and the slot of a
// Context that holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/context.h"

namespace runkit::telemetry {

// Sizes up to which every member is kept, on reading and on writing: at most kMaxMembers
// members and kMaxBaggageBytes bytes of header text.
inline constexpr size_t kMaxBaggageMembers = 180;
inline constexpr size_t kMaxBaggageBytes = 8192;

class Baggage {
 public:
  struct Member {
    std::string key;
    std::string value;     // decoded (UTF-8)
    std::string metadata;  // the member's properties as one opaque text, "" for none
    friend bool operator==(const Member&, const Member&) = default;
  };

  // The value of `key` (names are case-sensitive), or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  // Adds a member or replaces the one with the same key: the last value set wins.
  void Set(std::string key, std::string value, std::string metadata = "");
  // In the order the keys were first set.
  const std::vector<Member>& Members() const { return members_; }
  bool empty() const { return members_.empty(); }

 private:
  std::vector<Member> members_;
};

// A context derived from `ctx` that carries `baggage`.
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
// The baggage of `ctx` (empty when it carries none).
Baggage BaggageFromContext(const Context& ctx);

// Reads a W3C "baggage" header. Members that break the grammar (or whose percent-escapes do
// not decode) are skipped and the others kept; for a key given twice the last one wins; bytes
// that are not valid UTF-8 after decoding become U+FFFD. A header longer than kMaxBaggageBytes
// is dropped entirely, and members past kMaxBaggageMembers are dropped.
Baggage ParseBaggage(std::string_view header);

// The header text of `baggage`: values percent-encoded where the grammar requires it,
// members whose key is not a valid token left out, and whole members dropped from the end
// once the text would exceed kMaxBaggageBytes. "" when nothing is left.
std::string FormatBaggage(const Baggage& baggage);

}  // namespace runkit::telemetry
