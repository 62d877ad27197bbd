// JSON as keystrel writes it on the wire and reads it from peers.
//
// nlohmann::json is the value type of input variables, output variables and Vault payloads.
// The writer here is the engine's dialect: object keys in ascending byte order, "<", ">" and "&"
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, bytes that are not valid
// UTF-8 replaced by U+FFFD, and numbers in their shortest form (integral doubles without ".0",
// exponent form below 1e-6 and from 1e21).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/error.h"

namespace runkit {

using Json = nlohmann::json;

// Walks `value` depth first in document order (object members in ascending key order) without
// recursion, so that a value of any depth is walked on a small stack. `visitor` gets:
//   Scalar(const Json&)                            a value that is neither array nor object;
//   Open(const Json&)                              an array or object, before its members;
//   Member(size_t index, const std::string* key)   before each member's value: its position,
//                                                  and its key in an object (nullptr in arrays);
//   Close(const Json&)                             an array or object, after its last member.
// The value must not change during the walk.
template <class Visitor>
void WalkJSON(const Json& value, Visitor& visitor);

// Appends `s` as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Appends `value` in the wire dialect. Any depth.
void AppendJSON(std::string& out, const Json& value);

// `value` in the wire dialect.
std::string ToJSON(const Json& value);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Parses `text` as one JSON value (numbers kept as nlohmann parses them). The error message is
// the parser's, without nlohmann's "[json.exception...]" decoration.
Result<Json> ParseJSON(std::string_view text);

// Converts every number inside `value` to a double, as the command reader delivers numbers.
// Any depth.
void NumbersToDouble(Json& value);

template <class Visitor>
void WalkJSON(const Json& value, Visitor& visitor) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    size_t index;
  };
  std::vector<Frame> open;
  const Json* pending = &value;
  while (true) {
    if (pending != nullptr) {
      if (pending->is_structured()) {
        visitor.Open(*pending);
        open.push_back({pending, pending->cbegin(), 0});
      } else {
        visitor.Scalar(*pending);
      }
      pending = nullptr;
    }
    if (open.empty()) return;
    Frame& top = open.back();
    if (top.next == top.container->cend()) {
      visitor.Close(*top.container);
      open.pop_back();
      continue;
    }
    visitor.Member(top.index++, top.container->is_object() ? &top.next.key() : nullptr);
    pending = &*top.next;
    ++top.next;
  }
}

}  // namespace runkit
