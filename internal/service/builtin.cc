// The built-in operations: they answer from the command alone and touch neither the secret
// store nor Vault.
#include <array>

#include "internal/service/base64.h"
#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

constexpr std::string_view kServiceName = "keystrel";

// The operations that info advertises: a fixed list that names only part of the operation
// table, kept as it is so that what info answers never changes with the table.
constexpr std::array<std::string_view, 17> kAdvertisedOperations = {
    "echo",
    "info",
    "health_check",
    "compensate",
    "get_secret",
    "set_secret",
    "delete_secret",
    "list_secrets",
    "encode_base64",
    "decode_base64",
    "get_ad_password",
    "rotate_ad_password",
    "list_auth_methods",
    "get_auth_method_roles",
    "init-team",
    "init-gitlab-jwt",
    "init-approle",
};

}  // namespace

void handleEcho(const LocalEnv& env, const Context&, const WorkflowCommand& cmd,
                ServiceResponse& resp) {
  succeed(resp, {{"echo", nonEmptyInputOr(cmd, "message", "echo from keystrel")},
                 {"service", kServiceName},
                 {"timestamp", env.nowUnix()}});
}

void handleInfo(const LocalEnv& env, const Context&, const WorkflowCommand&,
                ServiceResponse& resp) {
  Json operations = Json::array();
  for (std::string_view op : kAdvertisedOperations) operations.push_back(op);
  succeed(resp, {{"service_name", kServiceName},
                 {"version", "1.0.0"},
                 {"operations", std::move(operations)},
                 {"timestamp", env.nowUnix()}});
}

void handleHealthCheck(const LocalEnv& env, const Context&, const WorkflowCommand&,
                       ServiceResponse& resp) {
  succeed(resp,
          {{"status", "healthy"}, {"service_name", kServiceName}, {"timestamp", env.nowUnix()}});
}

void handleCompensate(const LocalEnv&, const Context&, const WorkflowCommand&,
                      ServiceResponse& resp) {
  // keystrel keeps no record of earlier commands, so there is nothing to undo.
  succeed(resp, {{"compensated", true}, {"service", kServiceName}});
}

void handleEncodeBase64(const LocalEnv&, const Context&, const WorkflowCommand& cmd,
                        ServiceResponse& resp) {
  auto data = requiredInput(cmd, "data", resp);
  if (!data) return;
  succeed(resp, {{"encoded", EncodeBase64(*data)}});
  runkit::LogLine("Encoded base64");
}

void handleDecodeBase64(const LocalEnv&, const Context&, const WorkflowCommand& cmd,
                        ServiceResponse& resp) {
  auto encoded = requiredInput(cmd, "encoded", resp);
  if (!encoded) return;
  auto decoded = DecodeBase64(*encoded);
  if (!decoded) return fail(resp, kDecodeError, decoded.error().message());
  // The bytes need not be UTF-8; the response writer replaces what is not.
  succeed(resp, {{"decoded", std::move(*decoded)}});
  runkit::LogLine("Decoded base64");
}

}  // namespace keystrel::service
