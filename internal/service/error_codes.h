// Every "error_code" an answer of keystrel can carry, whichever layer gives it: the transport
// (for any command), the dispatcher (for any operation) and the operations. docs/operations.md
// documents each one, and its test holds the document to this list; a new code goes here and
// into the document.
#pragma once

#include <string_view>

namespace keystrel::service {

inline constexpr std::string_view kErrorCodes[] = {
    // The transport: an unreadable command, no answer from the dispatcher, an answer too large
    // to publish, a command delivered too often.
    "invalid_command",
    "handler_error",
    "response_too_large",
    "delivery_limit_exceeded",
    // The dispatcher.
    "unknown_operation",
    "vault_not_configured",
    "internal_error",
    // Inputs.
    "invalid_input",
    "decode_error",
    // Secret operations.
    "secret_not_found",
    "storage_error",
    "deletion_error",
    "list_error",
    // Vault administration.
    "vault_error",
    "not_found",
    "mount_error",
    "enable_error",
    "write_error",
    "delete_policy_error",
    "policy_create_error",
    "role_create_error",
    "approle_create_error",
    "delete_approle_error",
    "config_error",
    "missing_config",
    "secret_read_error",
    "create_team_role_error",
    "delete_k8s_role_error",
    "create_error",
    "alias_create_error",
    "group_create_error",
    "delete_group_error",
    "enable_jwt_error",
    // Directory accounts.
    "ad_error",
    "ad_not_found",
    "ad_rotate_error",
};

}  // namespace keystrel::service
