// Passwords of directory service accounts, managed by Vault's Active Directory engine at "ad".
// A credential leaves keystrel only in the outputs of get_ad_password, never in a log line or
// a message.
#include <fmt/format.h>

#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "internal/service/vault_steps.h"

namespace keystrel::service {
namespace {

// "role_name", else "role"; nullopt after filling `resp` when neither is a non-empty text.
std::optional<std::string> adRole(const WorkflowCommand& cmd, ServiceResponse& resp) {
  return requiredNonEmpty(firstNonEmptyInput(cmd, "role_name", "role"), "role_name is required",
                          resp);
}

}  // namespace

void handleGetADPassword(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                         ServiceResponse& resp) {
  const auto role = adRole(cmd, resp);
  if (!role) return;

  auto creds = api.Read(ctx, fmt::format("ad/creds/{}", *role));
  if (!creds) {
    return fail(resp, "ad_error",
                fmt::format("failed to get AD password: {}", creds.error().message()));
  }
  if (!hasData(*creds)) {
    return fail(resp, "ad_not_found", fmt::format("AD credential not found for role: {}", *role));
  }
  std::string password = dataString(*creds, "current_password");
  if (password.empty()) password = dataString(*creds, "password");
  succeed(resp, Json{{"username", dataString(*creds, "username")},
                     {"password", std::move(password)},
                     {"role_name", *role}});
}

void handleRotateADPassword(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                            ServiceResponse& resp) {
  const auto role = adRole(cmd, resp);
  if (!role) return;

  // "rotate-role" is the engine's endpoint that rotates one role's password now.
  if (!writeStep(api, ctx, fmt::format("ad/rotate-role/{}", *role), nullptr,
                 {"ad_rotate_error", "failed to rotate AD password"}, resp)) {
    return;
  }
  succeed(resp, Json{{"role_name", *role}, {"password_rotated", true}});
}

}  // namespace keystrel::service
