// keystrel's configuration: one YAML file whose values environment variables override.
//
// The record applies no defaults: a key that neither the file nor the environment sets stays
// empty or zero, and the component that receives the value decides what that means. The
// record is built once at start-up and only read afterwards (any thread may read it).
//
// The settings marked secret in kSettings (StaticToken, AppRoleSecretID, EncryptionKey):
// nothing here logs or prints them, and neither must their readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::config {

using Metadata = std::map<std::string, std::string>;

// The sections of the record. Which YAML key and which variable fill a member is said once,
// in kSettings below.

struct ServerConfig {
  std::string Host;
  int64_t Port = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct SubscriberConfig {
  std::string SubjectPrefix;
  std::string QueueGroup;
  // The only subjects (and those below them) a Reply-To may name; empty: any.
  std::vector<std::string> ReplyPrefixes;
  int64_t MaxInFlight = 0;
  int64_t MaxDeliveries = 0;

  bool operator==(const SubscriberConfig&) const = default;
};

struct NATSConfig {
  std::string URL;
  std::chrono::nanoseconds Timeout{0};  // read by nothing
  SubscriberConfig Subscriber;

  bool operator==(const NATSConfig&) const = default;
};

struct VaultConfig {
  std::string StorageBackend;
  std::string StoragePath;  // read by nothing
  std::string PostgresURL;  // read by nothing
  std::string EncryptionKey;
  std::string SecretPrefix;
  std::string SecretMount;
  std::string Address;
  std::string AuthMethod;
  std::string Namespace;
  std::string AppRoleRoleID;
  std::string AppRoleSecretID;
  std::string K8sRole;
  std::string K8sJWTPath;
  std::string StaticToken;
  std::chrono::nanoseconds RenewInterval{0};
  int64_t MaxRetries = 0;
  // Unlike every other member this one starts at -1, "not set", because 0 has a meaning of its
  // own (no request is sent again); its reader takes -1 as the default, 2.
  int64_t RequestRetries = -1;

  bool operator==(const VaultConfig&) const = default;
};

struct RegistryConfig {
  std::string EngineURL;
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::chrono::nanoseconds Timeout{0};  // read by nothing

  bool operator==(const RegistryConfig&) const = default;
};

struct ServiceConfig {
  std::string Name;
  std::string Type;
  std::string Endpoint;
  // Absent unless the file gives the key; an empty mapping gives an empty map, a YAML null an
  // absent one.
  std::optional<::keystrel::config::Metadata> Metadata;

  bool operator==(const ServiceConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  NATSConfig NATS;
  VaultConfig Vault;
  RegistryConfig Registry;
  ServiceConfig Service;

  // No error, or "encryption_key must be at least 32 characters for secure encryption" when
  // EncryptionKey is non-empty and shorter than 32 bytes. No other key is checked.
  runkit::Status Validate() const;

  bool operator==(const Config&) const = default;
};

// The member of `config` that a setting fills; its type is the setting's kind.
template <typename T>
using FieldOf = T& (*)(Config& config);

// The member reached from the record through `Members` (&Config::Vault, &VaultConfig::Address).
template <auto... Members>
auto& Member(Config& config) {
  // clang-format off
  return (config .* ... .* Members);
  // clang-format on
}

// The kinds of value a setting takes, by the type of its member: text, integer, duration, list
// of texts, mapping of texts to texts.
using Field =
    std::variant<FieldOf<std::string>, FieldOf<int64_t>, FieldOf<std::chrono::nanoseconds>,
                 FieldOf<std::vector<std::string>>, FieldOf<std::optional<Metadata>>>;

// One setting: where the file gives it, which variable overrides it, where the record keeps it.
struct Setting {
  std::string_view path;  // dotted YAML path; each part below the top one is a section
  std::string_view env;   // the overriding variable; empty: none (a mapping never has one)
  Field field;
  bool secret = false;  // its value must never be logged or shown
};

inline constexpr bool kSecret = true;

// Every setting, in the order of the record's members. The record applies no defaults: each
// member starts empty or zero (vault.request_retries: -1), and its reader decides what that
// means.
inline constexpr Setting kSettings[] = {
    {"server.host", "SERVER_HOST", Member<&Config::Server, &ServerConfig::Host>},
    {"server.port", "SERVER_PORT", Member<&Config::Server, &ServerConfig::Port>},
    {"nats.url", "NATS_URL", Member<&Config::NATS, &NATSConfig::URL>},
    {"nats.timeout", "NATS_TIMEOUT", Member<&Config::NATS, &NATSConfig::Timeout>},
    {"nats.subscriber.subject_prefix", "NATS_SUBJECT_PREFIX",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::SubjectPrefix>},
    {"nats.subscriber.queue_group", "NATS_QUEUE_GROUP",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::QueueGroup>},
    {"nats.subscriber.reply_prefixes", "NATS_REPLY_PREFIXES",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::ReplyPrefixes>},
    {"nats.subscriber.max_in_flight", "NATS_MAX_IN_FLIGHT",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::MaxInFlight>},
    {"nats.subscriber.max_deliveries", "NATS_MAX_DELIVERIES",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::MaxDeliveries>},
    {"vault.storage_backend", "VAULT_STORAGE_BACKEND",
     Member<&Config::Vault, &VaultConfig::StorageBackend>},
    {"vault.storage_path", "VAULT_STORAGE_PATH", Member<&Config::Vault, &VaultConfig::StoragePath>},
    {"vault.postgres_url", "VAULT_POSTGRES_URL", Member<&Config::Vault, &VaultConfig::PostgresURL>},
    {"vault.encryption_key", "VAULT_ENCRYPTION_KEY",
     Member<&Config::Vault, &VaultConfig::EncryptionKey>, kSecret},
    {"vault.secret_prefix", "VAULT_SECRET_PREFIX",
     Member<&Config::Vault, &VaultConfig::SecretPrefix>},
    {"vault.secret_mount", "VAULT_SECRET_MOUNT", Member<&Config::Vault, &VaultConfig::SecretMount>},
    {"vault.address", "VAULT_ADDRESS", Member<&Config::Vault, &VaultConfig::Address>},
    {"vault.auth_method", "VAULT_AUTH_METHOD", Member<&Config::Vault, &VaultConfig::AuthMethod>},
    {"vault.namespace", "VAULT_NAMESPACE", Member<&Config::Vault, &VaultConfig::Namespace>},
    {"vault.approle_role_id", "VAULT_APPROLE_ROLE_ID",
     Member<&Config::Vault, &VaultConfig::AppRoleRoleID>},
    {"vault.approle_secret_id", "VAULT_APPROLE_SECRET_ID",
     Member<&Config::Vault, &VaultConfig::AppRoleSecretID>, kSecret},
    {"vault.k8s_role", "VAULT_K8S_ROLE", Member<&Config::Vault, &VaultConfig::K8sRole>},
    {"vault.k8s_jwt_path", "VAULT_K8S_JWT_PATH", Member<&Config::Vault, &VaultConfig::K8sJWTPath>},
    {"vault.static_token", "VAULT_TOKEN", Member<&Config::Vault, &VaultConfig::StaticToken>,
     kSecret},
    {"vault.renew_interval", "VAULT_RENEW_INTERVAL",
     Member<&Config::Vault, &VaultConfig::RenewInterval>},
    {"vault.max_retries", "VAULT_MAX_RETRIES", Member<&Config::Vault, &VaultConfig::MaxRetries>},
    {"vault.request_retries", "VAULT_REQUEST_RETRIES",
     Member<&Config::Vault, &VaultConfig::RequestRetries>},
    {"registry.engine_url", "ENGINE_URL", Member<&Config::Registry, &RegistryConfig::EngineURL>},
    {"registry.heartbeat_interval", "HEARTBEAT_INTERVAL",
     Member<&Config::Registry, &RegistryConfig::HeartbeatInterval>},
    {"registry.timeout", "REGISTRY_TIMEOUT", Member<&Config::Registry, &RegistryConfig::Timeout>},
    {"service.name", "SERVICE_NAME", Member<&Config::Service, &ServiceConfig::Name>},
    {"service.type", "SERVICE_TYPE", Member<&Config::Service, &ServiceConfig::Type>},
    {"service.endpoint", "SERVICE_ENDPOINT", Member<&Config::Service, &ServiceConfig::Endpoint>},
    {"service.metadata", "", Member<&Config::Service, &ServiceConfig::Metadata>},
};

// The variable that names the configuration file.
inline constexpr char kConfigPathVariable[] = "CONFIG_PATH";

// Builds the configuration: reads the file named by CONFIG_PATH (kConfigPathVariable) (unset or
// empty: "config.yaml" in the working directory), decodes it (DecodeYAML), applies the environment
// overrides and validates. A file that cannot be read (absent, unreadable, a directory) is no
// error: the record then holds only what the environment sets. Fails with the YAML decoding
// error or Validate's error.
runkit::Result<Config> Load();

// Decodes YAML `text` into `config`. Keys the record does not know are ignored; keys absent
// from the text, and keys whose value is a YAML null, leave their field unchanged (a null
// mapping makes the map absent). The keys are the paths of kSettings; the value forms follow
// each member's type:
//   text        any scalar, as its text ("8080", "yes", "0x1F", "1.5")
//   integer     a YAML integer ([-+]digits, 0x hex or 0o octal, within 64 bits)
//   duration    duration text ("30s", "1m30s", quoted or plain); a bare number is an error
//   mapping     a mapping of scalars to scalars (a null value gives "")
//   list        a sequence of scalars, or one scalar holding a comma-separated list
//               (splitList)
// Each section must be a mapping, and no mapping may repeat a key. The error names the line:
// "yaml: line 3: cannot unmarshal !!int `30` into duration". An empty text or one holding only
// a null or comments changes nothing.
runkit::Status DecodeYAML(std::string_view text, Config& config);

// Overrides `config` from the environment, visiting the variables of kSettings in its order:
// texts with getEnv, integers with getEnvAsInt, durations with getEnvAsDuration, lists with
// getEnvAsList.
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
