#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/service/handler.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/clock.h"
#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::service {
namespace {

// The part below a second is there on purpose: a ProcessedAt cut to whole seconds would not equal
// this value.
const runkit::Time kEntry = runkit::Time::FromUnix(1'700'000'000, 123'456'789);

// A store whose calls take five seconds of the fake clock, or throw.
class SlowStorage : public vault::Storage {
 public:
  // The clock is kept by reference, so it must outlive the store.
  explicit SlowStorage(runkit::FakeClock& clock) : clock_(clock) {}
  // Set by a test before it runs a command; from then on each store call throws instead of
  // answering.
  bool throws = false;

  runkit::Status Delete(const runkit::Context&, const std::string&) override { return step(); }
  // Answers "v" for whatever key is asked, so a read through this store does not end as not found.
  runkit::Result<vault::Secret> Get(const runkit::Context&, const std::string& key) override {
    if (auto st = step(); !st) return runkit::Fail(st.error());
    return vault::Secret{.Key = key, .Value = "v"};
  }
  runkit::Result<std::vector<vault::Secret>> List(const runkit::Context&,
                                                  const std::string&) override {
    if (auto st = step(); !st) return runkit::Fail(st.error());
    return std::vector<vault::Secret>{};
  }
  runkit::Status Set(const runkit::Context&, const std::string&, const std::string&,
                     const std::optional<vault::Metadata>&) override {
    return step();
  }

 private:
  // Shared by the four store calls. The clock moves before the throw, so a failing call takes time
  // as well.
  runkit::Status step() {
    clock_.Advance(std::chrono::seconds(5));
    if (throws) throw std::runtime_error("map::at");
    return runkit::Ok();
  }
  runkit::FakeClock& clock_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The identifiers are fixed because ExpectIdentifiersCopied compares against the same texts. The
  // operation alone varies the dispatch; ServiceName holds a text that no check here looks at.
  WorkflowCommand Command(std::string operation, Json inputs = Json::object()) {
    WorkflowCommand cmd;
    cmd.CommandID = "cmd-7";
    cmd.InstanceID = "inst-7";
    cmd.TokenID = "tok-7";
    cmd.NodeID = "node-7";
    cmd.ServiceName = "not-used";
    cmd.Operation = std::move(operation);
    cmd.InputVariables = std::move(inputs);
    return cmd;
  }
  ServiceResponse Run(const WorkflowCommand& cmd) {
    // Noted before the call, since the store may move the clock while the operation runs.
    entry_ = clock_.Now();
    auto resp = handler_.HandleCommand(runkit::Context::Background(), cmd);
    // A failed operation is still a response with status "error"; an empty result would mean that
    // the call itself failed.
    EXPECT_TRUE(resp.has_value()) << "HandleCommand must never fail as a call";
    // After a failed check an empty response is returned, so the test goes on without reading a
    // result that is not there.
    return resp ? *resp : ServiceResponse{};
  }
  ServiceResponse Run(std::string operation, Json inputs = Json::object()) {
    return Run(Command(std::move(operation), std::move(inputs)));
  }
  // Compares with the latest Run, so it has to be called before the next one replaces entry_.
  void ExpectIdentifiersCopied(const ServiceResponse& resp) {
    EXPECT_EQ(resp.CommandID, "cmd-7");
    EXPECT_EQ(resp.InstanceID, "inst-7");
    EXPECT_EQ(resp.TokenID, "tok-7");
    EXPECT_EQ(resp.NodeID, "node-7");
    EXPECT_EQ(resp.ProcessedAt, entry_);
  }

  // Members are built in the order they are declared: the clock must stay ahead of the store and
  // the handler, which are both built with it.
  runkit::FakeClock clock_{kEntry};
  runkit::Time entry_;  // the clock when the last Run began
  SlowStorage store_{clock_};
  Handler handler_{store_, "", nullptr, clock_};
};

// Read from the handler's own table, so the list cannot fall behind it.
std::vector<std::string> tableNames() {
  std::vector<std::string> names;
  for (const auto& e : Handler::Table()) names.emplace_back(e.name);
  return names;
}

// The names are near misses: another case, blanks around the name, "-" and "_" exchanged where no
// alias exists. The length 5 in the string with "\0" keeps the zero byte, as a plain literal would
// end at it and become the valid name "echo".
TEST_F(DispatcherTest, NamesOutsideTheTableAreUnknown) {
  for (const std::string& name : std::vector<std::string>{
           "Echo", " echo", "echo ", "ECHO", "create_oidc_role", "create-approle_role",
           "mount_engine", "get-secret", "delete-policy", "echo\n", std::string("echo\0", 5),
           "\xff", "info; drop", "unknown"}) {
    // PrintToString escapes bytes such as "\n" or "\xff", which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(name));
    auto resp = Run(name);
    EXPECT_EQ(resp.Status, "error");
    EXPECT_EQ(resp.ErrorCode, "unknown_operation");
    // The name comes back byte for byte, with its blanks and its zero byte.
    EXPECT_EQ(resp.ErrorMessage, "Unknown operation: " + name);
    EXPECT_TRUE(resp.OutputVariables.is_null());
    ExpectIdentifiersCopied(resp);
  }
}

// The command is built by hand, because Command() would fill in the identifiers that must be empty
// here.
TEST_F(DispatcherTest, MissingOperationIsUnknownWithNothingAfterTheColon) {
  WorkflowCommand cmd;  // no "operation", no identifiers, no inputs
  auto resp = Run(cmd);
  EXPECT_EQ(resp.Status, "error");
  EXPECT_EQ(resp.ErrorCode, "unknown_operation");
  EXPECT_EQ(resp.ErrorMessage, "Unknown operation: ");
  EXPECT_EQ(resp.CommandID, "");
  // No earlier command has moved the clock in this test, so the entry time is still the start
  // value.
  EXPECT_EQ(resp.ProcessedAt, kEntry);
}

// The inputs are empty, so an operation may well refuse them. It is enough that the answer comes
// from the operation and not from the failed lookup of its name.
TEST_F(DispatcherTest, EveryTableNameReachesItsHandler) {
  for (const auto& name : tableNames()) {
    SCOPED_TRACE(name);
    auto resp = Run(name);
    EXPECT_FALSE(resp.Status.empty());
    EXPECT_NE(resp.ErrorCode, "unknown_operation") << resp.ErrorMessage;
    ExpectIdentifiersCopied(resp);
  }
}

// Compares status, code, message and outputs for empty and for filled inputs. ProcessedAt is left
// out, as it belongs to the single run.
TEST_F(DispatcherTest, AliasesAnswerIdentically) {
  for (const auto& [a, b] : {std::pair{"create-policy", "create_policy"},
                             std::pair{"rotate-approle-secret-id", "rotate_approle_secret_id"}}) {
    for (const Json& inputs : {Json::object(), Json{{"name", "team-a"}, {"role_name", "r"}}}) {
      SCOPED_TRACE(std::string(a) + " " + inputs.dump());
      auto ra = Run(a, inputs);
      auto rb = Run(b, inputs);
      EXPECT_EQ(ra.Status, rb.Status);
      EXPECT_EQ(ra.ErrorCode, rb.ErrorCode);
      EXPECT_EQ(ra.ErrorMessage, rb.ErrorMessage);
      EXPECT_EQ(ra.OutputVariables, rb.OutputVariables);
    }
  }
}

// Written the way describe() joins an error: the code, a colon and a blank, then the message.
constexpr const char* kNotConfigured =
    "vault_not_configured: Vault is not configured: keystrel runs with the in-memory secret store";

// Inputs that every operation's own checks accept: each required input is there.
const Json kAcceptedInputs = {{"role_name", "r"},
                              {"policies", {"p"}},
                              {"approle_roles", Json::array()},
                              {"path", "p"},
                              {"type", "kv"},
                              {"mount", "m"},
                              {"name", "p"},
                              {"policy_name", "p"},
                              {"backend", "a"},
                              {"team", "t"},
                              {"cluster", "c"},
                              {"cluster_secret_path", "s"},
                              {"group_name", "g"},
                              {"commands", Json::array()},
                              {"gitlab_instances", Json::array()},
                              {"key", "k"},
                              {"value", "v"},
                              {"data", "d"},
                              {"encoded", "ZA=="}};

// The dispatcher over the Vault stand-in, and without a Vault adapter.
class DispatcherOverVaultTest : public keystrel::testing::VaultOperationsTest {};

TEST_F(DispatcherOverVaultTest, WithoutVaultEveryVaultOperationAnswersNotConfiguredFirst) {
  // Whatever the inputs: none, ones the operation refuses, ones it accepts.
  const Json inputs[] = {Json(nullptr), Json::object(), Json{{"role_name", 7.0}}, kAcceptedInputs};
  for (const auto& row : Handler::Table()) {
    for (const Json& in : inputs) {
      SCOPED_TRACE(std::string(row.name) + " with " + in.dump());
      ServiceResponse resp = RunWithoutVault(std::string(row.name), in);
      EXPECT_EQ(resp.CommandID, "cmd-1");
      if (row.needsVault()) {
        // The same answer for inputs that the operation would refuse shows that the Vault check
        // comes before the checks of the inputs.
        EXPECT_EQ(describe(resp), kNotConfigured);
      } else {
        // These operations may still fail on the inputs, just not for want of Vault.
        EXPECT_NE(resp.ErrorCode, "vault_not_configured");
      }
    }
  }
  EXPECT_EQ(Sent(), keystrel::testing::Requests{});
}

TEST_F(DispatcherOverVaultTest, WithVaultEveryOperationRunsPastTheDispatcher) {
  for (const auto& row : Handler::Table()) {
    SCOPED_TRACE(std::string(row.name));
    ServiceResponse resp = Run(std::string(row.name), kAcceptedInputs);
    EXPECT_TRUE(resp.Status == "success" || resp.Status == "error") << resp.Status;
    EXPECT_EQ(resp.CommandID, "cmd-1");
    for (const char* notThis :
         {"unknown_operation", "vault_not_configured", "internal_error", "invalid_input"}) {
      EXPECT_NE(resp.ErrorCode, notThis) << resp.ErrorMessage;
    }
  }
}

TEST_F(DispatcherOverVaultTest, AliasesAnswerAsTheirTargetAndSendTheSameRequests) {
  // The backend and role "r" must exist, or the rotation cases could only compare failures.
  // Dividing by 100 accepts any 2xx status: 204 / 100 is 2.
  ASSERT_EQ(Call("PUT", "sys/auth/approle", {{"type", "approle"}}).status / 100, 2);
  ASSERT_EQ(Call("PUT", "auth/approle/role/r", {{"token_policies", {"p"}}}).status / 100, 2);
  struct Case {
    const char* alias;
    const char* target;
    Json inputs;
  } cases[] = {
      {"create_policy", "create-policy", {{"name", "p"}}},
      {"create_policy", "create-policy", {{"policy_name", "q"}, {"policy", "path \"x/*\" {}"}}},
      {"create_policy", "create-policy", {{"name", ""}}},
      {"rotate_approle_secret_id", "rotate-approle-secret-id", {{"role_name", "r"}}},
      {"rotate_approle_secret_id", "rotate-approle-secret-id", {{"role_name", "ghost"}}},
      {"rotate_approle_secret_id", "rotate-approle-secret-id", Json::object()},
  };
  // A secret ID is new on every run.
  auto stable = [](Json outputs) {
    // A failed run has null outputs, on which erase must not be called, hence the check for an
    // object.
    if (outputs.is_object()) outputs.erase("secret_id"), outputs.erase("secret_id_accessor");
    return outputs;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " " + c.inputs.dump());
    ServiceResponse target = Run(c.target, c.inputs);
    // Copied now, because Sent() speaks of the latest run and the alias runs next.
    const keystrel::testing::Requests targetSent = Sent();
    ServiceResponse alias = Run(c.alias, c.inputs);
    EXPECT_EQ(describe(alias), describe(target));
    EXPECT_EQ(stable(alias.OutputVariables), stable(target.OutputVariables));
    EXPECT_EQ(Sent(), targetSent);
  }
}

TEST_F(DispatcherTest, ProcessedAtIsTheEntryTimeAndTimestampTheOutputTime) {
  // The store call moves the clock by five seconds in the middle of the operation.
  auto resp = Run("set_secret", {{"key", "k"}, {"value", "v"}});
  ASSERT_EQ(resp.Status, "success");
  ExpectIdentifiersCopied(resp);
  // The store call has moved the clock by now, so a time taken at the end would be five seconds
  // late.
  EXPECT_EQ(resp.ProcessedAt, kEntry);
  // Taken after the store call: 1700000000 + 5 = 1700000005, in whole seconds.
  EXPECT_EQ(resp.OutputVariables["timestamp"], kEntry.Unix() + 5);

  // This run starts at the moved clock, so its entry time is no longer kEntry; the helper compares
  // with entry_ for that reason.
  auto failed = Run("get_secret", Json::object());
  EXPECT_EQ(failed.Status, "error");
  ExpectIdentifiersCopied(failed);
}

// Covers missing, null and wrongly typed inputs, a bad encoding and an unknown name. "Zg" is
// refused for its missing padding; the full form is "Zg==".
TEST_F(DispatcherTest, FailuresLeaveOutputVariablesUnset) {
  struct Case {
    const char* op;
    Json inputs;
  };
  const std::vector<Case> cases = {
      {"get_secret", Json::object()},         {"set_secret", nullptr},
      {"delete_secret", {{"key", 1.0}}},      {"encode_base64", Json::object()},
      {"decode_base64", {{"encoded", "Zg"}}}, {"nope", Json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto resp = Run(c.op, c.inputs);
    EXPECT_EQ(resp.Status, "error");
    EXPECT_FALSE(resp.ErrorCode.empty());
    EXPECT_FALSE(resp.ErrorMessage.empty());
    EXPECT_TRUE(resp.OutputVariables.is_null());
    ExpectIdentifiersCopied(resp);
  }
}

TEST_F(DispatcherTest, WrittenResponses) {
  // A failure: no "output_variables"; "processed_at" is the entry time, also when the
  // operation's store call took time.
  auto failed =
      runkit::ParseJSON(runkit::nats::EncodeResponse(Run("delete_secret", Json::object())));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->contains("output_variables"));
  EXPECT_EQ((*failed)["error_code"], "invalid_input");
  EXPECT_EQ((*failed)["error_message"], "key is required");
  // Compared as a time and not as text, so the check does not depend on how the fraction is
  // written, but still notices a lost one.
  auto at = runkit::ParseRFC3339((*failed)["processed_at"].get<std::string>());
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, kEntry);

  // The refused delete above never reached the store, so the clock has not moved and this run also
  // enters at kEntry.
  const std::string written =
      runkit::nats::EncodeResponse(Run("set_secret", {{"key", "k"}, {"value", "v"}}));
  // The raw text is kept beside the parsed form, because a number written as 1700000005.0 could
  // compare equal once parsed. The search below ends in "}", so nothing may follow the last digit.
  auto ok = runkit::ParseJSON(written);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->contains("error_code"));
  EXPECT_EQ((*ok)["status"], "success");
  EXPECT_EQ(runkit::ParseRFC3339((*ok)["processed_at"].get<std::string>()).value(), kEntry);
  // Unix seconds are written as integers.
  EXPECT_NE(written.find("\"timestamp\":" + std::to_string(kEntry.Unix() + 5) + "}"),
            std::string::npos)
      << written;
}

TEST_F(DispatcherTest, AnExceptionInsideAHandlerBecomesAnErrorResponse) {
  store_.throws = true;
  // Must be in place before the run, as the log line is written while the command is handled.
  runkit::LogCapture capture;
  auto resp = Run("get_secret", {{"key", "k"}});
  EXPECT_EQ(resp.Status, "error");
  EXPECT_EQ(resp.ErrorCode, "internal_error");
  // The text of the exception is passed on to the caller behind a fixed prefix.
  EXPECT_EQ(resp.ErrorMessage, "internal error: map::at");
  EXPECT_TRUE(resp.OutputVariables.is_null());
  // The store moves the clock before it throws, so this also shows that the error path keeps the
  // entry time.
  ExpectIdentifiersCopied(resp);
  EXPECT_NE(capture.Text().find("HandleCommand: operation get_secret failed unexpectedly: map::at"),
            std::string::npos);
}

}  // namespace
}  // namespace keystrel::service
