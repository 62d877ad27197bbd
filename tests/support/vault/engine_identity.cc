// The identity store: groups (by ID and by name) and group aliases, with the identity store's
// rules: a group keeps at most one alias, only an "external" group takes one, a group's type is
// fixed once set, and an alias's (mount accessor, name) pair belongs to one alias alone.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

struct Alias {
  std::string id;
  std::string name;
  std::string mount_accessor;
  std::string canonical_id;
  std::string created;
  std::string updated;
};

struct Group {
  std::string id;
  std::string name;
  std::string type;  // "internal" or "external" once stored
  Json policies;     // null until set, then the sorted, de-duplicated names
  Json metadata;     // object or null
  Json member_entity_ids;
  std::vector<std::string> member_group_ids;
  std::string alias_id;
  std::string created;
  std::string updated;
  int64_t modify_index = 0;
};

const Schema kGroupSchema = {{"id", FieldType::kString},
                             {"name", FieldType::kString},
                             {"type", FieldType::kString},
                             {"policies", FieldType::kCommaStrings},
                             {"metadata", FieldType::kStringMap},
                             {"member_entity_ids", FieldType::kCommaStrings},
                             {"member_group_ids", FieldType::kCommaStrings},
                             {"scim_client_id", FieldType::kString}};

const Schema kAliasSchema = {{"id", FieldType::kString},
                             {"name", FieldType::kString},
                             {"mount_accessor", FieldType::kString},
                             {"canonical_id", FieldType::kString}};

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The names trimmed, without empty ones and duplicates, sorted (how the store keeps policies
// and member IDs).
std::vector<std::string> SortedUnique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t = TrimSpace(item);
    if (!t.empty()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Go's %q of a text: in double quotes, with quotes, backslashes and control characters
// escaped (other bytes as they are).
std::string GoQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// What is wrong with one pair of a group's metadata, by the identity store's limits.
std::optional<std::string> MetadataPairError(const std::string& key, const std::string& value) {
  if (key.empty()) return "key cannot be blank";
  auto allowed = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '=' || c == '/' || c == '+' ||
           c == '_' || c == '-';
  };
  if (!std::all_of(key.begin(), key.end(), allowed)) return "key contains invalid characters";
  if (key.size() > 128) return "key is too long (limit: 128 characters)";
  if (HasPrefix(key, "vault-")) return "key prefix \"vault-\" is reserved for internal use";
  if (value.size() > 512) return "value is too long (limit: 512 characters)";
  return std::nullopt;
}

// The identity store's check of a group's metadata: at most 64 pairs, each within the limits.
// The store walks a Go map, so which bad pair it names first is not fixed; here the first in
// key order.
std::optional<std::string> MetadataError(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  if (metadata.size() > 64) return "metadata cannot contain more than 64 key/value pairs";
  for (const auto& [key, value] : metadata.items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    if (auto bad = MetadataPairError(key, text)) {
      return fmt::format("failed to load metadata pair ({}, {}): {}", GoQuoted(key), GoQuoted(text),
                         *bad);
    }
  }
  return std::nullopt;
}

// The items in their order without blanks and without repeats, compared case-blind; each kept
// as sent.
std::vector<std::string> StableUnique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    std::string key = Lower(TrimSpace(item));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(item);
  }
  return out;
}

class Identity : public Engine {
 public:
  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    if (rest == "group") {
      if (op != "update") return UnsupportedOperation();
      return RegisterGroup(state, req);
    }
    if (rest == "group/id/" || rest == "group/name/" || rest == "group/id" ||
        rest == "group/name") {
      if (op != "list") return UnsupportedOperation();
      return ListGroups(state, HasPrefix(rest, "group/id"));
    }
    if (HasPrefix(rest, "group/id/")) {
      std::string id = rest.substr(9);
      if (!ValidName(id)) return UnsupportedPath();
      return GroupPath(state, req, Captures{{"id", id}}, ById(id));
    }
    if (HasPrefix(rest, "group/name/")) {
      // The name pattern is ".+": a name may hold "/".
      std::string name = rest.substr(11);
      if (op == "list") return UnsupportedOperation();
      return GroupPath(state, req, Captures{{"name", name}}, ByName(name));
    }
    if (rest == "group-alias") {
      if (op != "update") return UnsupportedOperation();
      return RegisterAlias(state, req);
    }
    if (rest == "group-alias/id/" || rest == "group-alias/id") {
      if (op != "list") return UnsupportedOperation();
      return ListAliases(state);
    }
    if (HasPrefix(rest, "group-alias/id/")) {
      std::string id = rest.substr(15);
      if (!ValidName(id)) return UnsupportedPath();
      return AliasPath(state, req, id);
    }
    if (rest == "lookup/group") {
      if (op != "update") return UnsupportedOperation();
      Group* g = ById(req.fields.value("id", ""));
      if (!g) g = ByName(req.fields.value("name", ""));
      if (!g) return NoContent();
      return Ok(Describe(state, *g));
    }
    return UnsupportedPath();
  }

 private:
  Group* ById(const std::string& id) {
    auto it = groups_.find(id);
    return it == groups_.end() ? nullptr : &it->second;
  }
  // Group names are compared case-blind, as the identity store does by default.
  Group* ByName(const std::string& name) {
    if (name.empty()) return nullptr;
    for (auto& [id, g] : groups_) {
      if (Lower(g.name) == Lower(name)) return &g;
    }
    return nullptr;
  }
  Alias* AliasById(const std::string& id) {
    auto it = aliases_.find(id);
    return it == aliases_.end() ? nullptr : &it->second;
  }
  Alias* AliasByFactors(const std::string& accessor, const std::string& name) {
    for (auto& [id, a] : aliases_) {
      if (a.mount_accessor == accessor && Lower(a.name) == Lower(name)) return &a;
    }
    return nullptr;
  }

  // group/id/<id> and group/name/<name>: read, update (or create by name), delete.
  Reply GroupPath(State& state, Request& req, const Captures& captures, Group* g) {
    const bool by_id = captures[0].first == "id";
    if (req.operation == "read") {
      if (!g) return NotFound();
      return Ok(Describe(state, *g));
    }
    if (req.operation == "delete") {
      if (g) DeleteGroup(g->id);
      return NoContent();
    }
    if (req.operation != "update") return UnsupportedOperation();
    Fields f;
    if (auto bad = ReadFields(req, kGroupSchema, f, captures)) return *bad;
    if (by_id) return UpdateGroupById(state, f);
    return UpdateGroupByName(state, f);
  }

  // identity/group: an update when the body names an ID or a name, else a new group.
  Reply RegisterGroup(State& state, Request& req) {
    Fields f;
    if (auto bad = ReadFields(req, kGroupSchema, f)) return *bad;
    if (f.Has("id")) return UpdateGroupById(state, f);
    if (f.Has("name")) return UpdateGroupByName(state, f);
    return WriteGroup(state, f, nullptr);
  }

  Reply UpdateGroupById(State& state, const Fields& f) {
    std::string id = f.Str("id");
    if (id.empty()) return Err(400, "empty group ID");
    Group* g = ById(id);
    if (!g) return Err(400, "invalid group ID");
    return WriteGroup(state, f, g);
  }

  Reply UpdateGroupByName(State& state, const Fields& f) {
    std::string name = f.Str("name");
    if (name.empty()) return Err(400, "empty group name");
    return WriteGroup(state, f, ByName(name));
  }

  // The checks of a group write, in the store's order, then the write. `existing` null: a new
  // group. A new group is answered with its ID and name, an update with no content.
  Reply WriteGroup(State& state, const Fields& f, Group* existing) {
    Group g = existing ? *existing : Group{};
    if (f.Has("policies")) g.policies = StableUnique(f.Strings("policies"));
    if (g.policies.is_array()) {
      for (const Json& p : g.policies) {
        if (Lower(p.get<std::string>()) == "root") return Err(400, "policies cannot contain root");
      }
    }
    if (f.Has("type")) {
      std::string type = f.Str("type");
      if (!g.type.empty() && type != g.type) return Err(400, "group type cannot be changed");
      g.type = type;
    }
    if (g.type.empty()) g.type = "internal";
    if (g.type != "internal" && g.type != "external") {
      return Err(400, fmt::format("invalid group type \"{}\"", g.type));
    }
    if (std::string name = f.Str("name"); !name.empty()) {
      Group* other = ByName(name);
      if (other && other->id != g.id) return Err(400, "group name is already in use");
      g.name = name;
    }
    if (f.Has("metadata")) g.metadata = f.Raw("metadata").empty() ? Json() : f.Raw("metadata");
    if (f.Has("member_entity_ids")) {
      if (g.type == "external") {
        return Err(400, "member entities can't be set manually for external groups");
      }
      g.member_entity_ids = f.Strings("member_entity_ids");
    }
    std::optional<std::vector<std::string>> member_groups;
    if (f.Has("member_group_ids")) {
      if (g.type == "external") return Err(400, "member groups can't be set for external groups");
      member_groups = SortedUnique(f.Strings("member_group_ids"));
    }
    Reply r = StoreGroup(state, std::move(g), member_groups, existing == nullptr);
    WarnIgnored(r, f);
    return r;
  }

  // What the store does before it keeps a group, in its order: a new ID and a generated name
  // ("group_" and 8 hex digits), the metadata's limits, members that must exist, the policies
  // sorted and de-duplicated, member groups that exist and make no cycle. Failures here are
  // server errors (500), but for the cycle (400).
  Reply StoreGroup(State& state, Group g, const std::optional<std::vector<std::string>>& members,
                   bool created) {
    const std::string now = state.NowText();
    if (g.id.empty()) g.id = state.Uuid();
    if (g.name.empty()) g.name = GeneratedName(state);
    if (auto bad = MetadataError(g.metadata)) {
      return CodedErr(500, "invalid group metadata: " + *bad);
    }
    if (g.member_entity_ids.is_array()) {
      // The stand-in keeps no entities, so every member entity is unknown.
      auto ids = SortedUnique(g.member_entity_ids.get<std::vector<std::string>>());
      if (!ids.empty()) return CodedErr(500, fmt::format("invalid entity ID \"{}\"", ids[0]));
      g.member_entity_ids = ids;
    }
    if (g.policies.is_array())
      g.policies = SortedUnique(g.policies.get<std::vector<std::string>>());
    if (members) {
      const std::vector<std::string>& current = g.member_group_ids;
      for (const std::string& id : *members) {
        if (!ById(id)) return CodedErr(500, fmt::format("invalid member group ID \"{}\"", id));
        if (std::find(current.begin(), current.end(), id) != current.end()) continue;
        if (id == g.id) {
          return CodedErr(500,
                          fmt::format("member group ID \"{}\" is same as the ID of the group", id));
        }
        // Only a group that is stored already can sit below the new member.
        std::set<std::string> visited;
        if (!created && Reaches(id, g.id, visited)) {
          return Err(400,
                     fmt::format("cyclic relationship detected for member group ID \"{}\"", id));
        }
      }
      g.member_group_ids = *members;
    }
    if (g.created.empty()) g.created = now;
    g.updated = now;
    g.modify_index++;
    const std::string id = g.id;
    const std::string name = g.name;
    groups_[id] = std::move(g);
    if (!created) return NoContent();
    return Ok(Json{{"id", id}, {"name", name}});
  }

  // A name no group has: "group_" and 8 hex digits.
  std::string GeneratedName(State& state) {
    std::string name;
    do {
      name = "group_" + state.RandomHex(8);
    } while (ByName(name));
    return name;
  }

  // Whether `target` is `from` or one of its member groups, at any depth.
  bool Reaches(const std::string& from, const std::string& target, std::set<std::string>& visited) {
    if (from == target) return true;
    if (!visited.insert(from).second) return false;
    const Group* g = ById(from);
    if (!g) return false;
    return std::any_of(g->member_group_ids.begin(), g->member_group_ids.end(),
                       [&](const std::string& member) { return Reaches(member, target, visited); });
  }

  void DeleteGroup(const std::string& id) {
    if (Group* g = ById(id)) aliases_.erase(g->alias_id);
    groups_.erase(id);
  }

  // Both listings come in the order of the group IDs, with the groups' details.
  Reply ListGroups(State& state, bool by_id) {
    std::vector<std::string> keys;
    Json info = Json::object();
    for (const auto& [id, g] : groups_) {
      keys.push_back(by_id ? id : g.name);
      Json entry = {
          {"name", g.name},
          {"num_member_entities", g.member_entity_ids.is_array() ? g.member_entity_ids.size() : 0},
          {"num_parent_groups", 0}};
      if (const Alias* a = AliasById(g.alias_id)) {
        Json alias = {{"id", a->id}, {"name", a->name}, {"mount_accessor", a->mount_accessor}};
        AddMountOf(state, a->mount_accessor, alias);
        entry["alias"] = alias;
      }
      info[id] = entry;
    }
    if (keys.empty()) return NotFound();
    return Ok(Json{{"keys", keys}, {"key_info", info}});
  }

  // "mount_path" and "mount_type" of the mount with `accessor`, when it still exists.
  static void AddMountOf(State& state, const std::string& accessor, Json& out) {
    std::string path;
    if (Mount* m = state.MountByAccessor(accessor, &path)) {
      out["mount_path"] = path;
      out["mount_type"] = m->type;
    }
  }

  Json Describe(State& state, const Group& g) {
    Json alias = Json::object();
    if (const Alias* a = AliasById(g.alias_id)) {
      alias = Json{{"canonical_id", a->canonical_id},
                   {"creation_time", a->created},
                   {"id", a->id},
                   {"last_update_time", a->updated},
                   {"merged_from_canonical_ids", nullptr},
                   {"metadata", nullptr},
                   {"mount_accessor", a->mount_accessor},
                   {"name", a->name}};
      AddMountOf(state, a->mount_accessor, alias);
    }
    return Json{
        {"alias", alias},
        {"creation_time", g.created},
        {"id", g.id},
        {"last_update_time", g.updated},
        {"member_entity_ids", g.member_entity_ids},
        {"member_group_ids", g.member_group_ids.empty() ? Json() : Json(g.member_group_ids)},
        {"metadata", g.metadata},
        {"modify_index", g.modify_index},
        {"name", g.name},
        {"namespace_id", "root"},
        {"parent_group_ids", nullptr},
        {"policies", g.policies},
        {"type", g.type}};
  }

  Json DescribeAlias(State& state, const Alias& a) {
    Json data = {{"canonical_id", a.canonical_id},
                 {"creation_time", a.created},
                 {"custom_metadata", nullptr},
                 {"id", a.id},
                 {"last_update_time", a.updated},
                 {"local", false},
                 {"merged_from_canonical_ids", nullptr},
                 {"metadata", nullptr},
                 {"mount_accessor", a.mount_accessor},
                 {"name", a.name},
                 {"namespace_id", "root"}};
    AddMountOf(state, a.mount_accessor, data);
    return data;
  }

  Reply ListAliases(State& state) {
    std::vector<std::string> keys;
    Json info = Json::object();
    for (const auto& [id, a] : aliases_) {
      keys.push_back(id);
      Json entry = {{"canonical_id", a.canonical_id},
                    {"custom_metadata", nullptr},
                    {"mount_accessor", a.mount_accessor},
                    {"name", a.name}};
      AddMountOf(state, a.mount_accessor, entry);
      info[id] = entry;
    }
    if (keys.empty()) return NotFound();
    return Ok(Json{{"keys", keys}, {"key_info", info}});
  }

  Reply AliasPath(State& state, Request& req, const std::string& id) {
    Alias* a = AliasById(id);
    if (req.operation == "read") {
      if (!a) return NotFound();
      return Ok(DescribeAlias(state, *a));
    }
    if (req.operation == "delete") {
      if (a) {
        if (Group* g = ById(a->canonical_id)) g->alias_id.clear();
        aliases_.erase(id);
      }
      return NoContent();
    }
    if (req.operation != "update") return UnsupportedOperation();
    Fields f;
    if (auto bad = ReadFields(req, kAliasSchema, f, Captures{{"id", id}})) return *bad;
    return UpdateAliasById(state, f);
  }

  // identity/group-alias: an update when the body names an ID, else a new alias.
  Reply RegisterAlias(State& state, Request& req) {
    Fields f;
    if (auto bad = ReadFields(req, kAliasSchema, f)) return *bad;
    if (f.Has("id")) return UpdateAliasById(state, f);
    return WriteAlias(state, f, nullptr);
  }

  Reply UpdateAliasById(State& state, const Fields& f) {
    std::string id = f.Str("id");
    if (id.empty()) return Err(400, "empty group alias ID");
    Alias* a = AliasById(id);
    if (!a) return Err(400, "invalid group alias ID");
    return WriteAlias(state, f, a);
  }

  // The checks of an alias write, in the store's order. A new alias never counts as "already
  // there": posting a (mount, name) pair that an alias holds is refused, on its own group too.
  // Every write names the alias and the mount again; only an update by ID that changes nothing
  // is a no-op.
  Reply WriteAlias(State& state, const Fields& f, Alias* existing) {
    const std::string name = f.Str("name");
    if (name.empty()) return Err(400, "missing alias name");
    const std::string accessor = f.Str("mount_accessor");
    if (accessor.empty()) return Err(400, "missing mount_accessor");
    const std::string canonical = f.Str("canonical_id");
    if (existing && existing->name == name && existing->mount_accessor == accessor &&
        (canonical.empty() || existing->canonical_id == canonical)) {
      return NoContent();
    }
    Group* target = nullptr;
    if (!canonical.empty()) {
      target = ById(canonical);
      if (!target) return Err(400, "invalid group ID given in 'canonical_id'");
      if (target->type != "external") return Err(400, "alias can't be set on an internal group");
    }
    Mount* mount = state.MountByAccessor(accessor, nullptr);
    if (!mount) return Err(400, fmt::format("invalid mount accessor \"{}\"", accessor));
    if (mount->local) {
      return Err(400, fmt::format("mount accessor \"{}\" is a local mount", accessor));
    }
    Alias* holder = AliasByFactors(accessor, name);
    if (holder && (!existing || holder->id != existing->id)) {
      return Err(400, "combination of mount and group alias name is already in use");
    }

    const std::string now = state.NowText();
    Alias a = existing ? *existing : Alias{state.Uuid(), "", "", "", now, now};
    a.name = name;
    a.mount_accessor = accessor;
    a.updated = now;
    Group* previous = existing ? ById(existing->canonical_id) : nullptr;
    if (!target) target = previous;
    if (!target) target = NewExternalGroup(state, now);
    if (previous && previous != target) previous->alias_id.clear();
    // A group keeps one alias: a new one takes the place of the old.
    if (!target->alias_id.empty() && target->alias_id != a.id) aliases_.erase(target->alias_id);
    a.canonical_id = target->id;
    target->alias_id = a.id;
    target->updated = now;
    target->modify_index++;
    aliases_[a.id] = a;
    Reply r = Ok(Json{{"canonical_id", a.canonical_id}, {"id", a.id}});
    WarnIgnored(r, f);
    return r;
  }

  // The group that an alias tied to no group gets.
  Group* NewExternalGroup(State& state, const std::string& now) {
    Group g;
    g.id = state.Uuid();
    g.name = GeneratedName(state);
    g.type = "external";
    g.created = g.updated = now;
    return &(groups_[g.id] = g);
  }

  std::map<std::string, Group> groups_;
  std::map<std::string, Alias> aliases_;
};

}  // namespace

std::shared_ptr<Engine> NewIdentityEngine() { return std::make_shared<Identity>(); }

}  // namespace keystrel::testing::standin
