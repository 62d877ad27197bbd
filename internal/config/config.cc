#include "internal/config/config.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "runkit/base/duration.h"
#include "runkit/base/file.h"

namespace keystrel::config {
namespace {

constexpr size_t kMinEncryptionKeyLength = 32;

std::string ConfigPath() {
  const char* path = std::getenv(kConfigPathVariable);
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
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (neg) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

void Override(const char* name, std::string& value) { value = getEnv(name, value); }
void Override(const char* name, int64_t& value) { value = getEnvAsInt(name, value); }
void Override(const char* name, std::chrono::nanoseconds& value) {
  value = getEnvAsDuration(name, value);
}
void Override(const char* name, std::vector<std::string>& value) {
  value = getEnvAsList(name, value);
}
// A mapping has no variable form.
void Override(const char*, std::optional<Metadata>&) {}

// What the overrides rely on: each variable names one setting, and a mapping has none.
constexpr bool VariablesAreWellFormed() {
  for (const Setting& a : kSettings) {
    if (std::holds_alternative<FieldOf<std::optional<Metadata>>>(a.field) && !a.env.empty()) {
      return false;
    }
    for (const Setting& b : kSettings) {
      if (&a != &b && !a.env.empty() && a.env == b.env) return false;
    }
  }
  return true;
}
static_assert(VariablesAreWellFormed());

}  // namespace

runkit::Status Config::Validate() const {
  if (!Vault.EncryptionKey.empty() && Vault.EncryptionKey.size() < kMinEncryptionKeyLength) {
    return runkit::Fail("encryption_key must be at least 32 characters for secure encryption");
  }
  return runkit::Ok();
}

runkit::Result<Config> Load() {
  Config config;
  // A configuration file that cannot be read (absent, unreadable, a folder) is not an error.
  if (runkit::Result<std::string> text = runkit::ReadFile(ConfigPath())) {
    if (auto st = DecodeYAML(*text, config); !st) return runkit::Fail(st.error());
  }
  applyEnvOverrides(config);
  if (auto st = config.Validate(); !st) return runkit::Fail(st.error());
  return config;
}

void applyEnvOverrides(Config& c) {
  for (const Setting& setting : kSettings) {
    if (setting.env.empty()) continue;
    const std::string name(setting.env);
    std::visit([&](auto field) { Override(name.c_str(), field(c)); }, setting.field);
  }
}

std::string getEnv(const char* name, const std::string& current) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : current;
}

int64_t getEnvAsInt(const char* name, int64_t current) {
  const char* value = std::getenv(name);
  if (value == nullptr) return current;
  return ParseInt64(value).value_or(current);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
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
  return value != nullptr ? splitList(value) : current;
}

std::chrono::nanoseconds getEnvAsDuration(const char* name, std::chrono::nanoseconds current) {
  const char* value = std::getenv(name);
  if (value == nullptr) return current;
  auto parsed = runkit::ParseDuration(value);
  return parsed ? *parsed : current;
}

}  // namespace keystrel::config
