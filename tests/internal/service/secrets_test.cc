// The secret operations over the in-memory store and over a store that fails on demand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/service/handler.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/clock.h"
#include "runkit/base/log.h"
#include "tests/internal/service/log_messages.h"

namespace keystrel::service {
namespace {

using keystrel::testing::LoggedBy;

// Sends get, set, delete and list commands for secrets through HandleCommand and compares the
// response, the stored records and the captured log lines with exact expectations. Each Run builds
// a new Handler, so whatever one command leaves for the next lives in the fixture's store and
// clock. Tests over the in-memory store check results end to end, reading the store directly to
// see full keys; tests over the recording store check the call text, metadata and deadline that
// reach the store, and how its errors are reported. Expected times are this start second plus the
// whole seconds the test has advanced the clock.
constexpr int64_t kStart = 1'700'000'000;

// A store that records what it is asked and answers with the error it was given, if any.
class RecordingStorage : public vault::Storage {
 public:
  // Stays in force until it is changed: while it is set, every operation answers with a copy of
  // this error.
  std::optional<runkit::Error> fail;
  std::vector<vault::Secret> listResult;
  std::vector<std::string> calls;  // "Get team/db", ...
  // Empty either when Set has not run or when it was given no metadata, so a test has to know that
  // Set was called before it reads anything into an empty value.
  std::optional<vault::Metadata> lastMetadata;
  std::optional<runkit::Context::SteadyTime> lastDeadline;

  runkit::Status Delete(const runkit::Context& ctx, const std::string& key) override {
    note(ctx, "Delete " + key);
    if (fail) return runkit::Fail(*fail);
    return runkit::Ok();
  }
  // The record leaves out its metadata and times, which is what lets a test see how the handler
  // answers for a record with no metadata at all.
  runkit::Result<vault::Secret> Get(const runkit::Context& ctx, const std::string& key) override {
    note(ctx, "Get " + key);
    if (fail) return runkit::Fail(*fail);
    return vault::Secret{.Key = key, .Value = "v"};
  }
  runkit::Result<std::vector<vault::Secret>> List(const runkit::Context& ctx,
                                                  const std::string& prefix) override {
    note(ctx, "List " + prefix);
    if (fail) return runkit::Fail(*fail);
    return listResult;
  }
  runkit::Status Set(const runkit::Context& ctx, const std::string& key, const std::string& value,
                     const std::optional<vault::Metadata>& metadata) override {
    note(ctx, "Set " + key + "=" + value);
    // Stored before the failure check, so a Set that is told to fail still leaves its arguments
    // behind.
    lastMetadata = metadata;
    if (fail) return runkit::Fail(*fail);
    return runkit::Ok();
  }

 private:
  // Called first in every operation, ahead of the failure check, so refused calls are counted too.
  // The deadline is overwritten each time and becomes empty when the context has none.
  void note(const runkit::Context& ctx, std::string call) {
    calls.push_back(std::move(call));
    lastDeadline = ctx.Deadline();
  }
};

// The command ID is a fixed placeholder; only the operation and its inputs vary between tests.
// Passing null as the inputs stands for a command without an input map.
WorkflowCommand command(std::string operation, Json inputs) {
  WorkflowCommand cmd;
  cmd.CommandID = "c";
  cmd.Operation = std::move(operation);
  cmd.InputVariables = std::move(inputs);
  return cmd;
}

// The secret operations over a real in-memory store, with a configurable prefix.
class SecretsTest : public ::testing::Test {
 protected:
  // The handler gets no Vault adapter, as the secret operations need only the store. If
  // HandleCommand itself gives an error, the expectation records the failure and an empty response
  // is returned, so the caller's own checks can run without dereferencing a missing value.
  ServiceResponse Run(const std::string& op, Json inputs, const std::string& prefix = "") {
    Handler handler(store_, prefix, nullptr, clock_);
    auto resp =
        handler.HandleCommand(runkit::Context::Background(), command(op, std::move(inputs)));
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : ServiceResponse{};
  }
  // The value stored under the full key, or "<none>".
  std::string Stored(const std::string& fullKey) {
    // Reads the store directly, without the handler's prefix, so callers must pass the joined key,
    // such as "team/db".
    auto s = store_.Get(runkit::Context::Background(), fullKey);
    return s ? s->Value : "<none>";
  }
  // The two marker maps keep three cases apart: no record, a record without metadata, and a record
  // whose metadata is empty. Without them a missing record could pass for one with an empty map.
  vault::Metadata StoredMetadata(const std::string& fullKey) {
    auto s = store_.Get(runkit::Context::Background(), fullKey);
    if (!s) return vault::Metadata{{"<none>", ""}};
    return s->Metadata.value_or(vault::Metadata{{"<absent>", ""}});
  }
  // Besides the code and text, a failed command must carry no outputs at all: null, not an empty
  // object.
  void ExpectFailure(const ServiceResponse& resp, const std::string& code,
                     const std::string& message) {
    EXPECT_EQ(resp.Status, "error");
    EXPECT_EQ(resp.ErrorCode, code);
    EXPECT_EQ(resp.ErrorMessage, message);
    EXPECT_TRUE(resp.OutputVariables.is_null());
  }

  // Starts half a second past kStart, so the expected whole seconds also show that the fraction is
  // dropped. It must stay declared before store_, which is constructed from it, because members
  // are initialised in declaration order.
  runkit::FakeClock clock_{runkit::Time::FromUnix(kStart, 500'000'000)};
  vault::MemoryStorage store_{clock_};
};

TEST_F(SecretsTest, SetAndGetUnderThePrefix) {
  auto set = Run("set_secret", {{"key", "db"}, {"value", "pw1"}}, "team");
  EXPECT_EQ(set.Status, "success");
  // A set answers with the key as the caller gave it, "db", whereas the get further down answers
  // with the full key "team/db".
  EXPECT_EQ(set.OutputVariables, (Json{{"key", "db"}, {"secretSet", true}, {"timestamp", kStart}}));
  EXPECT_EQ(Stored("team/db"), "pw1");
  // Nothing may be stored under the bare key; otherwise a handler that ignored the prefix on both
  // set and get could go unnoticed.
  EXPECT_EQ(Stored("db"), "<none>");

  // Separates the two writes in time: overwriting must keep created_at at kStart and move only
  // updated_at, to kStart + 30.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_EQ(Run("set_secret", {{"key", "db"}, {"value", "pw2"}}, "team").Status, "success");

  auto get = Run("get_secret", {{"key", "db"}}, "team");
  EXPECT_EQ(get.Status, "success");
  EXPECT_EQ(get.OutputVariables, (Json{{"key", "team/db"},
                                       {"value", "pw2"},
                                       {"metadata", Json::object()},
                                       {"created_at", kStart},
                                       {"updated_at", kStart + 30}}));
  // Pins the JSON kind as well as the value: the time must be an integer, not a floating point
  // number that happens to be equal.
  EXPECT_TRUE(get.OutputVariables["created_at"].is_number_integer());
}

TEST_F(SecretsTest, FullKeysAreJoinedWithoutNormalising) {
  struct Case {
    const char* prefix;
    const char* key;
    const char* fullKey;
  };
  // With an empty prefix the key is used as it is; otherwise the full key is prefix, "/" and key,
  // with no slash merged and no space trimmed. So "team/" and "db" give "team//db", and "team"
  // with an empty key gives "team/".
  const std::vector<Case> cases = {
      {"", "db", "db"},          {"", "/db", "/db"},          {"", "", ""},
      {"team", "db", "team/db"}, {"team", "/db", "team//db"}, {"team/", "db", "team//db"},
      {"team", "", "team/"},     {"a/b", "c/d", "a/b/c/d"},   {"team", " db ", "team/ db "},
  };
  // Each round deletes what it set. That matters because two cases share the full key "team//db",
  // and a leftover from the first could hide a failed set in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.key);
    auto set = Run("set_secret", {{"key", c.key}, {"value", "v"}}, c.prefix);
    ASSERT_EQ(set.Status, "success");
    EXPECT_EQ(set.OutputVariables["key"], c.key);
    EXPECT_EQ(Stored(c.fullKey), "v");
    auto get = Run("get_secret", {{"key", c.key}}, c.prefix);
    EXPECT_EQ(get.OutputVariables["key"], c.fullKey);
    auto del = Run("delete_secret", {{"key", c.key}}, c.prefix);
    EXPECT_EQ(del.OutputVariables, (Json{{"key", c.key}, {"secret_deleted", true}}));
    EXPECT_EQ(Stored(c.fullKey), "<none>");
  }
}

TEST_F(SecretsTest, MetadataOfSetSecret) {
  struct Case {
    const char* label;
    Json metadata;
    vault::Metadata want;
  };
  // Three rules are covered: an object keeps only its members that are strings, a non-empty string
  // becomes the single entry "description", and anything else gives an empty map. In the first
  // case "owner" and "empty" survive, while the number, boolean, null, object and list are dropped
  // without an error.
  const std::vector<Case> cases = {
      {"object keeps its texts",
       {{"owner", "ops"},
        {"ttl", 30.0},
        {"on", true},
        {"n", nullptr},
        {"o", {{"x", "y"}}},
        {"l", Json::array({"a"})},
        {"empty", ""}},
       {{"owner", "ops"}, {"empty", ""}}},
      {"text is the description", "rotated monthly", {{"description", "rotated monthly"}}},
      {"blank text is a description too", " ", {{"description", " "}}},
      {"empty text", "", {}},
      {"number", 5.0, {}},
      {"array", Json::array({"a"}), {}},
      {"null", nullptr, {}},
      {"empty object", Json::object(), {}},
  };
  // All cases write the same key, so they also show that a set replaces the metadata and does not
  // merge it: the "empty text" case must not still hold the description of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Run("set_secret", {{"key", "k"}, {"value", "v"}, {"metadata", c.metadata}}).Status,
              "success");
    EXPECT_EQ(StoredMetadata("k"), c.want);
  }
  // Leaving the metadata input out stores an empty map, not a record without metadata, which would
  // read back as "<absent>".
  ASSERT_EQ(Run("set_secret", {{"key", "bare"}, {"value", "v"}}).Status, "success");
  EXPECT_EQ(StoredMetadata("bare"), vault::Metadata{});

  ASSERT_EQ(Run("set_secret", {{"key", "m"}, {"value", "v"}, {"metadata", {{"a", "1"}}}}).Status,
            "success");
  EXPECT_EQ(Run("get_secret", {{"key", "m"}}).OutputVariables["metadata"], (Json{{"a", "1"}}));
}

TEST_F(SecretsTest, InputChecksOfSetSecret) {
  struct Case {
    const char* label;
    Json inputs;
    const char* message;
  };
  // A missing input map has its own message; an empty one falls through to the key check. The key
  // is checked before the value, and an input of the wrong kind is treated like a missing one: the
  // number 42 as key gives "key is required".
  const std::vector<Case> cases = {
      {"no input map", nullptr, "InputVariables is nil"},
      {"empty input map", Json::object(), "key is required"},
      {"key missing", {{"value", "v"}}, "key is required"},
      {"key a number", {{"key", 42.0}, {"value", "v"}}, "key is required"},
      {"key null", {{"key", nullptr}, {"value", "v"}}, "key is required"},
      {"value missing", {{"key", "k"}}, "value is required"},
      {"value a number", {{"key", "k"}, {"value", 123.0}}, "value is required"},
      {"value an object", {{"key", "k"}, {"value", {{"a", "b"}}}}, "value is required"},
      {"value null", {{"key", "k"}, {"value", nullptr}}, "value is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFailure(Run("set_secret", c.inputs), "invalid_input", c.message);
  }
  // Several rejected commands had the valid key "k", so this shows that a bad value is refused
  // before anything is written.
  EXPECT_EQ(Stored("k"), "<none>");

  // The empty key and the empty value are ordinary.
  EXPECT_EQ(Run("set_secret", {{"key", ""}, {"value", ""}}).Status, "success");
  EXPECT_EQ(Stored(""), "");
}

TEST_F(SecretsTest, LogLinesOfSetSecretFailures) {
  EXPECT_EQ(LoggedBy([&] { Run("set_secret", nullptr); }),
            (std::vector<std::string>{"handleSetSecret: input variables: []",
                                      "handleSetSecret: InputVariables is nil"}));
  EXPECT_EQ(
      LoggedBy([&] {
        // The double 42.0 is logged as 42 and the list as [a b]. All inputs are logged before the
        // key is checked, so "tags" appears although the command fails on its key.
        Run("set_secret", {{"key", 42.0}, {"tags", {"a", "b"}}});
      }),
      (std::vector<std::string>{"handleSetSecret: input variables: [key tags]",
                                "handleSetSecret: input key: type=number value=42",
                                "handleSetSecret: input tags: type=list value=[a b]",
                                "handleSetSecret: key not found or not string: key=42, ok=false"}));
  // A null inside an object and a key that was never given are both written as <nil>.
  EXPECT_EQ(LoggedBy([&] {
              Run("set_secret", {{"meta", {{"o", nullptr}}}});
            }),
            (std::vector<std::string>{
                "handleSetSecret: input variables: [meta]",
                "handleSetSecret: input meta: type=object value=map[o:<nil>]",
                "handleSetSecret: key not found or not string: key=<nil>, ok=false"}));
}

TEST_F(SecretsTest, LogLinesOfSetSecretSuccess) {
  // The inputs are logged in alphabetical order, not in the order given here. The value gets a
  // line with its type only, and the key and the other inputs are shown in full.
  EXPECT_EQ(LoggedBy([&] {
              Run("set_secret",
                  {{"key", "db"}, {"value", "hunter2"}, {"metadata", "d"}, {"force", true}});
            }),
            (std::vector<std::string>{
                "handleSetSecret: input variables: [force key metadata value]",
                "handleSetSecret: input force: type=boolean value=true",
                "handleSetSecret: input key: type=string value=db",
                "handleSetSecret: input metadata: type=string value=d",
                "handleSetSecret: input value: type=string (content not logged)", "Set secret"}));
}

// A canary value of every JSON kind, on the success path and on every failure path: it never
// reaches the log, while the lines around it do.
TEST_F(SecretsTest, SetSecretNeverLogsTheValue) {
  struct Case {
    const char* kind;
    Json value;
    std::vector<std::string> canaries;  // texts that would give the value away
  };
  // The number has two canaries because it could be printed plainly, as 987654.321, or with an
  // exponent, starting 9.87654.
  const std::vector<Case> cases = {
      {"string", "CANARY-q7Zx", {"CANARY-q7Zx"}},
      {"number", 987654.321, {"987654", "9.87654"}},
      {"object", {{"CANARY-key", "CANARY-val"}}, {"CANARY"}},
      {"list", Json::array({"CANARY-item", 3.5}), {"CANARY", "3.5"}},
      {"boolean", true, {"true"}},
      {"boolean", false, {"false"}},
      {"null", nullptr, {}},  // nothing to give away; the kind is still named
  };
  for (const auto& c : cases) {
    // The three keys choose the path: "k" reaches the value check and succeeds only with a string
    // value, 7.0 fails as a key of the wrong kind, and null stands for a key that is left out.
    for (const Json& key : {Json("k"), Json(7.0), Json()}) {
      SCOPED_TRACE(std::string(c.kind) + " with key " + key.dump());
      Json inputs = {{"value", c.value}};
      if (!key.is_null()) inputs["key"] = key;
      const auto lines = LoggedBy([&] { Run("set_secret", inputs); });
      // Guards against an empty capture, in which the search for canaries would pass without
      // looking at anything.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          std::string("handleSetSecret: input value: type=") + c.kind +
                              " (content not logged)"),
                lines.end());
      for (const auto& line : lines) {
        for (const auto& canary : c.canaries) {
          // A failed key lookup ends its line with "ok=false", which would match the canary of the
          // boolean false. Only that canary is skipped, and only on lines with that ending.
          if (canary == "false" && line.ends_with("ok=false")) continue;  // the lookup result
          EXPECT_EQ(line.find(canary), std::string::npos) << line;
        }
      }
    }
  }
}

TEST_F(SecretsTest, GetOfAKeyNeverSet) {
  // The message names the full key, so a caller can see which prefix was applied.
  ExpectFailure(Run("get_secret", {{"key", "nope"}}, "team"), "secret_not_found",
                "secret not found: team/nope");
}

TEST_F(SecretsTest, DeleteOfAKeyNeverSet) {
  // The text has the same form as for a get, but the code is deletion_error: delete has no
  // separate code for a missing key.
  ExpectFailure(Run("delete_secret", {{"key", "nope"}}), "deletion_error",
                "secret not found: nope");
}

TEST_F(SecretsTest, KeyIsRequiredByGetAndDelete) {
  for (const char* op : {"get_secret", "delete_secret"}) {
    // A null input map gives "key is required" here, unlike set_secret, which answers
    // "InputVariables is nil" in that case.
    for (const Json& inputs : {Json(), Json::object(), Json{{"key", 1.0}}, Json{{"key", nullptr}},
                               Json{{"key", Json::array({"k"})}}, Json{{"name", "k"}}}) {
      SCOPED_TRACE(std::string(op) + " " + inputs.dump());
      std::vector<std::string> lines;
      lines = LoggedBy([&] { ExpectFailure(Run(op, inputs), "invalid_input", "key is required"); });
      // Get and delete log nothing when the key is refused, whereas set_secret logs its inputs
      // first.
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
  }
}

TEST_F(SecretsTest, SuccessLogLines) {
  ASSERT_EQ(Run("set_secret", {{"key", "a"}, {"value", "v"}}, "team").Status, "success");
  EXPECT_EQ(LoggedBy([&] {
              Run("get_secret", {{"key", "a"}}, "team");
            }),
            std::vector<std::string>{"Retrieved secret"});
  EXPECT_EQ(LoggedBy([&] {
              Run("list_secrets", {{"prefix", ""}}, "team");
            }),
            std::vector<std::string>{"Listed secrets with prefix: team/ (count: 1)"});
  EXPECT_EQ(LoggedBy([&] {
              Run("delete_secret", {{"key", "a"}}, "team");
            }),
            std::vector<std::string>{"Deleted secret"});
  // The only secret was deleted just above, so the count is 0. The two spaces after the colon
  // surround an empty prefix.
  EXPECT_EQ(LoggedBy([&] { Run("list_secrets", Json::object()); }),
            std::vector<std::string>{"Listed secrets with prefix:  (count: 0)"});
}

TEST_F(SecretsTest, ListSecretsOverTheMemoryStore) {
  auto empty = Run("list_secrets", Json::object());
  EXPECT_EQ(empty.Status, "success");
  EXPECT_EQ(empty.OutputVariables, (Json{{"secrets", Json::array()}, {"count", 0}}));

  // Writes full keys straight to the store, out of order and one second apart: "team/b" at kStart,
  // "team/a" at kStart + 1. The differing times show that each listed entry carries its own
  // record's times.
  for (const char* key : {"team/b", "team/a", "teams/x", "other/c"}) {
    ASSERT_TRUE(
        store_.Set(runkit::Context::Background(), key, "secret-value", vault::Metadata{{"k", key}})
            .has_value());
    clock_.Advance(std::chrono::seconds(1));
  }
  // An empty "prefix" input still adds the slash, so the listing is for "team/" and leaves out
  // "teams/x".
  auto resp = Run("list_secrets", {{"prefix", ""}}, "team");
  ASSERT_EQ(resp.Status, "success");
  // Entries come back ordered by key: "team/a" is first although it was written after "team/b".
  EXPECT_EQ(resp.OutputVariables, (Json{{"count", 2},
                                        {"secrets",
                                         {{{"key", "team/a"},
                                           {"metadata", {{"k", "team/a"}}},
                                           {"created_at", kStart + 1},
                                           {"updated_at", kStart + 1}},
                                          {{"key", "team/b"},
                                           {"metadata", {{"k", "team/b"}}},
                                           {"created_at", kStart},
                                           {"updated_at", kStart}}}}}));
  // A listing gives keys, metadata and times but must not expose the secret values.
  EXPECT_EQ(resp.OutputVariables.dump().find("secret-value"), std::string::npos);

  // Without "prefix" the prefix itself is the listing prefix: a plain text prefix.
  EXPECT_EQ(Run("list_secrets", Json::object(), "team").OutputVariables["count"], 3);
  EXPECT_EQ(Run("list_secrets", Json::object()).OutputVariables["count"], 4);
  // With no secret prefix the input is matched as plain text, so "te" finds "team/a", "team/b" and
  // "teams/x".
  EXPECT_EQ(Run("list_secrets", {{"prefix", "te"}}).OutputVariables["count"], 3);
}

// What each operation asks of the store, and how a store failure is answered.
class SecretsOverRecordingStoreTest : public ::testing::Test {
 protected:
  // Runs under ctx_, whose deadline the tests can look for in the store. As in the other fixture,
  // a handler error fails the test and yields an empty response.
  ServiceResponse Run(const std::string& op, Json inputs, const std::string& prefix = "team") {
    Handler handler(store_, prefix, nullptr, clock_);
    auto resp = handler.HandleCommand(ctx_, command(op, std::move(inputs)));
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : ServiceResponse{};
  }

  runkit::FakeClock clock_{runkit::Time::FromUnix(kStart)};
  RecordingStorage store_;
  // Keeps the canceler together with the context for the life of the fixture. It has to be
  // declared before ctx_, which is initialised from its first element.
  std::pair<runkit::Context, runkit::Canceler> timed_ =
      runkit::WithTimeout(runkit::Context::Background(), std::chrono::seconds(30));
  runkit::Context ctx_ = timed_.first;
};

TEST_F(SecretsOverRecordingStoreTest, ListingPrefixes) {
  struct Case {
    const char* label;
    Json inputs;
    const char* secretPrefix;
    const char* call;
  };
  // A missing prefix input and an empty one differ: the first lists "team", the second "team/".
  // Numbers, null and a missing input map count as no input. Without a secret prefix no slash is
  // added, so both forms list everything and the recorded call is "List " with nothing after the
  // space.
  const std::vector<Case> cases = {
      {"no prefix input", Json::object(), "team", "List team"},
      {"empty prefix input", {{"prefix", ""}}, "team", "List team/"},
      {"prefix input", {{"prefix", "db/"}}, "team", "List team/db/"},
      {"number prefix is missing", {{"prefix", 3.0}}, "team", "List team"},
      {"null prefix is missing", {{"prefix", nullptr}}, "team", "List team"},
      {"no input map", nullptr, "team", "List team"},
      {"no secret prefix, no input", Json::object(), "", "List "},
      {"no secret prefix, empty input", {{"prefix", ""}}, "", "List "},
      {"no secret prefix, input", {{"prefix", "a/"}}, "", "List a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The store is shared by all cases, so earlier calls are removed to leave exactly one to
    // compare.
    store_.calls.clear();
    EXPECT_EQ(Run("list_secrets", c.inputs, c.secretPrefix).Status, "success");
    EXPECT_EQ(store_.calls, std::vector<std::string>{c.call});
  }
}

TEST_F(SecretsOverRecordingStoreTest, StoreCallsCarryTheCommandContext) {
  const auto deadline = ctx_.Deadline();
  ASSERT_TRUE(deadline.has_value());
  // The list operation takes a null input map here, as it has no required input; the other three
  // need at least a key to get as far as the store.
  for (const auto& [op, inputs] :
       {std::pair{"get_secret", Json{{"key", "k"}}},
        std::pair{"set_secret", Json{{"key", "k"}, {"value", "v"}}},
        std::pair{"delete_secret", Json{{"key", "k"}}}, std::pair{"list_secrets", Json()}}) {
    SCOPED_TRACE(op);
    // Without the reset, an operation that never reached the store would pass on the deadline
    // recorded by the one before it.
    store_.lastDeadline.reset();
    ASSERT_EQ(Run(op, inputs).Status, "success");
    // Exact equality shows that the caller's deadline is passed on unchanged, not replaced by a
    // new timeout of similar length.
    EXPECT_EQ(store_.lastDeadline, deadline);
  }
}

TEST_F(SecretsOverRecordingStoreTest, SetAlwaysPassesMetadata) {
  ASSERT_EQ(Run("set_secret", {{"key", "k"}, {"value", "v"}}).Status, "success");
  EXPECT_EQ(store_.calls, std::vector<std::string>{"Set team/k=v"});
  // Checks that the map is present before looking inside; the handler passes an empty map, not an
  // absent one, when no metadata was given.
  ASSERT_TRUE(store_.lastMetadata.has_value());
  EXPECT_TRUE(store_.lastMetadata->empty());
}

TEST_F(SecretsOverRecordingStoreTest, GetOfARecordWithoutMetadataAnswersNull) {
  auto resp = Run("get_secret", {{"key", "k"}});
  ASSERT_EQ(resp.Status, "success");
  // Uses at() because it throws when "metadata" is missing, while the index operator would add a
  // null entry and let the check pass.
  EXPECT_EQ(resp.OutputVariables.at("metadata"), nullptr);
  EXPECT_EQ(resp.OutputVariables["value"], "v");
}

TEST_F(SecretsOverRecordingStoreTest, ListedRecordsAreSummarisedInStoreOrder) {
  // A record without metadata (as a listing gives it) lists "metadata" null; one with empty
  // metadata an empty object.
  store_.listResult = {vault::Secret{.Key = "z", .Value = "hidden"},  // times unknown
                       vault::Secret{.Key = "a",
                                     .Value = "hidden",
                                     .Metadata = vault::Metadata{{"m", "1"}},
                                     .CreatedAt = runkit::Time::FromUnix(10, 999'999'999),
                                     .UpdatedAt = runkit::Time::FromUnix(20)},
                       vault::Secret{.Key = "e",
                                     .Metadata = vault::Metadata{},
                                     .CreatedAt = runkit::Time::FromUnix(30),
                                     .UpdatedAt = runkit::Time::FromUnix(30)}};
  // The order z, a, e must survive, so any sorting belongs to the store and not to the handler.
  // Unset times come out as kZeroUnixSeconds, and 10 seconds with 999,999,999 nanoseconds is
  // listed as 10: cut off, not rounded. The "hidden" values do not appear in the expected entries.
  auto resp = Run("list_secrets", Json::object());
  ASSERT_EQ(resp.Status, "success");
  EXPECT_EQ(
      resp.OutputVariables,
      (Json{{"count", 3},
            {"secrets",
             {{{"key", "z"},
               {"metadata", nullptr},
               {"created_at", runkit::Time::kZeroUnixSeconds},
               {"updated_at", runkit::Time::kZeroUnixSeconds}},
              {{"key", "a"}, {"metadata", {{"m", "1"}}}, {"created_at", 10}, {"updated_at", 20}},
              {{"key", "e"},
               {"metadata", Json::object()},
               {"created_at", 30},
               {"updated_at", 30}}}}}));
}

TEST_F(SecretsOverRecordingStoreTest, StoreFailuresBecomeTheOperationsCodes) {
  // Wrapping puts the context before the cause, giving "vault read team/k: connection refused".
  // The same error is used for all four operations, so only the code may differ between their
  // responses.
  store_.fail = runkit::Wrap("vault read team/k", runkit::Error("connection refused"));
  struct Case {
    const char* op;
    Json inputs;
    const char* code;
  };
  // A get reports secret_not_found for any store failure, even a refused connection, so that code
  // alone does not prove that the key is absent; the message tells the cases apart.
  const std::vector<Case> cases = {
      {"get_secret", {{"key", "k"}}, "secret_not_found"},
      {"set_secret", {{"key", "k"}, {"value", "v"}}, "storage_error"},
      {"delete_secret", {{"key", "k"}}, "deletion_error"},
      {"list_secrets", {{"prefix", "k"}}, "list_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    store_.calls.clear();
    std::vector<std::string> lines;
    // Declared outside the lambda so that the response can be checked after LoggedBy has returned
    // the lines.
    ServiceResponse resp;
    lines = LoggedBy([&] { resp = Run(c.op, c.inputs); });
    EXPECT_EQ(resp.Status, "error");
    EXPECT_EQ(resp.ErrorCode, c.code);
    EXPECT_EQ(resp.ErrorMessage, "vault read team/k: connection refused");
    EXPECT_TRUE(resp.OutputVariables.is_null());
    EXPECT_EQ(store_.calls.size(), 1u);  // nothing is retried
    // Any line logged during a failure has to start with "handleSetSecret". A success line such as
    // "Retrieved secret" or "Set secret" would therefore fail the test.
    for (const auto& line : lines) EXPECT_EQ(line.find("handleSetSecret"), 0u) << line;
  }
}

}  // namespace
}  // namespace keystrel::service
