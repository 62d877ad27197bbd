// keystrel's configuration: one YAML file whose values environment variables override.
//
// The record applies no defaults: a key that neither the file nor the environment sets stays
// empty or zero, and the component that receives the value decides what that means. The
// record is built once at start-up and only read afterwards (any thread may read it).
//
// StaticToken, AppRoleSecretID and EncryptionKey are secrets: nothing here logs or prints
// them, and neither must their readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::config {

using Metadata = std::map<std::string, std::string>;

// YAML key `server`.
struct ServerConfig {
  std::string Host;  // host     SERVER_HOST
  int64_t Port = 0;  // port     SERVER_PORT

  bool operator==(const ServerConfig&) const = default;
};

// YAML key `nats.subscriber`.
struct SubscriberConfig {
  std::string SubjectPrefix;  // subject_prefix  NATS_SUBJECT_PREFIX
  std::string QueueGroup;     // queue_group     NATS_QUEUE_GROUP
  // reply_prefixes  NATS_REPLY_PREFIXES: the only subjects (and those below them) a Reply-To
  // may name; empty: any.
  std::vector<std::string> ReplyPrefixes;
  int64_t MaxInFlight = 0;    // max_in_flight   NATS_MAX_IN_FLIGHT
  int64_t MaxDeliveries = 0;  // max_deliveries  NATS_MAX_DELIVERIES

  bool operator==(const SubscriberConfig&) const = default;
};

// YAML key `nats`.
struct NATSConfig {
  std::string URL;                      // url         NATS_URL
  std::chrono::nanoseconds Timeout{0};  // timeout     NATS_TIMEOUT (read by nothing)
  SubscriberConfig Subscriber;          // subscriber

  bool operator==(const NATSConfig&) const = default;
};

// YAML key `vault`.
struct VaultConfig {
  std::string StorageBackend;                 // storage_backend    VAULT_STORAGE_BACKEND
  std::string StoragePath;                    // storage_path       VAULT_STORAGE_PATH (unused)
  std::string PostgresURL;                    // postgres_url       VAULT_POSTGRES_URL (unused)
  std::string EncryptionKey;                  // encryption_key     VAULT_ENCRYPTION_KEY (secret)
  std::string SecretPrefix;                   // secret_prefix      VAULT_SECRET_PREFIX
  std::string SecretMount;                    // secret_mount       VAULT_SECRET_MOUNT
  std::string Address;                        // address            VAULT_ADDRESS
  std::string AuthMethod;                     // auth_method        VAULT_AUTH_METHOD
  std::string Namespace;                      // namespace          VAULT_NAMESPACE
  std::string AppRoleRoleID;                  // approle_role_id    VAULT_APPROLE_ROLE_ID
  std::string AppRoleSecretID;                // approle_secret_id  VAULT_APPROLE_SECRET_ID (secret)
  std::string K8sRole;                        // k8s_role           VAULT_K8S_ROLE
  std::string K8sJWTPath;                     // k8s_jwt_path       VAULT_K8S_JWT_PATH
  std::string StaticToken;                    // static_token       VAULT_TOKEN (secret)
  std::chrono::nanoseconds RenewInterval{0};  // renew_interval     VAULT_RENEW_INTERVAL
  int64_t MaxRetries = 0;                     // max_retries        VAULT_MAX_RETRIES

  bool operator==(const VaultConfig&) const = default;
};

// YAML key `registry`.
struct RegistryConfig {
  std::string EngineURL;                          // engine_url          ENGINE_URL
  std::chrono::nanoseconds HeartbeatInterval{0};  // heartbeat_interval  HEARTBEAT_INTERVAL
  std::chrono::nanoseconds Timeout{0};            // timeout             REGISTRY_TIMEOUT (unused)

  bool operator==(const RegistryConfig&) const = default;
};

// YAML key `service`.
struct ServiceConfig {
  std::string Name;      // name      SERVICE_NAME
  std::string Type;      // type      SERVICE_TYPE
  std::string Endpoint;  // endpoint  SERVICE_ENDPOINT
  // metadata (no variable). Absent unless the file gives the key; an empty mapping gives an
  // empty map, a YAML null an absent one.
  std::optional<::keystrel::config::Metadata> Metadata;

  bool operator==(const ServiceConfig&) const = default;
};

struct Config {
  ServerConfig Server;      // server
  NATSConfig NATS;          // nats
  VaultConfig Vault;        // vault
  RegistryConfig Registry;  // registry
  ServiceConfig Service;    // service

  // No error, or "encryption_key must be at least 32 characters for secure encryption" when
  // EncryptionKey is non-empty and shorter than 32 bytes. No other key is checked.
  runkit::Status Validate() const;

  bool operator==(const Config&) const = default;
};

// Builds the configuration: reads the file named by CONFIG_PATH (unset or empty:
// "config.yaml" in the working directory), decodes it (DecodeYAML), applies the environment
// overrides and validates. A file that cannot be read (absent, unreadable, a directory) is no
// error: the record then holds only what the environment sets. Fails with the YAML decoding
// error or Validate's error.
runkit::Result<Config> Load();

// Decodes YAML `text` into `config`. Keys the record does not know are ignored; keys absent
// from the text, and keys whose value is a YAML null, leave their field unchanged (a null
// `metadata` makes the map absent). Value forms:
//   string keys   any scalar, as its text ("8080", "yes", "0x1F", "1.5")
//   integers      port, max_retries, max_in_flight, max_deliveries: a YAML integer
//                 ([-+]digits, 0x hex or 0o octal, within 64 bits)
//   durations     duration text ("30s", "1m30s", quoted or plain); a bare number is an error
//   metadata      a mapping of scalars to scalars (a null value gives "")
//   reply_prefixes  a sequence of scalars, or one scalar holding a comma-separated list
//                   (splitList)
// Each section must be a mapping, and no mapping may repeat a key. The error names the line:
// "yaml: line 3: cannot unmarshal !!int `30` into duration". An empty text or one holding only
// a null or comments changes nothing.
runkit::Status DecodeYAML(std::string_view text, Config& config);

// Overrides `config` from the environment, visiting the 31 variables in the order of the
// fields above (SERVER_HOST first, SERVICE_ENDPOINT last): strings with getEnv, the integers
// with getEnvAsInt, durations with getEnvAsDuration, lists with getEnvAsList.
void applyEnvOverrides(Config& config);

// The text of variable `name` when it is set (also when set to ""), else `current`.
std::string getEnv(const char* name, const std::string& current);

// The integer variable `name` holds, or `current` when it is unset or its whole text is not
// an optional "+"/"-" and one or more ASCII digits within the signed 64-bit range.
int64_t getEnvAsInt(const char* name, int64_t current);

// The items of comma-separated `text`, blanks around each trimmed, empty ones left out.
std::vector<std::string> splitList(std::string_view text);

// splitList of variable `name` when it is set (set to "": an empty list), else `current`.
std::vector<std::string> getEnvAsList(const char* name, const std::vector<std::string>& current);

// The duration variable `name` holds (runkit::ParseDuration), or `current` when it is unset
// or its text is not duration text. Bad values are ignored silently.
std::chrono::nanoseconds getEnvAsDuration(const char* name, std::chrono::nanoseconds current);

}  // namespace keystrel::config
