// The identity store: groups (by ID and by name) and group aliases.
#include <algorithm>

#include <fmt/format.h>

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
  std::string type = "internal";
  std::vector<std::string> policies;
  Json metadata;  // object or null
  std::vector<std::string> member_entity_ids;
  std::vector<std::string> member_group_ids;
  std::string alias_id;
  std::string created;
  std::string updated;
  int64_t modify_index = 0;
};

const Schema kGroupSchema = {
    {"id", FieldType::kString},       {"name", FieldType::kString},
    {"type", FieldType::kLowerString}, {"policies", FieldType::kCommaStrings},
    {"metadata", FieldType::kStringMap}, {"member_entity_ids", FieldType::kCommaStrings},
    {"member_group_ids", FieldType::kCommaStrings}};

const Schema kAliasSchema = {{"id", FieldType::kString},
                             {"name", FieldType::kString},
                             {"mount_accessor", FieldType::kString},
                             {"canonical_id", FieldType::kString}};

class Identity : public Engine {
 public:
  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    if (rest == "group") {
      if (op != "update") return UnsupportedOperation();
      return WriteGroup(state, req, nullptr, "");
    }
    if (rest == "group/id/" || rest == "group/name/" || rest == "group/id" ||
        rest == "group/name") {
      if (op != "list") return UnsupportedOperation();
      return ListGroups(HasPrefix(rest, "group/id"));
    }
    if (HasPrefix(rest, "group/id/") || HasPrefix(rest, "group/name/")) {
      bool by_id = HasPrefix(rest, "group/id/");
      std::string key = rest.substr(by_id ? 9 : 11);
      if (key.empty() || key.find('/') != std::string::npos) return UnsupportedPath();
      Group* g = by_id ? ById(key) : ByName(key);
      if (op == "read") {
        if (!g) return NotFound();
        return Ok(Describe(state, *g));
      }
      if (op == "delete") {
        if (g) DeleteGroup(g->id);
        return NoContent();
      }
      if (op != "update") return UnsupportedOperation();
      if (by_id && !g) return Err(400, "invalid group ID");
      return WriteGroup(state, req, g, by_id ? "" : key);
    }
    if (rest == "group-alias") {
      if (op != "update") return UnsupportedOperation();
      return WriteAlias(state, req, nullptr);
    }
    if (rest == "group-alias/id/" || rest == "group-alias/id") {
      if (op != "list") return UnsupportedOperation();
      std::vector<std::string> keys;
      for (const auto& [id, a] : aliases_) keys.push_back(id);
      return ListReply(keys);
    }
    if (HasPrefix(rest, "group-alias/id/")) {
      std::string id = rest.substr(15);
      auto it = aliases_.find(id);
      if (op == "read") {
        if (it == aliases_.end()) return NotFound();
        return Ok(DescribeAlias(state, it->second));
      }
      if (op == "delete") {
        if (it != aliases_.end()) {
          if (Group* g = ById(it->second.canonical_id)) g->alias_id.clear();
          aliases_.erase(it);
        }
        return NoContent();
      }
      if (op != "update") return UnsupportedOperation();
      if (it == aliases_.end()) return Err(400, "invalid group alias ID");
      return WriteAlias(state, req, &it->second);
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
  Group* ByName(const std::string& name) {
    for (auto& [id, g] : groups_) {
      if (Lower(g.name) == Lower(name)) return &g;
    }
    return nullptr;
  }

  void DeleteGroup(const std::string& id) {
    if (Group* g = ById(id)) aliases_.erase(g->alias_id);
    groups_.erase(id);
  }

  Reply ListGroups(bool by_id) {
    std::vector<std::string> keys;
    Json info = Json::object();
    for (const auto& [id, g] : groups_) {
      keys.push_back(by_id ? id : g.name);
      if (by_id) info[id] = Json{{"name", g.name}, {"num_member_entities", 0}, {"num_parent_groups", 0}};
    }
    if (keys.empty()) return NotFound();
    std::sort(keys.begin(), keys.end());
    Json data = {{"keys", keys}};
    if (by_id) data["key_info"] = info;
    return Ok(data);
  }

  Json DescribeAlias(State& state, const Alias& a) {
    Mount* m = state.AuthByAccessor(a.mount_accessor);
    return Json{{"canonical_id", a.canonical_id},
                {"creation_time", a.created},
                {"id", a.id},
                {"last_update_time", a.updated},
                {"merged_from_canonical_ids", nullptr},
                {"metadata", nullptr},
                {"mount_accessor", a.mount_accessor},
                {"mount_path", m ? "auth/" + m->path : ""},
                {"mount_type", m ? m->type : ""},
                {"name", a.name},
                {"namespace_id", "root"}};
  }

  Json Describe(State& state, const Group& g) {
    auto alias = aliases_.find(g.alias_id);
    return Json{{"alias", alias == aliases_.end() ? Json::object() : DescribeAlias(state, alias->second)},
                {"creation_time", g.created},
                {"id", g.id},
                {"last_update_time", g.updated},
                {"member_entity_ids", g.member_entity_ids},
                {"member_group_ids", g.member_group_ids},
                {"metadata", g.metadata},
                {"modify_index", g.modify_index},
                {"name", g.name},
                {"namespace_id", "root"},
                {"parent_group_ids", nullptr},
                {"policies", g.policies},
                {"type", g.type}};
  }

  // Creates or updates a group. `existing` is the group the path names (null to create);
  // `path_name` is the name the path gives ("" for identity/group and group/id/<id>).
  Reply WriteGroup(State& state, const Request& req, Group* existing, const std::string& path_name) {
    Fields f;
    if (auto bad = ReadFields(req, kGroupSchema, f)) return *bad;
    if (!existing && path_name.empty()) {
      if (!f.Str("id").empty()) {
        existing = ById(f.Str("id"));
        if (!existing) return Err(400, "invalid group ID");
      } else if (!f.Str("name").empty()) {
        existing = ByName(f.Str("name"));
      }
    }
    Group g = existing ? *existing : Group{};
    std::string name = !path_name.empty() ? path_name : f.Str("name");
    if (!existing) {
      g.id = state.Uuid();
      g.created = state.NowText();
      g.name = name.empty() ? "group_" + state.Uuid() : name;
    } else if (!name.empty() && Lower(name) != Lower(g.name)) {
      if (ByName(name)) return Err(400, "group name is already in use");
      g.name = name;
    }
    if (f.Has("type")) {
      std::string type = f.Str("type");
      if (type.empty()) type = "internal";
      if (type != "internal" && type != "external") {
        return Err(400, fmt::format("invalid group type \"{}\"", type));
      }
      if (existing && type != existing->type) return Err(400, "group type cannot be changed");
      g.type = type;
    }
    if (f.Has("policies")) g.policies = f.Strings("policies");
    if (f.Has("metadata")) g.metadata = f.Raw("metadata").empty() ? Json() : f.Raw("metadata");
    if (f.Has("member_entity_ids")) {
      if (g.type == "external" && !f.Strings("member_entity_ids").empty()) {
        return Err(400, "member entities can't be set manually for external groups");
      }
      if (!f.Strings("member_entity_ids").empty()) {
        return CodedErr(500, fmt::format("invalid entity ID \"{}\"", f.Strings("member_entity_ids")[0]));
      }
    }
    if (f.Has("member_group_ids")) {
      for (const std::string& id : f.Strings("member_group_ids")) {
        if (!ById(id)) return CodedErr(500, fmt::format("invalid group ID \"{}\"", id));
      }
      g.member_group_ids = f.Strings("member_group_ids");
    }
    g.updated = state.NowText();
    g.modify_index++;
    groups_[g.id] = g;
    Reply r = Ok(Json{{"id", g.id}, {"name", g.name}});
    WarnIgnored(r, f);
    return r;
  }

  Reply WriteAlias(State& state, const Request& req, Alias* existing) {
    Fields f;
    if (auto bad = ReadFields(req, kAliasSchema, f)) return *bad;
    if (!existing && !f.Str("id").empty()) {
      auto it = aliases_.find(f.Str("id"));
      if (it == aliases_.end()) return Err(400, "invalid group alias ID");
      existing = &it->second;
    }
    if (!existing) {
      // The same alias posted again to the group that holds it changes nothing.
      for (auto& [id, other] : aliases_) {
        if (other.name == f.Str("name") && other.mount_accessor == f.Str("mount_accessor") &&
            (!f.Has("canonical_id") || f.Str("canonical_id") == other.canonical_id)) {
          return Ok(Json{{"canonical_id", other.canonical_id}, {"id", other.id}});
        }
      }
    }
    Alias a = existing ? *existing : Alias{};
    if (f.Has("name")) a.name = f.Str("name");
    if (f.Has("mount_accessor")) a.mount_accessor = f.Str("mount_accessor");
    if (a.name.empty()) return Err(400, "missing alias name");
    if (a.mount_accessor.empty()) return Err(400, "missing mount_accessor");
    Mount* mount = state.AuthByAccessor(a.mount_accessor);
    if (!mount) return Err(400, fmt::format("invalid mount accessor \"{}\"", a.mount_accessor));
    if (mount->local) return Err(400, "mount_accessor of a local mount is not supported");
    std::string canonical = f.Has("canonical_id") ? f.Str("canonical_id") : a.canonical_id;
    Group* group = nullptr;
    if (!canonical.empty()) {
      group = ById(canonical);
      if (!group) return Err(400, "invalid group ID given in 'canonical_id'");
      if (group->type != "external") return Err(400, "alias can't be set on an internal group");
    }
    for (const auto& [id, other] : aliases_) {
      if (id != a.id && other.name == a.name && other.mount_accessor == a.mount_accessor) {
        return Err(400, "combination of mount and group alias name is already in use");
      }
    }
    std::string now = state.NowText();
    if (!existing) {
      a.id = state.Uuid();
      a.created = now;
    }
    a.updated = now;
    if (!group) {
      // An alias tied to no group gets a new external group of its own.
      Group g;
      g.id = state.Uuid();
      g.name = "group_" + state.Uuid();
      g.type = "external";
      g.created = g.updated = now;
      groups_[g.id] = g;
      group = &groups_[g.id];
    }
    if (!a.canonical_id.empty() && a.canonical_id != group->id) {
      if (Group* old = ById(a.canonical_id)) old->alias_id.clear();
    }
    if (!group->alias_id.empty() && group->alias_id != a.id) aliases_.erase(group->alias_id);
    a.canonical_id = group->id;
    group->alias_id = a.id;
    group->modify_index++;
    aliases_[a.id] = a;
    Reply r = Ok(Json{{"canonical_id", a.canonical_id}, {"id", a.id}});
    WarnIgnored(r, f);
    return r;
  }

  std::map<std::string, Group> groups_;
  std::map<std::string, Alias> aliases_;
};

}  // namespace

std::shared_ptr<Engine> NewIdentityEngine() { return std::make_shared<Identity>(); }

}  // namespace keystrel::testing::standin
