#include "internal/service/inputs.h"

#include "internal/service/error_codes.h"
#include "runkit/base/split.h"
#include "runkit/base/utf8.h"

namespace keystrel::service {

std::string trimSpace(std::string_view s) { return std::string(runkit::TrimUnicodeSpace(s)); }

// The pointer goes into the command's own variables, so it is valid only while the command lives
// and is not changed.
const Json* rawInput(const WorkflowCommand& cmd, std::string_view name) {
  if (!cmd.InputVariables.is_object()) return nullptr;
  auto it = cmd.InputVariables.find(name);
  if (it == cmd.InputVariables.end()) return nullptr;
  return &*it;
}

// Gives a pointer into `object` without copying; do not pass a temporary and keep the result.
const std::string* textMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string stringMember(const Json& object, std::string_view key) {
  const std::string* text = textMember(object, key);
  return text ? *text : std::string();
}

std::optional<std::string> stringInput(const WorkflowCommand& cmd, std::string_view name) {
  const std::string* text = textMember(cmd.InputVariables, name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// A value of another kind also gives the fallback: the number 5 is not turned into "5".
std::string stringInputOr(const WorkflowCommand& cmd, std::string_view name,
                          std::string_view fallback) {
  auto v = stringInput(cmd, name);
  return v ? *v : std::string(fallback);
}

std::string nonEmptyInputOr(const WorkflowCommand& cmd, std::string_view name,
                            std::string_view fallback) {
  auto v = stringInput(cmd, name);
  return v && !v->empty() ? *v : std::string(fallback);
}

// The alternative is resolved first and becomes the fallback for `name`, so a non-empty `name`
// wins when both are given.
std::string firstNonEmptyInput(const WorkflowCommand& cmd, std::string_view name,
                               std::string_view alternative) {
  return nonEmptyInputOr(cmd, name, nonEmptyInputOr(cmd, alternative, ""));
}

std::optional<std::string> requiredInput(const WorkflowCommand& cmd, std::string_view name,
                                         ServiceResponse& resp) {
  auto value = stringInput(cmd, name);
  if (!value) failInput(resp, std::string(name) + " is required");
  return value;
}

// Turns a missing input into "" first, so missing, wrong-kind and empty values are all refused
// with one message.
std::optional<std::string> requiredNonEmpty(const WorkflowCommand& cmd, std::string_view name,
                                            ServiceResponse& resp) {
  return requiredNonEmpty(stringInputOr(cmd, name, ""), std::string(name) + " is required", resp);
}

std::optional<std::string> requiredNonEmpty(std::string value, std::string_view message,
                                            ServiceResponse& resp) {
  if (value.empty()) {
    failInput(resp, std::string(message));
    return std::nullopt;
  }
  return value;
}

// The text "true" and the number 1 both give false, so a flag such as "force" is not set by
// accident.
bool boolInput(const WorkflowCommand& cmd, std::string_view name) {
  const Json* v = rawInput(cmd, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

const Json* objectInput(const WorkflowCommand& cmd, std::string_view name) {
  const Json* v = rawInput(cmd, name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* arrayInput(const WorkflowCommand& cmd, std::string_view name) {
  const Json* v = rawInput(cmd, name);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string_view> members = runkit::SplitList(text, ',', runkit::TrimUnicodeSpace);
  return {members.begin(), members.end()};
}

std::vector<std::string> commaList(const WorkflowCommand& cmd, std::string_view name) {
  auto v = stringInput(cmd, name);
  if (!v) return {};
  return splitCommaList(*v);
}

runkit::Result<std::vector<Json>> parseJSONArray(std::string_view text) {
  // The engine's JSON reader takes bytes that are not UTF-8 inside strings and replaces them;
  // so do we, rather than turning such an array into a comma list.
  auto parsed = runkit::ParseJSON(runkit::SanitizeUTF8(text));
  if (!parsed) return runkit::Fail(parsed.error());
  if (parsed->is_null()) return std::vector<Json>{};
  if (!parsed->is_array()) {
    return runkit::Fail(
        runkit::Errorf("json: cannot unmarshal {} into a list of values", parsed->type_name()));
  }
  // Converts before the elements are moved out below, since `parsed` no longer holds their values
  // afterwards.
  runkit::NumbersToDouble(*parsed);
  std::vector<Json> out;
  out.reserve(parsed->size());
  for (auto& e : *parsed) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> trimmedTexts(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const Json& e : values) {
    if (!e.is_string()) continue;
    std::string t = trimSpace(e.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Anything but an array or a string gives an empty list, without an error.
std::vector<std::string> normalizeStringList(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_array()) return trimmedTexts(value->get_ref<const Json::array_t&>());
  if (!value->is_string()) return {};
  std::string text = trimSpace(value->get_ref<const std::string&>());
  if (text.empty()) return {};
  // The text is trimmed and not empty here, so front and back are valid. A bracketed text that is
  // not JSON falls through to the comma split and keeps its brackets: "[a, b]" gives "[a" and
  // "b]". One that parses keeps just its strings: [1, "x"] gives "x".
  if (text.front() == '[' && text.back() == ']') {
    if (auto elements = parseJSONArray(text)) return trimmedTexts(*elements);
  }
  return splitCommaList(text);
}

void fail(ServiceResponse& resp, std::string code, std::string message) {
  resp.Status = std::string(runkit::nats::kStatusError);
  resp.ErrorCode = std::move(code);
  resp.ErrorMessage = std::move(message);
  // Clears outputs set earlier, so an error answer carries none.
  resp.OutputVariables = nullptr;
}

void failInput(ServiceResponse& resp, std::string message) {
  fail(resp, kInvalidInput, std::move(message));
}

// Leaves ErrorCode and ErrorMessage as they are, so call it on a response that fail has not
// filled.
void succeed(ServiceResponse& resp, Json outputs) {
  resp.Status = std::string(runkit::nats::kStatusSuccess);
  resp.OutputVariables = std::move(outputs);
}

Json stringArray(const std::vector<std::string>& items) {
  // Starts from an explicit array so that an empty list comes out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace keystrel::service
