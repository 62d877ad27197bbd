// Every "error_code" an answer of keystrel can carry, whichever layer gives it: the transport
// (for any command, internal/nats/error_codes.h), the dispatcher (for any operation) and the
// operations, each a named constant that its call sites use. docs/operations.md documents each
// one, and its test holds the document to kErrorCodes; a new code goes here, into the list and
// into the document.
#pragma once

#include <string_view>

#include "internal/nats/error_codes.h"

namespace keystrel::service {

// The dispatcher.
inline constexpr char kUnknownOperation[] = "unknown_operation";
inline constexpr char kVaultNotConfigured[] = "vault_not_configured";
inline constexpr char kInternalError[] = "internal_error";
// Inputs.
inline constexpr char kInvalidInput[] = "invalid_input";
inline constexpr char kDecodeError[] = "decode_error";
// Secret operations.
inline constexpr char kSecretNotFound[] = "secret_not_found";
inline constexpr char kStorageError[] = "storage_error";
inline constexpr char kDeletionError[] = "deletion_error";
inline constexpr char kListError[] = "list_error";
// Vault administration.
inline constexpr char kVaultError[] = "vault_error";
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kMountError[] = "mount_error";
inline constexpr char kEnableError[] = "enable_error";
inline constexpr char kWriteError[] = "write_error";
inline constexpr char kDeletePolicyError[] = "delete_policy_error";
inline constexpr char kPolicyCreateError[] = "policy_create_error";
inline constexpr char kRoleCreateError[] = "role_create_error";
inline constexpr char kApproleCreateError[] = "approle_create_error";
inline constexpr char kDeleteApproleError[] = "delete_approle_error";
inline constexpr char kConfigError[] = "config_error";
inline constexpr char kMissingConfig[] = "missing_config";
inline constexpr char kSecretReadError[] = "secret_read_error";
inline constexpr char kCreateTeamRoleError[] = "create_team_role_error";
inline constexpr char kDeleteK8SRoleError[] = "delete_k8s_role_error";
inline constexpr char kCreateError[] = "create_error";
inline constexpr char kAliasCreateError[] = "alias_create_error";
inline constexpr char kGroupCreateError[] = "group_create_error";
inline constexpr char kDeleteGroupError[] = "delete_group_error";
inline constexpr char kEnableJWTError[] = "enable_jwt_error";
// Directory accounts.
inline constexpr char kADError[] = "ad_error";
inline constexpr char kADNotFound[] = "ad_not_found";
inline constexpr char kADRotateError[] = "ad_rotate_error";

inline constexpr std::string_view kErrorCodes[] = {
    // The transport: an unreadable command, no answer from the dispatcher, an answer too large
    // to publish, a command delivered too often.
    nats::kInvalidCommand,
    nats::kHandlerError,
    nats::kResponseTooLarge,
    nats::kDeliveryLimitExceeded,
    // The dispatcher.
    kUnknownOperation,
    kVaultNotConfigured,
    kInternalError,
    // Inputs.
    kInvalidInput,
    kDecodeError,
    // Secret operations.
    kSecretNotFound,
    kStorageError,
    kDeletionError,
    kListError,
    // Vault administration.
    kVaultError,
    kNotFound,
    kMountError,
    kEnableError,
    kWriteError,
    kDeletePolicyError,
    kPolicyCreateError,
    kRoleCreateError,
    kApproleCreateError,
    kDeleteApproleError,
    kConfigError,
    kMissingConfig,
    kSecretReadError,
    kCreateTeamRoleError,
    kDeleteK8SRoleError,
    kCreateError,
    kAliasCreateError,
    kGroupCreateError,
    kDeleteGroupError,
    kEnableJWTError,
    // Directory accounts.
    kADError,
    kADNotFound,
    kADRotateError,
};

}  // namespace keystrel::service
