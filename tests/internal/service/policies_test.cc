// ACL policy creation (caller's text or the default text) and deletion, against the Vault
// stand-in, which parses every policy text as the real server does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::testing {
namespace {

using ::testing::ElementsAre;

class PoliciesTest : public VaultOperationsTest {
 protected:
  // The text the stand-in keeps for policy `name`, or null when it has none.
  Json storedPolicy(const std::string& name) {
    auto got = Call("GET", "sys/policies/acl/" + name);
    // Any status but 200 gives null, so a comparison with nullptr proves that the policy is
    // absent, and a comparison with a text fails if it is missing.
    return got.status == 200 ? got.body["data"]["policy"] : Json(nullptr);
  }
};

std::string folderPolicy(const std::string& folder) {
  return "path \"container-secret/data/" + folder +
         "/*\" {\n"
         "  capabilities = [\"read\", \"list\"]\n"
         "}\n"
         "path \"container-secret/metadata/" +
         folder +
         "/*\" {\n"
         "  capabilities = [\"list\"]\n"
         "}";
}

TEST_F(PoliciesTest, CreatePolicyWritesTheGivenOrTheDefaultText) {
  const std::string given = "path \"secret/data/app/*\" {\n  capabilities = [\"read\"]\n}\n";
  struct Case {
    const char* name;
    Json inputs;
    std::string policyName;
    std::string text;
  };
  // A name that is empty or not a text gives way to policy_name. A policy that is a number counts
  // as absent and yields the default text, while a usable text is sent with its outer blanks and
  // final newline kept.
  const Case cases[] = {
      {"given text, sent untrimmed",
       {{"name", "app"}, {"policy", "  " + given}},
       "app",
       "  " + given},
      {"policy_name when name is absent",
       {{"policy_name", "app"}, {"policy", given}},
       "app",
       given},
      {"policy_name when name is empty",
       {{"name", ""}, {"policy_name", "app"}, {"policy", given}},
       "app",
       given},
      {"policy_name when name is not a text",
       {{"name", 4}, {"policy_name", "app"}, {"policy", given}},
       "app",
       given},
      {"name wins over policy_name",
       {{"name", "first"}, {"policy_name", "second"}, {"policy", given}},
       "first",
       given},
      {"default: the folder named like the policy",
       {{"name", "ci-reader"}},
       "ci-reader",
       folderPolicy("ci-reader")},
      {"default: the team's folder, team trimmed",
       {{"name", "p"}, {"team", " \u00a0payments\t"}},
       "p",
       folderPolicy("*/payments")},
      {"default: a blank team falls back to the policy name",
       {{"name", "p"}, {"team", "   "}},
       "p",
       folderPolicy("p")},
      {"a number as policy counts as empty",
       {{"name", "p"}, {"policy", 12}},
       "p",
       folderPolicy("p")},
      {"team is read only without a policy",
       {{"name", "p"}, {"policy", given}, {"team", "t"}},
       "p",
       given},
  };
  // Both spellings of the operation must behave alike, so each case runs under each.
  for (const char* op : {"create-policy", "create_policy"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op) + ": " + c.name);
      // Several cases share the names "app" and "p"; without this delete, a text left by an
      // earlier case could satisfy the storedPolicy check.
      Call("DELETE", "sys/policies/acl/" + c.policyName);
      runkit::LogCapture log;
      EXPECT_EQ(Outputs(op, c.inputs), (Json{{"name", c.policyName}, {"created", true}}));
      EXPECT_EQ(Sent(), (Requests{Put("sys/policies/acl/" + c.policyName, {{"policy", c.text}})}));
      EXPECT_EQ(storedPolicy(c.policyName), c.text);
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST_F(PoliciesTest, CreatePolicyReplacesAnExistingPolicyWithTheSameRequest) {
  ASSERT_EQ(Outputs("create-policy", {{"name", "p"}})["created"], true);
  EXPECT_EQ(Outputs("create-policy", {{"name", "p"}, {"team", "t"}})["created"], true);
  EXPECT_EQ(Sent(), (Requests{Put("sys/policies/acl/p", {{"policy", folderPolicy("*/t")}})}));
  EXPECT_EQ(storedPolicy("p"), folderPolicy("*/t"));
}

// A quote in a team name stays inside the quoted path instead of closing it.
TEST_F(PoliciesTest, DefaultPolicyEscapesQuotesInNames) {
  const std::string team = R"(a" ] } path "sys/*)";
  // Each quote of the team name is expected with a backslash before it; the brackets, braces and
  // slash stay unchanged.
  const std::string text = folderPolicy(R"(*/a\" ] } path \"sys/*)");
  EXPECT_EQ(Outputs("create-policy", {{"name", "p"}, {"team", team}})["created"], true);
  EXPECT_EQ(Sent(), (Requests{Put("sys/policies/acl/p", {{"policy", text}})}));
  EXPECT_EQ(storedPolicy("p"), text);
}

TEST_F(PoliciesTest, CreatePolicyInputChecks) {
  struct Case {
    const char* name;
    Json inputs;
    const char* failure;
  };
  // Unlike a policy of another kind, a text made up of blanks is an error and does not fall back
  // to the default.
  const Case cases[] = {
      {"no name at all", {{"policy", "path \"a\" {}"}}, "invalid_input: name is required"},
      {"both names empty", {{"name", ""}, {"policy_name", ""}}, "invalid_input: name is required"},
      {"names of other kinds",
       {{"name", true}, {"policy_name", Json::array({"p"})}},
       "invalid_input: name is required"},
      {"policy of blanks only",
       {{"name", "p"}, {"policy", "   "}},
       "invalid_input: policy (HCL content) is required"},
      {"policy of Unicode blanks only",
       {{"name", "p"}, {"policy", "\n\u2003\t"}},
       "invalid_input: policy (HCL content) is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failure("create-policy", c.inputs), c.failure);
    // Bad inputs are refused before any request goes to Vault.
    EXPECT_EQ(Sent(), Requests{});
  }
}

TEST_F(PoliciesTest, CreatePolicyReportsTheServersRefusal) {
  const Json payload{{"policy", "path secret/* {\n  capabilities = [read]\n}\n"}};
  auto resp = Run("create-policy", {{"name", "bad"}, {"policy", payload["policy"]}});
  EXPECT_EQ(Sent(), (Requests{Put("sys/policies/acl/bad", payload)}));
  // Sends the same write directly to obtain the server's error, which the operation must pass on
  // after its own prefix.
  const std::string err =
      ErrorText(api().Write(runkit::Context::Background(), "sys/policies/acl/bad", payload));
  // Makes sure that the refusal is about parsing; otherwise the comparison below would also hold
  // for an unrelated error.
  EXPECT_THAT(err, ::testing::HasSubstr("failed to parse policy"));
  EXPECT_EQ(describe(resp), "vault_error: failed to create policy bad: " + err);
  EXPECT_EQ(storedPolicy("bad"), nullptr);
}

TEST_F(PoliciesTest, DeletePolicyDeletesByPolicyName) {
  ASSERT_EQ(Outputs("create-policy", {{"name", "old"}})["created"], true);
  runkit::LogCapture log;
  // Deletion answers with the member "policy", where creation answers with "name".
  EXPECT_EQ(Outputs("delete_policy", {{"policy_name", "old"}}),
            (Json{{"policy", "old"}, {"deleted", true}}));
  EXPECT_EQ(Sent(), (Requests{Delete("sys/policies/acl/old")}));
  EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Deleted policy: old"));
  EXPECT_EQ(storedPolicy("old"), nullptr);

  // The server answers a delete of a policy it does not have as done.
  EXPECT_EQ(Outputs("delete_policy", {{"policy_name", "never"}}),
            (Json{{"policy", "never"}, {"deleted", true}}));
}

TEST_F(PoliciesTest, DeletePolicyInputChecks) {
  // Deletion does not accept "name" in place of policy_name, as creation does; null inputs fail
  // with the same message.
  for (const Json& inputs : {Json{{"name", "old"}}, Json{{"policy_name", ""}},
                             Json{{"policy_name", 3}}, Json(nullptr)}) {
    SCOPED_TRACE(inputs.dump());
    runkit::LogCapture log;
    EXPECT_EQ(Failure("delete_policy", inputs), "invalid_input: policy_name is required");
    EXPECT_EQ(Sent(), Requests{});
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(PoliciesTest, DeletePolicyReportsTheServersRefusal) {
  runkit::LogCapture log;
  auto resp = Run("delete_policy", {{"policy_name", "default"}});
  EXPECT_EQ(Sent(), (Requests{Delete("sys/policies/acl/default")}));
  const std::string err =
      ErrorText(api().Delete(runkit::Context::Background(), "sys/policies/acl/default"));
  EXPECT_THAT(err, ::testing::HasSubstr("cannot delete default policy"));
  // A refused deletion has its own error code, where a refused creation gives vault_error.
  EXPECT_EQ(describe(resp), "delete_policy_error: Failed to delete policy default: " + err);
  // The "Deleted policy" message must not appear when the server refuses.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace keystrel::testing
