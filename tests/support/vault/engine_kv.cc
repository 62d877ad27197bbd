// Key-value secrets engines: version 2 (data, metadata, versions, soft delete), version 1,
// the per-token cubbyhole, and the stand-in for engine types whose paths keystrel never uses.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

// Keeps secrets in process memory and answers Vault-style requests through an engine's Handle,
// which chooses an action from the operation and from the path below the mount. In the versioned
// engine, paths under "data/", "metadata/" and the version verbs lead to one shared Entry per
// secret, so a change made through one of them shows in the others. Writes pass their checks
// before the Entry is created or changed, and then go through Store, which numbers the version and
// trims old ones. Deletion is judged at read time from stored times and the State clock, with no
// background work. The unversioned engine and the per-token one share a plain path-to-value store.
constexpr int kMaxCustomKeys = 64;
constexpr size_t kMaxCustomKeyLength = 128;
constexpr size_t kMaxCustomValueLength = 512;

// A zero time becomes empty text, which is how a version that is not deleted shows its
// "deletion_time".
std::string TimeText(const runkit::Time& t) {
  return t.IsZero() ? "" : runkit::FormatRFC3339Nano(t, 0);
}

// Names directly below `prefix` among `keys`; folders end in "/".
std::vector<std::string> Children(const std::vector<std::string>& keys, const std::string& prefix) {
  // The set sorts the names and merges the keys of one folder: "a", "a/b" and "a/c" under an empty
  // prefix give "a" and "a/". A name can thus appear both as a secret and as a folder.
  std::set<std::string> out;
  for (const std::string& k : keys) {
    // A key equal to the prefix would leave an empty name, so it is skipped.
    if (!HasPrefix(k, prefix) || k.size() == prefix.size()) continue;
    std::string rest = k.substr(prefix.size());
    size_t slash = rest.find('/');
    out.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
  }
  return {out.begin(), out.end()};
}

// Go's strutil.Printable for UTF-8 text: no control characters.
bool Printable(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    // Without the cast, a signed char would make bytes from 0x80 up negative, and they would count
    // as control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return true;
}

// The custom metadata as the engine keeps it (every value weakly turned into text), or the
// error text of a value that is no text, number or boolean.
runkit::Result<Json> ParseCustomMetadata(const Json& raw) {
  Json out = Json::object();
  for (const auto& [key, v] : raw.items()) {
    if (v.is_string()) {
      out[key] = v;
    } else if (v.is_boolean()) {
      out[key] = v.get<bool>() ? "1" : "0";
    } else if (v.is_number()) {
      out[key] = GoValue(v);
    } else if (v.is_null()) {
      // Null is accepted here as empty text, but CustomMetadataErrors then refuses it because a
      // value must have at least one byte.
      out[key] = "";
    } else {
      // The first object or array ends the parse with this one error, unlike the length and
      // character rules, whose errors are collected.
      return runkit::Fail(fmt::format(
          "custom_metadata validation failed: '' expected type 'string', got unconvertible type "
          "'{}', value: '{}'",
          v.is_object() ? "map[string]interface {}" : "[]interface {}", GoValue(v)));
    }
  }
  return out;
}

// Every rule that `cm` breaks, in the order of its keys, as the engine lists them (a key count
// above the limit stops the checks).
std::vector<std::string> CustomMetadataErrors(const Json& cm) {
  const std::string prefix = "custom_metadata validation failed";
  // 64 keys pass; 65 give this single error.
  if (cm.size() > kMaxCustomKeys) {
    return {fmt::format("{}: payload must contain at most {} keys, provided {}", prefix,
                        kMaxCustomKeys, cm.size())};
  }
  std::vector<std::string> errors;
  for (const auto& [key, v] : cm.items()) {
    // Expects the output of ParseCustomMetadata, where values are already text; get would throw on
    // another type.
    const std::string value = v.get<std::string>();
    // Lengths count bytes, not characters: a key of 128 bytes passes and one of 129 fails. The
    // four checks are independent, so a key that is too long and also holds a tab adds two errors.
    if (key.empty() || key.size() > kMaxCustomKeyLength) {
      errors.push_back(fmt::format("{}: length of key \"{}\" is {} but must be 0 < len(key) <= {}",
                                   prefix, key, key.size(), kMaxCustomKeyLength));
    }
    if (value.empty() || value.size() > kMaxCustomValueLength) {
      errors.push_back(
          fmt::format("{}: length of value for key \"{}\" is {} but must be 0 < len(value) <= {}",
                      prefix, key, value.size(), kMaxCustomValueLength));
    }
    if (!Printable(key)) {
      errors.push_back(
          fmt::format("{}: key \"{}\" ({}) contains unprintable characters", prefix, key, key));
    }
    if (!Printable(value)) {
      errors.push_back(
          fmt::format("{}: value for key \"{}\" contains unprintable characters", prefix, key));
    }
  }
  return errors;
}

// Go's multierror text: "N error(s) occurred:" and one "\t* " line per error.
std::string MultiErrors(const std::vector<std::string>& errors) {
  std::string out = errors.size() == 1 ? "1 error occurred:\n"
                                       : fmt::format("{} errors occurred:\n", errors.size());
  for (const std::string& e : errors) out += "\t* " + e + "\n";
  // The text ends in a blank line: a single error "x" gives "1 error occurred:\n\t* x\n\n".
  return out + "\n";
}

// ---------------------------------------------------------------------------------------------
// Version 2.

struct Version {
  Json data;
  runkit::Time created;
  // The deletion time, set when the version is deleted, or ahead of time when it is written or
  // undeleted under delete_version_after (later changes of that setting leave it as it is);
  // zero: none. The version is deleted once the time has come.
  runkit::Time deleted;
  // Final: undelete skips a destroyed version, and Gone reports it as gone whatever its times say.
  bool destroyed = false;
};

// The state of one secret path. A metadata write can create it before any data exists; then
// "versions" is empty and "current" is 0, and reading its data gives not found.
struct Entry {
  std::map<int64_t, Version> versions;
  // Number of the latest write. It does not go back when versions are deleted or destroyed; only
  // erasing the whole entry restarts the count at 1.
  int64_t current = 0;
  int64_t oldest = 0;
  runkit::Time created;
  runkit::Time updated;
  Json custom_metadata;  // object or null
  // The key's own setting, 0 when it has none; MaxVersions works out the limit that applies.
  int64_t max_versions = 0;
  bool cas_required = false;
  // In seconds; at 0 the engine's delay applies instead.
  int64_t delete_version_after = 0;
};

const Schema kDataSchema = {
    {"data", FieldType::kMap}, {"options", FieldType::kMap}, {"version", FieldType::kInt}};
const Schema kMetadataSchema = {{"custom_metadata", FieldType::kMap},
                                {"max_versions", FieldType::kInt},
                                {"cas_required", FieldType::kBool},
                                {"delete_version_after", FieldType::kDuration}};

class KvV2 : public Engine {
 public:
  // "data/<p>" and "metadata/<p>" have an existence check: the key's metadata, which every
  // write creates and only a metadata delete removes (a deleted or destroyed version keeps it).
  std::optional<Existence> Exists(const Request& req, const std::string& rest) override {
    for (const auto& [root, schema] :
         {std::pair{"data/", &kDataSchema}, std::pair{"metadata/", &kMetadataSchema}}) {
      if (!HasPrefix(rest, root)) continue;
      const std::string p = rest.substr(std::string(root).size());
      return CheckedExistence(req, *schema, {}, entries_.count(p) > 0);
    }
    return std::nullopt;
  }

  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    static const std::vector<std::string> kRoots = {"data",     "metadata", "delete",
                                                    "undelete", "destroy",  "subkeys"};
    for (const std::string& root : kRoots) {
      // Must come before the prefix branches: "data/" would otherwise leave an empty secret name,
      // and an update would store an entry under it.
      if ((rest == root || rest == root + "/") && op != "list") {
        return Invalid("Non-listing operations on the root of a K/V v2 mount are not supported.");
      }
    }
    if (rest == "config") return Config(req);
    if (HasPrefix(rest, "data/")) {
      std::string p = rest.substr(5);
      if (op == "read") return ReadData(state, req, p);
      if (op == "update") return WriteData(state, req, p);
      if (op == "delete") return DeleteData(state, p);
      if (op == "patch") return PatchData(state, req, p);
      return InvalidPath(op);
    }
    if (HasPrefix(rest, "metadata/") || (rest == "metadata/" && op == "list")) {
      std::string p = rest.substr(9);
      // Lists entries whatever the state of their versions, so a secret whose versions are all
      // deleted or destroyed still appears.
      if (op == "list") return ListReply(Children(Keys(), p));
      if (op == "read") return ReadMetadata(p);
      if (op == "update" || op == "patch") return WriteMetadata(state, req, p);
      if (op == "delete") {
        // Drops the versions together with the settings, and undelete cannot restore them. An
        // unknown path gets the same reply.
        entries_.erase(p);
        return NoContent();
      }
    }
    // The trailing slash is part of the verb: Versions compares against these exact strings.
    for (const char* verb : {"delete/", "undelete/", "destroy/"}) {
      if (HasPrefix(rest, verb) && op == "update") {
        return Versions(state, req, verb, rest.substr(std::string(verb).size()));
      }
    }
    // Also reached from the branches above when the operation does not fit, such as a read under
    // "destroy/".
    return InvalidPath(op);
  }

 private:
  // A 404 whose explanation travels as a warning beside null data, not as an error.
  static Reply Invalid(std::string warning) {
    Reply r = Ok(nullptr);
    r.status = 404;
    r.warnings.push_back(std::move(warning));
    return r;
  }
  static Reply InvalidPath(const std::string& op) {
    // Turns the operation into the command-line verb: "read" becomes "get", "update" becomes
    // "put", and others such as "delete" stay as they are.
    std::string verb = op == "read" ? "get" : op == "update" ? "put" : op;
    return Invalid(fmt::format(
        "Invalid path for a versioned K/V secrets engine. See the API docs for the appropriate "
        "API endpoints to use. If using the Vault CLI, use 'vault kv {}' for this operation.",
        verb));
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, e] : entries_) keys.push_back(k);
    return keys;
  }

  // The larger of the key's and the engine's setting; 10 when neither is set.
  int64_t MaxVersions(const Entry& e) const {
    // A key set to 3 on an engine set to 5 keeps 5, so a key can raise the engine's limit but not
    // lower it. The result is at least 1, which Store relies on.
    int64_t n = std::max(e.max_versions, max_versions_);
    return n > 0 ? n : 10;
  }

  // The deletion time of a version written (or undeleted) at `at`: `at` plus the smaller of the
  // engine's and the key's delete_version_after that is set; none when neither is set, or when
  // the engine's setting is negative (turned off).
  runkit::Time ScheduledDeletion(const Entry& e, runkit::Time at) const {
    if (delete_after_ < 0) return {};
    int64_t after = e.delete_version_after;
    if ((delete_after_ != 0 && delete_after_ < after) || after == 0) after = delete_after_;
    if (after == 0) return {};
    return runkit::Time::FromUnix(at.sec + after, at.nsec);
  }

  static Json VersionMetadata(const Entry& e, int64_t n, const Version& v) {
    return Json{{"created_time", TimeText(v.created)},
                {"custom_metadata", e.custom_metadata},
                {"deletion_time", TimeText(v.deleted)},
                {"destroyed", v.destroyed},
                {"version", n}};
  }

  // Deleted (its deletion time has come) or destroyed.
  static bool Gone(State& state, const Version& v) {
    return v.destroyed || (!v.deleted.IsZero() && v.deleted <= state.Now());
  }

  Reply ReadData(State& state, const Request& req, const std::string& p) {
    Fields f;
    if (auto bad = ReadFields(req, {{"version", FieldType::kInt}}, f)) return *bad;
    auto it = entries_.find(p);
    if (it == entries_.end()) return NotFound();
    const Entry& e = it->second;
    int64_t n = f.Int("version", 0);
    if (n <= 0) n = e.current;
    auto v = e.versions.find(n);
    if (v == e.versions.end()) return NotFound();
    Json meta = VersionMetadata(e, n, v->second);
    if (Gone(state, v->second)) {
      Reply r = Ok(Json{{"data", nullptr}, {"metadata", meta}});
      r.status = 404;
      return r;
    }
    Reply r = Ok(Json{{"data", v->second.data}, {"metadata", meta}});
    WarnIgnored(r, f);
    return r;
  }

  Reply Store(State& state, Entry& e, Json data) {
    runkit::Time now = state.Now();
    if (e.created.IsZero()) e.created = now;
    e.updated = now;
    e.current++;
    e.versions[e.current] = Version{std::move(data), now, ScheduledDeletion(e, now), false};
    // The window of kept versions moves only once it is full: "oldest_version" stays 0 until
    // then, as the engine keeps it.
    const int64_t max = MaxVersions(e);
    if (e.current - e.oldest >= max) {
      const int64_t drop_to = e.current - max;
      e.versions.erase(e.versions.begin(), e.versions.upper_bound(drop_to));
      e.oldest = drop_to + 1;
    }
    return Ok(VersionMetadata(e, e.current, e.versions[e.current]));
  }

  // The "cas" option weakly read as an integer, as the engine reads it.
  static std::optional<int64_t> CasValue(const Json& v) {
    if (v.is_null()) return 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
      const std::string t = v.get<std::string>();
      if (t.empty()) return 0;
      try {
        size_t used = 0;
        // Base 0 reads the prefixes too: "0x10" is 16 and "010" is 8. Text such as "3x" fails the
        // length test below, and text without digits or out of range throws; both end as no value.
        int64_t n = std::stoll(t, &used, 0);
        if (used == t.size()) return n;
      } catch (...) {
      }
    }
    return std::nullopt;
  }

  // An empty result means the write may go on. `e` is null for a path that does not exist yet,
  // which counts as version 0.
  std::optional<Reply> CheckCas(const Entry* e, const Json& options) {
    bool required = cas_required_ || (e && e->cas_required);
    bool has = options.is_object() && options.contains("cas");
    if (!has) {
      if (required) return Err(400, "check-and-set parameter required for this call");
      return std::nullopt;
    }
    auto cas = CasValue(options["cas"]);
    if (!cas) return Err(400, "error parsing check-and-set parameter");
    int64_t current = e ? e->current : 0;
    // With current at 3, a "cas" of 3 passes and the write becomes version 4. A "cas" of 0 fits a
    // path without any writes, including one that has only metadata, but not a secret whose latest
    // version was deleted.
    if (*cas != current) {
      return Err(400, "check-and-set parameter did not match the current version");
    }
    return std::nullopt;
  }

  Reply WriteData(State& state, const Request& req, const std::string& p) {
    Fields f;
    if (auto bad = ReadFields(req, kDataSchema, f)) return *bad;
    // A "data" member that is null counts as given (and is kept as null).
    if (!req.fields.contains("data")) return Err(400, "no data provided");
    auto it = entries_.find(p);
    if (auto bad = CheckCas(it == entries_.end() ? nullptr : &it->second, f.Raw("options"))) {
      return *bad;
    }
    Reply r = Store(state, entries_[p], req.fields["data"].is_null() ? Json() : f.Raw("data"));
    WarnIgnored(r, f);
    return r;
  }

  Reply PatchData(State& state, const Request& req, const std::string& p) {
    auto it = entries_.find(p);
    if (it == entries_.end()) return NotFound();
    Entry& e = it->second;
    auto v = e.versions.find(e.current);
    if (v == e.versions.end() || Gone(state, v->second)) return NotFound();
    if (!req.fields.contains("data") || !req.fields["data"].is_object()) {
      return Err(400, "no data provided");
    }
    Json merged = v->second.data;
    merged.merge_patch(req.fields["data"]);
    return Store(state, e, merged);
  }

  Reply DeleteData(State& state, const std::string& p) {
    auto it = entries_.find(p);
    if (it == entries_.end()) return NoContent();
    auto v = it->second.versions.find(it->second.current);
    if (v != it->second.versions.end() && !Gone(state, v->second)) {
      v->second.deleted = state.Now();
    }
    return NoContent();
  }

  Reply Versions(State& state, const Request& req, const std::string& verb, const std::string& p) {
    Fields f;
    if (auto bad = ReadFields(req, {{"versions", FieldType::kCommaStrings}}, f)) return *bad;
    std::vector<std::string> versions = f.Strings("versions");
    if (versions.empty()) {
      // The destroy handler has its own spelling.
      return Err(400,
                 verb == "destroy/" ? "no version number provided" : "No version number provided");
    }
    auto it = entries_.find(p);
    if (it == entries_.end()) return NoContent();
    Entry& e = it->second;
    for (const std::string& s : versions) {
      auto n = ParseDurationSeconds(Json(s));
      if (!n) continue;
      auto v = e.versions.find(*n);
      if (v == e.versions.end()) continue;
      Version& version = v->second;
      if (verb == "delete/" && !Gone(state, version)) version.deleted = state.Now();
      // An undeleted version is scheduled again under delete_version_after.
      if (verb == "undelete/" && !version.destroyed) {
        version.deleted = ScheduledDeletion(e, state.Now());
      }
      if (verb == "destroy/") {
        version.destroyed = true;
        version.data = nullptr;
      }
    }
    return NoContent();
  }

  Reply ReadMetadata(const std::string& p) {
    auto it = entries_.find(p);
    if (it == entries_.end()) return NotFound();
    const Entry& e = it->second;
    Json versions = Json::object();
    for (const auto& [n, v] : e.versions) {
      versions[std::to_string(n)] = Json{{"created_time", TimeText(v.created)},
                                         {"deletion_time", TimeText(v.deleted)},
                                         {"destroyed", v.destroyed}};
    }
    return Ok(Json{{"cas_required", e.cas_required},
                   {"created_time", TimeText(e.created)},
                   {"current_version", e.current},
                   {"custom_metadata", e.custom_metadata},
                   {"delete_version_after", GoDurationText(e.delete_version_after)},
                   {"max_versions", e.max_versions},
                   {"oldest_version", e.oldest},
                   {"updated_time", TimeText(e.updated)},
                   {"versions", versions}});
  }

  Reply WriteMetadata(State& state, const Request& req, const std::string& p) {
    Fields f;
    if (auto bad = ReadFields(req, kMetadataSchema, f)) return *bad;
    if (!f.Has("custom_metadata") && !f.Has("max_versions") && !f.Has("cas_required") &&
        !f.Has("delete_version_after")) {
      return NoContent();
    }
    Json custom;
    if (f.Has("custom_metadata")) {
      auto parsed = ParseCustomMetadata(f.Raw("custom_metadata"));
      if (!parsed) return Err(400, parsed.error().message());
      auto errors = CustomMetadataErrors(*parsed);
      if (!errors.empty()) return Err(400, MultiErrors(errors));
      custom = *parsed;
    }
    Reply r = NoContent();
    if (f.Has("cas_required") && cas_required_ && !f.Bool("cas_required", false)) {
      r = Ok(nullptr);
      r.warnings.push_back(
          "\"cas_required\" set to false, but is mandated by backend config. This value will be "
          "ignored.");
    }
    auto [it, created] = entries_.try_emplace(p);
    Entry& e = it->second;
    if (created) e.created = e.updated = state.Now();
    if (f.Has("custom_metadata")) e.custom_metadata = custom;
    if (f.Has("max_versions")) e.max_versions = f.Int("max_versions", 0);
    if (f.Has("cas_required")) e.cas_required = f.Bool("cas_required", false);
    if (f.Has("delete_version_after")) e.delete_version_after = f.Int("delete_version_after", 0);
    WarnIgnored(r, f);
    return r;
  }

  Reply Config(const Request& req) {
    if (req.operation == "read") {
      return Ok(Json{{"cas_required", cas_required_},
                     {"delete_version_after", GoDurationText(delete_after_)},
                     {"max_versions", max_versions_}});
    }
    if (req.operation != "update") return UnsupportedOperation();
    Fields f;
    if (auto bad = ReadFields(req,
                              {{"max_versions", FieldType::kInt},
                               {"cas_required", FieldType::kBool},
                               {"delete_version_after", FieldType::kDuration}},
                              f)) {
      return *bad;
    }
    // Fields left out keep their values. A new version limit trims a secret at its next write,
    // while a new delay applies at once to versions without an explicit deletion time.
    if (f.Has("max_versions")) max_versions_ = f.Int("max_versions", 0);
    if (f.Has("cas_required")) cas_required_ = f.Bool("cas_required", false);
    if (f.Has("delete_version_after")) delete_after_ = f.Int("delete_version_after", 0);
    return NoContent();
  }

  std::map<std::string, Entry> entries_;
  // 0 means not set; MaxVersions falls back to 10 when the key has no setting either.
  int64_t max_versions_ = 0;
  bool cas_required_ = false;
  // In seconds; 0 means that versions do not expire unless the key sets its own delay.
  int64_t delete_after_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Version 1 and cubbyhole.

class KvV1Store {
 public:
  bool Has(const std::string& p) const { return data_.count(p) > 0; }

  // Unversioned: an update replaces the whole value and a delete removes it for good.
  Reply Handle(const Request& req, const std::string& p) {
    const std::string& op = req.operation;
    // Comes before the empty-path check because listing the top level has an empty path.
    if (op == "list") {
      std::vector<std::string> keys;
      for (const auto& [k, v] : data_) keys.push_back(k);
      return ListReply(Children(keys, p));
    }
    if (p.empty()) return UnsupportedPath();
    if (op == "read") {
      auto it = data_.find(p);
      if (it == data_.end()) return NotFound();
      return Ok(it->second);
    }
    if (op == "update") {
      // A write without fields is refused, so a stored value has at least one field.
      if (req.fields.empty()) return CodedErr(500, "missing data fields");
      data_[p] = req.fields;
      return NoContent();
    }
    if (op == "delete") {
      data_.erase(p);
      return NoContent();
    }
    return UnsupportedOperation();
  }

 private:
  std::map<std::string, Json> data_;
};

// Every path of version 1 and of the cubbyhole has an existence check: the entry.
class KvV1 : public Engine {
 public:
  Reply Handle(State&, Mount&, Request& req, const std::string& rest) override {
    return store_.Handle(req, rest);
  }
  std::optional<Existence> Exists(const Request&, const std::string& rest) override {
    return Existence{store_.Has(rest), std::nullopt};
  }

 private:
  KvV1Store store_;
};

class Cubbyhole : public Engine {
 public:
  Reply Handle(State&, Mount&, Request& req, const std::string& rest) override {
    return stores_[req.client_token].Handle(req, rest);
  }
  std::optional<Existence> Exists(const Request& req, const std::string& rest) override {
    auto it = stores_.find(req.client_token);
    return Existence{it != stores_.end() && it->second.Has(rest), std::nullopt};
  }

 private:
  std::map<std::string, KvV1Store> stores_;
};

class Generic : public Engine {
 public:
  Reply Handle(State&, Mount&, Request&, const std::string&) override { return UnsupportedPath(); }
};

}  // namespace

// Versions other than 2 give the unversioned engine. Each call returns a fresh engine with its own
// empty storage, which lives as long as the shared pointers to it.
std::shared_ptr<Engine> NewKvEngine(int version) {
  if (version == 2) return std::make_shared<KvV2>();
  return std::make_shared<KvV1>();
}
std::shared_ptr<Engine> NewCubbyholeEngine() { return std::make_shared<Cubbyhole>(); }
std::shared_ptr<Engine> NewGenericEngine() { return std::make_shared<Generic>(); }

}  // namespace keystrel::testing::standin
