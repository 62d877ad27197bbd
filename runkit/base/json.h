// JSON as keystrel writes it on the wire and reads it from peers.
//
// nlohmann::json is the value type of input variables, output variables and Vault payloads.
// The writer here is the engine's dialect: object keys in ascending byte order, "<", ">" and "&"
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, bytes that are not valid
// UTF-8 replaced by U+FFFD, and numbers in their shortest form (integral doubles without ".0",
// exponent form below 1e-6 and from 1e21).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runkit/base/error.h"

namespace runkit {

using Json = nlohmann::json;

// Appends `s` as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Appends `value` in the wire dialect.
void AppendJSON(std::string& out, const Json& value);

// `value` in the wire dialect.
std::string ToJSON(const Json& value);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Parses `text` as one JSON value (numbers kept as nlohmann parses them). The error message is
// the parser's, without nlohmann's "[json.exception...]" decoration.
Result<Json> ParseJSON(std::string_view text);

// Converts every number inside `value` to a double, as the command reader delivers numbers.
void NumbersToDouble(Json& value);

}  // namespace runkit
