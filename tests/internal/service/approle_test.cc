// AppRole administration against the Vault stand-in: the bootstrap with its partial failures,
// the two single-role forms, reading, listing, deleting and secret IDs (which never reach the
// log).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ApproleTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // mount request below would run against a half-built fixture.
    if (HasFatalFailure()) return;
    // Every role path in these tests lies under this mount, so it has to exist before the first
    // role is written. Dividing by 100 accepts 200 and 204 alike.
    ASSERT_EQ(Call("PUT", "sys/auth/approle", {{"type", "approle"}}).status / 100, 2);
  }

  // The role ID the stand-in keeps for `role`, or "" when the role does not exist.
  std::string roleID(const std::string& role) {
    auto got = Call("GET", "auth/approle/role/" + role + "/role-id");
    // An empty answer covers any status other than 200. Tests that compare an output with this
    // value first assert that it is not empty, since two empty texts would also match.
    return got.status == 200 ? got.body["data"]["role_id"].get<std::string>() : "";
  }
  bool roleExists(const std::string& role) {
    return Call("GET", "auth/approle/role/" + role).status == 200;
  }
  Json storedPolicy(const std::string& name) {
    auto got = Call("GET", "sys/policies/acl/" + name);
    // Null stands for a policy that could not be read, so callers can test for absence with
    // is_null() or a comparison with nullptr.
    return got.status == 200 ? got.body["data"]["policy"] : Json(nullptr);
  }
  void createRole(const std::string& role, const Json& payload) {
    // The assertion ends only this helper, not the calling test. The payload goes to the server as
    // given, which lets a test choose between the "policies" and "token_policies" keys.
    ASSERT_EQ(Call("PUT", "auth/approle/role/" + role, payload).status / 100, 2) << role;
  }
};

std::string credsPolicy(const std::string& role) {
  return "\npath \"ansible/data/ad/creds/" + role + "/*\" {\n    capabilities = [\"read\"]\n}\n";
}

// The three requests init-approle sends for one role.
Requests bootstrapRequests(const std::string& role, Json tokenPolicies) {
  // The order matters, because Sent() is compared as a sequence: the policy comes first, then the
  // role that names it, then the role ID. The TTL is a number of seconds here, not a text such as
  // "1h".
  return {
      Put("sys/policies/acl/" + role, {{"policy", credsPolicy(role)}}),
      Put("auth/approle/role/" + role,
          {{"role_name", role}, {"token_policies", std::move(tokenPolicies)}, {"token_ttl", 3600}}),
      Get("auth/approle/role/" + role + "/role-id")};
}

// Joins the parts in the order given, so the result reads as one run of requests across several
// roles.
Requests concat(std::initializer_list<Requests> parts) {
  Requests out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ApproleTest, InitApproleSetsUpEachQualifyingRole) {
  // Only "a" and "b" qualify. The number 5, the empty name, the missing name and the numeric name
  // are passed over without an error.
  const Json roles = Json::array({
      {{"name", "a"}},
      5,
      {{"name", ""}},
      {{"policies", {"p"}}},
      {{"name", 7}},
      {{"name", "b"}, {"policies", {"p", "", 3, "b"}}},
  });
  runkit::LogCapture log;
  Json out = Outputs("init-approle", {{"approle_roles", roles}});
  // The token policies are "default", then the listed texts, then the role's own name. For "b" the
  // list p, "", 3, b loses only the number: the empty text stays, and "b" appears twice because
  // the own name is added without a check for duplicates.
  EXPECT_EQ(Sent(), concat({bootstrapRequests("a", {"default", "a"}),
                            bootstrapRequests("b", {"default", "p", "", "b", "b"})}));
  ASSERT_FALSE(roleID("a").empty());
  // The roles come back in input order, and skipped entries leave no gap or placeholder.
  EXPECT_EQ(out, (Json{{"roles",
                        {{{"name", "a"}, {"role_id", roleID("a")}},
                         {{"name", "b"}, {"role_id", roleID("b")}}}}}));
  EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Initialized AppRole roles: count=2"));
  EXPECT_EQ(storedPolicy("a"), credsPolicy("a"));
}

TEST_F(ApproleTest, TheServerRefusesTheUnquotedCredentialsPolicy) {
  // The same policy as credsPolicy("a") but without quotes around the path and the capability. The
  // 400 shows that those quotes are needed for the bootstrap to work at all.
  auto refused =
      Call("PUT", "sys/policies/acl/a",
           {{"policy", "\npath ansible/data/ad/creds/a/* {\n    capabilities = [read]\n}\n"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body.dump(), HasSubstr("failed to parse policy"));
}

TEST_F(ApproleTest, InitApproleWithNothingToDo) {
  // An empty array and an array with no objects in it behave alike: success, no requests and a
  // logged count of 0.
  for (const Json& roles : {Json::array(), Json::array({1, "x", Json::array()})}) {
    SCOPED_TRACE(roles.dump());
    runkit::LogCapture log;
    // With no role set up, "roles" is null and not an empty array, a difference that callers of
    // the operation can see.
    EXPECT_EQ(Outputs("init-approle", {{"approle_roles", roles}}), (Json{{"roles", nullptr}}));
    EXPECT_EQ(Sent(), Requests{});
    EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Initialized AppRole roles: count=0"));
  }
}

TEST_F(ApproleTest, InitApproleNeedsAnArray) {
  // The four inputs are a missing key, null, a text that holds a JSON array, and a single role
  // object outside an array. The text is not parsed and the lone object is not wrapped, so all of
  // them are refused before any request or log line.
  for (const Json& inputs :
       {Json::object(), Json{{"approle_roles", nullptr}},
        Json{{"approle_roles", R"([{"name":"a"}])"}}, Json{{"approle_roles", {{"name", "a"}}}}}) {
    SCOPED_TRACE(inputs.dump());
    runkit::LogCapture log;
    EXPECT_EQ(Failure("init-approle", inputs),
              "invalid_input: approle_roles is required and must be an array");
    EXPECT_EQ(Sent(), Requests{});
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(ApproleTest, InitApproleStopsAtTheFirstFailingRoleAndKeepsEarlierWrites) {
  const Json roles = Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}});
  struct Case {
    const char* name;
    const char* failPath;
    Requests want;
    const char* messagePrefix;
    // Whether policy b is on the server afterwards. Nothing is rolled back, so when the role write
    // fails, the policy written just before it stays.
    bool failingPolicyStays;
  };
  const Case cases[] = {
      {"policy write of b fails", "sys/policies/acl/b",
       concat({bootstrapRequests("a", {"default", "a"}),
               {Put("sys/policies/acl/b", {{"policy", credsPolicy("b")}})}}),
       "policy_create_error: Failed to create policy b: ", false},
      {"role write of b fails", "auth/approle/role/b",
       concat({bootstrapRequests("a", {"default", "a"}),
               {Put("sys/policies/acl/b", {{"policy", credsPolicy("b")}}),
                Put("auth/approle/role/b", {{"role_name", "b"},
                                            {"token_policies", {"default", "b"}},
                                            {"token_ttl", 3600}})}}),
       "approle_create_error: Failed to create AppRole auth/approle/role/b: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so what the previous case wrote is removed first. Otherwise a
    // leftover role "a" or policy "b" could satisfy or break the checks below. The statuses are
    // ignored because there is nothing to delete on the first pass.
    for (const char* r : {"a", "b", "c"}) {
      Call("DELETE", std::string("auth/approle/role/") + r);
      Call("DELETE", std::string("sys/policies/acl/") + r);
    }
    // The fault of the previous case has to go. With the policy fault of b still set, the second
    // case would never get as far as the role write.
    standin_.ClearFaults();
    standin_.FailPath("PUT", c.failPath, 500, "storage down");
    runkit::LogCapture log;
    auto resp = Run("init-approle", {{"approle_roles", roles}});
    EXPECT_EQ(Sent(), c.want);
    // Repeats the failed request, the last one in the expected list, while the fault is still set.
    // This yields the client's own error text, so the test need not spell it out. Sent() was
    // checked before this, so the repeat can't be taken for a request of the operation.
    const std::string err =
        ErrorText(api().Write(runkit::Context::Background(), c.failPath, c.want.back().body));
    EXPECT_EQ(describe(resp), c.messagePrefix + err);
    EXPECT_EQ(log.Text(), "");
    EXPECT_TRUE(roleExists("a"));
    EXPECT_EQ(storedPolicy("a"), credsPolicy("a"));
    // A failed policy write expects null here, and a failed role write expects the policy to be
    // present.
    EXPECT_EQ(storedPolicy("b").is_null(), !c.failingPolicyStays);
    EXPECT_FALSE(roleExists("b"));
    // The loop stops at b, so neither the role nor the policy of c is ever written, while the
    // complete set-up of a remains.
    EXPECT_FALSE(roleExists("c"));
    EXPECT_EQ(storedPolicy("c"), nullptr);
  }
}

// The role ID is read after the role is written (or read). When that read fails, the
// operation still succeeds, the role stays, and the answer is the one a readable role ID gives
// with the role ID empty.
TEST_F(ApproleTest, AnUnreadableRoleIDLeavesOnlyTheRoleIDEmpty) {
  // get_approle needs a role that already exists. The other two operations create theirs.
  createRole("svc", {{"token_policies", {"p"}}});
  struct Case {
    const char* operation;
    Json inputs;
    std::string role;
    const char* roleIDAt;  // where the outputs hold the role ID
  } cases[] = {
      {"init-approle", {{"approle_roles", {{{"name", "a"}}}}}, "a", "/roles/0/role_id"},
      {"create_approle", {{"role_name", "app"}, {"policies", {"a"}}}, "app", "/role_id"},
      {"get_approle", {{"role_name", "svc"}}, "svc", "/role_id"},
  };
  struct Fault {
    int status;
    // A refusal and a server error are tolerated in the same way, so neither status may turn into
    // a failed operation.
    const char* message;
  } faults[] = {{403, "permission denied"}, {500, "storage down"}};
  for (const auto& c : cases) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(fault.status));
      standin_.FailPath("GET", "auth/approle/role/" + c.role + "/role-id", fault.status,
                        fault.message);
      // The operation runs twice on the same inputs, first with the role ID read failing and then
      // with it working. Blanking the role ID in the second answer must give exactly the first,
      // which proves that no other field changes.
      const Json unreadable = Outputs(c.operation, c.inputs);
      standin_.ClearFaults();
      EXPECT_TRUE(roleExists(c.role));

      Json readable = Outputs(c.operation, c.inputs);
      const Json::json_pointer at(c.roleIDAt);
      // The field must already be there. Assigning through the pointer to a missing field would
      // add it and blur the comparison.
      ASSERT_TRUE(readable.contains(at)) << readable.dump();
      // Rules out a match between two empty texts in the next check.
      EXPECT_NE(roleID(c.role), "");
      EXPECT_EQ(readable[at], roleID(c.role));
      readable[at] = "";
      EXPECT_EQ(unreadable, readable);
    }
  }
}

TEST_F(ApproleTest, CreateApproleRoleWritesDefaultFirstAndWholeSeconds) {
  struct Case {
    const char* name;
    Json inputs;
    Json tokenPolicies;
    int64_t ttl;
  };
  // Each case overrides one input and leaves the rest at the defaults, which are the single policy
  // "default" and 3600 seconds. The text " p1, , p2 ," splits into four pieces, of which only p1
  // and p2 survive trimming. "1h30m" becomes 3600 + 1800 = 5400, and "1.9s" is cut to 1, not
  // rounded to 2. A TTL that can't be parsed falls back to 3600 without an error.
  const Case cases[] = {
      {"defaults", Json::object(), {"default"}, 3600},
      {"comma text trimmed, empty pieces dropped",
       {{"policies", " p1, , p2 ,"}},
       {"default", "p1", "p2"},
       3600},
      {"an array of policies counts as absent", {{"policies", {"p1"}}}, {"default"}, 3600},
      {"2m", {{"token_ttl", "2m"}}, {"default"}, 120},
      {"1h", {{"token_ttl", "1h"}}, {"default"}, 3600},
      {"1h30m", {{"token_ttl", "1h30m"}}, {"default"}, 5400},
      {"fraction dropped", {{"token_ttl", "1.9s"}}, {"default"}, 1},
      {"unparsable", {{"token_ttl", "abc"}}, {"default"}, 3600},
      {"no unit", {{"token_ttl", "90"}}, {"default"}, 3600},
      {"empty", {{"token_ttl", ""}}, {"default"}, 3600},
      {"a number counts as absent", {{"token_ttl", 90}}, {"default"}, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs = c.inputs;
    inputs["role_name"] = "svc";
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("create-approle-role", inputs), (Json{{"role", "svc"}, {"created", true}}));
    // Unlike the bootstrap, this form sends no role_name in the body and does not read the role ID
    // afterwards.
    EXPECT_EQ(Sent(), (Requests{Put("auth/approle/role/svc",
                                    {{"token_policies", c.tokenPolicies}, {"token_ttl", c.ttl}})}));
    EXPECT_THAT(LogMessages(log.Text()),
                ElementsAre("Creating AppRole role", "Created Approle role: svc"));
    // Reads the TTL back from the server to show that it took the number as whole seconds.
    EXPECT_EQ(Call("GET", "auth/approle/role/svc").body["data"]["token_ttl"], c.ttl);
  }
}

TEST_F(ApproleTest, CreateApproleRoleFailures) {
  // A name that is absent, empty or not a text gives the same error, and the check comes before
  // the first log line.
  for (const Json& inputs : {Json::object(), Json{{"role_name", ""}}, Json{{"role_name", 1}}}) {
    SCOPED_TRACE(inputs.dump());
    runkit::LogCapture log;
    EXPECT_EQ(Failure("create-approle-role", inputs), "invalid_input: role_name is required");
    EXPECT_EQ(Sent(), Requests{});
    EXPECT_EQ(log.Text(), "");
  }

  standin_.FailPath("PUT", "auth/approle/role/svc", 500, "storage down");
  runkit::LogCapture log;
  auto resp = Run("create-approle-role", {{"role_name", "svc"}});
  const Json payload{{"token_policies", {"default"}}, {"token_ttl", 3600}};
  EXPECT_EQ(Sent(), (Requests{Put("auth/approle/role/svc", payload)}));
  EXPECT_EQ(
      describe(resp),
      "role_create_error: Failed to create AppRole role auth/approle/role/svc: " +
          ErrorText(api().Write(runkit::Context::Background(), "auth/approle/role/svc", payload)));
  // The first message is logged before the request, so it remains when the write fails. The
  // "Created" message needs a successful write.
  EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Creating AppRole role"));
}

TEST_F(ApproleTest, CreateApproleWritesTheTextsAndReadsTheRoleID) {
  struct Case {
    const char* name;
    Json inputs;
    Json payload;
    Json policies;
    const char* tokenTTL;
  };
  // This form differs from create-approle-role. It takes the policies as an array, joins the texts
  // with commas under "policies", and passes durations on as text without converting them to
  // seconds. An empty duration counts as absent: the two token TTLs then take 24h and 72h, while
  // secret_id_ttl is left out of the payload.
  const Case cases[] = {
      {"defaults; non-text policies ignored",
       {{"policies", {"a", 1, "b"}}},
       {{"policies", "a,b"}, {"token_ttl", "24h"}, {"token_max_ttl", "72h"}},
       {"a", "b"},
       "24h"},
      {"empty texts take the defaults",
       {{"policies", {"a"}}, {"token_ttl", ""}, {"token_max_ttl", ""}, {"secret_id_ttl", ""}},
       {{"policies", "a"}, {"token_ttl", "24h"}, {"token_max_ttl", "72h"}},
       {"a"},
       "24h"},
      {"all texts given",
       {{"policies", {"a", "b"}},
        {"token_ttl", "1h"},
        {"token_max_ttl", "4h"},
        {"secret_id_ttl", "10m"}},
       {{"policies", "a,b"},
        {"token_ttl", "1h"},
        {"token_max_ttl", "4h"},
        {"secret_id_ttl", "10m"}},
       {"a", "b"},
       "1h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs = c.inputs;
    inputs["role_name"] = "app";
    runkit::LogCapture log;
    Json out = Outputs("create_approle", inputs);
    EXPECT_EQ(Sent(), (Requests{Put("auth/approle/role/app", c.payload),
                                Get("auth/approle/role/app/role-id")}));
    ASSERT_FALSE(roleID("app").empty());
    // The policies come back as an array of the texts that were kept, not as the joined text that
    // was sent. The TTL is the text actually used, default included.
    EXPECT_EQ(out, (Json{{"role_name", "app"},
                         {"role_id", roleID("app")},
                         {"policies", c.policies},
                         {"token_ttl", c.tokenTTL},
                         {"created", true}}));
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(ApproleTest, CreateApproleFailures) {
  struct Case {
    Json inputs;
    const char* failure;
  };
  // The name is checked before the policies. A comma text, which create-approle-role accepts,
  // counts as no policy here, and so does an array such as [1, true] whose elements are all
  // dropped.
  const Case cases[] = {
      {Json::object(), "invalid_input: role_name is required"},
      {{{"policies", {"a"}}}, "invalid_input: role_name is required"},
      {{{"role_name", "app"}}, "invalid_input: at least one policy is required"},
      {{{"role_name", "app"}, {"policies", "a,b"}},
       "invalid_input: at least one policy is required"},
      {{{"role_name", "app"}, {"policies", Json::array()}},
       "invalid_input: at least one policy is required"},
      {{{"role_name", "app"}, {"policies", {1, true}}},
       "invalid_input: at least one policy is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.dump());
    EXPECT_EQ(Failure("create_approle", c.inputs), c.failure);
    EXPECT_EQ(Sent(), Requests{});
  }

  standin_.FailPath("PUT", "auth/approle/role/app", 500, "storage down");
  auto resp = Run("create_approle", {{"role_name", "app"}, {"policies", {"a"}}});
  const Json payload{{"policies", "a"}, {"token_ttl", "24h"}, {"token_max_ttl", "72h"}};
  // The role ID read belongs to the success path only, so a failed write is the last request.
  EXPECT_EQ(Sent(), (Requests{Put("auth/approle/role/app", payload)}));
  EXPECT_EQ(describe(resp), "vault_error: failed to create approle app: " +
                                ErrorText(api().Write(runkit::Context::Background(),
                                                      "auth/approle/role/app", payload)));
}

TEST_F(ApproleTest, GetApproleReadsTheRoleAndItsID) {
  // The two roles differ in the key their policies were written under, which decides whether the
  // server's answer can carry "policies".
  createRole("legacy", {{"policies", {"p1"}}, {"token_ttl", 600}});
  createRole("modern", {{"token_policies", {"p1"}}});
  for (const char* role : {"legacy", "modern"}) {
    SCOPED_TRACE(role);
    // Taken straight from the server, because the operation must hand this object on whole under
    // "data" besides picking single fields out of it.
    const Json data = Call("GET", std::string("auth/approle/role/") + role).body["data"];
    Json out = Outputs("get_approle", {{"role_name", role}});
    EXPECT_EQ(Sent(), (Requests{Get(std::string("auth/approle/role/") + role),
                                Get(std::string("auth/approle/role/") + role + "/role-id")}));
    // The contains check is needed because the data is const, and reading a missing key of a const
    // Json through operator[] is undefined.
    EXPECT_EQ(out, (Json{{"role_name", role},
                         {"role_id", roleID(role)},
                         {"policies", data.contains("policies") ? data["policies"] : Json(nullptr)},
                         {"token_ttl", data["token_ttl"]},
                         {"data", data}}));
  }
  // A role that never had legacy policies has none in its data: the output holds null.
  EXPECT_EQ(Outputs("get_approle", {{"role_name", "modern"}})["policies"],
            Call("GET", "auth/approle/role/modern").body["data"].value("policies", Json(nullptr)));
}

TEST_F(ApproleTest, GetApproleFailures) {
  // An absent role gets its own error code, and the role ID is not asked for.
  EXPECT_EQ(Failure("get_approle", {{"role_name", "ghost"}}), "not_found: approle ghost not found");
  EXPECT_EQ(Sent(), (Requests{Get("auth/approle/role/ghost")}));

  EXPECT_EQ(Failure("get_approle", {{"role_name", ""}}), "invalid_input: role_name is required");
  EXPECT_EQ(Sent(), Requests{});

  // A refused read must not look like an absent role, so it is reported as vault_error along with
  // the client's error text.
  standin_.FailPath("GET", "auth/approle/role/x", 403, "permission denied");
  auto resp = Run("get_approle", {{"role_name", "x"}});
  EXPECT_EQ(Sent(), (Requests{Get("auth/approle/role/x")}));
  EXPECT_EQ(describe(resp),
            "vault_error: failed to get approle x: " +
                ErrorText(api().Read(runkit::Context::Background(), "auth/approle/role/x")));
}

TEST_F(ApproleTest, ListApproles) {
  // With no roles the answer is an empty array and a count of 0, where init-approle answers null
  // for an empty result.
  EXPECT_EQ(Outputs("list_approles"), (Json{{"approles", Json::array()}, {"count", 0}}));
  EXPECT_EQ(Sent(), (Requests{List("auth/approle/role")}));

  createRole("beta", {{"token_policies", {"p"}}});
  createRole("alpha", {{"token_policies", {"p"}}});
  // The expected names come from the server's own listing, so the test fixes the set of keys but
  // relies on no order of its own.
  const Json keys =
      standin_.Call("GET", "auth/approle/role", nullptr, "list=true").body["data"]["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(Outputs("list_approles"), (Json{{"approles", keys}, {"count", 2}}));

  // The fault is set for GET because a listing travels as a GET with list=true, as in the direct
  // call above.
  standin_.FailPath("GET", "auth/approle/role", 500, "storage down");
  EXPECT_EQ(Failure("list_approles"),
            "vault_error: failed to list approles: " +
                ErrorText(api().List(runkit::Context::Background(), "auth/approle/role")));
}

TEST_F(ApproleTest, DeleteApprole) {
  createRole("old", {{"token_policies", {"p"}}});
  runkit::LogCapture log;
  EXPECT_EQ(Outputs("delete_approle", {{"role_name", "old"}}),
            (Json{{"role", "old"}, {"deleted", true}}));
  EXPECT_EQ(Sent(), (Requests{Delete("auth/approle/role/old")}));
  EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Deleted AppRole: old"));
  EXPECT_FALSE(roleExists("old"));
}

TEST_F(ApproleTest, DeleteApproleFailures) {
  // The role is looked up under "role_name" only, so a value under "name" does not stand in for
  // it.
  EXPECT_EQ(Failure("delete_approle", {{"name", "old"}}), "invalid_input: role_name is required");
  EXPECT_EQ(Sent(), Requests{});

  standin_.FailPath("DELETE", "auth/approle/role/old", 500, "storage down");
  runkit::LogCapture log;
  auto resp = Run("delete_approle", {{"role_name", "old"}});
  EXPECT_EQ(Sent(), (Requests{Delete("auth/approle/role/old")}));
  EXPECT_EQ(describe(resp),
            "delete_approle_error: Failed to delete AppRole old: " +
                ErrorText(api().Delete(runkit::Context::Background(), "auth/approle/role/old")));
  // The deletion is logged after it succeeds, so a failed one leaves no message.
  EXPECT_EQ(log.Text(), "");
}

// A role name that climbs out of the AppRole mount never reaches the server.
TEST_F(ApproleTest, DeleteApproleRefusesANameWithDotSegments) {
  // Creates a mount that the name below would point at. In
  // auth/approle/role/../../../sys/mounts/team-secrets the three ".." segments cancel role,
  // approle and auth, which leaves sys/mounts/team-secrets, and a DELETE there would remove the
  // mount.
  ASSERT_EQ(Call("PUT", "sys/mounts/team-secrets", {{"type", "kv-v2"}}).status / 100, 2);
  auto resp = Run("delete_approle", {{"role_name", "../../../sys/mounts/team-secrets"}});
  // The refusal carries the same code as a delete that failed on the server, not invalid_input.
  // The empty request list is what tells the two apart.
  EXPECT_EQ(resp.ErrorCode, "delete_approle_error");
  EXPECT_EQ(Sent(), Requests{});
  EXPECT_EQ(Call("GET", "sys/mounts/team-secrets").status, 200);
}

TEST_F(ApproleTest, RotateSecretIDSendsTheMetadataAsJSONText) {
  createRole("svc", {{"token_policies", {"p"}}});
  struct Case {
    const char* name;
    Json inputs;
    const char* metadataText;
  };
  // The metadata is sent as one JSON text with its keys sorted, so "env" precedes "team" although
  // the input names "team" first. Anything but an object is replaced with "{}", including a text
  // that itself holds JSON.
  const Case cases[] = {
      {"object",
       {{"metadata", {{"team", "payments"}, {"env", "prod"}}}},
       R"({"env":"prod","team":"payments"})"},
      {"absent", Json::object(), "{}"},
      {"a text counts as absent", {{"metadata", R"({"team":"x"})"}}, "{}"},
      {"an array counts as absent", {{"metadata", {"team"}}}, "{}"},
  };
  // Both spellings of the operation must behave alike, so each runs through all the cases.
  for (const char* op : {"rotate-approle-secret-id", "rotate_approle_secret_id"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op) + ": " + c.name);
      Json inputs = c.inputs;
      inputs["role_name"] = "svc";
      runkit::LogCapture log;
      Json out = Outputs(op, inputs);
      EXPECT_EQ(Sent(),
                (Requests{Put("auth/approle/role/svc/secret-id", {{"metadata", c.metadataText}})}));
      ASSERT_TRUE(out["secret_id"].is_string());
      const std::string secretID = out["secret_id"];
      // The log check below depends on this, since an empty text is found in every log.
      ASSERT_FALSE(secretID.empty());
      EXPECT_FALSE(out["secret_id_accessor"].get<std::string>().empty());
      // Together with the field checks around it, the size proves that the answer has no further
      // members.
      EXPECT_EQ(out.size(), 4u);
      EXPECT_EQ(out["role_name"], "svc");
      EXPECT_EQ(out["rotated"], true);
      EXPECT_THAT(log.Text(), Not(HasSubstr(secretID)));

      // The secret ID is real: it logs in, and carries the metadata that was sent.
      auto login =
          Call("PUT", "auth/approle/login", {{"role_id", roleID("svc")}, {"secret_id", secretID}});
      ASSERT_EQ(login.status, 200) << login.body.dump();
      // Compares the pairs and not the text, because the login answers with separate metadata
      // fields. For "{}" the loop has nothing to check.
      const Json sent = Json::parse(c.metadataText);
      for (const auto& [k, v] : sent.items()) {
        EXPECT_EQ(login.body["auth"]["metadata"][k], v) << k;
      }
    }
  }
}

TEST_F(ApproleTest, TheServerRefusesSecretIDMetadataAsAnObject) {
  createRole("svc", {{"token_policies", {"p"}}});
  // Shows why the rotate operations turn the metadata into text: the server answers 400 to the
  // same content sent as an object.
  auto refused = Call("PUT", "auth/approle/role/svc/secret-id", {{"metadata", {{"team", "x"}}}});
  EXPECT_EQ(refused.status, 400) << refused.body.dump();
}

TEST_F(ApproleTest, RotateSecretIDFailures) {
  EXPECT_EQ(Failure("rotate_approle_secret_id", {{"metadata", Json::object()}}),
            "invalid_input: role_name is required");
  EXPECT_EQ(Sent(), Requests{});

  runkit::LogCapture log;
  // The operation does not check first whether the role exists. It sends the write and passes the
  // server's refusal on.
  auto resp = Run("rotate-approle-secret-id", {{"role_name", "ghost"}});
  const Json payload{{"metadata", "{}"}};
  EXPECT_EQ(Sent(), (Requests{Put("auth/approle/role/ghost/secret-id", payload)}));
  const std::string err = ErrorText(
      api().Write(runkit::Context::Background(), "auth/approle/role/ghost/secret-id", payload));
  // Makes sure that the repeated request failed for the expected reason before its text is used in
  // the comparison.
  EXPECT_THAT(err, HasSubstr("does not exist"));
  EXPECT_EQ(describe(resp), "vault_error: failed to rotate secret_id for ghost: " + err);
  EXPECT_EQ(log.Text(), "");
}

// A role read that the server answers without data: the outputs hold null where the data
// would be. The stand-in always answers a role with its data, so a scripted VaultAPI plays it.
TEST(ApproleAnswerShapes, ARoleReadWithoutDataAnswersNullData) {
  ScriptedVault api;
  // Answers are registered by method and path. Here the read itself succeeds but its data is null,
  // which must not be reported as not_found.
  api.On("GET auth/approle/role/svc", vault::VaultSecret{.Data = nullptr});
  api.On("GET auth/approle/role/svc/role-id", vault::VaultSecret{.Data = {{"role_id", "rid-1"}}});
  ServiceResponse resp = RunScripted(api, "get_approle", {{"role_name", "svc"}});
  ASSERT_EQ(resp.Status, "success") << resp.ErrorMessage;
  EXPECT_EQ(resp.OutputVariables, (Json{{"role_name", "svc"},
                                        {"role_id", "rid-1"},
                                        {"policies", nullptr},
                                        {"token_ttl", nullptr},
                                        {"data", nullptr}}));

  // Data without members is data: an empty object, with the missing keys null.
  api.On("GET auth/approle/role/svc", vault::VaultSecret{.Data = Json::object()});
  resp = RunScripted(api, "get_approle", {{"role_name", "svc"}});
  ASSERT_EQ(resp.Status, "success") << resp.ErrorMessage;
  // Null data and an empty object stay distinct in the output, while a missing member reads as
  // null in both cases.
  EXPECT_EQ(resp.OutputVariables.at("data"), Json::object());
  EXPECT_EQ(resp.OutputVariables.at("policies"), nullptr);
}

}  // namespace
}  // namespace keystrel::testing
