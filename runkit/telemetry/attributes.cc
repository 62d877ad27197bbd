/*
 * Treats a vector as a small map by linear search, so attributes keep the order in which their
 * keys were first set.
 */
#include "runkit/telemetry/attributes.h"

namespace runkit::telemetry {

void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (Attribute& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

// The pointer aims into the vector; appending a new key may invalidate it.
const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key) {
  for (const Attribute& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace runkit::telemetry
