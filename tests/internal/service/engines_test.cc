// Secrets engines, auth backends, keep files and the auth-method queries, against the Vault
// stand-in: the exact requests, the exact answers, the log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"

namespace keystrel::testing {
namespace {

using ::testing::ElementsAre;

class EnginesTest : public VaultOperationsTest {
 protected:
  // The assertion ends this helper only; a test goes on after a failed mount and fails in its own
  // checks.
  void mount(const std::string& path, const Json& payload) {
    ASSERT_EQ(Call("PUT", "sys/mounts/" + path, payload).status / 100, 2) << path;
  }
  void enableAuth(const std::string& path, const Json& payload) {
    ASSERT_EQ(Call("PUT", "sys/auth/" + path, payload).status / 100, 2) << path;
  }
};

// The exact body the operation must send. The description is fixed, which lets a later read tell a
// new mount from one made by a test.
Json mountPayload(const std::string& type, bool withVersion) {
  Json p{{"type", type}, {"description", "Created by BPMN"}};
  if (withVersion) p["options"] = {{"version", "2"}};
  return p;
}

// The flags are passed one by one, because forced repeats what the caller asked for while mounted
// and skipped tell what happened.
Json mountOutputs(const std::string& path, const std::string& type, bool mounted, bool forced,
                  bool skipped) {
  return {{"path", path},
          {"type", type},
          {"mounted", mounted},
          {"forced", forced},
          {"skipped", skipped}};
}

// The version option goes to the key-value engine alone: the server refuses it for others.
TEST_F(EnginesTest, MountEngineMountsEachTypeWithTheVersionOptionOnlyForKeyValue) {
  struct Case {
    const char* type;
    bool withVersion;
  };
  for (const Case& c :
       {Case{"kv", true}, Case{"kv-v2", true}, Case{"transit", false}, Case{"pki", false}}) {
    SCOPED_TRACE(c.type);
    // A path for each type, such as "m-kv", so that no case meets the mount of another and takes
    // the skip branch.
    const std::string path = std::string("m-") + c.type;
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("mount-engine", {{"path", path}, {"type", c.type}}),
              mountOutputs(path, c.type, true, false, false));
    // The read comes first even for a new path, as its answer decides between skipping, replacing
    // and mounting.
    EXPECT_EQ(Sent(), (Requests{Get("sys/mounts/" + path),
                                Put("sys/mounts/" + path, mountPayload(c.type, c.withVersion))}));
    // ElementsAre also fails on extra lines, so exactly one message may be logged.
    EXPECT_THAT(LogMessages(log.Text()),
                ElementsAre("Mounted engine: path=" + path + ", type=" + c.type));
    EXPECT_EQ(Call("GET", "sys/mounts/" + path).status, 200);
  }
}

// Shows why the operation must leave the option out: the payload for "transit" with a version is
// answered with 400.
TEST_F(EnginesTest, TheServerRefusesAVersionOptionForANonKeyValueEngine) {
  auto refused = Call("PUT", "sys/mounts/plain-transit", mountPayload("transit", true));
  EXPECT_EQ(refused.status, 400) << refused.body.dump();
}

TEST_F(EnginesTest, MountEngineKeepsOrReplacesAnExistingMount) {
  struct Case {
    const char* name;
    // Null means that the input is not sent at all; other values are passed on as they are, so a
    // case can send the text "true".
    Json force;
    bool readFails;
    bool expectDelete;
    bool expectWrite;
    Json outputs;
    const char* logLine;
  };
  const Case cases[] = {
      {"exists, no force: only the read", nullptr, false, false, false,
       mountOutputs("data", "kv", false, false, true),
       "Mount engine already exists, skipping: path=data, type=kv"},
      {"force given as text counts as false", "true", false, false, false,
       mountOutputs("data", "kv", false, false, true),
       "Mount engine already exists, skipping: path=data, type=kv"},
      {"exists, force: read, delete, write", true, false, true, true,
       mountOutputs("data", "kv", true, true, false), "Mounted engine: path=data, type=kv"},
      {"read refused, force: no delete, straight to the write", true, true, false, true,
       mountOutputs("data", "kv", true, true, false), "Mounted engine: path=data, type=kv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault lasts for more than one request, so one left by an earlier case would change the
    // next.
    standin_.ClearFaults();
    // Removes what the case before has left. The status is not checked, since the first case has
    // nothing to remove.
    Call("DELETE", "sys/mounts/data");
    mount("data", {{"type", "kv"}, {"description", "old"}});
    // A refused read of an existing mount: the write then meets the mount that is still
    // there, which the server refuses; so the stand-in forgets it after the read fails.
    if (c.readFails) {
      standin_.FailPath("GET", "sys/mounts/data", 403, "permission denied");
      Call("DELETE", "sys/mounts/data");
    }
    Json inputs{{"path", "data"}, {"type", "kv"}};
    if (!c.force.is_null()) inputs["force"] = c.force;
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("mount-engine", inputs), c.outputs);
    // The expected requests grow with the flags. An existing mount with force gives read, delete,
    // write; a refused read with force gives read, write, because a failed read counts as no
    // mount.
    Requests want{Get("sys/mounts/data")};
    if (c.expectDelete) want.push_back(Delete("sys/mounts/data"));
    if (c.expectWrite) want.push_back(Put("sys/mounts/data", mountPayload("kv", true)));
    EXPECT_EQ(Sent(), want);
    EXPECT_THAT(LogMessages(log.Text()), ElementsAre(c.logLine));
    auto now = Call("GET", "sys/mounts/data");
    // The description shows which mount is there now: "old" when it was kept, the operation's own
    // text when it was replaced.
    EXPECT_EQ(now.body["data"]["description"], c.expectWrite ? "Created by BPMN" : "old");
  }
}

TEST_F(EnginesTest, MountEngineReportsAFailedDeleteAndWritesNothing) {
  mount("data", {{"type", "kv"}});
  standin_.FailPath("DELETE", "sys/mounts/data", 500, "backend busy");
  auto resp = Run("mount-engine", {{"path", "data"}, {"type", "kv"}, {"force", true}});
  // The list ends with the delete: after its failure no write may follow. It is checked before the
  // expected text is built, since that sends the delete once more.
  EXPECT_EQ(Sent(), (Requests{Get("sys/mounts/data"), Delete("sys/mounts/data")}));
  // The expected text comes from repeating the same call. The fault is still set, so the repeat
  // fails in the same way.
  EXPECT_EQ(describe(resp),
            "deletion_error: Failed to delete existing mount data: " +
                ErrorText(api().Delete(runkit::Context::Background(), "sys/mounts/data")));
}

// Nothing is mounted at the path, so the read finds no mount and the write is the first step that
// can fail here.
TEST_F(EnginesTest, MountEngineReportsAFailedWrite) {
  standin_.FailPath("PUT", "sys/mounts/data", 500, "storage down");
  const Json payload = mountPayload("kv-v2", true);
  auto resp = Run("mount-engine", {{"path", "data"}, {"type", "kv-v2"}});
  EXPECT_EQ(Sent(), (Requests{Get("sys/mounts/data"), Put("sys/mounts/data", payload)}));
  EXPECT_EQ(describe(resp),
            "mount_error: Failed to mount engine data: " +
                ErrorText(api().Write(runkit::Context::Background(), "sys/mounts/data", payload)));
}

// Unlike mounted, enabled is true in every answer, also when the backend was already there and the
// operation skipped it.
Json authOutputs(const std::string& path, const std::string& type, bool forced, bool skipped) {
  return {
      {"path", path}, {"type", type}, {"enabled", true}, {"forced", forced}, {"skipped", skipped}};
}

// Follows the same read, delete, write order as mount-engine, but the body holds the type alone,
// without description or options. With force on a new path forced is true although nothing was
// deleted.
TEST_F(EnginesTest, EnableAuthBackendEnablesKeepsOrReplaces) {
  struct Case {
    const char* name;
    bool exists;
    Json force;
    Requests want;
    Json outputs;
    const char* logLine;
  };
  const Case cases[] = {
      {"new backend",
       false,
       nullptr,
       {Get("sys/auth/k8s-a"), Put("sys/auth/k8s-a", {{"type", "kubernetes"}})},
       authOutputs("k8s-a", "kubernetes", false, false),
       "Enabled auth backend: path=k8s-a, type=kubernetes"},
      {"new backend, force",
       false,
       true,
       {Get("sys/auth/k8s-a"), Put("sys/auth/k8s-a", {{"type", "kubernetes"}})},
       authOutputs("k8s-a", "kubernetes", true, false),
       "Enabled auth backend: path=k8s-a, type=kubernetes"},
      {"exists: skipped, still enabled",
       true,
       false,
       {Get("sys/auth/k8s-a")},
       authOutputs("k8s-a", "kubernetes", false, true),
       "Auth backend already exists, skipping: path=k8s-a, type=kubernetes"},
      {"exists, force",
       true,
       true,
       {Get("sys/auth/k8s-a"), Delete("sys/auth/k8s-a"),
        Put("sys/auth/k8s-a", {{"type", "kubernetes"}})},
       authOutputs("k8s-a", "kubernetes", true, false),
       "Enabled auth backend: path=k8s-a, type=kubernetes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the path first, so that c.exists alone decides what the operation finds.
    Call("DELETE", "sys/auth/k8s-a");
    if (c.exists) enableAuth("k8s-a", {{"type", "kubernetes"}, {"description", "old"}});
    Json inputs{{"path", "k8s-a"}, {"type", "kubernetes"}};
    if (!c.force.is_null()) inputs["force"] = c.force;
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("enable-auth-backend", inputs), c.outputs);
    EXPECT_EQ(Sent(), c.want);
    EXPECT_THAT(LogMessages(log.Text()), ElementsAre(c.logLine));
    // The backend must be there after each case, whether it was enabled, replaced or kept.
    EXPECT_EQ(Call("GET", "sys/auth/k8s-a").status, 200);
  }
}

TEST_F(EnginesTest, EnableAuthBackendFailures) {
  enableAuth("taken", {{"type", "approle"}});
  // The backend exists and force is set, so the operation gets as far as the delete, which then
  // fails.
  standin_.FailPath("DELETE", "sys/auth/taken", 500, "backend busy");
  auto resp = Run("enable-auth-backend", {{"path", "taken"}, {"type", "approle"}, {"force", true}});
  EXPECT_EQ(Sent(), (Requests{Get("sys/auth/taken"), Delete("sys/auth/taken")}));
  EXPECT_EQ(describe(resp),
            "deletion_error: Failed to delete existing auth backend taken: " +
                ErrorText(api().Delete(runkit::Context::Background(), "sys/auth/taken")));

  // The second half uses a path without a backend, so no delete comes between the read and the
  // failing write.
  standin_.FailPath("PUT", "sys/auth/fresh", 500, "storage down");
  resp = Run("enable-auth-backend", {{"path", "fresh"}, {"type", "jwt"}});
  EXPECT_EQ(Sent(), (Requests{Get("sys/auth/fresh"), Put("sys/auth/fresh", {{"type", "jwt"}})}));
  EXPECT_EQ(describe(resp), "enable_error: Failed to enable auth backend fresh: " +
                                ErrorText(api().Write(runkit::Context::Background(),
                                                      "sys/auth/fresh", {{"type", "jwt"}})));
}

TEST_F(EnginesTest, WriteKeepFileWritesThePlaceholder) {
  mount("team-kv", {{"type", "kv-v2"}});
  runkit::LogCapture log;
  EXPECT_EQ(Outputs("write-keep-file", {{"mount", "team-kv"}, {"path", "apps/web"}}),
            (Json{{"written", true}, {"path", "apps/web"}}));
  // The entry is wrapped in an outer "data" member and "data" stands between mount and path, as
  // version 2 of the key-value engine expects.
  EXPECT_EQ(Sent(), (Requests{Put("team-kv/data/apps/web", {{"data", {{"keep", ".keep"}}}})}));
  EXPECT_THAT(LogMessages(log.Text()), ElementsAre("Write keep file: mount=team-kv, path=apps/web",
                                                   "Wrote keep file: team-kv/data/apps/web"));
  // Two levels of "data": the outer one belongs to Vault's answer, the inner one to the stored
  // entry.
  EXPECT_EQ(Call("GET", "team-kv/data/apps/web").body["data"]["data"], (Json{{"keep", ".keep"}}));
}

TEST_F(EnginesTest, WriteKeepFileNeedsAMount) {
  // A null stands for a missing mount. The number and the list show that a value which is not a
  // text is refused, not turned into one.
  for (const Json& mountInput : {Json(nullptr), Json(""), Json(7), Json::array({"kv"})}) {
    SCOPED_TRACE(mountInput.dump());
    Json inputs{{"path", "x"}};
    if (!mountInput.is_null()) inputs["mount"] = mountInput;
    runkit::LogCapture log;
    EXPECT_EQ(Failure("write-keep-file", inputs), "invalid_input: mount is required");
    EXPECT_EQ(Sent(), Requests{});
    // The "Write keep file" line is logged only once the mount is accepted, so a refused command
    // leaves the log empty.
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(EnginesTest, WriteKeepFileFailures) {
  // Without a path the request names the mount's data folder itself, which the server does
  // not take as an entry.
  mount("team-kv", {{"type", "kv-v2"}});
  // Shared by the expected request and the repeated write, which must be the same for the error
  // texts to match.
  const Json payload{{"data", {{"keep", ".keep"}}}};
  auto resp = Run("write-keep-file", {{"mount", "team-kv"}});
  EXPECT_EQ(Sent(), (Requests{Put("team-kv/data/", payload)}));
  EXPECT_EQ(describe(resp),
            "write_error: Failed to write keep file team-kv/data/: " +
                ErrorText(api().Write(runkit::Context::Background(), "team-kv/data/", payload)));

  // Nothing is mounted at "nowhere". The operation does not check this first; it sends the write
  // and passes on the server's refusal.
  resp = Run("write-keep-file", {{"mount", "nowhere"}, {"path", "a"}});
  EXPECT_EQ(Sent(), (Requests{Put("nowhere/data/a", payload)}));
  EXPECT_EQ(describe(resp),
            "write_error: Failed to write keep file nowhere/data/a: " +
                ErrorText(api().Write(runkit::Context::Background(), "nowhere/data/a", payload)));
}

// Works on a copy, so the caller's list keeps its order. Sorting both sides keeps the comparison
// free of the order in which the backends are listed.
Json sortedByPath(Json list) {
  std::sort(list.begin(), list.end(),
            [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
  return list;
}

TEST_F(EnginesTest, ListAuthMethodsDescribesEachBackend) {
  enableAuth("approle", {{"type", "approle"}, {"description", "machines"}});
  enableAuth("k8s-a", {{"type", "kubernetes"}});
  // What the server lists, in the form list_auth_methods gives it.
  Json want = Json::array();
  // The expected list is built from the server's own answer, so backends that the test did not
  // enable are covered too.
  const Json listed = Call("GET", "sys/auth").body["data"];
  for (const auto& [path, info] : listed.items()) {
    Json entry{{"path", path}, {"type", info["type"]}};
    // A description that is not a text is left out of the entry and not given as null.
    if (info["description"].is_string()) entry["description"] = info["description"];
    want.push_back(entry);
  }
  // The two backends enabled above and token/ make three. Without this check two empty lists would
  // also compare as equal.
  ASSERT_GE(want.size(), 3u);  // token/ is always there

  Json out = Outputs("list_auth_methods");
  EXPECT_EQ(Sent(), (Requests{Get("sys/auth")}));
  EXPECT_EQ(out["count"], want.size());
  EXPECT_EQ(sortedByPath(out["auth_methods"]), sortedByPath(want));
  // Compares one entry as text, with the members in alphabetical order as dump() writes them. The
  // path keeps the trailing "/" that the server lists.
  EXPECT_THAT(
      out["auth_methods"].dump(),
      ::testing::HasSubstr(R"({"description":"machines","path":"approle/","type":"approle"})"));
}

TEST_F(EnginesTest, ListAuthMethodsReportsAFailedRead) {
  standin_.FailPath("GET", "sys/auth", 403, "permission denied");
  EXPECT_EQ(Failure("list_auth_methods"),
            "vault_error: failed to list auth methods: " +
                ErrorText(api().Read(runkit::Context::Background(), "sys/auth")));
}

// A method that is missing, empty or not a text falls back to "approle". Otherwise the answer
// repeats the method as given while the request uses the cleaned path: "/k8s-a/" is answered as
// "/k8s-a/", but auth/k8s-a/role is what gets listed.
TEST_F(EnginesTest, GetAuthMethodRolesListsRoleNames) {
  enableAuth("approle", {{"type", "approle"}});
  Call("PUT", "auth/approle/role/ci", {{"token_policies", {"a"}}});
  Call("PUT", "auth/approle/role/deploy", {{"token_policies", {"a"}}});
  enableAuth("k8s-a", {{"type", "kubernetes"}});

  struct Case {
    const char* name;
    Json inputs;
    Requests want;
    Json outputs;
  };
  const Case cases[] = {
      {"no inputs: approle",
       Json::object(),
       {List("auth/approle/role")},
       {{"method", "approle"}, {"roles", {"ci", "deploy"}}, {"count", 2}}},
      {"empty method: approle",
       {{"method", ""}},
       {List("auth/approle/role")},
       {{"method", "approle"}, {"roles", {"ci", "deploy"}}, {"count", 2}}},
      {"method of another kind: approle",
       {{"method", 3}},
       {List("auth/approle/role")},
       {{"method", "approle"}, {"roles", {"ci", "deploy"}}, {"count", 2}}},
      {"a backend without roles",
       {{"method", "k8s-a"}},
       {List("auth/k8s-a/role")},
       {{"method", "k8s-a"}, {"roles", Json::array()}, {"count", 0}}},
      // The mount path as list_auth_methods gives it: the doubled "/" is cleaned away.
      {"a listed mount path",
       {{"method", "approle/"}},
       {List("auth/approle/role")},
       {{"method", "approle/"}, {"roles", {"ci", "deploy"}}, {"count", 2}}},
      {"a leading slash",
       {{"method", "/k8s-a/"}},
       {List("auth/k8s-a/role")},
       {{"method", "/k8s-a/"}, {"roles", Json::array()}, {"count", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outputs("get_auth_method_roles", c.inputs), c.outputs);
    EXPECT_EQ(Sent(), c.want);
  }
}

TEST_F(EnginesTest, GetAuthMethodRolesReportsAFailedList) {
  // The fault is set on GET because the list goes to the server as a GET request.
  standin_.FailPath("GET", "auth/approle/role", 500, "storage down");
  EXPECT_EQ(Failure("get_auth_method_roles"),
            "vault_error: failed to list roles for approle: " +
                ErrorText(api().List(runkit::Context::Background(), "auth/approle/role")));
}

TEST_F(EnginesTest, GetAuthMethodPolicyReadsOneRole) {
  enableAuth("approle", {{"type", "approle"}});
  Call("PUT", "auth/approle/role/ci", {{"token_policies", {"reader"}}, {"token_ttl", 600}});
  // Read straight from the server, so the test does not have to know which members a role has
  // beyond the two written above.
  const Json data = Call("GET", "auth/approle/role/ci").body["data"];
  ASSERT_TRUE(data.is_object());

  EXPECT_EQ(Outputs("get_auth_method_policy", {{"role_name", "ci"}}),
            (Json{{"method", "approle"}, {"role_name", "ci"}, {"data", data}}));
  EXPECT_EQ(Sent(), (Requests{Get("auth/approle/role/ci")}));

  // A role that does not exist has its own code, not_found, and the message names it together with
  // its method.
  EXPECT_EQ(Failure("get_auth_method_policy", {{"role_name", "ghost"}}),
            "not_found: role approle/ghost not found");
  EXPECT_EQ(Sent(), (Requests{Get("auth/approle/role/ghost")}));

  // Every method that list_auth_methods names serves here as it is listed.
  int approleMounts = 0;
  const Json methods = Outputs("list_auth_methods")["auth_methods"];
  for (const auto& entry : methods) {
    if (entry["type"] != "approle") continue;
    ++approleMounts;
    // Taken as listed, with the trailing slash: "approle/" must lead to the same request as
    // "approle" and come back unchanged in the answer.
    const std::string method = entry["path"];
    EXPECT_EQ(Outputs("get_auth_method_policy", {{"method", method}, {"role_name", "ci"}}),
              (Json{{"method", method}, {"role_name", "ci"}, {"data", data}}));
    EXPECT_EQ(Sent(), (Requests{Get("auth/approle/role/ci")}));
  }
  // Without the count the loop could skip all entries and the test would pass with nothing
  // compared.
  EXPECT_EQ(approleMounts, 1);
}

TEST_F(EnginesTest, GetAuthMethodPolicyNeedsARoleName) {
  // Null stands for a missing role_name; the others are an empty text and two values of another
  // kind.
  for (const Json& role : {Json(nullptr), Json(""), Json(1), Json::object()}) {
    SCOPED_TRACE(role.dump());
    Json inputs{{"method", "approle"}};
    if (!role.is_null()) inputs["role_name"] = role;
    EXPECT_EQ(Failure("get_auth_method_policy", inputs), "invalid_input: role_name is required");
    EXPECT_EQ(Sent(), Requests{});
  }
}

TEST_F(EnginesTest, GetAuthMethodPolicyReportsAFailedRead) {
  // No backend is enabled at k8s-a in this test. The fault gives the answer, so a 403 is expected
  // and not the answer for a missing role.
  standin_.FailPath("GET", "auth/k8s-a/role/web", 403, "permission denied");
  EXPECT_EQ(Failure("get_auth_method_policy", {{"method", "k8s-a"}, {"role_name", "web"}}),
            "vault_error: failed to get role k8s-a/web: " +
                ErrorText(api().Read(runkit::Context::Background(), "auth/k8s-a/role/web")));
}

// A name that would lead the request out of its place is refused before anything is sent.
TEST_F(EnginesTest, NamesWithDotSegmentsSendNothing) {
  // Below auth/approle/role/ the three ".." steps would climb to the root, and the read would
  // reach sys/policies/acl/root.
  auto resp = Run("get_auth_method_policy",
                  {{"method", "approle"}, {"role_name", "../../../sys/policies/acl/root"}});
  // The refusal takes the same path as a failed read, hence vault_error and not invalid_input.
  EXPECT_EQ(resp.ErrorCode, "vault_error");
  EXPECT_EQ(Sent(), Requests{});
  // Below sys/mounts/ this path would become sys/auth/token. The refused read counts as no mount,
  // so even with force there is no delete, and the refused write gives mount_error.
  resp = Run("mount-engine", {{"path", "../auth/token"}, {"type", "kv"}, {"force", true}});
  EXPECT_EQ(resp.ErrorCode, "mount_error");
  EXPECT_EQ(Sent(), Requests{});
}

// A role read that the server answers without data gives "data" null; one with an empty data
// object gives that object. The stand-in always answers a role with its data.
TEST(AuthMethodPolicyAnswerShapes, DataIsNullWhenTheAnswerHasNone) {
  // Null and an empty object must stay distinct in the output, so each case expects back exactly
  // the data it put into the scripted answer.
  for (const Json& data : {Json(nullptr), Json::object()}) {
    SCOPED_TRACE(data.dump());
    ScriptedVault api;
    api.On("GET auth/k8s-a/role/web", vault::VaultSecret{.Data = data});
    ServiceResponse resp =
        RunScripted(api, "get_auth_method_policy", {{"method", "k8s-a"}, {"role_name", "web"}});
    ASSERT_EQ(resp.Status, "success") << resp.ErrorMessage;
    EXPECT_EQ(resp.OutputVariables,
              (Json{{"method", "k8s-a"}, {"role_name", "web"}, {"data", data}}));
    EXPECT_EQ(api.sent, (Requests{Get("auth/k8s-a/role/web")}));
  }
}

}  // namespace
}  // namespace keystrel::testing
