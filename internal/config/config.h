// keystrel's configuration: one YAML file whose values environment variables override.
//
// The record applies no defaults: a key that neither the file nor the environment sets stays
// empty or zero, and the component that receives the value decides what that means. The
// record is built once at start-up and only read afterwards (any thread may read it).
//
// The settings marked secret in kSettings (the NATS token and password, StaticToken,
// AppRoleSecretID, EncryptionKey):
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

struct NATSTLSConfig {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;

  bool operator==(const NATSTLSConfig&) const = default;
};

struct NATSReconnectConfig {
  int64_t MaxAttempts = 0;
  std::chrono::nanoseconds Wait{0};
  std::chrono::nanoseconds Jitter{0};

  bool operator==(const NATSReconnectConfig&) const = default;
};

struct NATSConfig {
  std::string URL;
  std::chrono::nanoseconds Timeout{0};  // read by nothing
  NATSTLSConfig TLS;
  std::string CredentialsFile;
  std::string NKeyFile;
  std::string Token;
  std::string User;
  std::string Password;
  std::string JetStreamDomain;
  NATSReconnectConfig Reconnect;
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

// The `unset` text of a setting that nothing in keystrel reads: it is accepted and has no effect.
inline constexpr std::string_view kReadByNothing = "ignored: nothing reads it";

// One setting: where the file gives it, which variable overrides it, where the record keeps it,
// and what keystrel does without it.
struct Setting {
  std::string_view path;  // dotted YAML path; each part below the top one is a section
  std::string_view env;   // the overriding variable; empty: none (a mapping never has one)
  Field field;
  // What keystrel does while the value is empty or zero, in a few plain words (no Markdown):
  // `keystrel --help` prints it, and the "When empty or zero" cell of the setting's row in
  // docs/configuration.md begins with it. kReadByNothing for a setting that nothing reads.
  // Every row gives one (config.cc checks).
  std::string_view unset;
  bool secret = false;  // its value must never be logged or shown

  constexpr bool ignored() const { return unset == kReadByNothing; }
};

inline constexpr bool kSecret = true;

// Every setting, in the order of the record's members. The record applies no defaults: each
// member starts empty or zero (vault.request_retries: -1), and its reader decides what that
// means (the fourth column). A row reads {path, variable, member, unset text} or {path,
// variable, member, unset text, kSecret}.
inline constexpr Setting kSettings[] = {
    {"server.host", "SERVER_HOST", Member<&Config::Server, &ServerConfig::Host>,
     "every address, IPv6 and IPv4"},
    {"server.port", "SERVER_PORT", Member<&Config::Server, &ServerConfig::Port>,
     "a port chosen by the system"},
    {"nats.url", "NATS_URL", Member<&Config::NATS, &NATSConfig::URL>, "required: start-up fails"},
    {"nats.timeout", "NATS_TIMEOUT", Member<&Config::NATS, &NATSConfig::Timeout>, kReadByNothing},
    {"nats.tls.ca_file", "NATS_CA", Member<&Config::NATS, &NATSConfig::TLS, &NATSTLSConfig::CAFile>,
     "with TLS, the system's CA store"},
    {"nats.tls.cert_file", "NATS_CERT",
     Member<&Config::NATS, &NATSConfig::TLS, &NATSTLSConfig::CertFile>, "no client certificate"},
    {"nats.tls.key_file", "NATS_KEY",
     Member<&Config::NATS, &NATSConfig::TLS, &NATSTLSConfig::KeyFile>, "no client key"},
    {"nats.tls.server_name", "NATS_TLS_SERVER_NAME",
     Member<&Config::NATS, &NATSConfig::TLS, &NATSTLSConfig::ServerName>,
     "the host of each server's URL"},
    {"nats.credentials_file", "NATS_CREDS", Member<&Config::NATS, &NATSConfig::CredentialsFile>,
     "no credentials file"},
    {"nats.nkey_file", "NATS_NKEY", Member<&Config::NATS, &NATSConfig::NKeyFile>, "no NKey"},
    {"nats.token", "NATS_TOKEN", Member<&Config::NATS, &NATSConfig::Token>, "no token", kSecret},
    {"nats.user", "NATS_USER", Member<&Config::NATS, &NATSConfig::User>, "no user"},
    {"nats.password", "NATS_PASSWORD", Member<&Config::NATS, &NATSConfig::Password>, "no password",
     kSecret},
    {"nats.jetstream.domain", "NATS_JS_DOMAIN", Member<&Config::NATS, &NATSConfig::JetStreamDomain>,
     "the JetStream of the server keystrel connects to"},
    {"nats.reconnect.max_attempts", "NATS_MAX_RECONNECTS",
     Member<&Config::NATS, &NATSConfig::Reconnect, &NATSReconnectConfig::MaxAttempts>,
     "reconnect for ever (also for negative values)"},
    {"nats.reconnect.wait", "NATS_RECONNECT_WAIT",
     Member<&Config::NATS, &NATSConfig::Reconnect, &NATSReconnectConfig::Wait>, "2s"},
    {"nats.reconnect.jitter", "NATS_RECONNECT_JITTER",
     Member<&Config::NATS, &NATSConfig::Reconnect, &NATSReconnectConfig::Jitter>,
     "100ms (1s with TLS)"},
    {"nats.subscriber.subject_prefix", "NATS_SUBJECT_PREFIX",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::SubjectPrefix>,
     "the subject .>, which no stream captures: the subscription fails"},
    {"nats.subscriber.queue_group", "NATS_QUEUE_GROUP",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::QueueGroup>,
     "no sharing: each process gets its own consumer, which starts with every command the stream "
     "still holds"},
    {"nats.subscriber.reply_prefixes", "NATS_REPLY_PREFIXES",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::ReplyPrefixes>,
     "any Reply-To subject keystrel can use is answered on"},
    {"nats.subscriber.max_in_flight", "NATS_MAX_IN_FLIGHT",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::MaxInFlight>,
     "1: one command at a time (also for negative values; values above 256 are taken as 256)"},
    {"nats.subscriber.max_deliveries", "NATS_MAX_DELIVERIES",
     Member<&Config::NATS, &NATSConfig::Subscriber, &SubscriberConfig::MaxDeliveries>,
     "5 (also for negative values)"},
    {"vault.storage_backend", "VAULT_STORAGE_BACKEND",
     Member<&Config::Vault, &VaultConfig::StorageBackend>, "the in-memory store"},
    {"vault.storage_path", "VAULT_STORAGE_PATH", Member<&Config::Vault, &VaultConfig::StoragePath>,
     kReadByNothing},
    {"vault.postgres_url", "VAULT_POSTGRES_URL", Member<&Config::Vault, &VaultConfig::PostgresURL>,
     kReadByNothing},
    {"vault.encryption_key", "VAULT_ENCRYPTION_KEY",
     Member<&Config::Vault, &VaultConfig::EncryptionKey>, "no check", kSecret},
    {"vault.secret_prefix", "VAULT_SECRET_PREFIX",
     Member<&Config::Vault, &VaultConfig::SecretPrefix>,
     "no key prefix; the Vault store's folder is bpmn"},
    {"vault.secret_mount", "VAULT_SECRET_MOUNT", Member<&Config::Vault, &VaultConfig::SecretMount>,
     "secret"},
    {"vault.address", "VAULT_ADDRESS", Member<&Config::Vault, &VaultConfig::Address>,
     "required with the Vault store: start-up fails"},
    {"vault.auth_method", "VAULT_AUTH_METHOD", Member<&Config::Vault, &VaultConfig::AuthMethod>,
     "with the Vault store, start-up fails"},
    {"vault.namespace", "VAULT_NAMESPACE", Member<&Config::Vault, &VaultConfig::Namespace>,
     "no namespace header"},
    {"vault.approle_role_id", "VAULT_APPROLE_ROLE_ID",
     Member<&Config::Vault, &VaultConfig::AppRoleRoleID>, "sent empty"},
    {"vault.approle_secret_id", "VAULT_APPROLE_SECRET_ID",
     Member<&Config::Vault, &VaultConfig::AppRoleSecretID>, "sent empty", kSecret},
    {"vault.k8s_role", "VAULT_K8S_ROLE", Member<&Config::Vault, &VaultConfig::K8sRole>,
     "sent empty"},
    {"vault.k8s_jwt_path", "VAULT_K8S_JWT_PATH", Member<&Config::Vault, &VaultConfig::K8sJWTPath>,
     "the kubernetes login fails"},
    {"vault.static_token", "VAULT_TOKEN", Member<&Config::Vault, &VaultConfig::StaticToken>,
     "the token login fails", kSecret},
    {"vault.renew_interval", "VAULT_RENEW_INTERVAL",
     Member<&Config::Vault, &VaultConfig::RenewInterval>, "half the token's time to live"},
    {"vault.max_retries", "VAULT_MAX_RETRIES", Member<&Config::Vault, &VaultConfig::MaxRetries>,
     "3 (also for negative values and values above 1000000)"},
    {"vault.request_retries", "VAULT_REQUEST_RETRIES",
     Member<&Config::Vault, &VaultConfig::RequestRetries>,
     "unset (or negative): 2, as Vault's own client"},
    {"registry.engine_url", "ENGINE_URL", Member<&Config::Registry, &RegistryConfig::EngineURL>,
     "registration fails"},
    {"registry.heartbeat_interval", "HEARTBEAT_INTERVAL",
     Member<&Config::Registry, &RegistryConfig::HeartbeatInterval>, "no heartbeats"},
    {"registry.timeout", "REGISTRY_TIMEOUT", Member<&Config::Registry, &RegistryConfig::Timeout>,
     kReadByNothing},
    {"service.name", "SERVICE_NAME", Member<&Config::Service, &ServiceConfig::Name>,
     "an empty name in the logs and the registry"},
    {"service.type", "SERVICE_TYPE", Member<&Config::Service, &ServiceConfig::Type>, "sent empty"},
    {"service.endpoint", "SERVICE_ENDPOINT", Member<&Config::Service, &ServiceConfig::Endpoint>,
     "sent empty"},
    {"service.metadata", "", Member<&Config::Service, &ServiceConfig::Metadata>,
     "\"metadata\": null in the registration"},
};

// The variable that names the configuration file.
inline constexpr char kConfigPathVariable[] = "CONFIG_PATH";

// What the configuration gives that keystrel ignores, one text per thing, without a "Warning: "
// in front: a file that cannot be read, a key nothing knows, a setting nothing reads.
using Warnings = std::vector<std::string>;

// Builds the configuration: reads the file named by CONFIG_PATH (kConfigPathVariable) (unset or
// empty: "config.yaml" in the working directory), decodes it (DecodeYAML), applies the environment
// overrides and validates. A file that cannot be read (absent, unreadable, a directory) is no
// error: the record then holds only what the environment sets. Fails with the YAML decoding
// error or Validate's error.
//
// When `warnings` is given, Load adds to it, in this order (also when it then fails):
//   - a file that cannot be read, with the reason: "ignoring the configuration file that
//     CONFIG_PATH names: open <path>: no such file or directory"; for the default config.yaml
//     only when something of that name is there ("ignoring config.yaml in the working
//     directory: read config.yaml: is a directory");
//   - each unknown key of the file (DecodeYAML), after "<path>: ";
//   - each setting that nothing reads (kReadByNothing) and that holds a value once the
//     environment is applied: "ignoring nats.timeout (NATS_TIMEOUT): it is set, but nothing
//     reads it".
// No warning holds a value of the configuration, only names.
runkit::Result<Config> Load(Warnings* warnings = nullptr);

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
//
// When `warnings` is given, each unknown key (not below service.metadata, whose keys are free)
// adds one text, in the order of the text, naming its line and its path, and the nearest known
// key when one is close: "line 1: ignoring unknown key natz (did you mean nats?)". The keys
// below an unknown key are not named again. A key holding a dot is shown quoted, since it is no
// path: "line 1: ignoring unknown key \"server.port\" (did you mean port under server?)".
runkit::Status DecodeYAML(std::string_view text, Config& config, Warnings* warnings = nullptr);

// The settings as `keystrel --help` shows them: by section, each with its variable, its kind
// and what keystrel does while it is empty or zero, lines of at most 80 columns.
std::string DescribeSettings();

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
