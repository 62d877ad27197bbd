// The rules by which every operation reads its input variables and fills its response. Each
// rule is written once here; no handler reads InputVariables by itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "runkit/nats/records.h"

namespace keystrel::service {

using runkit::Json;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// The raw input value under `name`, or nullptr when the command has no such input (or no
// input map at all). A JSON null is returned as a pointer to null.
const Json* rawInput(const WorkflowCommand& cmd, std::string_view name);

// The JSON string under `key` of `object`; nullptr when `object` is no object, or the value is
// absent or of another kind. Every text that keystrel takes from a JSON object is read here.
const std::string* textMember(const Json& object, std::string_view key);
// The same text as a copy; "" where textMember gives nullptr.
std::string stringMember(const Json& object, std::string_view key);

// String input: the value when it is a JSON string; nullopt for absent, null or any other kind.
std::optional<std::string> stringInput(const WorkflowCommand& cmd, std::string_view name);
// The string input, or `fallback` when it is missing. (An empty string is not missing.)
std::string stringInputOr(const WorkflowCommand& cmd, std::string_view name,
                          std::string_view fallback);
// The string input, or `fallback` when it is missing or empty.
std::string nonEmptyInputOr(const WorkflowCommand& cmd, std::string_view name,
                            std::string_view fallback);

// The first non-empty of the string inputs `name` and `alternative`; "" when neither is one.
std::string firstNonEmptyInput(const WorkflowCommand& cmd, std::string_view name,
                               std::string_view alternative);

// Required inputs. Each gives the value, or nullopt after filling `resp` with "invalid_input"
// and the message "<name> is required" (or the message given).
//
// A string input that must be there; the empty string counts as there.
std::optional<std::string> requiredInput(const WorkflowCommand& cmd, std::string_view name,
                                         ServiceResponse& resp);
// A string input that must be there and not empty.
std::optional<std::string> requiredNonEmpty(const WorkflowCommand& cmd, std::string_view name,
                                            ServiceResponse& resp);
// A required value that the operation derives from its inputs: refused when empty.
std::optional<std::string> requiredNonEmpty(std::string value, std::string_view message,
                                            ServiceResponse& resp);

// Boolean input: true only for the JSON literal true.
bool boolInput(const WorkflowCommand& cmd, std::string_view name);

// Object input: the JSON object, or nullptr for any other kind.
const Json* objectInput(const WorkflowCommand& cmd, std::string_view name);

// Array input: the JSON array, or nullptr for any other kind.
const Json* arrayInput(const WorkflowCommand& cmd, std::string_view name);

// Comma-separated text input: split at ",", pieces trimmed, empty pieces dropped; missing or
// empty input gives an empty list.
std::vector<std::string> commaList(const WorkflowCommand& cmd, std::string_view name);
std::vector<std::string> splitCommaList(std::string_view text);

// The entries of `values` that are texts, trimmed, without those that are blank after
// trimming; entries of other kinds are skipped. Order and duplicates stay.
std::vector<std::string> trimmedTexts(std::span<const Json> values);

// Any kind of value (nullptr for missing) to a list of strings: arrays keep their trimmed,
// non-empty string entries; a text is a JSON array text or else a comma list.
std::vector<std::string> normalizeStringList(const Json* value);

// Parses `text` as a JSON array; the text null gives an empty list. Any other text gives the
// JSON reader's error. Numbers come back as doubles; bytes inside strings that are not UTF-8
// come back as U+FFFD, as the command reader delivers them.
runkit::Result<std::vector<Json>> parseJSONArray(std::string_view text);

// `s` without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// The failure form of a response: Status "error", the code and message, no outputs.
void fail(ServiceResponse& resp, std::string code, std::string message);
// The failure of an input check: "invalid_input" and `message`.
void failInput(ServiceResponse& resp, std::string message);
// The success form of a response: Status "success" and `outputs` (an object, or null for none).
void succeed(ServiceResponse& resp, Json outputs = nullptr);

// A list of texts as a JSON array of strings.
Json stringArray(const std::vector<std::string>& items);

}  // namespace keystrel::service
