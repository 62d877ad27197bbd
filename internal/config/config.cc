/*
 * Builds the configuration record in layers: file text first, environment variables over it, then
 * a check of the result. Load drives the sequence and passes on the first error from decoding or
 * validation, while a file that can't be read just leaves the record at its initial values. The
 * getEnv helpers share one pattern: they take the field's current value and hand it back when the
 * variable gives nothing usable, so each layer changes only what it sets. Numbers go through a
 * strict whole-text parser, so a malformed one keeps the earlier value instead of stopping
 * start-up.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "runkit/base/duration.h"

namespace keystrel::config {
namespace {

constexpr size_t kMinEncryptionKeyLength = 32;

// The whole file, or nothing when it cannot be read for any reason (absent, unreadable, not a
// regular file): a missing configuration file is not an error.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Stays empty until a read reports end of file, so a failure halfway never passes off partial
  // content as the whole file. An empty file still yields an empty string, not nullopt.
  std::optional<std::string> text;
  struct stat st {};
  // Opening a directory with O_RDONLY succeeds, so it has to be ruled out here. Checking the
  // descriptor rather than the path ensures that the thing examined is the thing read.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt a read before any data arrives; that is retried, while any other
      // error ends the loop with no text.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        text = std::move(out);
        break;
      }
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return text;
}

std::string ConfigPath() {
  const char* path = std::getenv("CONFIG_PATH");
  if (path == nullptr || *path == '\0') return "config.yaml";
  return path;
}

// Whole-text base-10 integer: [+-]?[0-9]+ within int64.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty text and a lone sign. Only one sign is stripped, so "+-5" fails at the digit
  // check below.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which gives the exact smallest v that still fits: with v at -922337203685477580, digit
    // 8 passes and lands on the minimum, while digit 9 makes the bound -922337203685477579 and is
    // refused.
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (neg) return v;
  // 9223372036854775808 without a minus sign reaches this point, and negating the minimum would
  // overflow.
  if (v == kMin) return std::nullopt;
  return -v;
}

}  // namespace

runkit::Status Config::Validate() const {
  if (!Vault.EncryptionKey.empty() && Vault.EncryptionKey.size() < kMinEncryptionKeyLength) {
    return runkit::Fail("encryption_key must be at least 32 characters for secure encryption");
  }
  return runkit::Ok();
}

runkit::Result<Config> Load() {
  Config config;
  if (std::optional<std::string> text = ReadWholeFile(ConfigPath())) {
    if (auto st = DecodeYAML(*text, config); !st) return runkit::Fail(st.error());
  }
  // Must follow decoding so that the environment wins over the file, and precede Validate so that
  // a key from VAULT_ENCRYPTION_KEY is checked too.
  applyEnvOverrides(config);
  if (auto st = config.Validate(); !st) return runkit::Fail(st.error());
  return config;
}

// A string variable set to "" clears what the file gave, whereas an integer variable set to ""
// leaves the file's number in place.
void applyEnvOverrides(Config& c) {
  c.Server.Host = getEnv("SERVER_HOST", c.Server.Host);
  c.Server.Port = getEnvAsInt("SERVER_PORT", c.Server.Port);
  c.NATS.URL = getEnv("NATS_URL", c.NATS.URL);
  c.NATS.Timeout = getEnvAsDuration("NATS_TIMEOUT", c.NATS.Timeout);
  c.NATS.Subscriber.SubjectPrefix = getEnv("NATS_SUBJECT_PREFIX", c.NATS.Subscriber.SubjectPrefix);
  c.NATS.Subscriber.QueueGroup = getEnv("NATS_QUEUE_GROUP", c.NATS.Subscriber.QueueGroup);
  c.NATS.Subscriber.ReplyPrefixes =
      getEnvAsList("NATS_REPLY_PREFIXES", c.NATS.Subscriber.ReplyPrefixes);
  c.NATS.Subscriber.MaxInFlight = getEnvAsInt("NATS_MAX_IN_FLIGHT", c.NATS.Subscriber.MaxInFlight);
  c.NATS.Subscriber.MaxDeliveries =
      getEnvAsInt("NATS_MAX_DELIVERIES", c.NATS.Subscriber.MaxDeliveries);
  c.Vault.StorageBackend = getEnv("VAULT_STORAGE_BACKEND", c.Vault.StorageBackend);
  c.Vault.StoragePath = getEnv("VAULT_STORAGE_PATH", c.Vault.StoragePath);
  c.Vault.PostgresURL = getEnv("VAULT_POSTGRES_URL", c.Vault.PostgresURL);
  c.Vault.EncryptionKey = getEnv("VAULT_ENCRYPTION_KEY", c.Vault.EncryptionKey);
  c.Vault.SecretPrefix = getEnv("VAULT_SECRET_PREFIX", c.Vault.SecretPrefix);
  c.Vault.SecretMount = getEnv("VAULT_SECRET_MOUNT", c.Vault.SecretMount);
  c.Vault.Address = getEnv("VAULT_ADDRESS", c.Vault.Address);
  c.Vault.AuthMethod = getEnv("VAULT_AUTH_METHOD", c.Vault.AuthMethod);
  c.Vault.Namespace = getEnv("VAULT_NAMESPACE", c.Vault.Namespace);
  c.Vault.AppRoleRoleID = getEnv("VAULT_APPROLE_ROLE_ID", c.Vault.AppRoleRoleID);
  c.Vault.AppRoleSecretID = getEnv("VAULT_APPROLE_SECRET_ID", c.Vault.AppRoleSecretID);
  c.Vault.K8sRole = getEnv("VAULT_K8S_ROLE", c.Vault.K8sRole);
  c.Vault.K8sJWTPath = getEnv("VAULT_K8S_JWT_PATH", c.Vault.K8sJWTPath);
  c.Vault.StaticToken = getEnv("VAULT_TOKEN", c.Vault.StaticToken);
  c.Vault.RenewInterval = getEnvAsDuration("VAULT_RENEW_INTERVAL", c.Vault.RenewInterval);
  c.Vault.MaxRetries = getEnvAsInt("VAULT_MAX_RETRIES", c.Vault.MaxRetries);
  c.Registry.EngineURL = getEnv("ENGINE_URL", c.Registry.EngineURL);
  c.Registry.HeartbeatInterval =
      getEnvAsDuration("HEARTBEAT_INTERVAL", c.Registry.HeartbeatInterval);
  c.Registry.Timeout = getEnvAsDuration("REGISTRY_TIMEOUT", c.Registry.Timeout);
  c.Service.Name = getEnv("SERVICE_NAME", c.Service.Name);
  c.Service.Type = getEnv("SERVICE_TYPE", c.Service.Type);
  c.Service.Endpoint = getEnv("SERVICE_ENDPOINT", c.Service.Endpoint);
}

std::string getEnv(const char* name, const std::string& current) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : current;
}

int64_t getEnvAsInt(const char* name, int64_t current) {
  const char* value = std::getenv(name);
  if (value == nullptr) return current;
  // An out-of-range number is not clamped, and blanks are not trimmed: "8080 " keeps the current
  // value.
  return ParseInt64(value).value_or(current);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder as the last item.
    // For " a, ,b," the items are " a", " " and "b", and the result is "a" and "b".
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // isspace is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the cast.
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
      item.remove_prefix(1);
    }
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) {
      item.remove_suffix(1);
    }
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::vector<std::string> getEnvAsList(const char* name, const std::vector<std::string>& current) {
  const char* value = std::getenv(name);
  // A set variable replaces the list outright and is never merged with it; even "," yields an
  // empty list.
  return value != nullptr ? splitList(value) : current;
}

std::chrono::nanoseconds getEnvAsDuration(const char* name, std::chrono::nanoseconds current) {
  const char* value = std::getenv(name);
  if (value == nullptr) return current;
  auto parsed = runkit::ParseDuration(value);
  return parsed ? *parsed : current;
}

}  // namespace keystrel::config
