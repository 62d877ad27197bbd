// The two records of the wire contract between the workflow engine and its workers: the
// command the engine sends (WorkflowCommand) and the response a worker sends back
// (ServiceResponse), with their exact JSON reading and writing rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "runkit/base/time.h"

namespace runkit::nats {

// ResponseStatus values.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";
using ResponseStatus = std::string;

struct WorkflowCommand {
  std::string CommandID;    // "command_id"
  std::string CommandType;  // "command_type"
  std::string InstanceID;   // "instance_id"
  std::string TokenID;      // "token_id"
  std::string NodeID;       // "node_id"
  std::string ServiceName;  // "service_name"
  std::string Operation;    // "operation"
  // "input_variables": an object, or null when the command had none (absent or JSON null).
  // Every number inside is a double.
  Json InputVariables;
  Time CreatedAt;          // "created_at"
  Time ExpiresAt;          // "expires_at"
  int64_t RetryCount = 0;  // "retry_count"
  int64_t MaxRetries = 0;  // "max_retries"
};

struct ServiceResponse {
  std::string CommandID;
  std::string InstanceID;
  std::string TokenID;
  std::string NodeID;
  ResponseStatus Status;
  // An object of output variables; null (or an empty object) leaves "output_variables" out.
  Json OutputVariables;
  std::string ErrorMessage;
  std::string ErrorCode;
  Time ProcessedAt;
};

// The deepest nesting of arrays and objects DecodeCommand accepts (the top-level object counts
// as one level); deeper input fails with "exceeded max depth".
inline constexpr int kMaxNestingDepth = 10000;

// Decodes `data` into `out` (which is reset first) by the engine's rules:
// - The whole text is checked first: a syntax error (or nesting deeper than kMaxNestingDepth)
//   fails and leaves `out` empty. Strings may hold bytes that are not valid UTF-8 and lone
//   surrogate escapes; each becomes U+FFFD.
// - A top-level null decodes to the empty command without error; any other non-object fails.
// - Keys are matched to fields exactly, or else ignoring letter case; unknown keys are ignored;
//   for a repeated key the last one wins (a repeated "input_variables" object adds to the map
//   of the earlier one, a null one clears it).
// - A member of the wrong kind (a number for "operation", a text or a fraction for
//   "retry_count") fails only once the whole object was read: that field keeps its value from
//   before, every other member is still decoded, and the first mismatch is the error reported.
//   "retry_count" and "max_retries" take integer literals only (no fraction, no exponent)
//   within the signed 64-bit range.
// - A timestamp that is a text but not RFC 3339, a number or a boolean fails at that member:
//   earlier members keep their values, later ones are not read.
// - null leaves a field unchanged; "input_variables" absent or null gives no map (a JSON null
//   in InputVariables), and every number inside it becomes a double.
// Error texts follow the engine's own decoder: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "json: cannot unmarshal number into
// Go struct field WorkflowCommand.operation of type string", "parsing time ...".
Status DecodeCommand(std::string_view data, WorkflowCommand& out);

// The response's JSON: members in field order; "output_variables" left out when null or an
// empty object, "error_message" and "error_code" when empty; the identifiers, "status" and
// "processed_at" always written; maps with sorted keys, "<", ">", "&", U+2028, U+2029 escaped,
// invalid UTF-8 replaced; "processed_at" in the host's local zone with up to nine fraction
// digits (none at a whole second, "Z" at offset zero).
std::string EncodeResponse(const ServiceResponse& response);

}  // namespace runkit::nats
