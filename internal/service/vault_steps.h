// The skeletons that keystrel's Vault administration operations share: one Vault call whose
// failure ends the operation, the "read, maybe skip, maybe delete, write" of the operations
// that keep what exists unless forced, the write of one ACL policy, and the bootstrap loop that
// runs several writes for each entry of an array input and collects one result per entry.
//
// Every step that can fail takes the response: on failure it fills the response (Status
// "error", the step's code, "<context>: <adapter error>") and returns false or nullopt, so the
// operation only has to return. Nothing is retried and nothing is rolled back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vault/vault_api.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "runkit/nats/records.h"

namespace keystrel::service {

using runkit::Context;
using runkit::Json;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// How an operation reports one failing Vault step: the error code, and the message text put
// before ": " and the adapter's error text (e.g. {"mount_error", "Failed to mount engine kv"}).
struct StepFailure {
  std::string code;
  std::string context;
};

// `value` written for the inside of a double-quoted HCL string, so that the server's policy
// parser reads back exactly `value` and nothing else (inside a "${...}" template of the text it
// takes the escapes as they are written): a backslash and a double quote get a
// backslash before them; line feed, carriage return and tab become \n, \r and \t; every other
// control character (U+0000..U+001F, U+007F..U+009F), the line and paragraph separators
// (U+2028, U+2029) and the dollar sign (which with "{" would open a template) become \uXXXX.
// Every other byte stays, so ordinary names come out unchanged. A value can then never end the
// string, break its line or add rules of its own to a policy. Every value that keystrel places
// into a policy text goes through here.
std::string hclQuoted(std::string_view value);

// Fills `resp` with the failure: `failure.code`, "<failure.context>: <error message>".
void failStep(ServiceResponse& resp, const StepFailure& failure, const runkit::Error& error);

// What a write step gave.
struct Written {
  bool done = false;  // false: the write failed and the response holds the failure
  Json data;          // the data of the server's answer; null when it answered without any

  explicit operator bool() const { return done; }
};

// Writes `payload` to `path`. Not done after filling `resp` with `failure`.
Written writeStep(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                  const Json& payload, const StepFailure& failure, ServiceResponse& resp);

// How a read step answers when there is nothing at the path: `code` and the whole `message`.
struct NotFound {
  std::string code;
  std::string message;
  // False: any result counts as found, with or without data. True: a result whose answer has
  // no data object (absent or null) counts as nothing too.
  bool dataRequired = false;
};

// Reads `path`. The result, or nullopt after filling `resp`: with `failure` when the read
// fails, with `notFound` when it finds nothing.
std::optional<vault::VaultSecret> readStep(vault::VaultAPI& api, const Context& ctx,
                                           const std::string& path, const StepFailure& failure,
                                           const NotFound& notFound, ServiceResponse& resp);

// Lists `path`. The names of the listing (see listedKeys; a listing of nothing gives none), or
// nullopt after filling `resp` with `failure`.
std::optional<std::vector<std::string>> listStep(vault::VaultAPI& api, const Context& ctx,
                                                 const std::string& path,
                                                 const StepFailure& failure, ServiceResponse& resp);

// Deletes `path`. False after filling `resp` with `failure`.
bool deleteStep(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                const StepFailure& failure, ServiceResponse& resp);

// "sys/policies/acl/<name>".
std::string policyPath(std::string_view name);

// Writes the ACL policy `name` with the payload {"policy": text}, the text sent exactly as
// given. False after filling `resp` with `failure`.
bool writePolicy(vault::VaultAPI& api, const Context& ctx, std::string_view name,
                 const std::string& text, const StepFailure& failure, ServiceResponse& resp);

// What a read of a path has to give for the thing there to count as existing.
enum class ExistsWhen {
  kReadSucceeds,       // any answer without an error, with or without a result
  kReadReturnsResult,  // an answer with a result; "none" counts as absent
};

// Whether the thing at `path` exists, by one read. A failed read (of any kind: permission,
// absence, transport) counts as "does not exist"; it never fails the operation.
bool existsByRead(vault::VaultAPI& api, const Context& ctx, const std::string& path,
                  ExistsWhen rule);

// One "keep what exists unless forced" step: read `path`; when the thing exists and `force`
// is false, stop there (skipped); when it exists and `force` is true, delete `path`; then
// write `payload` to `path`.
struct ReplacePlan {
  std::string path;
  Json payload;
  bool force = false;
  ExistsWhen existsWhen = ExistsWhen::kReadSucceeds;
  StepFailure deleteFailure;  // the forced delete failed: nothing was written
  StepFailure writeFailure;   // the write failed (after a forced delete the old thing is gone)
};
struct ReplaceOutcome {
  bool skipped = false;  // it existed and force was false: only the read was sent
  bool deleted = false;  // it existed and was deleted before the write
};
// Runs the plan. nullopt after filling `resp` with the delete's or the write's failure.
std::optional<ReplaceOutcome> replaceAt(vault::VaultAPI& api, const Context& ctx,
                                        const ReplacePlan& plan, ServiceResponse& resp);

// What one entry of a bootstrap gave.
struct EntryOutcome {
  enum class Kind { kSkipped, kCollected, kFailed };
  Kind kind = Kind::kSkipped;
  Json info;  // the collected result (kCollected only)

  static EntryOutcome Skipped() { return {Kind::kSkipped, nullptr}; }
  static EntryOutcome Collected(Json info) { return {Kind::kCollected, std::move(info)}; }
  // The step has already filled the response with its failure.
  static EntryOutcome Failed() { return {Kind::kFailed, nullptr}; }
};
using EntryStep = std::function<EntryOutcome(const Json& entry)>;

// The bootstrap skeleton over the array input `inputName`:
// - not a JSON array (absent, null, any other kind): "invalid_input" /
//   "<inputName> is required and must be an array";
// - `step` runs on each element in order; the first failure ends the operation (the response
//   as the step filled it; earlier writes stay);
// - after the last element the line "<logPrefix>: count=<collected>" is logged and the
//   response succeeds with the single output `outputKey`: the collected results in order, or
//   JSON null when none was collected.
void runBootstrap(const WorkflowCommand& cmd, ServiceResponse& resp, std::string_view inputName,
                  std::string_view outputKey, std::string_view logPrefix, const EntryStep& step);

// The text under `key` of `entry` when `entry` is an object and the value a non-empty JSON
// string; nullopt otherwise (also for a non-object entry).
std::optional<std::string> entryName(const Json& entry, std::string_view key);

// The JSON-string elements of `array`, verbatim and in order (no trimming; empty strings and
// duplicates stay); other elements are skipped. nullptr or a non-array gives an empty list.
std::vector<std::string> stringElements(const Json* array);

// The names of a listing: the JSON-string elements of the result's "keys" array; empty when
// there is no result or no such array.
std::vector<std::string> listedKeys(const std::optional<vault::VaultSecret>& result);

// Whether a read gave a result with data: false for "none" and for a result whose answer had
// no data object (absent or null); a data object without members is data.
bool hasData(const std::optional<vault::VaultSecret>& result);

}  // namespace keystrel::service
