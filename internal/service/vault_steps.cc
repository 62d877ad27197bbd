/*
 * Wraps single Vault calls for the service handlers and turns a failed call into a filled
 * response, so a handler can stop at the first step that reports failure. The calls go through the
 * VaultAPI passed in; replaceAt chains several of them in a fixed order, and runBootstrap runs a
 * caller's callback over an array input. Filling the success response is left to the caller,
 * except in runBootstrap, which does it itself. Nothing is remembered between calls: results
 * travel in return values, failures in the response.
 */
#include "internal/service/vault_steps.h"

#include <fmt/format.h>

#include "internal/service/inputs.h"
#include "runkit/base/log.h"

namespace keystrel::service {

void failStep(ServiceResponse& resp, const StepFailure& failure, const runkit::Error& error) {
  fail(resp, failure.code, failure.context + ": " + error.message());
}

std::string hclQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  auto escapeAsCodePoint = [&out](unsigned codePoint) {
    out += fmt::format("\\u{:04x}", codePoint);
  };
  for (size_t i = 0; i < value.size(); ++i) {
    // The cast matters where char is signed: 0xC3 would be negative and pass the c < 0x20 test
    // below.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // A byte past the end reads as 0, which fits none of the ranges below, so a sequence cut off
    // at the end is copied as it stands.
    const unsigned char next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
    const unsigned char after = i + 2 < value.size() ? static_cast<unsigned char>(value[i + 2]) : 0;
    // Each continue here acts on the for loop, so a byte already escaped skips the range tests;
    // the default case leads on to them.
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      // "${" opens a template in a quoted string, inside which quotes and line breaks no longer
      // end the string: written as an escape, the dollar sign opens nothing.
      case '$':
        escapeAsCodePoint(c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      escapeAsCodePoint(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      escapeAsCodePoint(next);
      ++i;
    } else if (c == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9)) {
      // For 0xA8 the offset is 0x28, and 0x2000 | 0x28 gives 0x2028.
      escapeAsCodePoint(0x2000u | (after - 0x80u));  // U+2028, U+2029
      i += 2;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

Written writeStep(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                  const Json& payload, const StepFailure& failure, ServiceResponse& resp) {
  auto written = api.Write(ctx, path, payload);
  if (!written) {
    failStep(resp, failure, written.error());
    return {};
  }
  // A write answered without a body is still done; its data is just null.
  return {.done = true, .data = *written ? std::move((*written)->Data) : Json()};
}

std::optional<vault::VaultSecret> readStep(vault::VaultAPI& api, const Context& ctx,
                                           const std::string& path, const StepFailure& failure,
                                           const NotFound& notFound, ServiceResponse& resp) {
  auto read = api.Read(ctx, path);
  if (!read) {
    failStep(resp, failure, read.error());
    return std::nullopt;
  }
  if (!*read || (notFound.dataRequired && !hasData(*read))) {
    fail(resp, notFound.code, notFound.message);
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<std::vector<std::string>> listStep(vault::VaultAPI& api, const Context& ctx,
                                                 const std::string& path,
                                                 const StepFailure& failure,
                                                 ServiceResponse& resp) {
  auto listed = api.List(ctx, path);
  if (!listed) {
    failStep(resp, failure, listed.error());
    return std::nullopt;
  }
  return listedKeys(*listed);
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

// The name goes in unescaped, since percent-encoding belongs to the adapter; a "/" in it starts a
// new path segment.
std::string policyPath(std::string_view name) { return "sys/policies/acl/" + std::string(name); }

bool writePolicy(vault::VaultAPI& api, const Context& ctx, std::string_view name,
                 const std::string& text, const StepFailure& failure, ServiceResponse& resp) {
  return writeStep(api, ctx, policyPath(name), Json{{"policy", text}}, failure, resp).done;
}

bool existsByRead(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                  ExistsWhen rule) {
  auto read = api.Read(ctx, path);
  if (!read) return false;
  // The rules differ when a read succeeds but returns no result, as the HTTP adapter does for a
  // plain 404: true under kReadSucceeds, false under kReadReturnsResult.
  return rule == ExistsWhen::kReadSucceeds || read->has_value();
}

std::optional<ReplaceOutcome> replaceAt(vault::VaultAPI& api, const Context& ctx,
                                        const ReplacePlan& plan, ServiceResponse& resp) {
  ReplaceOutcome outcome;
  // A failed read counts as absent, so the plan goes straight to the write, without a delete even
  // when force is set.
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
                  std::string_view outputKey, std::string_view logPrefix, const EntryStep& step) {
  const Json* entries = arrayInput(cmd, inputName);
  if (entries == nullptr) {
    failInput(resp, std::string(inputName) + " is required and must be an array");
    return;
  }
  // Starts as null because push_back turns a null Json into an array; when no entry is collected
  // it stays null.
  Json collected = nullptr;
  for (const Json& entry : *entries) {
    EntryOutcome outcome = step(entry);
    if (outcome.kind == EntryOutcome::Kind::kFailed) return;
    if (outcome.kind == EntryOutcome::Kind::kCollected)
      collected.push_back(std::move(outcome.info));
  }
  // Must be taken before collected is moved into the response. With three entries of which one is
  // skipped, count is 2.
  const size_t count = collected.is_null() ? 0 : collected.size();
  runkit::Logf("{}: count={}", logPrefix, count);
  succeed(resp, Json{{std::string(outputKey), std::move(collected)}});
}

std::optional<std::string> entryName(const Json& entry, std::string_view key) {
  const std::string* text = textMember(entry, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::vector<std::string> stringElements(const Json* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> listedKeys(const std::optional<vault::VaultSecret>& result) {
  if (!result || !result->Data.is_object()) return {};
  auto it = result->Data.find("keys");
  if (it == result->Data.end()) return {};
  return stringElements(&*it);
}

bool hasData(const std::optional<vault::VaultSecret>& result) {
  // An empty data object passes here, unlike in the HTTP adapter's HasData, which wants at least
  // one member.
  return result && result->Data.is_object();
}

}  // namespace keystrel::service
