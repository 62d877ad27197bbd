// The fixture of the Vault operation tests: a Handler over a real HashiCorpVaultAPI that talks
// to an in-process VaultStandin, with helpers that turn one command into one value, so that
// each assertion is one line:
//
//   EXPECT_EQ(Failure("delete_policy", {}), "invalid_input: policy_name is required");
//   EXPECT_EQ(Outputs("list_approles"), (Json{{"approles", Json::array()}, {"count", 0}}));
//   EXPECT_EQ(Sent(), (Requests{List("auth/approle/role")}));
//
// Every Run starts with an empty request record, so Sent() holds exactly the requests of the
// last command. State is set up with Call(), which the record does not see.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/handler.h"
#include "internal/vault/hashicorp_api.h"
#include "internal/vault/storage.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/json.h"
#include "tests/internal/service/log_messages.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {

using runkit::Json;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// One request as the stand-in received it, in the terms of the Vault API.
struct SentRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string path;    // after "/v1/", with "?" and the query when there was one
  Json body;           // the parsed body; null when there was none

  bool operator==(const SentRequest&) const = default;
};
using Requests = std::vector<SentRequest>;

inline void PrintTo(const SentRequest& r, std::ostream* os) {
  *os << r.method << " " << r.path;
  if (!r.body.is_null()) *os << " " << r.body.dump();
}

inline SentRequest Get(std::string path) { return {"GET", std::move(path), nullptr}; }
inline SentRequest Put(std::string path, Json body) {
  return {"PUT", std::move(path), std::move(body)};
}
inline SentRequest Delete(std::string path) { return {"DELETE", std::move(path), nullptr}; }
// A listing as the adapter sends it: a GET with "list=true".
inline SentRequest List(std::string path) { return {"GET", path + "?list=true", nullptr}; }

// A secret store for handlers that must not touch one: every call fails.
class NoStorage : public vault::Storage {
 public:
  runkit::Status Delete(const runkit::Context&, const std::string&) override { return refuse(); }
  runkit::Result<vault::Secret> Get(const runkit::Context&, const std::string&) override {
    return refuse();
  }
  runkit::Result<std::vector<vault::Secret>> List(const runkit::Context&,
                                                  const std::string&) override {
    return refuse();
  }
  runkit::Status Set(const runkit::Context&, const std::string&, const std::string&,
                     const std::optional<vault::Metadata>&) override {
    return refuse();
  }

 private:
  static std::unexpected<runkit::Error> refuse() {
    return runkit::Fail("the Vault operation tests have no secret store");
  }
};

// A VaultAPI that answers from a script, for answer shapes the stand-in never gives. Reads
// and writes are looked up as "GET <path>" / "PUT <path>": `On` gives a path its answers, one
// per call in order, the last one for every call after it; a path without answers answers
// "none" (no result, no error). Every read and write is recorded in `sent`.
class ScriptedVault : public vault::VaultAPI {
 public:
  using Answer = runkit::Result<std::optional<vault::VaultSecret>>;
  Requests sent;

  void On(const std::string& key, std::vector<Answer> answers) {
    answers_[key] = std::move(answers);
  }
  void On(const std::string& key, Answer answer) { On(key, std::vector<Answer>{answer}); }

  runkit::Status Delete(const runkit::Context&, const std::string&) override { return unused(); }
  Answer List(const runkit::Context&, const std::string&) override { return unused(); }
  runkit::Result<vault::LoginResult> Login(const runkit::Context&, const std::string&,
                                           const Json&) override {
    return unused();
  }
  Answer Read(const runkit::Context&, const std::string& path) override {
    sent.push_back(Get(path));
    return answer("GET " + path);
  }
  runkit::Result<std::chrono::nanoseconds> RenewToken(const runkit::Context&, const std::string&,
                                                      std::chrono::nanoseconds) override {
    return unused();
  }
  runkit::Status RevokeToken(const runkit::Context&, const std::string&) override {
    return unused();
  }
  Answer Write(const runkit::Context&, const std::string& path, const Json& data) override {
    sent.push_back(Put(path, data));
    return answer("PUT " + path);
  }

 private:
  Answer answer(const std::string& key) {
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.empty()) return Answer(std::nullopt);
    Answer next = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return next;
  }
  static std::unexpected<runkit::Error> unused() { return runkit::Fail("not scripted"); }

  std::map<std::string, std::vector<Answer>> answers_;
};

// Runs `operation` with `inputs` on a handler over `api` (no secret store).
inline ServiceResponse RunScripted(vault::VaultAPI& api, const std::string& operation,
                                   const Json& inputs) {
  NoStorage storage;
  runkit::FakeClock clock;
  auto handler = service::NewHandler(storage, "", &api, clock);
  WorkflowCommand cmd;
  cmd.Operation = operation;
  cmd.InputVariables = inputs;
  auto resp = handler->HandleCommand(runkit::Context::Background(), cmd);
  EXPECT_TRUE(resp.has_value());
  return resp ? *resp : ServiceResponse{};
}

class VaultOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin_.Start();
    ASSERT_TRUE(started) << started.error().message();
    // Each Vault request once: the operations' own failure paths are tested here, the
    // adapter's retries in its own tests (and in rerun_test.cc with the re-run rules).
    auto api =
        vault::NewHashiCorpVaultAPI(standin_.Address(), "", vault::RetrySettings{.retries = 0});
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    api_->setToken(standin_.RootToken());
    handler_ = service::NewHandler(storage_, "", api_.get(), clock_);
    noVaultHandler_ = service::NewHandler(storage_, "", nullptr, clock_);
  }

  void TearDown() override { standin_.Stop(); }

  // Runs `operation` with `inputs` (null: no input variables) and returns the response.
  ServiceResponse Run(const std::string& operation, Json inputs = Json::object()) {
    return runOn(*handler_, operation, std::move(inputs));
  }
  // The same, on a handler built without a Vault adapter (the in-memory configuration).
  ServiceResponse RunWithoutVault(const std::string& operation, Json inputs = Json::object()) {
    return runOn(*noVaultHandler_, operation, std::move(inputs));
  }

  // The outputs of a run; a failed run fails the test and gives null.
  Json Outputs(const std::string& operation, Json inputs = Json::object()) {
    ServiceResponse resp = Run(operation, std::move(inputs));
    EXPECT_EQ(resp.Status, "success") << resp.ErrorCode << ": " << resp.ErrorMessage;
    return resp.Status == "success" ? resp.OutputVariables : Json(nullptr);
  }

  // "<code>: <message>" of a failed run, checking that it carries no outputs; "success" when
  // the run succeeded.
  std::string Failure(const std::string& operation, Json inputs = Json::object()) {
    return describe(Run(operation, std::move(inputs)));
  }
  static std::string describe(const ServiceResponse& resp) {
    if (resp.Status == "success") return "success";
    EXPECT_EQ(resp.Status, "error");
    EXPECT_TRUE(resp.OutputVariables.is_null()) << resp.OutputVariables.dump();
    return resp.ErrorCode + ": " + resp.ErrorMessage;
  }

  // The requests of the last Run, in order.
  Requests Sent() const {
    Requests out;
    for (const auto& r : standin_.Requests()) {
      std::string path = r.path.starts_with("/v1/") ? r.path.substr(4) : r.path;
      if (!r.query.empty()) path += "?" + r.query;
      out.push_back({r.method, std::move(path), r.body.empty() ? Json(nullptr) : r.Json()});
    }
    return out;
  }

  // A request to the stand-in's state with the root token, unrecorded and without faults.
  StandinResponse Call(const std::string& method, const std::string& path,
                       const Json& body = nullptr) {
    return standin_.Call(method, path, body);
  }

  // The adapter's text for a refusal that FailPath made.
  std::string VaultError(const std::string& method, const std::string& path, int status,
                         const std::string& message) const {
    return fmt::format("Error making API request.\n\nURL: {} {}/v1/{}\nCode: {}. Errors:\n\n* {}",
                       method, standin_.Address(), path, status, message);
  }

  // The adapter the handler uses, for computing the exact error text of a failing request.
  vault::HashiCorpVaultAPI& api() { return *api_; }
  // The message of the error that `result` (a Status or Result) carries; "" when it has none.
  template <typename R>
  static std::string ErrorText(const R& result) {
    return result ? std::string() : result.error().message();
  }

  VaultStandin standin_;
  runkit::FakeClock clock_;

  // Runs `operation` with `inputs` on `handler` (for a handler over a secret store of the
  // test's own), with the command's 30-second deadline.
  ServiceResponse runOn(service::Handler& handler, const std::string& operation, Json inputs) {
    standin_.ClearRequests();
    WorkflowCommand cmd;
    cmd.CommandID = "cmd-1";
    cmd.InstanceID = "inst-1";
    cmd.Operation = operation;
    cmd.InputVariables = std::move(inputs);
    runkit::NumbersToDouble(cmd.InputVariables);  // as the command reader delivers them
    auto [ctx, cancel] =
        runkit::WithTimeout(runkit::Context::Background(), std::chrono::seconds(30));
    runkit::CancelOnExit release(cancel);
    auto resp = handler.HandleCommand(ctx, cmd);
    EXPECT_TRUE(resp.has_value());
    return resp ? *resp : ServiceResponse{};
  }

 private:
  NoStorage storage_;
  std::unique_ptr<vault::HashiCorpVaultAPI> api_;
  std::unique_ptr<service::Handler> handler_;
  std::unique_ptr<service::Handler> noVaultHandler_;
};

}  // namespace keystrel::testing
