// Attribute values of spans and resources: strings, booleans, 64-bit integers and doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace runkit::telemetry {

using AttributeValue = std::variant<std::string, bool, int64_t, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

using Attributes = std::vector<Attribute>;

// Sets `key` to `value` in `attrs`, replacing an earlier value of the same key.
void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value);

// The value of `key`, or nullptr.
const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key);

}  // namespace runkit::telemetry
