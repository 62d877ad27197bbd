// The AppRole auth method: roles, role IDs, secret IDs and login.
#include <fmt/format.h>

#include <algorithm>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

// The legacy token names that AppRole roles still accept.
const std::vector<std::string> kLegacy = {"policies", "period"};

// Combines the role's own fields with the token fields that TokenParams adds, including the legacy
// names.
Schema RoleSchema() {
  Schema schema = {{"role_name", FieldType::kString},
                   {"bind_secret_id", FieldType::kBool},
                   {"secret_id_bound_cidrs", FieldType::kCommaStrings},
                   {"bound_cidr_list", FieldType::kCommaStrings},
                   {"secret_id_num_uses", FieldType::kInt},
                   {"secret_id_ttl", FieldType::kDuration},
                   {"local_secret_ids", FieldType::kBool},
                   {"role_id", FieldType::kString}};
  TokenParams::AddSchema(schema, kLegacy);
  return schema;
}

const Schema kSecretIdSchema = {
    {"role_name", FieldType::kString},       {"metadata", FieldType::kString},
    {"cidr_list", FieldType::kCommaStrings}, {"token_bound_cidrs", FieldType::kCommaStrings},
    {"num_uses", FieldType::kInt},           {"ttl", FieldType::kDuration},
    {"secret_id", FieldType::kString}};

const Schema kLoginSchema = {{"role_id", FieldType::kString}, {"secret_id", FieldType::kString}};

// The secret ID itself is not stored here: it is the key in Role::secret_ids. Login goes by
// expires, while ttl is kept for lookup replies.
struct SecretId {
  std::string accessor;
  Json metadata = Json::object();
  std::vector<std::string> cidrs;
  int64_t ttl = 0;
  int64_t num_uses = 0;  // left; 0: unlimited
  runkit::Time created;
  runkit::Time expires;  // zero: never
};

// Owns its secret IDs, so copying a role copies them and erasing it removes them.
struct Role {
  std::string name;
  std::string role_id;
  bool bind_secret_id = true;
  Json secret_id_bound_cidrs;  // null until set
  int64_t secret_id_num_uses = 0;
  int64_t secret_id_ttl = 0;
  bool local_secret_ids = false;
  TokenParams token;
  std::map<std::string, SecretId> secret_ids;  // by secret ID
};

// True if at least one restriction on login is set. A default role passes through bind_secret_id;
// one with that turned off needs a non-empty CIDR list of either kind.
bool HasConstraint(const Role& r) {
  return r.bind_secret_id ||
         (r.secret_id_bound_cidrs.is_array() && !r.secret_id_bound_cidrs.empty()) ||
         !r.token.token_bound_cidrs.empty();
}

// Parses the secret-id "metadata" text: JSON object text, base64 of it, or "k=v,k2=v2".
runkit::Result<Json> ParseMetadata(const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = runkit::ParseJSON(text);
  // Valid JSON that is not an object, such as 5, falls through to the pair parser and fails there
  // for lack of a "=".
  if (parsed && parsed->is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : parsed->items()) {
      if (!v.is_string()) {
        return runkit::Fail(
            fmt::format("failed to parse metadata: json: cannot unmarshal {} into "
                        "Go value of type string",
                        v.is_number()    ? "number"
                        : v.is_boolean() ? "bool"
                                         : "object"));
      }
      out[k] = v;
    }
    return out;
  }
  // For "a=1,b=2" the first pass takes "a=1" and moves start to 4; the second finds no comma,
  // takes "b=2" to the end and stops. A later pair with the same key wins.
  Json out = Json::object();
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string pair =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Splits at the first "=", so "k=a=b" gives the value "a=b". An empty key is refused, and so
    // is the empty pair left by a trailing comma.
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return runkit::Fail(
          fmt::format("failed to parse metadata: invalid key/value pair \"{}\"", pair));
    }
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

class AppRole : public Engine {
 public:
  // Callers log in to get a token, so that path cannot ask for one.
  bool Unauthenticated(const std::string& rest) const override { return rest == "login"; }

  Reply Handle(State& state, Mount& mount, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    if (rest == "login") {
      if (op != "update") return UnsupportedOperation();
      return Login(state, mount, req);
    }
    if (rest == "role/" || rest == "role") {
      if (op != "list") return UnsupportedOperation();
      std::vector<std::string> keys;
      for (const auto& [n, r] : roles_) keys.push_back(n);
      return ListReply(keys);
    }
    if (!HasPrefix(rest, "role/")) return UnsupportedPath();
    // For "role/app/secret-id" this gives "app" and "secret-id": the first part is the role name,
    // the rest selects the endpoint.
    std::vector<std::string> parts = SplitPath(rest.substr(5));
    // A list path may end in "/"; the empty last part would otherwise spoil the size checks below.
    if (op == "list" && !parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.empty() || !ValidName(parts[0])) return UnsupportedPath();
    const std::string& name = parts[0];
    if (parts.size() == 1) return RoleEndpoint(state, mount, req, name);
    if (parts.size() == 2 && parts[1] == "role-id") return RoleIdEndpoint(req, name);
    if (parts.size() == 2 && parts[1] == "secret-id") return SecretIdEndpoint(state, req, name);
    if (parts.size() == 3 && parts[1] == "secret-id-accessor" &&
        (parts[2] == "lookup" || parts[2] == "destroy")) {
      return AccessorEndpoint(state, req, name, parts[2]);
    }
    return UnsupportedPath();
  }

  // Only "role/<name>" has an existence check: the role.
  std::optional<Existence> Exists(const Request& req, const std::string& rest) override {
    if (!HasPrefix(rest, "role/")) return std::nullopt;
    const std::string name = rest.substr(5);
    if (!ValidName(name)) return std::nullopt;
    return CheckedExistence(req, RoleSchema(), Captures{{"role_name", name}},
                            FindRole(name) != nullptr);
  }

 private:
  // Null when there is no such role. The pointer leads into roles_, so changes through it are
  // stored at once, and it stays valid until that role is erased.
  Role* FindRole(const std::string& name) {
    auto it = roles_.find(Lower(name));
    return it == roles_.end() ? nullptr : &it->second;
  }

  Reply RoleEndpoint(State& state, Mount& mount, const Request& req, const std::string& name) {
    if (req.operation == "read") {
      Role* r = FindRole(name);
      if (!r) return NotFound();
      return Ok(Describe(*r));
    }
    if (req.operation == "delete") {
      // The role's secret IDs go with it, and an unknown role gives the same reply.
      roles_.erase(Lower(name));
      return NoContent();
    }
    if (req.operation != "update") return UnsupportedOperation();
    if (name.size() > 4096) return Err(400, "role_name is longer than maximum of 4096 bytes");
    Fields f;
    if (auto bad = ReadFields(req, RoleSchema(), f, Captures{{"role_name", name}})) return *bad;
    // The name is lowered here because WriteRole uses it as the map key, and FindRole looks up
    // lower-case keys only.
    return WriteRole(state, mount, f, Lower(name));
  }

  // A role write in the plugin's order. A new role takes the defaults; an update keeps every
  // setting that the write does not name.
  Reply WriteRole(State& state, Mount& mount, Fields f, const std::string& name) {
    Role* existing = FindRole(name);
    const bool create = existing == nullptr;
    // All changes go into this copy, and each error below returns before it is stored, so a
    // refused write changes nothing. The copy includes the secret IDs, which therefore survive an
    // update.
    Role role = existing ? *existing : Role{};
    role.name = name;
    // The reply for a write without warnings. A warning needs a body, so the places that add one
    // first switch to Ok.
    Reply ok = NoContent();
    // Two token types that mean nothing for a role are turned into their plain form.
    const std::string type = f.Str("token_type");
    if (f.Has("token_type") && (type == "default-service" || type == "default-batch")) {
      // "default-" is 8 characters, so "default-batch" becomes "batch". The field is rewritten
      // before token.Parse reads it.
      const std::string plain = type.substr(8);
      f.values["token_type"] = plain;
      ok = Ok(nullptr);
      ok.warnings.push_back(type + " has no useful meaning; adjusting to " + plain);
    }
    if (auto bad = role.token.Parse(f)) return *bad;
    if (f.Has("local_secret_ids")) {
      // Naming the field in an update is enough to be refused, even with the value the role
      // already has.
      if (!create) return Err(400, "local_secret_ids can only be modified during role creation");
      role.local_secret_ids = f.Bool("local_secret_ids", false);
    }
    // Only a new role that names no role_id gets a generated one; an update without it keeps the
    // old. An empty role_id in the write is refused by the check below.
    if (f.Has("role_id")) {
      role.role_id = f.Str("role_id");
    } else if (create) {
      role.role_id = state.Uuid();
    }
    if (role.role_id.empty()) {
      return Err(400, "invalid role_id supplied, or failed to generate a role_id");
    }
    if (f.Has("bind_secret_id")) role.bind_secret_id = f.Bool("bind_secret_id", true);
    // bound_cidr_list counts only when secret_id_bound_cidrs is absent; the two lists are not
    // merged.
    if (f.Has("secret_id_bound_cidrs")) {
      role.secret_id_bound_cidrs = f.Strings("secret_id_bound_cidrs");
    } else if (f.Has("bound_cidr_list")) {
      role.secret_id_bound_cidrs = f.Strings("bound_cidr_list");
    }
    if (f.Has("secret_id_num_uses")) role.secret_id_num_uses = f.Int("secret_id_num_uses", 0);
    if (role.secret_id_num_uses < 0) return Err(400, "secret_id_num_uses cannot be negative");
    if (f.Has("secret_id_ttl")) role.secret_id_ttl = f.Int("secret_id_ttl", 0);
    // Has to come before the period check below, as "period" is one of the legacy names handled
    // here.
    role.token.Upgrade(f, kLegacy);
    const int64_t max_lease = state.MountMaxTTL(mount);
    // A period above the mount's maximum is refused, while token_max_ttl above it is stored as
    // given and only causes a warning. A value equal to the maximum passes both checks.
    if (role.token.period > max_lease) {
      return Err(400,
                 fmt::format("period of \"{}\" is greater than the backend's maximum lease TTL "
                             "of \"{}\"",
                             GoDurationText(role.token.period), GoDurationText(max_lease)));
    }
    if (role.token.token_max_ttl > max_lease) {
      // If the token type already caused a warning, ok has a body. Replacing it again would lose
      // that warning.
      if (!ok.envelope) ok = Ok(nullptr);
      ok.warnings.push_back(
          "token_max_ttl is greater than the backend mount's maximum TTL value; issued tokens' max "
          "TTL value will be truncated");
    }
    // What the plugin checks as it stores the role fails as a server error.
    if (!HasConstraint(role)) {
      return CodedErr(500, "at least one constraint should be enabled on the role");
    }
    // Login finds a role by its role_id alone, so another role must not hold the same one. The
    // role's own entry is skipped, or an update that keeps its role_id would fail.
    for (const auto& [n, other] : roles_) {
      if (n != role.name && other.role_id == role.role_id) {
        return CodedErr(500, "role_id already in use");
      }
    }
    roles_[role.name] = role;
    WarnIgnored(ok, f);
    return ok;
  }

  // Leaves out the role_id, which has its own endpoint, and the secret IDs. secret_id_bound_cidrs
  // shows as null until it is set.
  static Json Describe(const Role& r) {
    Json d = {
        {"bind_secret_id", r.bind_secret_id},
        {"local_secret_ids", r.local_secret_ids},
        {"secret_id_bound_cidrs", r.secret_id_bound_cidrs},
        {"secret_id_num_uses", r.secret_id_num_uses},
        {"secret_id_ttl", r.secret_id_ttl},
    };
    r.token.Describe(d);
    return d;
  }

  Reply RoleIdEndpoint(const Request& req, const std::string& name) {
    Role* r = FindRole(name);
    if (req.operation == "read") {
      if (!r) return NotFound();
      return Ok(Json{{"role_id", r->role_id}});
    }
    if (req.operation != "update") return UnsupportedOperation();
    if (!r) return CodedErr(400, fmt::format("role \"{}\" does not exist", name));
    Fields f;
    if (auto bad = ReadFields(
            req, {{"role_name", FieldType::kString}, {"role_id", FieldType::kString}}, f)) {
      return *bad;
    }
    if (f.Str("role_id").empty()) return Err(400, "missing role_id");
    // Goes straight into the stored role, so logins with the old role_id stop matching at once.
    r->role_id = f.Str("role_id");
    return NoContent();
  }

  Reply SecretIdEndpoint(State& state, const Request& req, const std::string& name) {
    Role* r = FindRole(name);
    if (req.operation == "list") {
      if (!r) return Err(400, fmt::format("role \"{}\" does not exist", name));
      std::vector<std::string> keys;
      // Lists accessors, not the secret IDs themselves. The map is ordered by secret ID, so the
      // accessors need their own sort.
      for (const auto& [id, s] : r->secret_ids) keys.push_back(s.accessor);
      std::sort(keys.begin(), keys.end());
      return ListReply(keys);
    }
    if (req.operation != "update") return UnsupportedOperation();
    Fields f;
    if (auto bad = ReadFields(req, kSecretIdSchema, f)) return *bad;
    // Checked after the fields are read, so a malformed request is reported before a missing role.
    if (!r) {
      Reply e = Err(404, fmt::format("role \"{}\" does not exist", name));
      return e;
    }
    if (!r->bind_secret_id) return Err(400, "bind_secret_id is not set on the role");
    auto metadata = ParseMetadata(f.Str("metadata"));
    if (!metadata) return Err(400, metadata.error().message());
    SecretId s;
    s.num_uses = f.Has("num_uses") ? f.Int("num_uses", 0) : r->secret_id_num_uses;
    if (s.num_uses < 0) return Err(400, "num_uses cannot be negative");
    // 0 means unlimited and so counts as more than any limit: with a role limit of 10, a request
    // for 10 passes, while 0 and 11 are refused. A role limit of 0 allows any count that is not
    // negative.
    if (r->secret_id_num_uses > 0 && (s.num_uses == 0 || s.num_uses > r->secret_id_num_uses)) {
      return Err(400, "num_uses cannot be higher than the role's secret_id_num_uses");
    }
    s.ttl = f.Has("ttl") ? f.Int("ttl", 0) : r->secret_id_ttl;
    // The same rule as for uses: under a role limit of 600 seconds, a ttl of 0 or 601 is refused.
    if (r->secret_id_ttl > 0 && (s.ttl == 0 || s.ttl > r->secret_id_ttl)) {
      return Err(400, "ttl cannot be longer than the role's secret_id_ttl");
    }
    s.accessor = state.Uuid();
    s.metadata = *metadata;
    s.cidrs = f.Strings("cidr_list");
    s.created = state.Now();
    // With a ttl of 0, expires stays zero, which Login and the lookup take as no expiry.
    if (s.ttl > 0) s.expires = runkit::Time::FromUnix(s.created.sec + s.ttl, s.created.nsec);
    std::string id = state.Uuid();
    r->secret_ids[id] = s;
    // The only reply that contains the secret ID. Later lookups go by accessor and do not return
    // it.
    Reply out = Ok(Json{{"secret_id", id},
                        {"secret_id_accessor", s.accessor},
                        {"secret_id_ttl", s.ttl},
                        {"secret_id_num_uses", s.num_uses}});
    WarnIgnored(out, f);
    return out;
  }

  Reply AccessorEndpoint(State& state, const Request& req, const std::string& name,
                         const std::string& action) {
    if (req.operation != "update") return UnsupportedOperation();
    Role* r = FindRole(name);
    if (!r) return CodedErr(500, fmt::format("role \"{}\" does not exist", name));
    std::string accessor = req.fields.value("secret_id_accessor", "");
    if (accessor.empty()) return Err(400, "missing secret_id_accessor");
    // The map is keyed by secret ID, so finding an accessor takes a scan.
    for (auto it = r->secret_ids.begin(); it != r->secret_ids.end(); ++it) {
      if (it->second.accessor != accessor) continue;
      if (action == "destroy") {
        // Erasing invalidates the iterator, so the loop must end here.
        r->secret_ids.erase(it);
        return NoContent();
      }
      const SecretId& s = it->second;
      return Ok(
          Json{{"cidr_list", s.cidrs},
               {"creation_time", runkit::FormatRFC3339Nano(s.created, 0)},
               {"expiration_time", s.expires.IsZero() ? "0001-01-01T00:00:00Z"
                                                      : runkit::FormatRFC3339Nano(s.expires, 0)},
               {"last_updated_time", runkit::FormatRFC3339Nano(s.created, 0)},
               {"metadata", s.metadata},
               {"secret_id_accessor", s.accessor},
               {"secret_id_num_uses", s.num_uses},
               {"secret_id_ttl", s.ttl},
               {"token_bound_cidrs", Json::array()}});
    }
    (void)state;
    // Destroying an unknown accessor succeeds just like destroying a known one; only a lookup
    // reports it as missing.
    if (action == "destroy") return NoContent();
    // The message travels as ordinary reply data, so the reply is built as a success and its
    // status is then set to 404.
    Reply raw = Ok(Json{{"error", fmt::format("failed to find accessor entry for "
                                              "secret_id_accessor: \"{}\"",
                                              accessor)}});
    raw.status = 404;
    return raw;
  }

  Reply Login(State& state, Mount& mount, const Request& req) {
    Fields f;
    if (auto bad = ReadFields(req, kLoginSchema, f)) return *bad;
    std::string role_id = Trim(f.Str("role_id"));
    if (role_id.empty()) return Err(400, "missing role_id");
    Role* role = nullptr;
    // Roles are keyed by name, so a role_id has to be searched for.
    for (auto& [n, r] : roles_) {
      if (r.role_id == role_id) role = &r;
    }
    // An unknown role_id, an unknown secret ID and an expired one all get this same text, so the
    // reply does not tell which it was.
    if (!role) return Err(400, "invalid role or secret ID");
    Json metadata = Json::object();
    // With bind_secret_id off, the role_id is enough to log in, a secret ID in the request is not
    // looked at, and the metadata holds just the role name.
    if (role->bind_secret_id) {
      std::string secret_id = Trim(f.Str("secret_id"));
      if (secret_id.empty()) return Err(400, "missing secret_id");
      auto it = role->secret_ids.find(secret_id);
      if (it == role->secret_ids.end()) return Err(400, "invalid role or secret ID");
      SecretId& s = it->second;
      // Expired secret IDs are removed when someone tries to use them. The expiry instant itself
      // counts as expired: created at second 100 with a ttl of 60, the ID fails from 160 on.
      if (!s.expires.IsZero() && state.Now() >= s.expires) {
        role->secret_ids.erase(it);
        return Err(400, "invalid role or secret ID");
      }
      // Must be copied before the next line, where the erase can destroy s.
      metadata = s.metadata;
      // A count of 2 drops to 1 and the ID stays; a count of 1 drops to 0 and the ID is erased. It
      // must not stay stored with 0, because 0 means unlimited.
      if (s.num_uses > 0 && --s.num_uses == 0) role->secret_ids.erase(it);
    }
    // Set after the secret ID's metadata is copied, so a "role_name" given there cannot replace
    // the real one.
    metadata["role_name"] = role->name;
    Token t;
    // Mount paths end in "/", which is cut off for the display name: "ci/" gives "ci", and the
    // token path becomes "auth/ci/login".
    t.display_name =
        mount.path == "approle/" ? "approle" : mount.path.substr(0, mount.path.size() - 1);
    t.path = "auth/" + mount.path + "login";
    t.meta = metadata;
    Token& issued = role->token.Issue(state, t);
    return OkAuth(state.AuthBlock(issued, metadata));
  }

  static std::string Trim(const std::string& s) {
    // For "  ab" followed by a newline, b is 2 and the last kept index is 3, so 2 characters
    // remain. Text of only white space has no such index and returns early.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }

  // Keyed by lower-case role name; WriteRole, FindRole and the delete all rely on that.
  std::map<std::string, Role> roles_;
};

}  // namespace

std::shared_ptr<Engine> NewAppRoleEngine() { return std::make_shared<AppRole>(); }

}  // namespace keystrel::testing::standin
