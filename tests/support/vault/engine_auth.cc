// The Kubernetes and JWT/OIDC auth methods: configuration, roles and (Kubernetes) login.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The role paths are the same for both methods: listing, reading and deletion; `write`
// (fields with the name captured from the path, lower-cased name) creates or updates one.
template <typename Role, typename Describe, typename Write>
Reply RolePaths(std::map<std::string, Role>& roles, const Request& req, const std::string& rest,
                Describe describe, Write write) {
  if (rest == "role/" || rest == "role") {
    if (req.operation != "list") return UnsupportedOperation();
    std::vector<std::string> keys;
    for (const auto& [n, r] : roles) keys.push_back(n);
    return ListReply(keys);
  }
  if (!HasPrefix(rest, "role/")) return UnsupportedPath();
  std::string name = rest.substr(5);
  if (!ValidName(name)) return UnsupportedPath();
  name = Lower(name);
  if (req.operation == "delete") {
    roles.erase(name);
    return NoContent();
  }
  if (req.operation == "read") {
    auto it = roles.find(name);
    if (it == roles.end()) return NotFound();
    return Ok(describe(it->second));
  }
  if (req.operation != "update") return UnsupportedOperation();
  return write(req, name);
}

// The existence check of both methods: "role/<name>" only, the role stored under the
// lower-cased name.
template <typename Role>
std::optional<Existence> RoleExistence(const std::map<std::string, Role>& roles, const Request& req,
                                       const std::string& rest, const Schema& schema) {
  if (!HasPrefix(rest, "role/")) return std::nullopt;
  const std::string name = rest.substr(5);
  if (!ValidName(name)) return std::nullopt;
  return CheckedExistence(req, schema, Captures{{"name", Lower(name)}},
                          roles.count(Lower(name)) > 0);
}

// A role write's answer: no content, or the warnings with the ignored fields named too.
Reply Saved(const Fields& f, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return NoContent();
  Reply r = Ok(nullptr);
  r.warnings = warnings;
  WarnIgnored(r, f);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Kubernetes.

struct K8sConfig {
  std::string host;
  std::string ca_cert;
  std::string reviewer_jwt;
  std::vector<std::string> pem_keys;
  std::string issuer;
  bool disable_iss_validation = true;
  bool disable_local_ca_jwt = false;
  bool use_annotations = false;
};

struct K8sRole {
  std::vector<std::string> names;
  Json namespaces;  // null until set
  std::string namespace_selector;
  std::string audience;
  std::string alias_name_source = "serviceaccount_uid";
  TokenParams token;
};

// A PEM text holding at least one well-formed block (of any type), as Go's pem.Decode finds it.
bool HasPemBlock(const std::string& pem) {
  size_t at = 0;
  while ((at = pem.find("-----BEGIN ", at)) != std::string::npos) {
    size_t type_end = pem.find("-----", at + 11);
    if (type_end == std::string::npos) return false;
    const std::string type = pem.substr(at + 11, type_end - at - 11);
    const std::string end = "-----END " + type + "-----";
    size_t end_at = pem.find(end, type_end + 5);
    if (end_at == std::string::npos) return false;
    std::string body = pem.substr(type_end + 5, end_at - type_end - 5);
    std::string b64;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    }
    bool valid =
        b64.size() % 4 == 0 && std::all_of(b64.begin(), b64.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
        });
    if (valid) return true;
    at = end_at + end.size();
  }
  return false;
}

// Go's encoding/json matches a struct field's name without regard to letter case.
bool SameField(const std::string& key, const std::string& field) {
  return Lower(key) == Lower(field);
}

// Whether a namespace selector reads as the plugin reads it: a Kubernetes LabelSelector
// decoded from JSON (text that begins with "{") or else YAML, unknown fields ignored, with no
// "matchExpressions" (the plugin refuses them, even an empty list). JSON keeps its types:
// a label value must be a string; YAML scalars are taken as text.
bool JsonSelectorReads(const Json& selector) {
  if (!selector.is_object()) return false;
  for (const auto& [key, value] : selector.items()) {
    if (SameField(key, "matchExpressions") && !value.is_null()) return false;
    if (!SameField(key, "matchLabels") || value.is_null()) continue;
    if (!value.is_object()) return false;
    for (const auto& [label, text] : value.items()) {
      if (!text.is_string() && !text.is_null()) return false;
    }
  }
  return true;
}

bool YamlSelectorReads(const YAML::Node& selector) {
  if (selector.IsNull()) return true;  // decodes as JSON null: an empty selector
  if (!selector.IsMap()) return false;
  for (const auto& member : selector) {
    if (!member.first.IsScalar()) continue;
    const std::string key = member.first.Scalar();
    const YAML::Node& value = member.second;
    if (SameField(key, "matchExpressions") && !value.IsNull()) return false;
    if (!SameField(key, "matchLabels") || value.IsNull()) continue;
    if (!value.IsMap()) return false;
    for (const auto& label : value) {
      if (!label.second.IsScalar() && !label.second.IsNull()) return false;
    }
  }
  return true;
}

bool NamespaceSelectorReads(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;  // nothing to decode
  if (text[first] == '{') {
    auto parsed = runkit::ParseJSON(text);
    return parsed && JsonSelectorReads(*parsed);
  }
  try {
    return YamlSelectorReads(YAML::Load(text));
  } catch (const YAML::Exception&) {
    return false;
  }
}

class Kubernetes : public Engine {
 public:
  bool Unauthenticated(const std::string& rest) const override { return rest == "login"; }

  Reply Handle(State& state, Mount& mount, Request& req, const std::string& rest) override {
    if (rest == "config") return Config(req);
    if (rest == "login") {
      if (req.operation != "update") return UnsupportedOperation();
      return Login(state, mount, req);
    }
    return RolePaths(roles_, req, rest, Describe, [&](const Request& r, const std::string& name) {
      return WriteRole(state, mount, r, name);
    });
  }

  std::optional<Existence> Exists(const Request& req, const std::string& rest) override {
    return RoleExistence(roles_, req, rest, RoleSchema());
  }

 private:
  Reply Config(const Request& req) {
    if (req.operation == "read") {
      if (!config_) return NotFound();
      const K8sConfig& c = *config_;
      return Ok(Json{{"kubernetes_host", c.host},
                     {"kubernetes_ca_cert", c.ca_cert},
                     {"pem_keys", c.pem_keys},
                     {"issuer", c.issuer},
                     {"disable_iss_validation", c.disable_iss_validation},
                     {"disable_local_ca_jwt", c.disable_local_ca_jwt},
                     {"token_reviewer_jwt_set", !c.reviewer_jwt.empty()},
                     {"use_annotations_as_alias_metadata", c.use_annotations}});
    }
    if (req.operation != "update") return UnsupportedOperation();
    Fields f;
    if (auto bad = ReadFields(req,
                              {{"kubernetes_host", FieldType::kString},
                               {"kubernetes_ca_cert", FieldType::kString},
                               {"token_reviewer_jwt", FieldType::kString},
                               {"pem_keys", FieldType::kCommaStrings},
                               {"issuer", FieldType::kString},
                               {"disable_iss_validation", FieldType::kBool},
                               {"disable_local_ca_jwt", FieldType::kBool},
                               {"use_annotations_as_alias_metadata", FieldType::kBool}},
                              f)) {
      return *bad;
    }
    K8sConfig c;
    c.host = f.Str("kubernetes_host");
    if (c.host.empty()) return Err(400, "no host provided");
    c.ca_cert = f.Str("kubernetes_ca_cert");
    if (!c.ca_cert.empty() && !HasPemBlock(c.ca_cert)) {
      return Err(400, "The provided CA PEM data contains no valid certificates");
    }
    c.reviewer_jwt = f.Str("token_reviewer_jwt");
    c.pem_keys = f.Strings("pem_keys");
    c.issuer = f.Str("issuer");
    c.disable_iss_validation = f.Bool("disable_iss_validation", true);
    c.disable_local_ca_jwt = f.Bool("disable_local_ca_jwt", false);
    c.use_annotations = f.Bool("use_annotations_as_alias_metadata", false);
    config_ = c;
    return NoContent();
  }

  static Json Describe(const K8sRole& r) {
    Json d = {{"bound_service_account_names", r.names},
              {"bound_service_account_namespaces", r.namespaces},
              {"bound_service_account_namespace_selector", r.namespace_selector},
              {"alias_name_source", r.alias_name_source}};
    if (!r.audience.empty()) d["audience"] = r.audience;
    r.token.Describe(d);
    return d;
  }

  static Schema RoleSchema() {
    Schema schema = {{"name", FieldType::kString},
                     {"bound_service_account_names", FieldType::kCommaStrings},
                     {"bound_service_account_namespaces", FieldType::kCommaStrings},
                     {"bound_service_account_namespace_selector", FieldType::kString},
                     {"audience", FieldType::kString},
                     {"alias_name_source", FieldType::kString}};
    TokenParams::AddSchema(schema, kLegacyTokenFields);
    return schema;
  }

  // A role write in the plugin's order. An update keeps what the write does not name, except
  // the namespace selector, which every write sets (empty when not sent).
  Reply WriteRole(State& state, Mount& mount, const Request& req, const std::string& name) {
    Fields f;
    if (auto bad = ReadFields(req, RoleSchema(), f, Captures{{"name", name}})) return *bad;
    auto it = roles_.find(name);
    K8sRole role = it == roles_.end() ? K8sRole{} : it->second;
    if (auto bad = role.token.Parse(f)) return *bad;
    role.token.Upgrade(f, kLegacyTokenFields);
    const int64_t max_lease = state.MountMaxTTL(mount);
    if (role.token.token_period > max_lease) {
      return Err(400,
                 fmt::format("token period of '\"{}\"' is greater than the backend's maximum "
                             "lease TTL of '\"{}\"'",
                             GoDurationText(role.token.token_period), GoDurationText(max_lease)));
    }
    if (role.token.token_max_ttl > 0 && role.token.token_ttl > role.token.token_max_ttl) {
      return Err(400, "token ttl should not be greater than token max ttl");
    }
    std::vector<std::string> warnings;
    if (role.token.token_max_ttl > max_lease) {
      warnings.push_back(
          "max_ttl is greater than the system or backend mount's maximum TTL value; issued "
          "tokens' max TTL value will be truncated");
    }
    if (f.Has("bound_service_account_names")) role.names = f.Strings("bound_service_account_names");
    if (role.names.empty()) return Err(400, "\"bound_service_account_names\" can not be empty");
    if (role.names.size() > 1 && Contains(role.names, "*")) {
      return Err(400, "can not mix \"*\" with values");
    }
    if (f.Has("bound_service_account_namespaces")) {
      role.namespaces = f.Strings("bound_service_account_namespaces");
    }
    role.namespace_selector = f.Str("bound_service_account_namespace_selector");
    const std::vector<std::string> namespaces =
        role.namespaces.is_array() ? role.namespaces.get<std::vector<std::string>>()
                                   : std::vector<std::string>{};
    if (namespaces.empty() && role.namespace_selector.empty()) {
      return Err(400,
                 "\"bound_service_account_namespaces\" can not be empty if "
                 "\"bound_service_account_namespace_selector\" is not set");
    }
    if (!role.namespace_selector.empty() && !NamespaceSelectorReads(role.namespace_selector)) {
      return Err(400, "invalid \"bound_service_account_namespace_selector\" configured");
    }
    if (namespaces.size() > 1 && Contains(namespaces, "*")) {
      return Err(400, "can not mix \"*\" with values");
    }
    if (f.Has("audience")) role.audience = f.Str("audience");
    if (f.Has("alias_name_source")) role.alias_name_source = f.Str("alias_name_source");
    if (role.alias_name_source != "serviceaccount_uid" &&
        role.alias_name_source != "serviceaccount_name") {
      return Err(400,
                 "invalid alias_name_source, must be one of: serviceaccount_uid, "
                 "serviceaccount_name");
    }
    roles_[name] = role;
    if (role.audience.find_first_not_of(" \t\r\n") == std::string::npos) {
      warnings.push_back(fmt::format(
          "Role {} does not have an audience configured. While audiences are not required, "
          "consider specifying one if your use case would benefit from additional JWT claim "
          "verification.",
          name));
    }
    return Saved(f, warnings);
  }

  Reply Login(State& state, Mount& mount, const Request& req) {
    Fields f;
    if (auto bad =
            ReadFields(req, {{"role", FieldType::kLowerString}, {"jwt", FieldType::kString}}, f)) {
      return *bad;
    }
    std::string role_name = f.Str("role");
    if (role_name.empty()) return Err(400, "missing role");
    if (f.Str("jwt").empty()) return Err(400, "missing jwt");
    auto it = roles_.find(role_name);
    if (it == roles_.end()) return Err(400, fmt::format("invalid role name \"{}\"", role_name));
    if (!config_) return Err(500, "could not load backend configuration");
    auto account = state.k8s_tokens.find(f.Str("jwt"));
    if (account == state.k8s_tokens.end()) return Err(403, "permission denied");
    const auto& [ns, sa] = account->second;
    const K8sRole& role = it->second;
    if (!Contains(role.names, "*") && !Contains(role.names, sa)) {
      return Err(403, "service account name not authorized");
    }
    const std::vector<std::string> namespaces =
        role.namespaces.is_array() ? role.namespaces.get<std::vector<std::string>>()
                                   : std::vector<std::string>{};
    if (!Contains(namespaces, "*") && !Contains(namespaces, ns)) {
      return Err(403, "namespace not authorized");
    }
    Json metadata = {{"role", role_name},
                     {"service_account_name", sa},
                     {"service_account_namespace", ns},
                     {"service_account_secret_name", ""},
                     {"service_account_uid", ns + "-" + sa + "-uid"}};
    Token t;
    std::string mount_name = mount.path.substr(0, mount.path.size() - 1);
    t.display_name = mount_name + "-" + ns + "-" + sa;
    t.path = "auth/" + mount.path + "login";
    t.meta = metadata;
    Token& issued = role.token.Issue(state, t);
    return OkAuth(state.AuthBlock(issued, metadata));
  }

  std::optional<K8sConfig> config_;
  std::map<std::string, K8sRole> roles_;
};

// ---------------------------------------------------------------------------------------------
// JWT / OIDC.

// Lists and maps are null until a write sets them, as the plugin keeps them.
struct JwtRole {
  std::string role_type = "oidc";
  std::string user_claim;
  bool user_claim_json_pointer = false;
  Json bound_audiences;
  std::string bound_subject;
  Json bound_claims;
  std::string bound_claims_type = "string";
  Json claim_mappings;
  std::string groups_claim;
  Json oidc_scopes;
  Json allowed_redirect_uris;
  int64_t max_age = 0;
  int64_t clock_skew_leeway = 0;
  int64_t expiration_leeway = 0;
  int64_t not_before_leeway = 0;
  bool verbose_oidc_logging = false;
  TokenParams token;
};

bool Empty(const Json& v) { return v.is_null() || v.empty(); }

// The claim mappings' targets: not the reserved metadata key "role", each once.
std::optional<Reply> CheckMappings(const Json& mappings) {
  std::set<std::string> targets;
  for (const auto& [k, v] : mappings.items()) {
    const std::string target = v.get<std::string>();
    if (target == "role") {
      return Err(400, fmt::format("metadata key \"{}\" is reserved and may not be a mapping "
                                  "destination",
                                  target));
    }
    if (!targets.insert(target).second) {
      return Err(400, fmt::format("multiple keys are mapped to metadata key \"{}\"", target));
    }
  }
  return std::nullopt;
}

class Jwt : public Engine {
 public:
  bool Unauthenticated(const std::string& rest) const override {
    return rest == "login" || rest == "oidc/auth_url" || rest == "oidc/callback";
  }

  Reply Handle(State& state, Mount& mount, Request& req, const std::string& rest) override {
    if (rest == "config") return Config(req);
    if (rest == "login") {
      if (req.operation != "update") return UnsupportedOperation();
      return Login(req);
    }
    return RolePaths(roles_, req, rest, Describe, [&](const Request& r, const std::string& name) {
      return WriteRole(state, mount, r, name);
    });
  }

  std::optional<Existence> Exists(const Request& req, const std::string& rest) override {
    return RoleExistence(roles_, req, rest, RoleSchema());
  }

 private:
  Reply Config(const Request& req) {
    static const std::vector<std::string> kStrings = {"oidc_discovery_url", "oidc_discovery_ca_pem",
                                                      "oidc_client_id",     "oidc_client_secret",
                                                      "oidc_response_mode", "jwks_url",
                                                      "jwks_ca_pem",        "bound_issuer",
                                                      "default_role",       "namespace_in_state"};
    if (req.operation == "read") {
      if (config_.is_null()) return NotFound();
      Json out = config_;
      out.erase("oidc_client_secret");
      return Ok(out);
    }
    if (req.operation != "update") return UnsupportedOperation();
    Schema schema;
    for (const auto& s : kStrings) schema.push_back({s, FieldType::kString});
    for (const char* s : {"jwt_validation_pubkeys", "jwt_supported_algs", "oidc_response_types"}) {
      schema.push_back({s, FieldType::kCommaStrings});
    }
    schema.push_back({"jwks_pairs", FieldType::kAny});
    schema.push_back({"provider_config", FieldType::kMap});
    Fields f;
    if (auto bad = ReadFields(req, schema, f)) return *bad;
    int sources = 0;
    sources += !f.Str("oidc_discovery_url").empty();
    sources += !f.Str("jwks_url").empty();
    sources += !f.Strings("jwt_validation_pubkeys").empty();
    sources += f.Has("jwks_pairs") && !f.Raw("jwks_pairs").empty();
    if (sources != 1) {
      return Err(400,
                 "exactly one of 'jwt_validation_pubkeys', 'jwks_url', 'jwks_pairs' or "
                 "'oidc_discovery_url' must be set");
    }
    config_ = f.values;
    return NoContent();
  }

  static Json Describe(const JwtRole& r) {
    Json d = {{"role_type", r.role_type},
              {"expiration_leeway", r.expiration_leeway},
              {"not_before_leeway", r.not_before_leeway},
              {"clock_skew_leeway", r.clock_skew_leeway},
              {"bound_audiences", r.bound_audiences},
              {"bound_subject", r.bound_subject},
              {"bound_claims_type", r.bound_claims_type},
              {"bound_claims", r.bound_claims},
              {"claim_mappings", r.claim_mappings},
              {"user_claim", r.user_claim},
              {"user_claim_json_pointer", r.user_claim_json_pointer},
              {"groups_claim", r.groups_claim},
              {"allowed_redirect_uris", r.allowed_redirect_uris},
              {"oidc_scopes", r.oidc_scopes},
              {"verbose_oidc_logging", r.verbose_oidc_logging},
              {"max_age", r.max_age}};
    r.token.Describe(d);
    return d;
  }

  // The plugin's role fields; it has no "static_metadata" (a field of that name is ignored).
  static Schema RoleSchema() {
    Schema schema = {{"name", FieldType::kLowerString},
                     {"role_type", FieldType::kString},
                     {"user_claim", FieldType::kString},
                     {"user_claim_json_pointer", FieldType::kBool},
                     {"bound_audiences", FieldType::kCommaStrings},
                     {"bound_subject", FieldType::kString},
                     {"bound_claims", FieldType::kMap},
                     {"bound_claims_type", FieldType::kString},
                     {"claim_mappings", FieldType::kStringMap},
                     {"groups_claim", FieldType::kString},
                     {"oidc_scopes", FieldType::kCommaStrings},
                     {"allowed_redirect_uris", FieldType::kCommaStrings},
                     {"max_age", FieldType::kDuration},
                     {"clock_skew_leeway", FieldType::kDuration},
                     {"expiration_leeway", FieldType::kDuration},
                     {"not_before_leeway", FieldType::kDuration},
                     {"verbose_oidc_logging", FieldType::kBool}};
    TokenParams::AddSchema(schema, kLegacyTokenFields);
    return schema;
  }

  // A role write in the plugin's order. "role_type" and "bound_claims_type" are set by every
  // write ("oidc" and "string" when not sent); the rest is kept unless the write names it.
  Reply WriteRole(State& state, Mount& mount, const Request& req, const std::string& name) {
    Fields f;
    if (auto bad = ReadFields(req, RoleSchema(), f, Captures{{"name", name}})) return *bad;
    auto it = roles_.find(name);
    JwtRole role = it == roles_.end() ? JwtRole{} : it->second;
    std::string role_type = f.Str("role_type");
    if (role_type.empty()) role_type = "oidc";
    if (role_type != "jwt" && role_type != "oidc") {
      return Err(400, fmt::format("invalid 'role_type': {}", role_type));
    }
    role.role_type = role_type;
    if (auto bad = role.token.Parse(f)) return *bad;
    role.token.Upgrade(f, kLegacyTokenFields);
    const int64_t max_lease = state.MountMaxTTL(mount);
    if (role.token.token_period > max_lease) {
      return Err(400,
                 fmt::format("'period' of '\"{}\"' is greater than the backend's maximum "
                             "lease TTL of '\"{}\"'",
                             GoDurationText(role.token.token_period), GoDurationText(max_lease)));
    }
    if (f.Has("expiration_leeway")) role.expiration_leeway = f.Int("expiration_leeway", 0);
    if (f.Has("not_before_leeway")) role.not_before_leeway = f.Int("not_before_leeway", 0);
    if (f.Has("clock_skew_leeway")) role.clock_skew_leeway = f.Int("clock_skew_leeway", 0);
    if (f.Has("bound_audiences")) role.bound_audiences = f.Strings("bound_audiences");
    if (f.Has("bound_subject")) role.bound_subject = f.Str("bound_subject");
    if (f.Has("verbose_oidc_logging")) {
      role.verbose_oidc_logging = f.Bool("verbose_oidc_logging", false);
    }
    if (f.Has("max_age")) role.max_age = f.Int("max_age", 0);
    const std::string claims_type =
        f.Has("bound_claims_type") ? f.Str("bound_claims_type") : "string";
    if (claims_type != "string" && claims_type != "glob") {
      return Err(400, fmt::format("invalid 'bound_claims_type': {}", claims_type));
    }
    role.bound_claims_type = claims_type;
    if (f.Has("bound_claims")) {
      role.bound_claims = f.Raw("bound_claims");
      if (claims_type == "glob") {
        for (const auto& [k, v] : role.bound_claims.items()) {
          if (!v.is_string() && !v.is_array()) {
            return Err(400, fmt::format("claim is not a string or list: {}", GoValue(v)));
          }
          for (const Json& e : v.is_array() ? v : Json::array({v})) {
            if (!e.is_string())
              return Err(400, fmt::format("claim is not a string: {}", GoValue(e)));
          }
        }
      }
    }
    if (f.Has("claim_mappings")) {
      if (auto bad = CheckMappings(f.Raw("claim_mappings"))) {
        return *bad;
      }
      role.claim_mappings = f.Raw("claim_mappings");
    }
    if (f.Has("user_claim")) role.user_claim = f.Str("user_claim");
    if (role.user_claim.empty()) return Err(400, "a user claim must be defined on the role");
    if (f.Has("user_claim_json_pointer")) {
      role.user_claim_json_pointer = f.Bool("user_claim_json_pointer", false);
    }
    if (f.Has("groups_claim")) role.groups_claim = f.Str("groups_claim");
    if (f.Has("oidc_scopes")) role.oidc_scopes = f.Strings("oidc_scopes");
    if (f.Has("allowed_redirect_uris")) {
      role.allowed_redirect_uris = f.Strings("allowed_redirect_uris");
    }
    if (role.role_type == "oidc" && Empty(role.allowed_redirect_uris)) {
      return Err(400,
                 "'allowed_redirect_uris' must be set if 'role_type' is 'oidc' or unspecified.");
    }
    if (role.role_type != "oidc" && Empty(role.bound_audiences) &&
        role.token.token_bound_cidrs.empty() && role.bound_subject.empty() &&
        Empty(role.bound_claims)) {
      return Err(400, "must have at least one bound constraint when creating/updating a role");
    }
    if (role.token.token_max_ttl > 0 && role.token.token_ttl > role.token.token_max_ttl) {
      return Err(400, "ttl should not be greater than max ttl");
    }
    std::vector<std::string> warnings;
    if (role.token.token_max_ttl > max_lease) {
      warnings.push_back(
          "token max ttl is greater than the system or backend mount's maximum TTL value; issued "
          "tokens' max TTL value will be truncated");
    }
    if (role.verbose_oidc_logging) {
      warnings.push_back(
          "verbose_oidc_logging has been enabled for this role. This is not recommended in "
          "production since sensitive information may be present in OIDC responses.");
    }
    roles_[name] = role;
    return Saved(f, warnings);
  }

  // The stand-in holds no signing keys, so a JWT can never be verified.
  Reply Login(const Request& req) {
    std::string role_name = req.fields.value("role", "");
    if (!req.fields.contains("jwt") || req.fields.value("jwt", "").empty()) {
      return Err(400, "missing token");
    }
    if (config_.is_null()) return Err(400, "could not load configuration");
    if (role_name.empty()) return Err(400, "missing role");
    if (!roles_.count(Lower(role_name))) {
      return Err(400, fmt::format("role \"{}\" could not be found", role_name));
    }
    return Err(400,
               "error validating token: no known key successfully validated the token "
               "signature");
  }

  Json config_;
  std::map<std::string, JwtRole> roles_;
};

}  // namespace

std::shared_ptr<Engine> NewKubernetesEngine() { return std::make_shared<Kubernetes>(); }
std::shared_ptr<Engine> NewJwtEngine() { return std::make_shared<Jwt>(); }

}  // namespace keystrel::testing::standin
