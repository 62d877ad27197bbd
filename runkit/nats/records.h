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
  Time CreatedAt;           // "created_at"
  Time ExpiresAt;           // "expires_at"
  int64_t RetryCount = 0;   // "retry_count"
  int64_t MaxRetries = 0;   // "max_retries"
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

// Decodes `data` into `out` by the engine's rules: keys matched exactly or else ignoring
// letter case, unknown keys ignored, last repeated key wins; a syntax error fails and leaves
// `out` empty; a member of the wrong kind fails only after the whole object was read (that
// field stays empty, the first mismatch is reported); a bad timestamp fails at that member
// (earlier members keep their values, later ones are not read).
Status DecodeCommand(std::string_view data, WorkflowCommand& out);

// The response's JSON: members in field order, omission rules, HTML-safe escaping,
// "processed_at" in local time with up to nine fraction digits.
std::string EncodeResponse(const ServiceResponse& response);

}  // namespace runkit::nats
