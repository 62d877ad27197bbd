// The YAML form of the configuration. yaml-cpp gives the document tree; the value rules (which
// scalars an integer or duration key takes, what a null means) are keystrel's and live here,
// and no yaml-cpp exception leaves this file.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <limits>
#include <regex>
#include <set>

#include "internal/config/config.h"
#include "runkit/base/duration.h"

namespace keystrel::config {
namespace {

using runkit::Fail;
using runkit::Ok;
using runkit::Status;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The YAML 1.2 core-schema kind of a scalar, from its explicit tag or, for a plain scalar,
// from its text. Quoted and block scalars are strings.
std::string ScalarKind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag.starts_with(kTagPrefix)) return tag.substr(kTagPrefix.size());
  if (tag != "?") return "str";
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  const std::string& s = n.Scalar();
  if (std::regex_match(s, kBool)) return "bool";
  if (std::regex_match(s, kInt)) return "int";
  if (std::regex_match(s, kFloat)) return "float";
  return "str";
}

int Line(const YAML::Node& n) { return n.Mark().line + 1; }

runkit::Error Mismatch(const YAML::Node& at, const YAML::Node& value, std::string_view into) {
  std::string what;
  if (value.IsMap()) {
    what = "!!map";
  } else if (value.IsSequence()) {
    what = "!!seq";
  } else {
    what = "!!" + ScalarKind(value) + " `" + value.Scalar() + "`";
  }
  return runkit::Errorf("yaml: line {}: cannot unmarshal {} into {}", Line(at), what, into);
}

std::optional<int64_t> ParseYAMLInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Negative accumulation reaches the most negative value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (v < (kMin + digit) / base) return std::nullopt;
    v = v * base - digit;
  }
  if (neg) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

// Each decoder below takes the key node (for the line of an error) and the value node. A null
// value leaves the field as it was.

Status DecodeString(const YAML::Node& key, const YAML::Node& v, std::string& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar()) return Fail(Mismatch(key, v, "string"));
  out = v.Scalar();
  return Ok();
}

Status DecodeInt(const YAML::Node& key, const YAML::Node& v, int64_t& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar() || ScalarKind(v) != "int") return Fail(Mismatch(key, v, "integer"));
  std::optional<int64_t> parsed = ParseYAMLInt(v.Scalar());
  if (!parsed) return Fail(Mismatch(key, v, "integer"));
  out = *parsed;
  return Ok();
}

Status DecodeList(const YAML::Node& key, const YAML::Node& v, std::vector<std::string>& out) {
  if (v.IsNull()) return Ok();
  if (v.IsScalar()) {
    out = splitList(v.Scalar());
    return Ok();
  }
  if (!v.IsSequence()) return Fail(Mismatch(key, v, "list of strings"));
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.IsScalar()) return Fail(Mismatch(item, item, "string"));
    items.push_back(item.Scalar());
  }
  out = std::move(items);
  return Ok();
}

Status DecodeDuration(const YAML::Node& key, const YAML::Node& v, std::chrono::nanoseconds& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar() || ScalarKind(v) != "str") return Fail(Mismatch(key, v, "duration"));
  auto parsed = runkit::ParseDuration(v.Scalar());
  if (!parsed) {
    return Fail(runkit::Errorf("yaml: line {}: cannot unmarshal !!str `{}` into duration: {}",
                               Line(key), v.Scalar(), parsed.error().message()));
  }
  out = *parsed;
  return Ok();
}

using Visitor = std::function<Status(const std::string& key, const YAML::Node& key_node,
                                     const YAML::Node& value)>;

// Calls `visit` for each pair of mapping `n` in order; a repeated key is an error.
Status ForEachPair(const YAML::Node& at, const YAML::Node& n, std::string_view into,
                   const Visitor& visit) {
  if (!n.IsMap()) return Fail(Mismatch(at, n, into));
  std::set<std::string> seen;
  for (const auto& pair : n) {
    const YAML::Node& k = pair.first;
    if (!k.IsScalar() && !k.IsNull()) return Fail(Mismatch(k, k, "string"));
    const std::string key = k.IsNull() ? "" : k.Scalar();
    if (!seen.insert(key).second) {
      return Fail(
          runkit::Errorf("yaml: line {}: mapping key \"{}\" already defined", Line(k), key));
    }
    if (auto st = visit(key, k, pair.second); !st) return st;
  }
  return Ok();
}

Status DecodeMetadata(const YAML::Node& key, const YAML::Node& v, std::optional<Metadata>& out) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  Metadata m;
  auto st = ForEachPair(key, v, "map of strings",
                        [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) {
                          std::string text;
                          if (auto s = DecodeString(kn, val, text); !s) return s;
                          m[k] = std::move(text);
                          return Ok();
                        });
  if (!st) return st;
  out = std::move(m);
  return Ok();
}

// A section: null leaves it alone, anything but a mapping is an error.
Status DecodeSection(const YAML::Node& key, const YAML::Node& v, std::string_view name,
                     const Visitor& visit) {
  if (v.IsNull()) return Ok();
  return ForEachPair(key, v, name, visit);
}

Status DecodeServer(const YAML::Node& key, const YAML::Node& v, ServerConfig& s) {
  return DecodeSection(
      key, v, "server section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "host") return DecodeString(kn, val, s.Host);
        if (k == "port") return DecodeInt(kn, val, s.Port);
        return Ok();
      });
}

Status DecodeSubscriber(const YAML::Node& key, const YAML::Node& v, SubscriberConfig& s) {
  return DecodeSection(
      key, v, "subscriber section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "subject_prefix") return DecodeString(kn, val, s.SubjectPrefix);
        if (k == "queue_group") return DecodeString(kn, val, s.QueueGroup);
        if (k == "reply_prefixes") return DecodeList(kn, val, s.ReplyPrefixes);
        if (k == "max_in_flight") return DecodeInt(kn, val, s.MaxInFlight);
        if (k == "max_deliveries") return DecodeInt(kn, val, s.MaxDeliveries);
        return Ok();
      });
}

Status DecodeNATS(const YAML::Node& key, const YAML::Node& v, NATSConfig& s) {
  return DecodeSection(
      key, v, "nats section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "url") return DecodeString(kn, val, s.URL);
        if (k == "timeout") return DecodeDuration(kn, val, s.Timeout);
        if (k == "subscriber") return DecodeSubscriber(kn, val, s.Subscriber);
        return Ok();
      });
}

Status DecodeVault(const YAML::Node& key, const YAML::Node& v, VaultConfig& s) {
  const std::pair<std::string_view, std::string VaultConfig::*> strings[] = {
      {"storage_backend", &VaultConfig::StorageBackend},
      {"storage_path", &VaultConfig::StoragePath},
      {"postgres_url", &VaultConfig::PostgresURL},
      {"encryption_key", &VaultConfig::EncryptionKey},
      {"secret_prefix", &VaultConfig::SecretPrefix},
      {"secret_mount", &VaultConfig::SecretMount},
      {"address", &VaultConfig::Address},
      {"auth_method", &VaultConfig::AuthMethod},
      {"namespace", &VaultConfig::Namespace},
      {"approle_role_id", &VaultConfig::AppRoleRoleID},
      {"approle_secret_id", &VaultConfig::AppRoleSecretID},
      {"k8s_role", &VaultConfig::K8sRole},
      {"k8s_jwt_path", &VaultConfig::K8sJWTPath},
      {"static_token", &VaultConfig::StaticToken},
  };
  return DecodeSection(
      key, v, "vault section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        for (const auto& [name, field] : strings) {
          if (k == name) return DecodeString(kn, val, s.*field);
        }
        if (k == "renew_interval") return DecodeDuration(kn, val, s.RenewInterval);
        if (k == "max_retries") return DecodeInt(kn, val, s.MaxRetries);
        return Ok();
      });
}

Status DecodeRegistry(const YAML::Node& key, const YAML::Node& v, RegistryConfig& s) {
  return DecodeSection(
      key, v, "registry section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "engine_url") return DecodeString(kn, val, s.EngineURL);
        if (k == "heartbeat_interval") return DecodeDuration(kn, val, s.HeartbeatInterval);
        if (k == "timeout") return DecodeDuration(kn, val, s.Timeout);
        return Ok();
      });
}

Status DecodeService(const YAML::Node& key, const YAML::Node& v, ServiceConfig& s) {
  return DecodeSection(
      key, v, "service section",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "name") return DecodeString(kn, val, s.Name);
        if (k == "type") return DecodeString(kn, val, s.Type);
        if (k == "endpoint") return DecodeString(kn, val, s.Endpoint);
        if (k == "metadata") return DecodeMetadata(kn, val, s.Metadata);
        return Ok();
      });
}

Status DecodeDocument(const YAML::Node& root, Config& c) {
  if (root.IsNull()) return Ok();
  return ForEachPair(
      root, root, "configuration",
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        if (k == "server") return DecodeServer(kn, val, c.Server);
        if (k == "nats") return DecodeNATS(kn, val, c.NATS);
        if (k == "vault") return DecodeVault(kn, val, c.Vault);
        if (k == "registry") return DecodeRegistry(kn, val, c.Registry);
        if (k == "service") return DecodeService(kn, val, c.Service);
        return Ok();
      });
}

}  // namespace

Status DecodeYAML(std::string_view text, Config& config) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Decode into a copy so that a failure leaves the caller's record untouched.
    Config decoded = config;
    if (auto st = DecodeDocument(root, decoded); !st) return st;
    config = std::move(decoded);
    return Ok();
  } catch (const YAML::Exception& e) {
    return Fail(runkit::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(runkit::Errorf("yaml: {}", e.what()));
  }
}

}  // namespace keystrel::config
