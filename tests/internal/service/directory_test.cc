// The directory-account password operations against the Vault stand-in's "ad" engine, and the
// answer shapes the engine does not produce against a scripted VaultAPI.
#include <gtest/gtest.h>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::testing {
namespace {

// Gives each test an "ad" engine that is mounted, configured and holds the single role "app".
// Tests that need a missing role ask for "nobody", which SetUp does not create.
class DirectoryTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the calls below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The mount has to come first, because the configuration and the role are both written below
    // ad/.
    ASSERT_LT(Call("POST", "sys/mounts/ad", {{"type", "ad"}}).status, 300);
    ASSERT_LT(Call("POST", "ad/config",
                   {{"binddn", "cn=vault,dc=example,dc=com"},
                    {"bindpass", "bind-secret"},
                    {"url", "ldaps://dc.example.com"}})
                  .status,
              300);
    ASSERT_LT(
        Call("POST", "ad/roles/app", {{"service_account_name", "svc-app@example.com"}}).status,
        300);
  }

  // The credential as Vault hands it out now.
  Json Creds(const std::string& role) { return Call("GET", "ad/creds/" + role).body["data"]; }
};

// Each case runs through both operations, since they share the rule for finding the role. A value
// that is empty or not a text counts as absent: with role_name 3 and role "app" the answer names
// "app", and with role_name 3 alone the command is refused.
TEST_F(DirectoryTest, RoleComesFromRoleNameOrRole) {
  struct Case {
    std::string name;
    Json inputs;
    std::string role;  // empty: refused
  } cases[] = {
      {"role_name", {{"role_name", "app"}}, "app"},
      {"role only", {{"role", "app"}}, "app"},
      {"role_name wins", {{"role_name", "app"}, {"role", "other"}}, "app"},
      {"empty role_name falls back", {{"role_name", ""}, {"role", "app"}}, "app"},
      {"number role_name falls back", {{"role_name", 3}, {"role", "app"}}, "app"},
      {"number and nothing else", {{"role_name", 3}}, ""},
      {"both empty", {{"role_name", ""}, {"role", ""}}, ""},
      {"nothing", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* op : {"get_ad_password", "rotate_ad_password"}) {
      SCOPED_TRACE(op);
      ServiceResponse resp = Run(op, c.inputs);
      if (c.role.empty()) {
        EXPECT_EQ(describe(resp), "invalid_input: role_name is required");
        // The refusal comes before the engine is asked, so no request may have gone out.
        EXPECT_TRUE(Sent().empty());
        continue;
      }
      ASSERT_EQ(resp.Status, "success") << resp.ErrorMessage;
      EXPECT_EQ(resp.OutputVariables["role_name"], c.role);
    }
  }
}

// The expected password is read from the engine after the operation, so the comparison relies on a
// plain read leaving the password as it is.
TEST_F(DirectoryTest, GetPasswordAnswersTheCurrentCredential) {
  runkit::LogCapture log;
  Json out = Outputs("get_ad_password", {{"role_name", "app"}});
  EXPECT_EQ(Sent(), (Requests{Get("ad/creds/app")}));
  Json creds = Creds("app");
  ASSERT_TRUE(creds.contains("current_password")) << creds.dump();
  EXPECT_EQ(out, (Json{{"username", creds["username"]},
                       {"password", creds["current_password"]},
                       {"role_name", "app"}}));
  // The comparison above would also hold if both sides were empty texts, so this rules that out.
  EXPECT_FALSE(out["password"].get<std::string>().empty());
  // An empty log also shows that the password was not written to it.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(DirectoryTest, RotateUsesTheRotateRoleEndpoint) {
  // Taken before the rotation, because the operation's answer carries no password and the change
  // can only be seen by comparing two reads.
  const Json before = Creds("app");
  runkit::LogCapture log;
  EXPECT_EQ(Outputs("rotate_ad_password", {{"role", "app"}}),
            (Json{{"role_name", "app"}, {"password_rotated", true}}));
  // The null payload means that the rotation request is sent without any data of its own.
  EXPECT_EQ(Sent(), (Requests{Put("ad/rotate-role/app", nullptr)}));
  EXPECT_NE(Creds("app")["current_password"], before["current_password"]);
  EXPECT_EQ(log.Text(), "");
  // The path of the original contract does not exist in the engine.
  EXPECT_EQ(Call("POST", "ad/rotate/app").status, 404);
}

TEST_F(DirectoryTest, Failures) {
  EXPECT_EQ(Failure("get_ad_password", {{"role_name", "nobody"}}),
            "ad_not_found: AD credential not found for role: nobody");
  EXPECT_EQ(Sent(), (Requests{Get("ad/creds/nobody")}));

  // The engine answers 500 for rotating an unknown role, so this ends as ad_rotate_error with the
  // whole Vault error attached, while the read above has its own ad_not_found code.
  const std::string rotate = Failure("rotate_ad_password", {{"role_name", "nobody"}});
  EXPECT_EQ(rotate, "ad_rotate_error: failed to rotate AD password: " +
                        VaultError("PUT", "ad/rotate-role/nobody", 500,
                                   "1 error occurred:\n\t* role nobody does not exist\n\n"));

  // The fault is set on the start of the path: "ad/creds/" also catches the read of ad/creds/app.
  standin_.FailPath("GET", "ad/creds/", 500, "ldap unreachable");
  EXPECT_EQ(Failure("get_ad_password", {{"role_name", "app"}}),
            "ad_error: failed to get AD password: " +
                VaultError("GET", "ad/creds/app", 500, "ldap unreachable"));
  standin_.FailPath("PUT", "ad/rotate-role/", 503, "standby");
  EXPECT_EQ(Failure("rotate_ad_password", {{"role_name", "app"}}),
            "ad_rotate_error: failed to rotate AD password: " +
                VaultError("PUT", "ad/rotate-role/app", 503, "standby"));
}

// ---------------------------------------------------------------------------------------------
// Credential shapes the engine never answers: a VaultAPI that replays one read.

ServiceResponse getPasswordFrom(std::optional<vault::VaultSecret> answer) {
  ScriptedVault api;
  api.On("GET ad/creds/app", std::move(answer));
  ServiceResponse resp = RunScripted(api, "get_ad_password", {{"role_name", "app"}});
  // A non-fatal check, so the response still goes back to the caller when the request differs.
  EXPECT_EQ(api.sent, (Requests{Get("ad/creds/app")}));
  return resp;
}

// Fixes the order in which the password is chosen: a non-empty text in current_password, then
// password, then an empty text. With current_password 5 and password "p" the answer is "p". With
// last_password alone the command still succeeds and the password is empty, so the old one is not
// handed out.
TEST(DirectoryCredentialShapes, PasswordFallbacks) {
  struct Case {
    std::string name;
    Json data;
    Json outputs;
  } cases[] = {
      {"current wins",
       {{"username", "u"}, {"current_password", "c"}, {"password", "p"}},
       {{"username", "u"}, {"password", "c"}, {"role_name", "app"}}},
      {"empty current falls back",
       {{"username", "u"}, {"current_password", ""}, {"password", "p"}},
       {{"username", "u"}, {"password", "p"}, {"role_name", "app"}}},
      {"current not a text",
       {{"current_password", 5}, {"password", "p"}},
       {{"username", ""}, {"password", "p"}, {"role_name", "app"}}},
      {"neither member",
       {{"last_password", "old"}},
       {{"username", ""}, {"password", ""}, {"role_name", "app"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceResponse resp = getPasswordFrom(vault::VaultSecret{.Data = c.data});
    EXPECT_EQ(resp.Status, "success");
    EXPECT_EQ(resp.OutputVariables, c.outputs);
  }
  // Here the read itself succeeds but yields no secret, which must give the same answer as a
  // missing role.
  ServiceResponse none = getPasswordFrom(std::nullopt);
  EXPECT_EQ(none.ErrorCode, "ad_not_found");
  EXPECT_EQ(none.ErrorMessage, "AD credential not found for role: app");
  // An answer without data (absent or null) is no credential.
  ServiceResponse noData = getPasswordFrom(vault::VaultSecret{.Data = nullptr});
  EXPECT_EQ(noData.ErrorCode, "ad_not_found");
  EXPECT_EQ(noData.ErrorMessage, "AD credential not found for role: app");
  // A data object without members is data: the credential's members are empty texts.
  ServiceResponse emptyData = getPasswordFrom(vault::VaultSecret{.Data = Json::object()});
  EXPECT_EQ(emptyData.Status, "success") << emptyData.ErrorMessage;
  EXPECT_EQ(emptyData.OutputVariables,
            (Json{{"username", ""}, {"password", ""}, {"role_name", "app"}}));
}

}  // namespace
}  // namespace keystrel::testing
