// The GitLab JWT bootstrap against the Vault stand-in.
#include <gtest/gtest.h>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"
#include "tests/support/vault/policy_text.h"

namespace keystrel::testing {
namespace {

// The operation's text must match this byte for byte, including the newline it starts with and the
// blank line between its two rules.
std::string cicdPolicy(const std::string& key) {
  return "\npath \"cicd/" + key +
         "/*\" {\n    capabilities = [\"read\", \"list\", \"delete\", \"update\"]\n}\n\n" +
         "path \"cicd/" + key + "/metadata/*\" {\n    capabilities = [\"read\", \"list\"]\n}\n";
}

// A braced list such as {"gitlab"} becomes the Json array ["gitlab"]. No issuer is set here; a
// test whose instance has a valid one adds "bound_issuer" itself.
Json rolePayload(const std::string& key, Json audiences, const std::string& userClaim = "sub") {
  return Json{{"role_type", "jwt"},
              {"token_policies", {"default", "cicd-" + key}},
              {"token_ttl", 3600},
              {"bound_audiences", std::move(audiences)},
              {"user_claim", userClaim}};
}

// The four writes that set up instance `key`.
Requests setUpRequests(const std::string& key, const Json& role) {
  // Order counts, since callers compare whole request lists with Sent(). The role comes last and
  // names the policy written just before it. The existence read that precedes these writes is not
  // included, so callers put it in front themselves.
  return Requests{
      Put("sys/auth/" + key, {{"type", "jwt"}}),
      Put("sys/mounts/cicd/" + key, {{"type", "kv-v2"},
                                     {"description", "CICD secrets for " + key},
                                     {"options", {{"version", "2"}}}}),
      Put("sys/policies/acl/cicd-" + key, {{"policy", cicdPolicy(key)}}),
      Put("auth/" + key + "/role/cicd", role),
  };
}

// The entry for an instance that the run set up. One that is skipped because its backend exists
// has no "policy" member.
Json fullInfo(const std::string& key) {
  return Json{{"key", key},
              {"jwt_backend", "auth/" + key},
              {"mount_path", "cicd/" + key},
              {"policy", "cicd-" + key}};
}

class GitLabTest : public VaultOperationsTest {
 protected:
  // Gives a null Json when the output has no "instances", so a missing member and a null one look
  // alike, but both differ from an empty array.
  Json Instances(Json inputs) {
    return Outputs("init-gitlab-jwt", std::move(inputs)).value("instances", Json());
  }
};

TEST_F(GitLabTest, PolicyTextIsQuotedByteExactAndParses) {
  const std::string text = cicdPolicy("gl1");
  // Without a key the text has 141 characters, and the three of "gl1" stand in it twice: 141 + 6 =
  // 147.
  EXPECT_EQ(text.size(), 141u + 2 * 3);
  EXPECT_EQ(text,
            "\npath \"cicd/gl1/*\" {\n    capabilities = [\"read\", \"list\", \"delete\", "
            "\"update\"]\n}\n"
            "\npath \"cicd/gl1/metadata/*\" {\n    capabilities = [\"read\", \"list\"]\n}\n");
  auto parsed = ParsePolicyText(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->paths.size(), 2u);
  EXPECT_EQ(parsed->paths[0].capabilities,
            (std::vector<std::string>{"read", "list", "delete", "update"}));

  ASSERT_EQ(Instances({{"gitlab_instances", Json::array({Json{{"key", "gl1"}}})}}),
            Json::array({fullInfo("gl1")}));
  EXPECT_EQ(Call("GET", "sys/policies/acl/cicd-gl1").body["data"]["policy"], text);
  EXPECT_EQ(Call("PUT", "sys/policies/acl/old",
                 {{"policy",
                   "\npath cicd/gl1/* {\n    capabilities = [read, list, delete, update]\n}\n"}})
                .status,
            400);
}

TEST_F(GitLabTest, InstancesAreSetUpInOrder) {
  // Seven entries, of which a, b and c are set up; the other four have no non-empty text as key
  // and cause no request. For b only the number is dropped from the audiences, leaving ["", "x",
  // "x"] with its empty and repeated texts. For c the fallbacks apply: no text among the audiences
  // gives ["gitlab"], an empty user_claim gives "sub", and an issuer that is a number is left out.
  const Json instances = Json::array({
      Json{{"key", "a"}},
      "not an object",
      Json{{"key", ""}},
      Json{{"key", 4}},
      Json{{"bound_issuer", "https://gitlab.example"}},
      Json{{"key", "b"},
           {"bound_issuer", "https://gitlab.b.example"},
           {"bound_audiences", Json::array({"", "x", 1, "x"})},
           {"user_claim", "user_login"}},
      Json{{"key", "c"},
           {"bound_audiences", Json::array({1, 2})},
           {"user_claim", ""},
           {"bound_issuer", 7}},
  });
  runkit::LogCapture log;
  EXPECT_EQ(Instances({{"gitlab_instances", instances}}),
            Json::array({fullInfo("a"), fullInfo("b"), fullInfo("c")}));
  Requests expected;
  // Each instance costs five requests, one read and four writes, and is finished before the next
  // one starts, so fifteen are expected in all.
  auto add = [&](const std::string& key, const Json& role) {
    expected.push_back(Get("sys/auth/" + key));
    for (auto& r : setUpRequests(key, role)) expected.push_back(r);
  };
  add("a", rolePayload("a", {"gitlab"}));
  Json roleB = rolePayload("b", {"", "x", "x"}, "user_login");
  roleB["bound_issuer"] = "https://gitlab.b.example";
  add("b", roleB);
  add("c", rolePayload("c", {"gitlab"}));
  EXPECT_EQ(Sent(), expected);
  EXPECT_NE(log.Text().find("Initialized GitLab JWT instances: count=3\n"), std::string::npos)
      << log.Text();

  // Vault holds all of it.
  EXPECT_EQ(Call("GET", "sys/auth/b").body["data"]["type"], "jwt");
  EXPECT_EQ(Call("GET", "sys/mounts/cicd/b").body["data"]["options"]["version"], "2");
  auto role = Call("GET", "auth/b/role/cicd");
  ASSERT_EQ(role.status, 200) << role.body.dump();
  EXPECT_EQ(role.body["data"]["user_claim"], "user_login");
  // What the server answers to a JWT role without the user claim.
  Json unclaimed = rolePayload("b", {"gitlab"});
  unclaimed.erase("user_claim");
  // A separate role name keeps the role checked above unchanged. The refusal shows why "sub" has
  // to be sent when an instance gives no usable claim.
  auto refused = Call("POST", "auth/b/role/unclaimed", unclaimed);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.dump(), R"({"errors":["a user claim must be defined on the role"]})");
}

TEST_F(GitLabTest, ExistingBackendIsSkippedUnlessForced) {
  ASSERT_LT(Call("POST", "sys/auth/a", {{"type", "jwt"}}).status, 300);
  // Only the boolean true forces; the text "true" has the same effect as false.
  for (const Json& force : {Json(false), Json("true")}) {
    SCOPED_TRACE(force.dump());
    runkit::LogCapture log;
    EXPECT_EQ(
        Instances({{"gitlab_instances", Json::array({Json{{"key", "a"}}})}, {"force", force}}),
        Json::array({Json{{"key", "a"}, {"jwt_backend", "auth/a"}, {"mount_path", "cicd/a"}}}));
    // The existence read is the sole request: a skipped instance gets no mount, policy or role
    // write, yet it still counts in the log line.
    EXPECT_EQ(Sent(), (Requests{Get("sys/auth/a")}));
    EXPECT_NE(log.Text().find("Initialized GitLab JWT instances: count=1\n"), std::string::npos);
  }

  // Forced, the enable write goes out again and nothing is disabled first: Vault answers that
  // the path is in use.
  const std::string failure =
      Failure("init-gitlab-jwt",
              {{"gitlab_instances", Json::array({Json{{"key", "a"}}})}, {"force", true}});
  EXPECT_TRUE(failure.starts_with("enable_jwt_error: Failed to enable JWT backend a: ")) << failure;
  EXPECT_NE(failure.find("path is already in use at "), std::string::npos) << failure;
  EXPECT_EQ(Sent(), (Requests{Get("sys/auth/a"), Put("sys/auth/a", {{"type", "jwt"}})}));

  // Forced on a backend that does not exist yet: the existence read still goes first.
  EXPECT_EQ(Instances({{"gitlab_instances", Json::array({Json{{"key", "n"}}})}, {"force", true}}),
            Json::array({fullInfo("n")}));
  Requests expected{Get("sys/auth/n")};
  for (auto& r : setUpRequests("n", rolePayload("n", {"gitlab"}))) expected.push_back(r);
  EXPECT_EQ(Sent(), expected);
}

TEST_F(GitLabTest, EmptyAndInvalidInput) {
  runkit::LogCapture log;
  // An empty list is a success whose "instances" is null, not an empty array. A list with no
  // usable entry ends the same way.
  EXPECT_EQ(Instances({{"gitlab_instances", Json::array()}}), Json(nullptr));
  EXPECT_EQ(Instances({{"gitlab_instances", Json::array({Json{{"key", ""}}})}}), Json(nullptr));
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(log.Text().find("Initialized GitLab JWT instances: count=0\n"), std::string::npos);
  for (const Json& value : {Json(nullptr), Json::object(), Json("[{\"key\":\"a\"}]")}) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(Failure("init-gitlab-jwt", {{"gitlab_instances", value}}),
              "invalid_input: gitlab_instances is required and must be an array");
  }
  EXPECT_EQ(Failure("init-gitlab-jwt", Json::object()),
            "invalid_input: gitlab_instances is required and must be an array");
}

TEST_F(GitLabTest, EachStepsFailureEndsTheOperation) {
  // "{}" stands for the key of the second instance, which fails.
  struct Case {
    // A pattern, like `failure`: both are filled with the second key while the test runs, which is
    // why they go through fmt::runtime.
    std::string path;
    std::string failure;  // before ": <adapter error>"
    // Requests up to and including the refused write: five for the first instance, the existence
    // read of the second, then its writes. A refused enable gives 5 + 1 + 1 = 7, a refused role 5
    // + 1 + 4 = 10.
    size_t sent;
  } cases[] = {
      {"sys/auth/{}", "enable_jwt_error: Failed to enable JWT backend {}", 7},
      {"sys/mounts/cicd/{}", "mount_error: Failed to mount secrets engine cicd/{}", 8},
      {"sys/policies/acl/cicd-{}", "policy_create_error: Failed to create policy cicd-{}", 9},
      {"auth/{}/role/cicd", "role_create_error: Failed to create JWT role auth/{}/role/cicd", 10},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Fresh keys per case, so that nothing exists from an earlier case.
    const std::string a = fmt::format("a{}", run), b = fmt::format("b{}", run);
    ++run;
    const std::string path = fmt::format(fmt::runtime(c.path), b);
    standin_.FailPath("PUT", path, 500, "refused");
    runkit::LogCapture log;
    EXPECT_EQ(
        Failure("init-gitlab-jwt",
                {{"gitlab_instances",
                  Json::array({Json{{"key", a}}, Json{{"key", b}}, Json{{"key", "never"}}})}}),
        fmt::format(fmt::runtime(c.failure), b) + ": " + VaultError("PUT", path, 500, "refused"));
    EXPECT_EQ(Sent().size(), c.sent);
    EXPECT_EQ(log.Text().find("Initialized GitLab JWT instances"), std::string::npos);
    standin_.ClearFaults();
    // The first instance stays set up; the third is never touched.
    EXPECT_EQ(Call("GET", "auth/" + a + "/role/cicd").status, 200);
    EXPECT_EQ(Call("GET", "sys/auth/never").status, 400);
  }
  // After a failed mount the backend of that instance stays, without its mount.
  EXPECT_EQ(Call("GET", "sys/auth/b1").status, 200);
  EXPECT_EQ(Call("GET", "sys/mounts/cicd/b1").status, 400);
}

}  // namespace
}  // namespace keystrel::testing
