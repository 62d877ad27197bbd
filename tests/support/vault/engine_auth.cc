// The Kubernetes and JWT/OIDC auth methods: configuration, roles and (Kubernetes) login.
#include <algorithm>

#include <fmt/format.h>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A PEM text that holds at least one CERTIFICATE block with a body.
bool HasPemCertificate(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  size_t b = pem.find(begin);
  if (b == std::string::npos) return false;
  size_t e = pem.find(end, b + begin.size());
  if (e == std::string::npos) return false;
  std::string body = pem.substr(b + begin.size(), e - b - begin.size());
  return body.find_first_not_of(" \t\r\n") != std::string::npos;
}

// The role paths are the same for both methods: listing, reading and deletion; `write`
// (request, lower-cased name) creates or updates one.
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

// A role was saved with `warning` for the caller; ignored fields are warned about too.
Reply SavedWithWarning(const Fields& f, std::string warning) {
  Reply r = Ok(nullptr);
  r.warnings.push_back(std::move(warning));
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
  std::vector<std::string> namespaces;
  std::string namespace_selector;
  std::string audience;
  std::string alias_name_source = "serviceaccount_uid";
  TokenParams token;
};

class Kubernetes : public Engine {
 public:
  bool Unauthenticated(const std::string& rest) const override { return rest == "login"; }

  Reply Handle(State& state, Mount& mount, Request& req, const std::string& rest) override {
    if (rest == "config") return Config(req);
    if (rest == "login") {
      if (req.operation != "update") return UnsupportedOperation();
      return Login(state, mount, req);
    }
    return RolePaths(
        roles_, req, rest, Describe,
        [this](const Request& r, const std::string& name) { return WriteRole(r, name); });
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
    if (auto bad = ReadFields(req, {{"kubernetes_host", FieldType::kString},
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
    if (!c.ca_cert.empty() && !HasPemCertificate(c.ca_cert)) {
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
              {"audience", r.audience},
              {"alias_name_source", r.alias_name_source}};
    r.token.Describe(d);
    return d;
  }

  Reply WriteRole(const Request& req, const std::string& name) {
    Schema schema = {{"name", FieldType::kString},
                     {"bound_service_account_names", FieldType::kCommaStrings},
                     {"bound_service_account_namespaces", FieldType::kCommaStrings},
                     {"bound_service_account_namespace_selector", FieldType::kString},
                     {"audience", FieldType::kString},
                     {"alias_name_source", FieldType::kString}};
    TokenParams::AddSchema(schema);
    Fields f;
    if (auto bad = ReadFields(req, schema, f)) return *bad;
    auto it = roles_.find(name);
    K8sRole role = it == roles_.end() ? K8sRole{} : it->second;
    if (f.Has("bound_service_account_names")) role.names = f.Strings("bound_service_account_names");
    if (f.Has("bound_service_account_namespaces")) {
      role.namespaces = f.Strings("bound_service_account_namespaces");
    }
    if (f.Has("bound_service_account_namespace_selector")) {
      role.namespace_selector = f.Str("bound_service_account_namespace_selector");
    }
    if (f.Has("audience")) role.audience = f.Str("audience");
    if (f.Has("alias_name_source")) {
      std::string source = f.Str("alias_name_source");
      if (source != "serviceaccount_uid" && source != "serviceaccount_name") {
        return Err(400, fmt::format("invalid alias_name_source: {}", source));
      }
      role.alias_name_source = source;
    }
    if (auto bad = role.token.Apply(f)) return *bad;
    if (role.names.empty()) return Err(400, "\"bound_service_account_names\" can not be empty");
    if (role.names.size() > 1 && Contains(role.names, "*")) {
      return Err(400, "can not mix \"*\" with values");
    }
    if (role.namespaces.empty() && role.namespace_selector.empty()) {
      return Err(400,
                 "\"bound_service_account_namespaces\" can not be empty if "
                 "\"bound_service_account_namespace_selector\" is not set");
    }
    if (role.namespaces.size() > 1 && Contains(role.namespaces, "*")) {
      return Err(400, "can not mix \"*\" with values");
    }
    roles_[name] = role;
    if (role.audience.empty()) {
      return SavedWithWarning(
          f, fmt::format("Role {} does not have an audience configured. While audiences are not "
                         "required, consider specifying one if your use case would benefit from "
                         "additional JWT claim verification.",
                         name));
    }
    return NoContent();
  }

  Reply Login(State& state, Mount& mount, const Request& req) {
    Fields f;
    if (auto bad = ReadFields(req, {{"role", FieldType::kLowerString}, {"jwt", FieldType::kString}},
                              f)) {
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
    if (!Contains(role.namespaces, "*") && !Contains(role.namespaces, ns)) {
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

struct JwtRole {
  std::string role_type = "oidc";
  std::string user_claim;
  bool user_claim_json_pointer = false;
  std::vector<std::string> bound_audiences;
  std::string bound_subject;
  Json bound_claims;  // object or null
  std::string bound_claims_type = "string";
  Json claim_mappings;  // object or null
  std::string groups_claim;
  std::vector<std::string> oidc_scopes;
  std::vector<std::string> allowed_redirect_uris;
  int64_t max_age = 0;
  int64_t clock_skew_leeway = 0;
  int64_t expiration_leeway = 0;
  int64_t not_before_leeway = 0;
  bool verbose_oidc_logging = false;
  TokenParams token;
};

class Jwt : public Engine {
 public:
  bool Unauthenticated(const std::string& rest) const override {
    return rest == "login" || rest == "oidc/auth_url" || rest == "oidc/callback";
  }

  Reply Handle(State&, Mount&, Request& req, const std::string& rest) override {
    if (rest == "config") return Config(req);
    if (rest == "login") {
      if (req.operation != "update") return UnsupportedOperation();
      return Login(req);
    }
    return RolePaths(
        roles_, req, rest, Describe,
        [this](const Request& r, const std::string& name) { return WriteRole(r, name); });
  }

 private:
  Reply Config(const Request& req) {
    static const std::vector<std::string> kStrings = {
        "oidc_discovery_url", "oidc_discovery_ca_pem", "oidc_client_id", "oidc_client_secret",
        "oidc_response_mode", "jwks_url", "jwks_ca_pem", "bound_issuer", "default_role",
        "namespace_in_state"};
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
              {"user_claim", r.user_claim},
              {"user_claim_json_pointer", r.user_claim_json_pointer},
              {"bound_audiences", r.bound_audiences},
              {"bound_subject", r.bound_subject},
              {"bound_claims", r.bound_claims},
              {"bound_claims_type", r.bound_claims_type},
              {"claim_mappings", r.claim_mappings},
              {"groups_claim", r.groups_claim},
              {"oidc_scopes", r.oidc_scopes},
              {"allowed_redirect_uris", r.allowed_redirect_uris},
              {"max_age", r.max_age},
              {"clock_skew_leeway", r.clock_skew_leeway},
              {"expiration_leeway", r.expiration_leeway},
              {"not_before_leeway", r.not_before_leeway},
              {"verbose_oidc_logging", r.verbose_oidc_logging}};
    r.token.Describe(d);
    return d;
  }

  Reply WriteRole(const Request& req, const std::string& name) {
    Schema schema = {{"name", FieldType::kString},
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
    TokenParams::AddSchema(schema);
    Fields f;
    if (auto bad = ReadFields(req, schema, f)) return *bad;
    auto it = roles_.find(name);
    JwtRole role = it == roles_.end() ? JwtRole{} : it->second;
    if (f.Has("role_type")) role.role_type = f.Str("role_type").empty() ? "oidc" : f.Str("role_type");
    if (role.role_type != "jwt" && role.role_type != "oidc") {
      return Err(400, fmt::format("invalid 'role_type': {}", role.role_type));
    }
    if (auto bad = role.token.Apply(f)) return *bad;
    if (f.Has("bound_claims_type")) role.bound_claims_type = f.Str("bound_claims_type");
    if (role.bound_claims_type != "string" && role.bound_claims_type != "glob") {
      return Err(400, fmt::format("invalid 'bound_claims_type': {}", role.bound_claims_type));
    }
    if (f.Has("bound_claims")) role.bound_claims = f.Raw("bound_claims");
    if (role.bound_claims_type == "glob" && role.bound_claims.is_object()) {
      for (const auto& [k, v] : role.bound_claims.items()) {
        bool ok = v.is_string();
        if (v.is_array()) {
          ok = std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
        }
        if (!ok) return Err(400, fmt::format("claim is not a string or list: {}", GoValue(v)));
      }
    }
    if (f.Has("claim_mappings")) role.claim_mappings = f.Raw("claim_mappings");
    if (role.claim_mappings.is_object()) {
      std::set<std::string> targets;
      for (const auto& [k, v] : role.claim_mappings.items()) {
        std::string target = v.get<std::string>();
        if (target == "role") {
          return Err(400, fmt::format(
              "metadata key \"{}\" is reserved and may not be a mapping destination", target));
        }
        if (!targets.insert(target).second) {
          return Err(400, fmt::format("multiple keys are mapped to metadata key \"{}\"", target));
        }
      }
    }
    if (f.Has("user_claim")) role.user_claim = f.Str("user_claim");
    if (f.Has("user_claim_json_pointer")) {
      role.user_claim_json_pointer = f.Bool("user_claim_json_pointer", false);
    }
    if (f.Has("bound_audiences")) role.bound_audiences = f.Strings("bound_audiences");
    if (f.Has("bound_subject")) role.bound_subject = f.Str("bound_subject");
    if (f.Has("groups_claim")) role.groups_claim = f.Str("groups_claim");
    if (f.Has("oidc_scopes")) role.oidc_scopes = f.Strings("oidc_scopes");
    if (f.Has("allowed_redirect_uris")) role.allowed_redirect_uris = f.Strings("allowed_redirect_uris");
    if (f.Has("max_age")) role.max_age = f.Int("max_age", 0);
    if (f.Has("clock_skew_leeway")) role.clock_skew_leeway = f.Int("clock_skew_leeway", 0);
    if (f.Has("expiration_leeway")) role.expiration_leeway = f.Int("expiration_leeway", 0);
    if (f.Has("not_before_leeway")) role.not_before_leeway = f.Int("not_before_leeway", 0);
    if (f.Has("verbose_oidc_logging")) role.verbose_oidc_logging = f.Bool("verbose_oidc_logging", false);
    if (role.user_claim.empty()) return Err(400, "a user claim must be defined on the role");
    if (role.role_type == "oidc" && role.allowed_redirect_uris.empty()) {
      return Err(400, "'allowed_redirect_uris' must be set if 'role_type' is 'oidc' or unspecified.");
    }
    if (role.role_type == "jwt" && role.bound_audiences.empty() && role.bound_subject.empty() &&
        (!role.bound_claims.is_object() || role.bound_claims.empty()) &&
        role.token.token_bound_cidrs.empty()) {
      return Err(400, "must have at least one bound constraint when creating/updating a role");
    }
    if (role.token.token_ttl > 0 && role.token.token_max_ttl > 0 &&
        role.token.token_ttl > role.token.token_max_ttl) {
      return Err(400, "ttl should not be greater than max ttl");
    }
    roles_[name] = role;
    if (role.verbose_oidc_logging) {
      return SavedWithWarning(
          f,
          "verbose_oidc_logging has been enabled for this role. This is not recommended for "
          "production use as it may log sensitive information.");
    }
    return NoContent();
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
    return Err(400, "error validating token: no known key successfully validated the token "
                    "signature");
  }

  Json config_;
  std::map<std::string, JwtRole> roles_;
};

}  // namespace

std::shared_ptr<Engine> NewKubernetesEngine() { return std::make_shared<Kubernetes>(); }
std::shared_ptr<Engine> NewJwtEngine() { return std::make_shared<Jwt>(); }

}  // namespace keystrel::testing::standin
