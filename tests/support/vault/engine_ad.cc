// The Active Directory secrets engine: configuration, roles, credentials and rotation.
#include <fmt/format.h>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

// The engine's default password form: a fixed prefix and random characters, 64 in all.
constexpr const char* kPasswordPrefix = "?@09AZ";
// Counts the prefix too: with its 6 characters, Rotate adds 58 random ones.
constexpr int kPasswordLength = 64;

// A role keeps one password back. Both passwords are empty until the first rotation, and a ttl of
// 0 means that age alone never causes one.
struct AdRole {
  std::string service_account_name;
  int64_t ttl = 0;
  std::string current_password;
  std::string last_password;
  std::string last_rotation;
  runkit::Time rotated;  // zero: never rotated
};

// Holds one configuration and the roles by name. Writing a role makes no password: the first Creds
// read does, through Rotate, which the rotate-role path shares. Both need a configuration, and so
// does writing a role, while roles can be read, listed and deleted without one.
class Ad : public Engine {
 public:
  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    if (rest == "config") return Config(req);
    // Only checks that a configuration exists; config_ stays as it is.
    if (rest == "rotate-root") {
      if (op != "update" && op != "read") return UnsupportedOperation();
      if (config_.is_null()) return CodedErr(500, "the config is currently unset");
      return NoContent();
    }
    if (rest == "roles/" || rest == "roles") {
      if (op != "list") return UnsupportedOperation();
      std::vector<std::string> keys;
      // The map iterates in key order, so the names come out sorted.
      for (const auto& [n, r] : roles_) keys.push_back(n);
      return ListReply(keys);
    }
    if (HasPrefix(rest, "roles/")) return Role(state, req, rest.substr(6));
    if (HasPrefix(rest, "creds/")) {
      if (!ValidName(rest.substr(6))) return UnsupportedPath();
      if (op != "read") return UnsupportedOperation();
      return Creds(state, rest.substr(6));
    }
    if (HasPrefix(rest, "rotate-role/")) {
      std::string name = rest.substr(12);
      if (!ValidName(name)) return UnsupportedPath();
      if (op != "update") return UnsupportedOperation();
      // The configuration is checked before the role, so with both missing the caller hears about
      // the configuration. Creds checks in the opposite order and answers not found first.
      if (config_.is_null()) return CodedErr(500, "the config is currently unset");
      auto it = roles_.find(name);
      if (it == roles_.end()) return CodedErr(500, fmt::format("role {} does not exist", name));
      Rotate(state, it->second);
      return NoContent();
    }
    return UnsupportedPath();
  }

 private:
  Reply Config(const Request& req) {
    if (req.operation == "read") {
      if (config_.is_null()) return NotFound();
      // Works on a copy, so that removing the bind password from the reply leaves the stored one
      // in place.
      Json out = config_;
      out.erase("bindpass");
      return Ok(out);
    }
    if (req.operation == "delete") {
      // Null is the unset state that the other paths test for. The roles stay, with their
      // passwords, and can be used again once a new configuration is written.
      config_ = nullptr;
      return NoContent();
    }
    if (req.operation != "update") return UnsupportedOperation();
    Schema schema;
    for (const char* s : {"binddn", "bindpass", "url", "userdn", "upndomain", "certificate",
                          "formatter", "password_policy", "tls_min_version", "tls_max_version"}) {
      schema.push_back({s, FieldType::kString});
    }
    for (const char* s : {"insecure_tls", "starttls"}) schema.push_back({s, FieldType::kBool});
    for (const char* s : {"ttl", "max_ttl", "last_rotation_tolerance"}) {
      schema.push_back({s, FieldType::kDuration});
    }
    schema.push_back({"length", FieldType::kInt});
    Fields f;
    if (auto bad = ReadFields(req, schema, f)) return *bad;
    if (f.Str("binddn").empty()) return Err(400, "binddn is required");
    // A write replaces the whole configuration and merges nothing from the old one, which is why
    // binddn is required each time.
    Json cfg = f.values;
    if (!cfg.contains("url")) cfg["url"] = "ldap://127.0.0.1";
    config_ = cfg;
    return NoContent();
  }

  Reply Role(State& state, const Request& req, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return UnsupportedPath();
    auto it = roles_.find(name);
    if (req.operation == "read") {
      if (it == roles_.end()) return NotFound();
      return Ok(Json{{"service_account_name", it->second.service_account_name},
                     {"ttl", it->second.ttl},
                     {"last_vault_rotation",
                      it->second.last_rotation.empty() ? Json() : Json(it->second.last_rotation)}});
    }
    if (req.operation == "delete") {
      // Drops the role's passwords with it. Deleting an unknown role gives the same reply.
      roles_.erase(name);
      return NoContent();
    }
    if (req.operation != "update") return UnsupportedOperation();
    if (config_.is_null()) return CodedErr(500, "the config is currently unset");
    Fields f;
    if (auto bad = ReadFields(req,
                              {{"name", FieldType::kString},
                               {"service_account_name", FieldType::kString},
                               {"ttl", FieldType::kDuration}},
                              f)) {
      return *bad;
    }
    // Changes go into a copy, so a refused write leaves the stored role alone. Starting from the
    // existing role also keeps its passwords and rotation time, so an update does not itself cause
    // a rotation.
    AdRole role = it == roles_.end() ? AdRole{} : it->second;
    if (f.Has("service_account_name")) role.service_account_name = f.Str("service_account_name");
    if (role.service_account_name.empty()) return Err(400, "\"service_account_name\" is required");
    if (f.Has("ttl")) role.ttl = f.Int("ttl", 0);
    roles_[name] = role;
    (void)state;
    return NoContent();
  }

  // Changes the role in place, so callers must pass the entry in roles_ and not a copy. The
  // current password must be moved to last_password before it is overwritten; the one before that
  // is lost.
  void Rotate(State& state, AdRole& role) {
    role.last_password = role.current_password;
    role.current_password =
        kPasswordPrefix + state.RandomBase62(kPasswordLength - std::string(kPasswordPrefix).size());
    role.last_rotation = state.NowText();
    role.rotated = state.Now();
  }

  Reply Creds(State& state, const std::string& name) {
    auto it = roles_.find(name);
    if (it == roles_.end()) return NotFound();
    if (config_.is_null()) return CodedErr(500, "the config is currently unset");
    AdRole& role = it->second;
    // The first read after the role was created rotates the password, and so does a read once
    // the role's TTL has passed since the last rotation.
    const bool expired =
        role.ttl > 0 && !role.rotated.IsZero() && state.Now().sec > role.rotated.sec + role.ttl;
    // The comparison is strict and in whole seconds: with a rotation at second 1000 and a ttl of
    // 60, a read at 1060 still gets the old password and one at 1061 gets a new one.
    if (role.current_password.empty() || expired) Rotate(state, role);
    // The user name is the service account name up to its "@".
    const std::string& account = role.service_account_name;
    // "svc@corp" gives "svc". Without an "@", find returns npos and the whole name is used.
    Json data = {{"username", account.substr(0, account.find('@'))},
                 {"current_password", role.current_password}};
    // Left out until the second rotation, since the first one moves an empty password here.
    if (!role.last_password.empty()) data["last_password"] = role.last_password;
    return Ok(data);
  }

  // Null while unset, both at the start and after a delete.
  Json config_;
  std::map<std::string, AdRole> roles_;
};

}  // namespace

std::shared_ptr<Engine> NewAdEngine() { return std::make_shared<Ad>(); }

}  // namespace keystrel::testing::standin
