#include "fuzz/checks.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/config/config.h"
#include "internal/service/base64.h"
#include "internal/service/inputs.h"
#include "runkit/base/duration.h"
#include "runkit/base/json.h"
#include "runkit/nats/records.h"

namespace keystrel::fuzz {
namespace {

using runkit::Json;
using runkit::nats::WorkflowCommand;

bool ValidUTF8(std::string_view s) { return runkit::SanitizeUTF8(s) == s; }

bool SameCommand(const WorkflowCommand& a, const WorkflowCommand& b) {
  return a.CommandID == b.CommandID && a.CommandType == b.CommandType &&
         a.InstanceID == b.InstanceID && a.TokenID == b.TokenID && a.NodeID == b.NodeID &&
         a.ServiceName == b.ServiceName && a.Operation == b.Operation &&
         a.InputVariables == b.InputVariables && a.CreatedAt == b.CreatedAt &&
         a.ExpiresAt == b.ExpiresAt && a.RetryCount == b.RetryCount && a.MaxRetries == b.MaxRetries;
}

// The strict reader's verdict, without exceptions: the text is one JSON value. (nlohmann takes
// a NUL byte for the end of the text, which the engine's reader does not: such texts count as
// no JSON here.)
bool StrictlyJSON(std::string_view text, Json* out) {
  *out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out->is_discarded() && text.find('\0') == std::string_view::npos;
}

// The deepest nesting of arrays and objects in `v` (a scalar is 0).
int Depth(const Json& v) {
  int deepest = 0;
  if (v.is_structured()) {
    for (const auto& e : v) deepest = std::max(deepest, Depth(e));
    return deepest + 1;
  }
  return 0;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string CheckDecodeCommand(std::string_view data) {
  WorkflowCommand cmd;
  auto st = runkit::nats::DecodeCommand(data, cmd);

  // The same bytes into a command that already holds values give the same result.
  WorkflowCommand again;
  again.CommandID = "stale";
  again.InputVariables = Json::object({{"stale", true}});
  again.RetryCount = 7;
  auto st2 = runkit::nats::DecodeCommand(data, again);
  if (bool(st) != bool(st2)) return "decoding twice gave different verdicts";
  if (!st && st.error().message() != st2.error().message()) return "different error texts";
  if (!SameCommand(cmd, again)) return "decoding did not reset its output";

  if (!st) {
    if (st.error().message().empty()) return "failure without text";
    // A text the strict reader takes as an object of modest depth is well-formed: it may only
    // fail for a member of the wrong kind or a bad time.
    Json strict;
    if (ValidUTF8(data) && StrictlyJSON(data, &strict) && strict.is_object() &&
        Depth(strict) < 1000) {
      const std::string& m = st.error().message();
      if (!StartsWith(m, "json: cannot unmarshal") && !StartsWith(m, "parsing time") &&
          !StartsWith(m, "Time.UnmarshalJSON")) {
        return "well-formed object refused: " + m;
      }
    }
    return "";
  }

  for (const std::string* s : {&cmd.CommandID, &cmd.CommandType, &cmd.InstanceID, &cmd.TokenID,
                               &cmd.NodeID, &cmd.ServiceName, &cmd.Operation}) {
    if (!ValidUTF8(*s)) return "decoded text is not valid UTF-8";
  }
  if (!cmd.InputVariables.is_null() && !cmd.InputVariables.is_object()) {
    return "input_variables neither absent nor an object";
  }

  // The echo path: the inputs written back as outputs make valid JSON with the identifiers.
  runkit::nats::ServiceResponse resp;
  resp.CommandID = cmd.CommandID;
  resp.InstanceID = cmd.InstanceID;
  resp.TokenID = cmd.TokenID;
  resp.NodeID = cmd.NodeID;
  resp.Status = std::string(runkit::nats::kStatusSuccess);
  resp.OutputVariables = cmd.InputVariables;
  const std::string wire = runkit::nats::EncodeResponse(resp);
  Json back;
  if (!StrictlyJSON(wire, &back) || !back.is_object()) return "response is not JSON: " + wire;
  if (back.value("command_id", "\x01") != cmd.CommandID ||
      back.value("instance_id", "\x01") != cmd.InstanceID) {
    return "response lost the identifiers";
  }
  return "";
}

std::string CheckInputs(std::string_view data) {
  Json value;
  if (!StrictlyJSON(data, &value)) value = runkit::SanitizeUTF8(data);
  for (const std::string& e : service::normalizeStringList(&value)) {
    if (e.empty()) return "empty entry";
    if (service::trimSpace(e) != e) return "untrimmed entry \"" + e + "\"";
  }

  auto parsed = service::parseJSONArray(data);
  if (parsed) {
    for (const Json& e : *parsed) {
      if (e.is_number_integer() || e.is_number_unsigned()) return "number not a double";
    }
  } else if (parsed.error().message().empty()) {
    return "failure without text";
  }
  if (ValidUTF8(data)) {
    Json strict;
    const bool is_json = StrictlyJSON(data, &strict);
    const bool array = is_json && (strict.is_array() || strict.is_null());
    if (array != bool(parsed)) {
      return fmt::format("parseJSONArray {} what the strict reader reads as {}",
                         parsed ? "accepted" : "refused", is_json ? strict.type_name() : "no JSON");
    }
    if (parsed && strict.is_array() && parsed->size() != strict.size()) {
      return "parseJSONArray lost elements";
    }
  }
  return "";
}

std::string CheckBase64(std::string_view data) {
  const std::string encoded = service::EncodeBase64(data);
  if (encoded.size() != (data.size() + 2) / 3 * 4) return "encoding of the wrong length";
  auto round = service::DecodeBase64(encoded);
  if (!round || *round != data) return "encoding does not decode back";

  auto decoded = service::DecodeBase64(data);
  if (!decoded) {
    const std::string& m = decoded.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    if (!StartsWith(m, kPrefix)) return "unexpected error text: " + m;
    size_t offset = std::strtoull(m.c_str() + kPrefix.size(), nullptr, 10);
    if (offset > data.size()) return "error offset beyond the input: " + m;
    return "";
  }
  auto again = service::DecodeBase64(service::EncodeBase64(*decoded));
  if (!again || *again != *decoded) return "decoded bytes do not survive a round trip";
  size_t significant = 0;
  for (char c : data) significant += (c != '\r' && c != '\n');
  if (service::EncodeBase64(*decoded).size() != significant) return "decoded length mismatch";
  return "";
}

std::string CheckDuration(std::string_view data) {
  auto d = runkit::ParseDuration(data);
  if (d) {
    const std::string text = runkit::FormatDuration(*d);
    auto back = runkit::ParseDuration(text);
    if (!back || *back != *d) return "\"" + text + "\" does not parse back";
  } else if (!StartsWith(d.error().message(), "time: ")) {
    return "unexpected error text: " + d.error().message();
  }

  if (data.size() >= 8) {
    int64_t n = 0;
    std::memcpy(&n, data.data(), sizeof n);
    const std::chrono::nanoseconds any(n);
    const std::string text = runkit::FormatDuration(any);
    auto back = runkit::ParseDuration(text);
    if (!back) return "\"" + text + "\" is refused: " + back.error().message();
    if (*back != any) return fmt::format("\"{}\" reads back as {} not {}", text, back->count(), n);
  }
  return "";
}

std::string CheckConfig(std::string_view data) {
  config::Config a;
  config::Config b;
  auto sa = config::DecodeYAML(data, a);
  auto sb = config::DecodeYAML(data, b);
  if (bool(sa) != bool(sb) || !(a == b)) return "decoding is not deterministic";
  if (!sa && sa.error().message().empty()) return "failure without text";
  (void)a.Validate();

  // The first line as the value of an integer and a duration variable.
  std::string line(data.substr(0, std::min(data.find('\n'), data.size())));
  if (line.find('\0') != std::string::npos) return "";
  ::setenv("KEYSTREL_FUZZ_VALUE", line.c_str(), 1);
  int64_t parsed = config::getEnvAsInt("KEYSTREL_FUZZ_VALUE", -42);
  int64_t expected = -42;
  std::string_view digits = line;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) expected = v;
  }
  if (parsed != expected)
    return fmt::format("getEnvAsInt(\"{}\") = {}, not {}", line, parsed, expected);

  auto d = config::getEnvAsDuration("KEYSTREL_FUZZ_VALUE", std::chrono::nanoseconds(-42));
  auto want = runkit::ParseDuration(line);
  if (d != (want ? *want : std::chrono::nanoseconds(-42))) return "getEnvAsDuration disagrees";
  ::unsetenv("KEYSTREL_FUZZ_VALUE");
  return "";
}

}  // namespace keystrel::fuzz
