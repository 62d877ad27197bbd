// The "sys/" mount: secrets-engine mounts, auth-method mounts and ACL policies.
#include <fmt/format.h>

#include <algorithm>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

// EnableMount and EnableAuth both read requests against this list. Where the mount goes comes from
// the request path they are given, not from the "path" field.
const Schema kMountSchema = {{"type", FieldType::kString},
                             {"description", FieldType::kString},
                             {"config", FieldType::kMap},
                             {"options", FieldType::kStringMap},
                             {"local", FieldType::kBool},
                             {"seal_wrap", FieldType::kBool},
                             {"external_entropy_access", FieldType::kBool},
                             {"plugin_name", FieldType::kString},
                             {"plugin_version", FieldType::kString},
                             {"path", FieldType::kString}};

const Schema kPolicySchema = {{"name", FieldType::kString}, {"policy", FieldType::kString}};

// Both mount tables are keyed with a trailing slash. It makes "kv" and "kv/" the same key and
// keeps prefix tests on whole segments, so "kv/" is no prefix of "kv2/".
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += "/";
  return p;
}

// Mount listings, single-mount reads and the sys/policy reads answer through here; Tune and
// AclPolicies use a plain Ok.
Reply Injected(Json data) {
  Reply r = Ok(std::move(data));
  r.inject = true;
  return r;
}

// A mount's "config" as stored: durations in seconds, the rest as sent.
Json MountConfig(const Json& sent) {
  // Starting from an object means a missing config is stored as {}, which the later lookups by key
  // rely on.
  Json cfg = Json::object();
  if (!sent.is_object()) return cfg;
  for (const auto& [k, v] : sent.items()) {
    if (k == "default_lease_ttl" || k == "max_lease_ttl") {
      // A duration that does not parse is stored as 0, and MountTTL takes 0 to mean the system's
      // value.
      cfg[k] = ParseDurationSeconds(v).value_or(0);
    } else {
      cfg[k] = v;
    }
  }
  return cfg;
}

// The mount or auth path that `path` would clash with, if any.
std::string Conflict(const std::map<std::string, Mount>& table, const std::string& prefix,
                     const std::string& path) {
  // Checks both directions, because a mount may sit neither below nor above another: with "a/" in
  // the table, "a/b/" clashes, and with "a/b/" in it, "a/" does. "ab/" is free of both. An empty
  // result means no clash; `prefix` only completes the path shown in the error.
  for (const auto& [p, m] : table) {
    if (HasPrefix(path, p) || HasPrefix(p, path)) return prefix + p;
  }
  return "";
}

Reply ListMounts(State& state, bool auth) {
  Json data = Json::object();
  // The keys of state.auths leave out the leading "auth/", so an auth listing shows "x/" and not
  // "auth/x/".
  for (const auto& [p, m] : auth ? state.auths : state.mounts) data[p] = m.Describe();
  return Injected(data);
}

// The lease TTLs of a mount's "config", checked as the system backend checks them.
std::optional<Reply> CheckLeaseTTLs(const State& state, const Json& config) {
  if (!config.is_object()) return std::nullopt;
  // Index 0 is the default TTL and index 1 the maximum, in all three arrays. A 0 left here means
  // "not given", which the comparisons after the loop depend on.
  int64_t ttl[2] = {0, 0};
  const char* keys[2] = {"default_lease_ttl", "max_lease_ttl"};
  const char* names[2] = {"default TTL", "max TTL"};
  for (int i = 0; i < 2; i++) {
    auto it = config.find(keys[i]);
    if (it == config.end()) continue;
    std::string text = it->is_string() ? it->get<std::string>() : GoValue(*it);
    // An empty value or "system" asks for the system's TTL, so it stays 0 and is not parsed.
    if (text.empty() || text == "system") continue;
    auto secs = ParseDurationSeconds(*it);
    if (!secs) {
      return Err(400, fmt::format("unable to parse {} of {}: time: invalid duration \"{}\"",
                                  names[i], text, text));
    }
    ttl[i] = *secs;
  }
  // Compared only when a maximum was given: a default of 7200 with a maximum of 3600 is refused,
  // while 7200 alone goes on to the next check.
  if (ttl[1] != 0 && ttl[0] > ttl[1]) {
    return Err(400, "given default lease TTL greater than given max lease TTL");
  }
  // The system maximum bounds the default only when the mount brings no maximum of its own. With a
  // system maximum of 1000, a default of 2000 alone is refused, but 2000 with a mount maximum of
  // 3000 passes.
  if (ttl[0] > state.max_ttl && ttl[1] == 0) {
    return Err(400, fmt::format("given default lease TTL greater than system max lease TTL of {}",
                                state.max_ttl));
  }
  return std::nullopt;
}

// Every refusal comes before the write to state.mounts, so a failed request leaves the mount table
// as it was. The order of the checks also decides which error a request with several faults gets.
Reply EnableMount(State& state, const Request& req, const std::string& raw_path) {
  Fields f;
  if (auto bad = ReadFields(req, kMountSchema, f)) return *bad;
  if (auto bad = CheckLeaseTTLs(state, f.Raw("config"))) return *bad;
  std::string type = f.Str("type");
  if (type.empty()) return Err(400, "backend type must be specified as a string");
  std::string path = WithSlash(raw_path);
  // Options that were not sent stay null rather than {}, and Tune then leaves them out of its
  // answer.
  Json options = f.Has("options") ? f.Raw("options") : Json();
  std::string version = options.is_object() ? options.value("version", "") : "";
  // The two aliases become type "kv" plus a version, replacing any version that was sent: "kv-v2"
  // with version "1" ends up as version "2". This has to precede NewEngine and the accessor, which
  // both use the rewritten type. A plain "kv" keeps the options it came with.
  if (type == "kv-v2" || type == "kv-v1") {
    if (!options.is_object()) options = Json::object();
    options["version"] = type == "kv-v2" ? "2" : "1";
    type = "kv";
  } else if (type != "kv" && !version.empty()) {
    return Err(400, fmt::format("secrets engine \"{}\" does not allow setting a version", type));
  }
  // The prefix test also covers paths below these, such as "sys/x/", while "system/" is still
  // allowed because of the slash. Running before Conflict, it gives these paths their own message.
  for (const char* protected_path : {"sys/", "cubbyhole/", "identity/", "audit/", "auth/"}) {
    if (HasPrefix(path, protected_path)) return Err(400, fmt::format("cannot mount \"{}\"", path));
  }
  if (std::string at = Conflict(state.mounts, "", path); !at.empty()) {
    return Err(400, fmt::format("path is already in use at {}", at));
  }
  auto engine = state.NewEngine(type, false, options);
  // A null engine is how an unknown type shows up, so this must be tested before the mount is
  // filled in.
  if (!engine) return Err(400, fmt::format("plugin not found in the catalog: {}", type));
  Mount m;
  m.path = path;
  m.type = type;
  m.description = f.Str("description");
  // Built from the rewritten type, so a "kv-v2" mount gets an accessor that starts with "kv_".
  m.accessor = type + "_" + state.RandomHex(8);
  m.uuid = state.Uuid();
  m.options = options;
  m.config = MountConfig(f.Raw("config"));
  m.local = f.Bool("local", false);
  m.seal_wrap = f.Bool("seal_wrap", false);
  m.engine = engine;
  state.mounts[path] = m;
  // This type answers with a body, since it has warnings to carry; the other types get an empty
  // success.
  if (type == "ad") {
    Reply r = Ok(nullptr);
    r.warnings.push_back("mount entry associated with deprecated builtin");
    WarnIgnored(r, f);
    return r;
  }
  return NoContent();
}

// The system backend's order: the lease TTLs of "config", its token type, the type, the
// version option; then the core refuses a second token method and a path that another auth
// mount's path begins with (or that begins with one), naming that mount without "auth/".
Reply EnableAuth(State& state, const Request& req, const std::string& raw_path) {
  Fields f;
  if (auto bad = ReadFields(req, kMountSchema, f)) return *bad;
  if (auto bad = CheckLeaseTTLs(state, f.Raw("config"))) return *bad;
  Json config = MountConfig(f.Raw("config"));
  if (config.contains("token_type")) {
    static const std::vector<std::string> kTypes = {"", "default-service", "default-batch",
                                                    "service", "batch"};
    const Json& tt = config["token_type"];
    if (!tt.is_string() ||
        std::find(kTypes.begin(), kTypes.end(), tt.get<std::string>()) == kTypes.end()) {
      return Err(400, "invalid value for 'token_type'");
    }
  }
  std::string type = f.Str("type");
  if (type.empty()) return Err(400, "backend type must be specified as a string");
  Json options = f.Has("options") ? f.Raw("options") : Json();
  if (options.is_object() && !options.value("version", "").empty()) {
    return Err(400, fmt::format("auth method \"{}\" does not allow setting a version", type));
  }
  if (type == "token") return Err(400, "token credential backend cannot be instantiated");
  std::string path = WithSlash(raw_path);
  if (std::string at = Conflict(state.auths, "", path); !at.empty()) {
    return Err(400, fmt::format("path is already in use at {}", at));
  }
  auto engine = state.NewEngine(type, true, options);
  if (!engine) return Err(400, fmt::format("plugin not found in the catalog: {}", type));
  Mount m;
  m.path = path;
  m.is_auth = true;
  m.type = type;
  m.description = f.Str("description");
  m.accessor = "auth_" + type + "_" + state.RandomHex(8);
  m.uuid = state.Uuid();
  m.options = options;
  m.config = config;
  m.local = f.Bool("local", false);
  m.seal_wrap = f.Bool("seal_wrap", false);
  m.engine = engine;
  state.auths[path] = m;
  return NoContent();
}

// Reads a TTL of a mount's config, or the system's.
int64_t MountTTL(const Mount& m, const char* key, int64_t system) {
  // Missing, non-numeric, zero and negative values all fall back to the system's. With a system
  // value of 5000, a stored 3600 gives 3600 and a stored 0 gives 5000.
  auto it = m.config.find(key);
  if (it != m.config.end() && it->is_number() && it->get<int64_t>() > 0) return it->get<int64_t>();
  return system;
}

// The tune settings of the mount at `path` (with "/"), as sys/mounts/<p>/tune and
// sys/auth/<p>/tune read and write them. A write refuses the mounts that cannot be tuned
// before it looks for the mount.
Reply Tune(State& state, const Request& req, const std::string& path) {
  if (req.operation == "update") {
    for (const char* fixed : {"cubbyhole/", "sys/", "audit/", "identity/"}) {
      if (HasPrefix(path, fixed)) return Err(400, fmt::format("cannot tune \"{}\"", path));
    }
  }
  std::string mount_path;
  Mount* m = state.Route(path, &mount_path);
  if (!m && req.operation == "update") {
    return Err(400, fmt::format("tune of path \"{}\" failed: no mount entry found", path));
  }
  if (!m) return Err(400, fmt::format("cannot fetch sysview for path \"{}\"", path));
  if (req.operation == "read") {
    Json data = {{"description", m->description},
                 {"default_lease_ttl", MountTTL(*m, "default_lease_ttl", state.default_ttl)},
                 {"max_lease_ttl", MountTTL(*m, "max_lease_ttl", state.max_ttl)},
                 {"force_no_cache", m->config.value("force_no_cache", false)}};
    if (m->is_auth) data["token_type"] = m->config.value("token_type", "default-service");
    if (m->options.is_object()) data["options"] = m->options;
    return Ok(data);
  }
  if (req.operation != "update") return UnsupportedOperation();
  Fields f;
  if (auto bad = ReadFields(req,
                            {{"default_lease_ttl", FieldType::kAny},
                             {"max_lease_ttl", FieldType::kAny},
                             {"description", FieldType::kString},
                             {"options", FieldType::kStringMap}},
                            f)) {
    return *bad;
  }
  Json config = m->config.is_object() ? m->config : Json::object();
  for (const char* key : {"default_lease_ttl", "max_lease_ttl"}) {
    if (!f.Has(key)) continue;
    const Json& v = f.Raw(key);
    if (v.is_string() && v.get<std::string>() == "system") {
      config.erase(key);
      continue;
    }
    auto secs = ParseDurationSeconds(v);
    if (!secs) return Err(400, fmt::format("unable to parse {}: {}", key, GoValue(v)));
    config[key] = *secs;
  }
  if (f.Has("description")) m->description = f.Str("description");
  m->config = config;
  return NoContent();
}

Reply Mounts(State& state, const Request& req, const std::string& sub) {
  if (sub.empty()) {
    if (req.operation == "read") return ListMounts(state, false);
    return UnsupportedOperation();
  }
  // The size test keeps the unsigned subtraction from wrapping on short paths. "kv/tune" tunes
  // "kv/", while a bare "tune" has no slash before it and is handled as a mount path.
  if (sub.size() >= 5 && sub.compare(sub.size() - 5, 5, "/tune") == 0) {
    return Tune(state, req, WithSlash(sub.substr(0, sub.size() - 5)));
  }
  std::string path = WithSlash(sub);
  if (req.operation == "read") {
    // The mount that serves the path, an auth mount ("auth/x/...") included.
    std::string mount_path;
    const Mount* m = state.Route(path, &mount_path);
    if (!m) return Err(400, fmt::format("No secret engine mount at {}", path));
    return Injected(m->Describe());
  }
  // EnableMount gets the path as it came and adds the slash itself.
  if (req.operation == "update") return EnableMount(state, req, sub);
  if (req.operation == "delete") {
    // Nothing to do unless a mount sits exactly there; the protected mounts stay.
    std::string mount_path;
    if (!state.Route(path, &mount_path) || mount_path != path) return NoContent();
    for (const char* fixed : {"sys/", "cubbyhole/", "identity/", "audit/", "auth/"}) {
      if (HasPrefix(path, fixed)) return Err(400, fmt::format("cannot unmount \"{}\"", path));
    }
    state.mounts.erase(path);
    return NoContent();
  }
  return UnsupportedOperation();
}

Reply Auths(State& state, const Request& req, const std::string& sub) {
  if (sub.empty()) {
    if (req.operation == "read") return ListMounts(state, true);
    return UnsupportedOperation();
  }
  if (sub.size() >= 5 && sub.compare(sub.size() - 5, 5, "/tune") == 0) {
    // The "auth/" that the auth table's keys leave out is put back here, because Tune looks the
    // mount up through Route.
    return Tune(state, req, "auth/" + WithSlash(sub.substr(0, sub.size() - 5)));
  }
  std::string path = WithSlash(sub);
  if (req.operation == "read") {
    // This is an exact lookup by key, so a path below an auth mount is an error here, although
    // Mounts accepts one.
    auto it = state.auths.find(path);
    if (it == state.auths.end()) return Err(400, fmt::format("No auth engine at {}", path));
    return Injected(it->second.Describe());
  }
  if (req.operation == "update") return EnableAuth(state, req, sub);
  if (req.operation == "delete") {
    if (path == "token/") return Err(400, "token credential backend cannot be disabled");
    // Erasing a missing key does nothing, so disabling a method twice succeeds both times.
    state.auths.erase(path);
    return NoContent();
  }
  return UnsupportedOperation();
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of blanks only must leave here, because substr throws when it starts at npos. Past this
  // point the second search is sure to find a character: "  a b " has its ends at 2 and 4, which
  // gives length 3, "a b".
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Go's base64.StdEncoding.DecodeString: nullopt unless `s` is exactly valid padded base64.
std::optional<std::string> DecodeBase64(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      char c = s[i + j];
      // Padding counts only as the third or fourth character of the last group. In "QQ=A" the "="
      // is taken as padding, and the "A" after it then makes the whole text invalid.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes: "TWFu" gives 19, 22, 5 and 46, which join to
    // 0x4D616E, "Man". Each "=" drops one byte from the end, so "QQ==" yields just "A".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// A policy write in the system backend's order: the name is lower-cased (with a warning when
// that changed it), the text may be base64, it must parse, and only then are the built-in
// policies refused; the store trims the name too.
Reply WritePolicy(State& state, const Request& req, const std::string& raw_name,
                  const char* text_field) {
  Fields f;
  Schema schema = kPolicySchema;
  // Both policy URL families share this function, so the field of the older one is added to the
  // common list.
  schema.push_back({"rules", FieldType::kString});
  if (auto bad = ReadFields(req, schema, f)) return *bad;
  const std::string lowered = Lower(raw_name);
  Reply ok = NoContent();
  // The comparison is with the untrimmed name, so only a change of case brings the warning. " Dev"
  // is reported as converted to " dev" and later stored as "dev".
  if (lowered != raw_name) {
    ok = Ok(nullptr);
    ok.warnings.push_back(fmt::format("policy name was converted to {}", lowered));
  }
  std::string text = f.Str(text_field);
  // The older path also accepts the newer field name. The reverse does not hold: "rules" alone on
  // the acl path is refused as missing.
  if (text.empty() && std::string(text_field) == "rules") text = f.Str("policy");
  if (text.empty())
    return Err(400, fmt::format("'{}' parameter not supplied or empty", text_field));
  // Policy text normally holds spaces, quotes or braces, which base64 lacks, so it fails to decode
  // and is used as it is. Decoded text replaces the original before parsing, and reads return the
  // decoded form.
  if (auto decoded = DecodeBase64(text)) text = *decoded;
  auto parsed = ParsePolicyText(text);
  if (!parsed) return Err(400, parsed.error().message());
  // The reserved names are compared after trimming, so " Root " is refused too. The result equals
  // the Lower(Trimmed(...)) key that reads and deletes use.
  const std::string name = Trimmed(lowered);
  if (name == "root" || name == "response-wrapping" || name == "control-group") {
    return Err(400, fmt::format("cannot update \"{}\" policy", name));
  }
  // An existing policy of this name is replaced. The parsed form is kept beside the text, so both
  // must change together.
  state.policies[name] = StoredPolicy{name, text, *parsed};
  WarnIgnored(ok, f);
  return ok;
}

Reply DeletePolicy(State& state, const std::string& raw_name) {
  std::string name = Lower(Trimmed(raw_name));
  // "default" is protected only from deletion; WritePolicy may replace its text.
  if (name == "default") return Err(400, "cannot delete default policy");
  if (name == "root" || name == "response-wrapping" || name == "control-group") {
    return Err(400, fmt::format("cannot delete \"{}\" policy", name));
  }
  state.policies.erase(name);
  return NoContent();
}

// The stored names in order, then "root", which the store adds at the end.
std::vector<std::string> PolicyNames(const State& state) {
  std::vector<std::string> keys;
  for (const auto& [n, p] : state.policies) keys.push_back(n);
  // WritePolicy refuses this name, so a policy write cannot make it appear twice.
  keys.push_back("root");
  return keys;
}

Reply AclPolicies(State& state, const Request& req, const std::string& sub) {
  if (sub.empty()) {
    if (req.operation == "list") return ListReply(PolicyNames(state));
    return UnsupportedOperation();
  }
  // Only the read uses this cleaned name. Writes and deletes get `sub` as sent and clean it
  // themselves, since WritePolicy needs the original spelling to see whether the case changed.
  std::string name = Lower(Trimmed(sub));
  if (req.operation == "read") {
    auto it = state.policies.find(name);
    if (it == state.policies.end()) return NotFound();
    return Ok(Json{{"name", name}, {"policy", it->second.text}});
  }
  if (req.operation == "update") return WritePolicy(state, req, sub, "policy");
  if (req.operation == "delete") return DeletePolicy(state, sub);
  return UnsupportedOperation();
}

// The older "sys/policy" paths: the text is "rules" and answers are injected.
Reply LegacyPolicies(State& state, const Request& req, const std::string& sub) {
  if (sub.empty()) {
    // Unlike the acl path, this one lists on a plain read as well, and gives the same names under
    // two keys.
    if (req.operation != "read" && req.operation != "list") return UnsupportedOperation();
    auto names = PolicyNames(state);
    return Injected(Json{{"keys", names}, {"policies", names}});
  }
  std::string name = Lower(Trimmed(sub));
  if (req.operation == "read") {
    auto it = state.policies.find(name);
    if (it == state.policies.end()) return NotFound();
    return Injected(Json{{"name", name}, {"rules", it->second.text}});
  }
  // Both families write to the same store, so a policy written here can be read through the acl
  // path, where its text is called "policy".
  if (req.operation == "update") return WritePolicy(state, req, sub, "rules");
  if (req.operation == "delete") return DeletePolicy(state, sub);
  return UnsupportedOperation();
}

// Picks a handler by the leading segments of the path and passes on the remainder. It holds no
// data of its own; everything is kept in State.
class SystemEngine : public Engine {
 public:
  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    // Matches whole segments only and leaves what follows in `sub`: for "mounts", the path
    // "mounts/kv/tune" gives "kv/tune", both "mounts" and "mounts/" give "", and "mountsx" does
    // not match.
    auto sub_of = [&](const std::string& prefix, std::string* sub) {
      if (rest == prefix || rest == prefix + "/") {
        *sub = "";
        return true;
      }
      if (HasPrefix(rest, prefix + "/")) {
        *sub = rest.substr(prefix.size() + 1);
        // A list request may end in a slash that is not part of the name, so it is dropped. Other
        // operations keep theirs.
        if (!sub->empty() && sub->back() == '/' && req.operation == "list") sub->pop_back();
        return true;
      }
      return false;
    };
    std::string sub;
    if (sub_of("policies/acl", &sub)) return AclPolicies(state, req, sub);
    if (sub_of("policy", &sub)) return LegacyPolicies(state, req, sub);
    // Only the policy handlers above know "list", so this must stay below them. It also means that
    // listing an unknown path is answered as an unsupported operation, not an unsupported path.
    if (req.operation == "list") return UnsupportedOperation();
    if (sub_of("mounts", &sub)) return Mounts(state, req, sub);
    if (sub_of("auth", &sub)) return Auths(state, req, sub);
    return UnsupportedPath();
  }
};

}  // namespace

std::shared_ptr<Engine> NewSystemEngine() { return std::make_shared<SystemEngine>(); }

}  // namespace keystrel::testing::standin
