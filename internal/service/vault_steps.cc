#include "internal/service/vault_steps.h"

#include "internal/service/inputs.h"
#include "runkit/base/log.h"

namespace keystrel::service {

void failStep(ServiceResponse& resp, const StepFailure& failure, const runkit::Error& error) {
  fail(resp, failure.code, failure.context + ": " + error.message());
}

std::string hclQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::optional<vault::VaultSecret>> writeStep(vault::VaultAPI& api,
                                                           const Context& ctx,
                                                           const std::string& path,
                                                           const Json& payload,
                                                           const StepFailure& failure,
                                                           ServiceResponse& resp) {
  auto written = api.Write(ctx, path, payload);
  if (!written) {
    failStep(resp, failure, written.error());
    return std::nullopt;
  }
  return std::move(*written);
}

bool deleteStep(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                const StepFailure& failure, ServiceResponse& resp) {
  auto deleted = api.Delete(ctx, path);
  if (!deleted) {
    failStep(resp, failure, deleted.error());
    return false;
  }
  return true;
}

std::string policyPath(std::string_view name) {
  return "sys/policies/acl/" + std::string(name);
}

bool writePolicy(vault::VaultAPI& api, const Context& ctx, std::string_view name,
                 const std::string& text, const StepFailure& failure, ServiceResponse& resp) {
  return writeStep(api, ctx, policyPath(name), Json{{"policy", text}}, failure, resp)
      .has_value();
}

bool existsByRead(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                  ExistsWhen rule) {
  auto read = api.Read(ctx, path);
  if (!read) return false;
  return rule == ExistsWhen::kReadSucceeds || read->has_value();
}

std::optional<ReplaceOutcome> replaceAt(vault::VaultAPI& api, const Context& ctx,
                                        const ReplacePlan& plan, ServiceResponse& resp) {
  ReplaceOutcome outcome;
  if (existsByRead(api, ctx, plan.path, plan.existsWhen)) {
    if (!plan.force) {
      outcome.skipped = true;
      return outcome;
    }
    if (!deleteStep(api, ctx, plan.path, plan.deleteFailure, resp)) return std::nullopt;
    outcome.deleted = true;
  }
  if (!writeStep(api, ctx, plan.path, plan.payload, plan.writeFailure, resp)) return std::nullopt;
  return outcome;
}

void runBootstrap(const WorkflowCommand& cmd, ServiceResponse& resp, std::string_view inputName,
                  std::string_view requiredMessage, std::string_view outputKey,
                  std::string_view logPrefix, const EntryStep& step) {
  const Json* entries = arrayInput(cmd, inputName);
  if (entries == nullptr) {
    fail(resp, "invalid_input", std::string(requiredMessage));
    return;
  }
  Json collected = nullptr;
  for (const Json& entry : *entries) {
    EntryOutcome outcome = step(entry);
    if (outcome.kind == EntryOutcome::Kind::kFailed) return;
    if (outcome.kind == EntryOutcome::Kind::kCollected) collected.push_back(std::move(outcome.info));
  }
  const size_t count = collected.is_null() ? 0 : collected.size();
  runkit::Logf("{}: count={}", logPrefix, count);
  succeed(resp, Json{{std::string(outputKey), std::move(collected)}});
}

std::optional<std::string> entryName(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> stringElements(const Json* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string stringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string dataString(const std::optional<vault::VaultSecret>& result, std::string_view key) {
  return result ? stringMember(result->Data, key) : "";
}

std::vector<std::string> listedKeys(const std::optional<vault::VaultSecret>& result) {
  if (!result || !result->Data.is_object()) return {};
  auto it = result->Data.find("keys");
  if (it == result->Data.end()) return {};
  return stringElements(&*it);
}

bool hasData(const std::optional<vault::VaultSecret>& result) {
  return result && result->Data.is_object();
}

}  // namespace keystrel::service
