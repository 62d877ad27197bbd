#include "internal/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "runkit/base/ascii.h"
#include "runkit/base/duration.h"
#include "runkit/base/file.h"
#include "runkit/base/integer.h"
#include "runkit/base/split.h"

namespace keystrel::config {
namespace {

constexpr size_t kMinEncryptionKeyLength = 32;

constexpr char kDefaultPath[] = "config.yaml";

// The file that CONFIG_PATH names; empty when it names none.
std::string ConfigPathVariable() {
  const char* path = std::getenv(kConfigPathVariable);
  return path != nullptr ? path : "";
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

// What --help and the configuration document rely on: every row says what keystrel does while
// it is empty or zero (its fourth column).
constexpr bool EverySettingSaysWhatUnsetMeans() {
  for (const Setting& s : kSettings) {
    if (s.unset.empty()) return false;
  }
  return true;
}
static_assert(EverySettingSaysWhatUnsetMeans(),
              "a kSettings row lacks its unset text: what keystrel does while it is empty");

// Whether a value is given: a text or list that is not empty, a number or duration that is not
// zero, a mapping the file gave.
bool HoldsValue(const std::string& v) { return !v.empty(); }
bool HoldsValue(int64_t v) { return v != 0; }
bool HoldsValue(std::chrono::nanoseconds v) { return v.count() != 0; }
bool HoldsValue(const std::vector<std::string>& v) { return !v.empty(); }
bool HoldsValue(const std::optional<Metadata>& v) { return v.has_value(); }

// Whether anything at all (a file, a folder, a dangling link) has the name `path`.
bool SomethingIsAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Reads the configuration file into `config`. A file that cannot be read is left out and, when
// `warnings` is given, named there with the reason (the default file only when something of
// its name is there); so are the file's unknown keys.
runkit::Status ReadFileInto(Config& config, Warnings* warnings) {
  const std::string named = ConfigPathVariable();
  const std::string path = named.empty() ? kDefaultPath : named;
  runkit::Result<std::string> text = runkit::ReadFile(path);
  if (!text) {
    if (warnings != nullptr && (!named.empty() || SomethingIsAt(path))) {
      const std::string which =
          named.empty() ? fmt::format("{} in the working directory", kDefaultPath)
                        : fmt::format("the configuration file that {} names", kConfigPathVariable);
      warnings->push_back(fmt::format("ignoring {}: {}", which, text.error().message()));
    }
    return runkit::Ok();
  }
  Warnings unknown;
  runkit::Status decoded = DecodeYAML(*text, config, warnings != nullptr ? &unknown : nullptr);
  for (const std::string& w : unknown) warnings->push_back(fmt::format("{}: {}", path, w));
  return decoded;
}

// Names each setting that nothing reads and that holds a value.
void WarnOfIgnoredSettings(Config& config, Warnings& warnings) {
  for (const Setting& s : kSettings) {
    if (!s.ignored()) continue;
    if (!std::visit([&](auto field) { return HoldsValue(field(config)); }, s.field)) continue;
    warnings.push_back(
        s.env.empty()
            ? fmt::format("ignoring {}: it is set, but nothing reads it", s.path)
            : fmt::format("ignoring {} ({}): it is set, but nothing reads it", s.path, s.env));
  }
}

}  // namespace

runkit::Status Config::Validate() const {
  if (!Vault.EncryptionKey.empty() && Vault.EncryptionKey.size() < kMinEncryptionKeyLength) {
    return runkit::Fail("encryption_key must be at least 32 characters for secure encryption");
  }
  return runkit::Ok();
}

runkit::Result<Config> Load(Warnings* warnings) {
  Config config;
  // A configuration file that cannot be read (absent, unreadable, a folder) is not an error.
  if (auto st = ReadFileInto(config, warnings); !st) return runkit::Fail(st.error());
  applyEnvOverrides(config);
  if (warnings != nullptr) WarnOfIgnoredSettings(config, *warnings);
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
  return runkit::ParseInt64(value).value_or(current);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string_view> items = runkit::SplitList(text, ',', runkit::TrimAsciiSpace);
  return {items.begin(), items.end()};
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
