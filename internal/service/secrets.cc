// The secret operations: named secrets kept in the secret store under the configured prefix.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "internal/service/error_codes.h"
#include "internal/service/inputs.h"
#include "internal/service/operation.h"
#include "runkit/base/log.h"

namespace keystrel::service {
namespace {

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The plain text form of a value for the log: texts bare, lists as "[a b]", objects as
// "map[k:v]", null as "<nil>". Written by a walk rather than by recursion: a command's values
// may be nested as deeply as the command reader allows, and the log must not exhaust the stack.
class PlainWriter {
 public:
  explicit PlainWriter(std::string& out) : out_(out) {}

  void Scalar(const Json& v) {
    if (v.is_string()) {
      out_ += v.get_ref<const std::string&>();
    } else if (v.is_null()) {
      out_ += "<nil>";
    } else {
      out_ += runkit::ToJSON(v);
    }
  }
  void Open(const Json& v) { out_ += v.is_object() ? "map[" : "["; }
  void Member(size_t index, const std::string* key) {
    if (index > 0) out_ += ' ';
    if (key != nullptr) {
      out_ += *key;
      out_ += ':';
    }
  }
  void Close(const Json&) { out_ += ']'; }

 private:
  std::string& out_;
};

std::string plainForm(const Json* v) {
  if (v == nullptr) return "<nil>";
  std::string out;
  PlainWriter writer(out);
  runkit::WalkJSON(*v, writer);
  return out;
}

// Names and kinds of every input of set_secret, and the content of every input but "value",
// whose content stays out of the log whatever its kind.
void logSetSecretInputs(const WorkflowCommand& cmd) {
  std::vector<std::string> names;
  if (cmd.InputVariables.is_object()) {
    for (const auto& [name, v] : cmd.InputVariables.items()) names.push_back(name);
  }
  runkit::Logf("handleSetSecret: input variables: [{}]", fmt::join(names, " "));
  for (const auto& name : names) {
    const Json& v = cmd.InputVariables[name];
    if (name == "value") {
      runkit::Logf("handleSetSecret: input {}: type={} (content not logged)", name, kindName(v));
    } else {
      runkit::Logf("handleSetSecret: input {}: type={} value={}", name, kindName(v), plainForm(&v));
    }
  }
}

// set_secret's metadata: the text entries of a "metadata" object, or a non-empty "metadata"
// text as the description, or nothing.
vault::Metadata metadataInput(const WorkflowCommand& cmd) {
  vault::Metadata out;
  if (const Json* obj = objectInput(cmd, "metadata")) {
    for (const auto& [k, v] : obj->items()) {
      if (v.is_string()) out.emplace(k, v.get<std::string>());
    }
  } else if (auto text = stringInput(cmd, "metadata"); text && !text->empty()) {
    out.emplace("description", *text);
  }
  return out;
}

// A record's metadata as an object of texts; null for a record without metadata.
Json metadataJson(const std::optional<vault::Metadata>& metadata) {
  if (!metadata) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : *metadata) out[k] = v;
  return out;
}

// The listing form of a record: everything but the value.
Json secretSummary(const vault::Secret& s) {
  return {{"key", s.Key},
          {"metadata", metadataJson(s.Metadata)},
          {"created_at", s.CreatedAt.Unix()},
          {"updated_at", s.UpdatedAt.Unix()}};
}

// The store key of the secret `key`: "<prefix>/<key>", or `key` itself without a prefix.
std::string getFullKey(const LocalEnv& env, const std::string& key) {
  if (env.secretPrefix.empty()) return key;
  return std::string(env.secretPrefix) + "/" + key;
}

}  // namespace

void handleGetSecret(const LocalEnv& env, const Context& ctx, const WorkflowCommand& cmd,
                     ServiceResponse& resp) {
  auto key = requiredInput(cmd, "key", resp);
  if (!key) return;
  auto secret = env.storage.Get(ctx, getFullKey(env, *key));
  // A missing key and an unreachable store are one answer for the workflow.
  if (!secret) return fail(resp, kSecretNotFound, secret.error().message());
  succeed(resp, {{"key", secret->Key},
                 {"value", secret->Value},
                 {"metadata", metadataJson(secret->Metadata)},
                 {"created_at", secret->CreatedAt.Unix()},
                 {"updated_at", secret->UpdatedAt.Unix()}});
  runkit::LogLine("Retrieved secret");
}

void handleSetSecret(const LocalEnv& env, const Context& ctx, const WorkflowCommand& cmd,
                     ServiceResponse& resp) {
  logSetSecretInputs(cmd);
  if (!cmd.InputVariables.is_object()) {
    runkit::LogLine("handleSetSecret: InputVariables is nil");
    return failInput(resp, "InputVariables is nil");
  }
  auto key = requiredInput(cmd, "key", resp);
  if (!key) {
    runkit::Logf("handleSetSecret: key not found or not string: key={}, ok=false",
                 plainForm(rawInput(cmd, "key")));
    return;
  }
  auto value = requiredInput(cmd, "value", resp);
  if (!value) return;
  auto stored = env.storage.Set(ctx, getFullKey(env, *key), *value, metadataInput(cmd));
  if (!stored) return fail(resp, kStorageError, stored.error().message());
  succeed(resp, {{"key", *key}, {"secretSet", true}, {"timestamp", env.nowUnix()}});
  runkit::LogLine("Set secret");
}

void handleDeleteSecret(const LocalEnv& env, const Context& ctx, const WorkflowCommand& cmd,
                        ServiceResponse& resp) {
  auto key = requiredInput(cmd, "key", resp);
  if (!key) return;
  auto deleted = env.storage.Delete(ctx, getFullKey(env, *key));
  if (!deleted) return fail(resp, kDeletionError, deleted.error().message());
  succeed(resp, {{"key", *key}, {"secret_deleted", true}});
  runkit::LogLine("Deleted secret");
}

void handleListSecrets(const LocalEnv& env, const Context& ctx, const WorkflowCommand& cmd,
                       ServiceResponse& resp) {
  // Without "prefix" the listing covers the configured prefix itself, with no "/" added.
  auto prefix = stringInput(cmd, "prefix");
  const std::string listPrefix = prefix ? getFullKey(env, *prefix) : std::string(env.secretPrefix);
  auto secrets = env.storage.List(ctx, listPrefix);
  if (!secrets) return fail(resp, kListError, secrets.error().message());
  Json summaries = Json::array();
  for (const auto& s : *secrets) summaries.push_back(secretSummary(s));
  const int64_t count = int64_t(secrets->size());
  succeed(resp, {{"secrets", std::move(summaries)}, {"count", count}});
  runkit::Logf("Listed secrets with prefix: {} (count: {})", listPrefix, count);
}

}  // namespace keystrel::service
