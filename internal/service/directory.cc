// Passwords of directory service accounts, managed by Vault's Active Directory engine at "ad".
// A credential leaves keystrel only in the outputs of get_ad_password, never in a log line or
// a message.
#include <fmt/format.h>

#include "internal/service/error_codes.h"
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

  auto creds =
      readStep(api, ctx, fmt::format("ad/creds/{}", *role), {kADError, "failed to get AD password"},
               {.code = kADNotFound,
                .message = fmt::format("AD credential not found for role: {}", *role),
                .dataRequired = true},
               resp);
  if (!creds) return;
  std::string password = stringMember(creds->Data, "current_password");
  if (password.empty()) password = stringMember(creds->Data, "password");
  succeed(resp, Json{{"username", stringMember(creds->Data, "username")},
                     {"password", std::move(password)},
                     {"role_name", *role}});
}

void handleRotateADPassword(vault::VaultAPI& api, const Context& ctx, const WorkflowCommand& cmd,
                            ServiceResponse& resp) {
  const auto role = adRole(cmd, resp);
  if (!role) return;

  // "rotate-role" is the engine's endpoint that rotates one role's password now.
  if (!writeStep(api, ctx, fmt::format("ad/rotate-role/{}", *role), nullptr,
                 {kADRotateError, "failed to rotate AD password"}, resp)) {
    return;
  }
  succeed(resp, Json{{"role_name", *role}, {"password_rotated", true}});
}

}  // namespace keystrel::service
