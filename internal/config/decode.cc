// The YAML form of the configuration. yaml-cpp gives the document tree; the value rules (which
// scalars an integer or duration key takes, what a null means) are keystrel's and live here,
// and no yaml-cpp exception leaves this file.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <variant>

#include "internal/config/config.h"
#include "runkit/base/ascii.h"
#include "runkit/base/duration.h"
#include "runkit/base/integer.h"
#include "runkit/base/quote.h"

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

// The YAML forms of an integer: "0x" and hexadecimal digits, "0o" and octal digits, or an
// optional sign and decimal digits.
std::optional<int64_t> ParseYAMLInt(std::string_view s) {
  const int base = s.starts_with("0x") ? 16 : s.starts_with("0o") ? 8 : 10;
  if (base == 10) return runkit::ParseInt64(s);
  std::string_view digits = s.substr(2);
  if (digits.starts_with('+') || digits.starts_with('-')) return std::nullopt;  // no sign after it
  return runkit::ParseInt64(digits, base);
}

// Each decoder below takes the key node (for the line of an error) and the value node. A null
// value leaves the field as it was.

Status Decode(const YAML::Node& key, const YAML::Node& v, std::string& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar()) return Fail(Mismatch(key, v, "string"));
  out = v.Scalar();
  return Ok();
}

Status Decode(const YAML::Node& key, const YAML::Node& v, int64_t& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar() || ScalarKind(v) != "int") return Fail(Mismatch(key, v, "integer"));
  std::optional<int64_t> parsed = ParseYAMLInt(v.Scalar());
  if (!parsed) return Fail(Mismatch(key, v, "integer"));
  out = *parsed;
  return Ok();
}

Status Decode(const YAML::Node& key, const YAML::Node& v, std::vector<std::string>& out) {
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

Status Decode(const YAML::Node& key, const YAML::Node& v, std::chrono::nanoseconds& out) {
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

using Visitor = std::function<Status(const std::string& key, const YAML::Node& keyNode,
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

Status Decode(const YAML::Node& key, const YAML::Node& v, std::optional<Metadata>& out) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  Metadata m;
  auto st = ForEachPair(key, v, "map of strings",
                        [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) {
                          std::string text;
                          if (auto s = Decode(kn, val, text); !s) return s;
                          m[k] = std::move(text);
                          return Ok();
                        });
  if (!st) return st;
  out = std::move(m);
  return Ok();
}

// The setting at dotted `path`, or nullptr.
const Setting* SettingAt(std::string_view path) {
  for (const Setting& s : kSettings) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// Whether dotted `path` lies below dotted `section`.
constexpr bool IsSectionOf(std::string_view section, std::string_view path) {
  return path.size() > section.size() && path.starts_with(section) && path[section.size()] == '.';
}

// Whether some setting lies below dotted `path`.
bool IsSection(std::string_view path) {
  for (const Setting& s : kSettings) {
    if (IsSectionOf(path, s.path)) return true;
  }
  return false;
}

// What the walk below relies on: each path names one setting, and no setting's path is a
// section of another's.
constexpr bool PathsAreWellFormed() {
  for (const Setting& a : kSettings) {
    for (const Setting& b : kSettings) {
      if (&a != &b && (a.path == b.path || IsSectionOf(a.path, b.path))) return false;
    }
  }
  return true;
}
static_assert(PathsAreWellFormed());

// The section that dotted `path` lies in; empty for a top-level name.
std::string_view Parent(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

std::string Joined(std::string_view section, std::string_view name) {
  return section.empty() ? std::string(name) : fmt::format("{}.{}", section, name);
}

// The names one level below dotted `section` ("" for the top) that lead to settings, in the
// order of kSettings.
std::vector<std::string_view> NamesBelow(std::string_view section) {
  std::vector<std::string_view> names;
  for (const Setting& s : kSettings) {
    if (!section.empty() && !IsSectionOf(section, s.path)) continue;
    std::string_view rest = section.empty() ? s.path : s.path.substr(section.size() + 1);
    std::string_view name = rest.substr(0, rest.find('.'));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// How many single-letter slips (a letter added, left out, changed, or two neighbours swapped)
// turn `x` into `y`, letter case aside.
size_t Slips(std::string_view x, std::string_view y) {
  const std::string a = runkit::AsciiLower(x), b = runkit::AsciiLower(y);
  // d[i][j]: the slips between the first i letters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key that unknown `key`, found in `section`, most likely meant, as the hint after the
// warning ("did you mean nats?"); empty when none is close.
std::string Hint(std::string_view section, const std::string& key) {
  if (key.find('.') != std::string::npos) {
    // "server.port" written as one key: the path it spells, when that is known.
    const std::string path = Joined(section, key);
    if (SettingAt(path) == nullptr && !IsSection(path)) return "";
    const size_t dot = path.rfind('.');
    return fmt::format("did you mean {} under {}?", path.substr(dot + 1), path.substr(0, dot));
  }
  // A known name beside it with a slip or two: one for short names, up to three for long ones.
  std::string_view nearest;
  size_t fewest = SIZE_MAX;
  for (std::string_view name : NamesBelow(section)) {
    const size_t slips = Slips(key, name);
    if (slips <= std::clamp<size_t>(name.size() / 3, 1, 3) && slips < fewest) {
      nearest = name;
      fewest = slips;
    }
  }
  if (!nearest.empty()) return fmt::format("did you mean {}?", Joined(section, nearest));
  // The one setting or section of that name further down, when a level was left out
  // (queue_group directly under nats).
  std::set<std::string_view> below;
  for (const Setting& s : kSettings) {
    if (!section.empty() && !IsSectionOf(section, s.path)) continue;
    for (std::string_view path = s.path; Parent(path).size() > section.size();
         path = Parent(path)) {
      if (path.substr(path.rfind('.') + 1) == key) below.insert(path);
    }
  }
  if (below.size() == 1) return fmt::format("did you mean {}?", *below.begin());
  return "";
}

// `key` as a warning shows it: quoted when it is empty or holds anything but letters, digits,
// '_' and '-' (a dot, a blank), since it then is no plain part of a path.
std::string Shown(const std::string& key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return plain ? key : runkit::Quote(key);
}

void WarnOfUnknownKey(const YAML::Node& kn, std::string_view section, const std::string& key,
                      Warnings& warnings) {
  std::string text =
      fmt::format("line {}: ignoring unknown key {}", Line(kn), Joined(section, Shown(key)));
  if (std::string hint = Hint(section, key); !hint.empty()) text += " (" + hint + ")";
  warnings.push_back(std::move(text));
}

// Decodes mapping `n`, found at dotted `section` ("" for the document), into the settings below
// it; `into` names it in a mismatch error ("configuration", "vault section"). Unknown keys go to
// `warnings` when it is given.
Status DecodeSection(const YAML::Node& at, const YAML::Node& n, const std::string& section,
                     std::string_view into, Config& c, Warnings* warnings) {
  return ForEachPair(
      at, n, into,
      [&](const std::string& k, const YAML::Node& kn, const YAML::Node& val) -> Status {
        // A key holding a dot is no part of a path: "server.host" at the top is unknown.
        const bool part = !k.empty() && k.find('.') == std::string::npos;
        const std::string path = section.empty() ? k : section + "." + k;
        if (const Setting* s = part ? SettingAt(path) : nullptr) {
          return std::visit([&](auto field) { return Decode(kn, val, field(c)); }, s->field);
        }
        if (part && IsSection(path)) {
          if (val.IsNull()) return Ok();
          return DecodeSection(kn, val, path, k + " section", c, warnings);
        }
        if (warnings != nullptr) WarnOfUnknownKey(kn, section, k, *warnings);
        return Ok();
      });
}

}  // namespace

Status DecodeYAML(std::string_view text, Config& config, Warnings* warnings) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Decode into a copy so that a failure leaves the caller's record untouched.
    Config decoded = config;
    if (!root.IsNull()) {
      auto st = DecodeSection(root, root, "", "configuration", decoded, warnings);
      if (!st) return st;
    }
    config = std::move(decoded);
    return Ok();
  } catch (const YAML::Exception& e) {
    return Fail(runkit::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(runkit::Errorf("yaml: {}", e.what()));
  }
}

}  // namespace keystrel::config
