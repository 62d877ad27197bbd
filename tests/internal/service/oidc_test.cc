// The OIDC role, identity group and team operations against the Vault stand-in.
#include <gtest/gtest.h>

#include <map>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"
#include "tests/support/vault/policy_text.h"

namespace keystrel::testing {
namespace {

// The policy text init-team must write for `team`, byte for byte: a leading newline, a list-only
// block on the metadata path, a blank line, then the data block. Paths and capabilities are
// quoted, because Vault refuses the bare form. The other team tests compare whole requests against
// this helper, so TeamPolicyIsQuotedByteExactAndParses pins it to a literal.
std::string teamPolicy(const std::string& team) {
  return "\npath \"secret/metadata/" + team + "/*\" {\n    capabilities = [\"list\"]\n}\n\n" +
         "path \"secret/data/" + team +
         "/*\" {\n    capabilities = [\"list\", \"read\", \"delete\"]\n}\n";
}

// The role payload as create-oidc-role sends it, short of "allowed_redirect_uris", which the
// callers add when the role has any. A braced argument such as {"vault"} becomes a JSON array of
// one string; nullptr becomes JSON null, which is a different payload from an empty array.
Json oidcRole(Json audiences, Json policies) {
  return Json{{"role_type", "oidc"},
              {"bound_audiences", std::move(audiences)},
              {"token_policies", std::move(policies)},
              {"user_claim", "preferred_username"}};
}

// The body of a group write. `policies` is null, not an empty array, when the operation was given
// none, and `type` is "external" for a group that is to carry an alias and "internal" otherwise.
Json group(const std::string& name, Json policies, const std::string& type) {
  return Json{{"name", name}, {"policies", std::move(policies)}, {"type", type}};
}

// Adds an OIDC auth mount to the base fixture and helpers that read groups back. The tests pair
// two checks: Sent() for the exact requests of the last operation, and StoredGroup for what those
// requests left behind. The helpers read through Call, whose requests the expectations do not
// count in Sent(), so they may run between an operation and its Sent() check.
class OIDCTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the mount request would run against a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_LT(Call("POST", "sys/auth/oidc", {{"type", "oidc"}}).status, 300);
    auto auth = Call("GET", "sys/auth");
    ASSERT_EQ(auth.status, 200);
    // The sys/auth listing keys mounts by path with a trailing slash, hence "oidc/" for the mount
    // enabled as "oidc". Vault assigns the accessor, so it has to be read back and cannot be
    // written into the expectations.
    oidcAccessor_ = auth.body["data"]["oidc/"]["accessor"].get<std::string>();
    ASSERT_FALSE(oidcAccessor_.empty());
  }

  // The group as Vault holds it (null when there is none).
  Json StoredGroup(const std::string& name) {
    auto read = Call("GET", "identity/group/name/" + name);
    // Any status but 200 gives null, a refused read as much as a missing group. A test that checks
    // for absence must therefore lift its read faults first.
    return read.status == 200 ? read.body["data"] : Json(nullptr);
  }
  // The ID Vault gave the group.
  std::string GroupID(const std::string& name) {
    Json g = StoredGroup(name);
    // The object check lets a missing group yield "", as value() cannot be called on null.
    return g.is_object() ? g.value("id", "") : "";
  }

  // The requests that set up the new group `name` with `policies` and the alias `alias` on the
  // "oidc" mount: the group is looked up, written, and given its alias.
  Requests NewGroupWithAlias(const std::string& name, Json policies, const std::string& alias) {
    // Call it after the operation has run: canonical_id is looked up here, at the time of the
    // call, and would be "" while the group does not exist. The order of the four requests matters
    // too, since the comparison with Sent() is by position.
    return Requests{
        Get("identity/group/name/" + name),
        Put("identity/group/name/" + name, group(name, std::move(policies), "external")),
        Get("sys/auth"),
        Put("identity/group-alias",
            {{"name", alias}, {"mount_accessor", oidcAccessor_}, {"canonical_id", GroupID(name)}})};
  }
  // The ID of the group's alias ("" without one).
  std::string AliasID(const std::string& group) {
    // The group has to exist. One without an alias holds an empty object there, which gives ""; a
    // missing group leaves null, on which value() throws.
    return StoredGroup(group)["alias"].value("id", "");
  }

  // Accessor of the "oidc/" mount. Vault ties a group alias to a mount by this value, not by the
  // mount's path.
  std::string oidcAccessor_;
};

// ---------------------------------------------------------------------------------------------
// create-oidc-role

TEST_F(OIDCTest, RolePayloads) {
  // The same URIs go into each case's inputs and expected payload, so the table below varies just
  // the policies and audiences.
  const Json uris = Json::array({"https://vault.example/ui/vault/auth/oidc/oidc/callback"});
  // "default" comes first and the given policies follow, split at commas, trimmed, with empty
  // parts dropped: "a, b,, c " gives default, a, b, c. Duplicates stay. Audiences are taken from
  // an array alone, untrimmed and with empty strings kept, while non-strings fall out: [" web ",
  // "", 3] gives [" web ", ""]. An array holding just 3 gives null, yet an absent, empty or
  // textual value gives ["vault"].
  struct Case {
    std::string name;
    Json inputs;
    Json payload;  // without "allowed_redirect_uris"
  } cases[] = {
      {"only the role", Json::object(), oidcRole({"vault"}, {"default"})},
      {"policies text",
       {{"policies", "a, b,, c "}},
       oidcRole({"vault"}, {"default", "a", "b", "c"})},
      {"default twice", {{"policies", "default"}}, oidcRole({"vault"}, {"default", "default"})},
      {"audiences verbatim",
       {{"bound_audiences", Json::array({" web ", "", 3})}},
       oidcRole({" web ", ""}, {"default"})},
      {"audiences without a string",
       {{"bound_audiences", Json::array({3})}},
       oidcRole(nullptr, {"default"})},
      {"audiences as text", {{"bound_audiences", "[\"web\"]"}}, oidcRole({"vault"}, {"default"})},
      {"empty audiences", {{"bound_audiences", Json::array()}}, oidcRole({"vault"}, {"default"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs = c.inputs;
    inputs["role_name"] = "people";
    inputs["allowed_redirect_uris"] = uris;
    Json payload = c.payload;
    payload["allowed_redirect_uris"] = uris;
    // Made anew in each round, so the "Created OIDC role" line must come from the current case and
    // not from an earlier one.
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("create-oidc-role", inputs), (Json{{"role", "people"}, {"created", true}}));
    // One write and no read before it: an existing role is overwritten, which is also why all the
    // cases can share the name "people".
    EXPECT_EQ(Sent(), (Requests{Put("auth/oidc/role/people", payload)}));
    EXPECT_NE(log.Text().find("Created OIDC role: people\n"), std::string::npos);
  }
  EXPECT_EQ(Call("GET", "auth/oidc/role/people").status, 200);
}

TEST_F(OIDCTest, RoleRedirectURIs) {
  struct Case {
    Json input;
    Json sent;
  } cases[] = {
      {"https://a.example/cb", {"https://a.example/cb"}},
      {" https://a.example/cb , https://b.example/cb,",
       {"https://a.example/cb", "https://b.example/cb"}},
      {"[\"https://a.example/cb\", 1]", {"https://a.example/cb"}},
      {Json::array({" https://a.example/cb ", ""}), {"https://a.example/cb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // Failure answers "success" when the operation succeeds and "code: message" otherwise, so it
    // also serves where the outputs do not matter.
    EXPECT_EQ(Failure("create-oidc-role", {{"role_name", "r"}, {"allowed_redirect_uris", c.input}}),
              "success");
    Json payload = oidcRole({"vault"}, {"default"});
    payload["allowed_redirect_uris"] = c.sent;
    EXPECT_EQ(Sent(), (Requests{Put("auth/oidc/role/r", payload)}));
  }
}

// keystrel checks role_name itself, and an empty or non-string one ends the operation before any
// request. Missing redirect URIs are left for Vault to refuse, so there the write is sent and its
// error is passed on.
TEST_F(OIDCTest, RoleFailures) {
  EXPECT_EQ(Failure("create-oidc-role", {{"role_name", ""}}),
            "invalid_input: role_name is required");
  EXPECT_EQ(Failure("create-oidc-role", {{"role_name", 5}}),
            "invalid_input: role_name is required");
  EXPECT_TRUE(Sent().empty());

  // Without redirect URIs (none given, or a list that yields nothing) Vault refuses the role.
  for (const Json& uris : {Json(nullptr), Json(" , "), Json::array()}) {
    SCOPED_TRACE(uris.dump());
    Json inputs{{"role_name", "people"}};
    // Null in this list stands for leaving the input out altogether, not for sending a null.
    if (!uris.is_null()) inputs["allowed_redirect_uris"] = uris;
    runkit::LogCapture log;
    EXPECT_EQ(Failure("create-oidc-role", inputs),
              "create_error: Failed to create OIDC role people: " +
                  VaultError("PUT", "auth/oidc/role/people", 400,
                             "'allowed_redirect_uris' must be set if 'role_type' is 'oidc' or "
                             "unspecified."));
    // The payload has no "allowed_redirect_uris" key at all when the list comes out empty; an
    // empty array or null in its place would fail this comparison.
    EXPECT_EQ(Sent(), (Requests{Put("auth/oidc/role/people", oidcRole({"vault"}, {"default"}))}));
    EXPECT_EQ(log.Text(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// create-oidc-identity-group

TEST_F(OIDCTest, GroupWithoutAlias) {
  // An alias needs both a name and a mount, and an empty name counts as none. With either missing,
  // the group is written as "internal" in a single request, with no lookup of the group or of the
  // mounts. The "alias" output still repeats the given name: "devs" comes back in the third case
  // although no alias was made.
  struct Case {
    std::string name;
    Json inputs;
    Json policies;
    std::string alias;
  } cases[] = {
      {"no policies", Json::object(), nullptr, ""},
      {"policies text", {{"policies", "a, ,b"}}, {"a", "b"}, ""},
      {"alias without mount", {{"alias_name", "devs"}}, nullptr, "devs"},
      {"mount without alias", {{"alias_mount", "oidc"}, {"alias_name", ""}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs = c.inputs;
    // The case's index in the array makes the name, devs-0 to devs-3, so no case meets a group
    // that an earlier one left. `c` must stay a reference: the address of a copy would not lie in
    // the array.
    inputs["group_name"] = "devs-" + std::to_string(&c - cases);
    const std::string name = inputs["group_name"];
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("create-oidc-identity-group", inputs),
              (Json{{"group", name}, {"alias", c.alias}, {"created", true}}));
    EXPECT_EQ(Sent(),
              (Requests{Put("identity/group/name/" + name, group(name, c.policies, "internal"))}));
    EXPECT_EQ(StoredGroup(name).value("type", ""), "internal");
    const std::string text = log.Text();
    // The log shows the policies as given, not as parsed: "a, ,b" appears whole here while the
    // request carries ["a", "b"]. Absent inputs show as empty text.
    EXPECT_NE(
        text.find(fmt::format("Create OIDC identity group: name={}, policies={}, alias={}, "
                              "mount={}\n",
                              name, c.inputs.value("policies", ""),
                              c.inputs.value("alias_name", ""), c.inputs.value("alias_mount", ""))),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Created OIDC identity group: " + name + "\n"), std::string::npos);
  }
}

// With both alias inputs the group is written as "external", the type that can take an alias, and
// the alias follows in a request of its own once the group's ID and the mount's accessor are
// known.
TEST_F(OIDCTest, GroupWithAliasIsExternal) {
  const Json inputs{{"group_name", "devs"},
                    {"policies", "dev"},
                    {"alias_name", "okta-devs"},
                    {"alias_mount", "oidc"}};
  EXPECT_EQ(Outputs("create-oidc-identity-group", inputs),
            (Json{{"group", "devs"}, {"alias", "okta-devs"}, {"created", true}}));
  EXPECT_EQ(Sent(), NewGroupWithAlias("devs", {"dev"}, "okta-devs"));
  Json stored = StoredGroup("devs");
  EXPECT_EQ(stored["type"], "external");
  EXPECT_EQ(stored["alias"]["name"], "okta-devs");
  EXPECT_EQ(stored["alias"]["mount_accessor"], oidcAccessor_);
}

// Vault refuses to create an alias that any alias holds, the group's own included: a second
// run leaves the alias as it is, and a changed alias renames the group's one.
TEST_F(OIDCTest, GroupAliasIsKeptOrRenamedNeverCreatedTwice) {
  // The mount is given with a trailing slash here and without one elsewhere; both name the same
  // entry in sys/auth.
  const Json inputs{{"group_name", "devs"}, {"alias_name", "okta-devs"}, {"alias_mount", "oidc/"}};
  const Json outputs{{"group", "devs"}, {"alias", "okta-devs"}, {"created", true}};
  ASSERT_EQ(Outputs("create-oidc-identity-group", inputs), outputs);
  // Both IDs are kept from the first run. If a later run replaced the group or the alias instead
  // of updating it, the comparisons below would show a new ID.
  const std::string id = GroupID("devs");
  const std::string aliasID = AliasID("devs");
  ASSERT_FALSE(aliasID.empty());

  EXPECT_EQ(Outputs("create-oidc-identity-group", inputs), outputs);
  // The group is written again, but no alias request follows. sys/auth is still read, because the
  // stored alias holds an accessor and the input a mount path, and the two can be compared only
  // after that lookup.
  EXPECT_EQ(Sent(), (Requests{Get("identity/group/name/devs"),
                              Put("identity/group/name/devs", group("devs", nullptr, "external")),
                              Get("sys/auth")}));
  EXPECT_EQ(GroupID("devs"), id);
  EXPECT_EQ(AliasID("devs"), aliasID);
  EXPECT_EQ(StoredGroup("devs")["alias"]["name"], "okta-devs");

  // Another name, then another mount: the group's alias is updated by its ID.
  ASSERT_LT(Call("POST", "sys/auth/oidc-b", {{"type", "oidc"}}).status, 300);
  const std::string accessorB =
      Call("GET", "sys/auth").body["data"]["oidc-b/"]["accessor"].get<std::string>();
  // The rows build on each other. The first changes the name on the same mount; the second keeps
  // that name and changes the mount, so its accessor alone differs. Either difference must lead to
  // an update.
  struct Change {
    std::string name;
    std::string mount;
    std::string accessor;
  } changes[] = {{"okta-admins", "oidc", oidcAccessor_}, {"okta-admins", "oidc-b", accessorB}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.mount);
    EXPECT_EQ(Outputs("create-oidc-identity-group",
                      {{"group_name", "devs"}, {"alias_name", c.name}, {"alias_mount", c.mount}}),
              (Json{{"group", "devs"}, {"alias", c.name}, {"created", true}}));
    // The update goes to the alias's own ID path and repeats all three fields, with canonical_id
    // still pointing at the same group.
    EXPECT_EQ(Sent().back(),
              Put("identity/group-alias/id/" + aliasID,
                  {{"name", c.name}, {"mount_accessor", c.accessor}, {"canonical_id", id}}));
    const Json stored = StoredGroup("devs");
    EXPECT_EQ(stored["alias"]["id"], aliasID);
    EXPECT_EQ(stored["alias"]["name"], c.name);
    EXPECT_EQ(stored["alias"]["mount_accessor"], c.accessor);
  }
}

// An alias that another group holds stays that group's: Vault's refusal is the answer.
TEST_F(OIDCTest, GroupAliasHeldByAnotherGroupIsRefused) {
  ASSERT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "first"}, {"alias_name", "okta"}, {"alias_mount", "oidc"}}),
            "success");
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "second"}, {"alias_name", "okta"}, {"alias_mount", "oidc"}}),
            "alias_create_error: Failed to create alias identity/group-alias: " +
                VaultError("PUT", "identity/group-alias", 400,
                           "combination of mount and group alias name is already in use"));
  EXPECT_EQ(StoredGroup("first")["alias"]["name"], "okta");
  // The second group itself was written before its alias was refused and is not rolled back; its
  // alias reads as an empty object.
  EXPECT_EQ(StoredGroup("second")["alias"], Json::object());
}

// The steps share one Vault state, so their order counts: "devs" fails to be created first, is
// then created without an alias, and is found as an existing external group by the step after
// that.
TEST_F(OIDCTest, GroupFailures) {
  EXPECT_EQ(Failure("create-oidc-identity-group", {{"group_name", ""}}),
            "invalid_input: group_name is required");
  EXPECT_TRUE(Sent().empty());

  // The fault's path works as a prefix: "identity/group/name/" catches the write to
  // identity/group/name/devs. It is cleared before the next step, which needs group writes to
  // work.
  standin_.FailPath("PUT", "identity/group/name/", 500, "down");
  EXPECT_EQ(Failure("create-oidc-identity-group", {{"group_name", "devs"}}),
            "group_create_error: Failed to create identity group identity/group/name/devs: " +
                VaultError("PUT", "identity/group/name/devs", 500, "down"));
  standin_.ClearFaults();

  // The alias's mount does not exist: the group stays, without an alias.
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "devs"}, {"alias_name", "x"}, {"alias_mount", "saml"}}),
            "alias_create_error: Failed to create alias identity/group-alias: no auth mount at "
            "saml/ in sys/auth");
  // The mount is looked up after the group write, which is why an unknown mount leaves a group
  // behind.
  EXPECT_EQ(Sent(), (Requests{Get("identity/group/name/devs"),
                              Put("identity/group/name/devs", group("devs", nullptr, "external")),
                              Get("sys/auth")}));
  EXPECT_EQ(StoredGroup("devs")["type"], "external");

  standin_.FailPath("GET", "sys/auth", 500, "sealed");
  // The failed lookup is reported under the alias step, with "read sys/auth: " in front of Vault's
  // error to tell it from a refused alias write.
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "devs"}, {"alias_name", "x"}, {"alias_mount", "oidc"}}),
            "alias_create_error: Failed to create alias identity/group-alias: read sys/auth: " +
                VaultError("GET", "sys/auth", 500, "sealed"));
  standin_.ClearFaults();

  standin_.FailPath("PUT", "identity/group-alias", 400, "alias refused");
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "ops"}, {"alias_name", "x"}, {"alias_mount", "oidc"}}),
            "alias_create_error: Failed to create alias identity/group-alias: " +
                VaultError("PUT", "identity/group-alias", 400, "alias refused"));
  standin_.ClearFaults();
  EXPECT_EQ(StoredGroup("ops")["type"], "external");

  // The group cannot be read: nothing is written.
  standin_.FailPath("GET", "identity/group/name/", 403, "permission denied");
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "ro"}, {"alias_name", "x"}, {"alias_mount", "oidc"}}),
            "alias_create_error: Failed to create alias identity/group-alias: read "
            "identity/group/name/ro: " +
                VaultError("GET", "identity/group/name/ro", 403, "permission denied"));
  EXPECT_EQ(Sent(), (Requests{Get("identity/group/name/ro")}));
  standin_.ClearFaults();
  // Read after the fault is cleared, since a 403 would also come back as null and prove nothing
  // about the group.
  EXPECT_TRUE(StoredGroup("ro").is_null());

  // Vault does not change a group's type: an internal group cannot be given an alias later,
  // and is refused before anything is written.
  ASSERT_EQ(Failure("create-oidc-identity-group", {{"group_name", "plain"}, {"policies", "p"}}),
            "success");
  EXPECT_EQ(Failure("create-oidc-identity-group",
                    {{"group_name", "plain"}, {"alias_name", "x"}, {"alias_mount", "oidc"}}),
            "alias_create_error: Failed to create alias identity/group-alias: group plain exists "
            "as an internal group, which cannot take an alias (Vault does not change the type of "
            "a group)");
  EXPECT_EQ(Sent(), (Requests{Get("identity/group/name/plain")}));
  const Json plain = StoredGroup("plain");
  EXPECT_EQ(plain["type"], "internal");
  // The refused call named no policies, so a group write would have replaced these with null.
  // Finding "p" shows that the refusal came before the write.
  EXPECT_EQ(plain["policies"], Json({"p"}));
  EXPECT_EQ(plain["alias"], Json::object());
}

// Groups are reached by name under identity/group/name/ and aliases under identity/group-alias.
// The shorter paths answer 404, so an operation that used them would fail in these tests.
TEST_F(OIDCTest, GroupPathsByBareNameDoNotExist) {
  EXPECT_EQ(Call("POST", "identity/group/devs", group("devs", nullptr, "internal")).status, 404);
  EXPECT_EQ(Call("POST", "identity/group/devs/alias", {{"name", "x"}, {"mount", "oidc"}}).status,
            404);
}

// ---------------------------------------------------------------------------------------------
// delete_identity_group

TEST_F(OIDCTest, DeleteGroup) {
  ASSERT_EQ(Failure("create-oidc-identity-group", {{"group_name", "devs"}}), "success");
  runkit::LogCapture log;
  EXPECT_EQ(Outputs("delete_identity_group", {{"group_name", "devs"}}),
            (Json{{"group", "devs"}, {"deleted", true}}));
  // The group is deleted by name without being looked up first, which is why a second delete of
  // the same name succeeds as well.
  EXPECT_EQ(Sent(), (Requests{Delete("identity/group/name/devs")}));
  EXPECT_TRUE(StoredGroup("devs").is_null());
  EXPECT_NE(log.Text().find("Deleted identity group: devs\n"), std::string::npos);

  EXPECT_EQ(Failure("delete_identity_group", {{"group_name", "devs"}}), "success");  // 204 again
  EXPECT_EQ(Failure("delete_identity_group", Json::object()),
            "invalid_input: group_name is required");
  standin_.FailPath("DELETE", "identity/", 500, "no");
  EXPECT_EQ(Failure("delete_identity_group", {{"group_name", "devs"}}),
            "delete_group_error: Failed to delete identity group devs: " +
                VaultError("DELETE", "identity/group/name/devs", 500, "no"));
}

// ---------------------------------------------------------------------------------------------
// init-team

TEST_F(OIDCTest, TeamPolicyIsQuotedByteExactAndParses) {
  const std::string text = teamPolicy("alpha");
  // The fixed text takes 132 bytes and the name appears twice: for the five letters of "alpha"
  // that makes 142.
  EXPECT_EQ(text.size(), 132u + 2 * 5);
  // Spelled out in full so that a change to teamPolicy shows up here; the tests that build their
  // expectations with the helper could not notice it if the operation changed in the same way.
  EXPECT_EQ(
      text,
      "\npath \"secret/metadata/alpha/*\" {\n    capabilities = [\"list\"]\n}\n\n"
      "path \"secret/data/alpha/*\" {\n    capabilities = [\"list\", \"read\", \"delete\"]\n}\n");
  auto parsed = ParsePolicyText(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->paths.size(), 2u);
  EXPECT_EQ(parsed->paths[1].path, "secret/data/alpha/*");
  EXPECT_EQ(parsed->paths[1].capabilities, (std::vector<std::string>{"list", "read", "delete"}));

  ASSERT_EQ(Failure("init-team", {{"commands", Json::array({Json{{"name", "alpha"}}})}}),
            "success");
  // The policy is named after the team with "-users" added, and Vault must hold the text
  // unchanged, leading newline included.
  EXPECT_EQ(Call("GET", "sys/policies/acl/alpha-users").body["data"]["policy"], text);
  // The unquoted form is what the server refuses.
  EXPECT_EQ(Call("PUT", "sys/policies/acl/old",
                 {{"policy", "\npath secret/metadata/alpha/* {\n    capabilities = [list]\n}\n"}})
                .status,
            400);
}

TEST_F(OIDCTest, TeamsAreSetUpInOrderAndSkipsLeaveNoTrace) {
  // Two of the six entries are usable. A non-object and an empty, non-string or missing name are
  // passed over without an error, and an oidc_group_name on its own does not make a team. An empty
  // oidc_group_name is no reason to skip: beta gets a group without an alias.
  const Json commands = Json::array({
      Json{{"name", "alpha"}, {"oidc_group_name", "okta-alpha"}},
      "not an object",
      Json{{"name", ""}},
      Json{{"name", 3}},
      Json{{"oidc_group_name", "orphan"}},
      Json{{"name", "beta"}, {"oidc_group_name", ""}},
  });
  runkit::LogCapture log;
  // Skipped entries do not appear in the result, and a team without an OIDC group has no "alias"
  // key rather than an empty one.
  EXPECT_EQ(Outputs("init-team", {{"commands", commands}}),
            (Json{{"teams",
                   Json::array(
                       {Json{{"name", "alpha"}, {"group", "vault-alpha"}, {"alias", "okta-alpha"}},
                        Json{{"name", "beta"}, {"group", "vault-beta"}}})}}));
  // Teams are handled one after the other, the policy before the group that refers to it: five
  // requests for alpha, then two for beta. Beta's group is written without a lookup because it
  // takes no alias.
  Requests expected{Put("sys/policies/acl/alpha-users", {{"policy", teamPolicy("alpha")}})};
  for (auto& r : NewGroupWithAlias("vault-alpha", {"alpha-users"}, "okta-alpha")) {
    expected.push_back(r);
  }
  expected.push_back(Put("sys/policies/acl/beta-users", {{"policy", teamPolicy("beta")}}));
  expected.push_back(
      Put("identity/group/name/vault-beta", group("vault-beta", {"beta-users"}, "internal")));
  EXPECT_EQ(Sent(), expected);
  EXPECT_NE(log.Text().find("Initialized teams: count=2\n"), std::string::npos) << log.Text();
  EXPECT_EQ(StoredGroup("vault-alpha")["alias"]["name"], "okta-alpha");
  EXPECT_EQ(StoredGroup("vault-beta")["policies"], Json({"beta-users"}));
}

// An empty array is valid input and succeeds with "teams" as null, not []; an array in which every
// entry is skipped ends the same way. Anything other than an array is an error.
TEST_F(OIDCTest, TeamsEmptyAndInvalid) {
  runkit::LogCapture log;
  EXPECT_EQ(Outputs("init-team", {{"commands", Json::array()}}), (Json{{"teams", nullptr}}));
  EXPECT_EQ(Outputs("init-team", {{"commands", Json::array({1, Json{{"name", ""}}})}}),
            (Json{{"teams", nullptr}}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(log.Text().find("Initialized teams: count=0\n"), std::string::npos);
  // A text that holds a JSON array is refused here, unlike for allowed_redirect_uris, where it is
  // parsed.
  for (const Json& commands : {Json("[{\"name\":\"a\"}]"), Json(nullptr), Json::object()}) {
    SCOPED_TRACE(commands.dump());
    EXPECT_EQ(Failure("init-team", {{"commands", commands}}),
              "invalid_input: commands is required and must be an array");
  }
  EXPECT_EQ(Failure("init-team", Json::object()),
            "invalid_input: commands is required and must be an array");
}

TEST_F(OIDCTest, TeamFailureStopsAtTheFailingStep) {
  const Json commands =
      Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}, Json{{"name", "c"}}});
  // The full path limits the fault to team b's group, so team a and b's own policy go through
  // before the failure.
  standin_.FailPath("PUT", "identity/group/name/vault-b", 500, "group store full");
  runkit::LogCapture log;
  // init-team names the group alone in this message, where create-oidc-identity-group gives its
  // whole path.
  EXPECT_EQ(Failure("init-team", {{"commands", commands}}),
            "group_create_error: Failed to create identity group vault-b: " +
                VaultError("PUT", "identity/group/name/vault-b", 500, "group store full"));
  standin_.ClearFaults();
  // Nothing is undone after a failure: team a is complete, b has its policy but no group, and c
  // was never started. The summary line is logged only when the whole run succeeds.
  EXPECT_EQ(Call("GET", "sys/policies/acl/a-users").status, 200);
  EXPECT_FALSE(StoredGroup("vault-a").is_null());
  EXPECT_EQ(Call("GET", "sys/policies/acl/b-users").status, 200);
  EXPECT_TRUE(StoredGroup("vault-b").is_null());
  EXPECT_EQ(Call("GET", "sys/policies/acl/c-users").status, 404);
  EXPECT_EQ(log.Text().find("Initialized teams"), std::string::npos);

  standin_.FailPath("PUT", "sys/policies/acl/", 500, "no policies");
  EXPECT_EQ(Failure("init-team", {{"commands", commands}}),
            "policy_create_error: Failed to create policy a-users: " +
                VaultError("PUT", "sys/policies/acl/a-users", 500, "no policies"));
  // The very first policy write fails, so neither the group of team a nor the other teams are
  // tried.
  EXPECT_EQ(Sent().size(), 1u);
  standin_.ClearFaults();

  standin_.FailPath("PUT", "identity/group-alias", 400, "taken");
  EXPECT_EQ(Failure("init-team",
                    {{"commands", Json::array({Json{{"name", "d"}, {"oidc_group_name", "x"}}})}}),
            "alias_create_error: Failed to create alias identity/group-alias: " +
                VaultError("PUT", "identity/group-alias", 400, "taken"));
  EXPECT_EQ(StoredGroup("vault-d")["type"], "external");
  standin_.ClearFaults();

  // Team a was set up without an OIDC group: its internal group cannot take one, and the
  // teams after it are not touched.
  EXPECT_EQ(Failure("init-team",
                    {{"commands", Json::array({Json{{"name", "a"}, {"oidc_group_name", "okta-a"}},
                                               Json{{"name", "f"}}})}}),
            "alias_create_error: Failed to create alias identity/group-alias: group vault-a "
            "exists as an internal group, which cannot take an alias (Vault does not change the "
            "type of a group)");
  // The team's policy is written before its group is looked up, so this refusal comes after one
  // write, unlike in create-oidc-identity-group, where it comes before any.
  EXPECT_EQ(Sent(), (Requests{Put("sys/policies/acl/a-users", {{"policy", teamPolicy("a")}}),
                              Get("identity/group/name/vault-a")}));
  EXPECT_EQ(StoredGroup("vault-a")["type"], "internal");
  EXPECT_TRUE(StoredGroup("vault-f").is_null());
}

// ---------------------------------------------------------------------------------------------
// A new group whose write is answered without a body (as when another writer created it
// between keystrel's read and write): the ID comes from a second read of the group. The
// stand-in always answers a new group with its ID, so a scripted VaultAPI plays it.

TEST(GroupIDFallback, ReadsTheGroupWhenTheWriteAnswersNothing) {
  const Json inputs{{"group_name", "g"}, {"alias_name", "a"}, {"alias_mount", "oidc"}};
  const vault::VaultSecret auth{.Data = {{"oidc/", {{"accessor", "auth_oidc_1"}}}}};
  ScriptedVault api;
  api.On("GET sys/auth", auth);
  // Replies are used in order: the first read finds no group, the second finds one with an ID. The
  // write has no scripted reply and so answers nothing, which forces the second read.
  api.On("GET identity/group/name/g",
         {std::nullopt, vault::VaultSecret{.Data = {{"id", "gid-1"}, {"type", "external"}}}});
  ServiceResponse resp = RunScripted(api, "create-oidc-identity-group", inputs);
  EXPECT_EQ(resp.Status, "success") << resp.ErrorMessage;
  // The second group read comes after the mount lookup and before the alias write, whose
  // canonical_id "gid-1" can have come from that read alone.
  EXPECT_EQ(api.sent, (Requests{Get("identity/group/name/g"),
                                Put("identity/group/name/g", group("g", nullptr, "external")),
                                Get("sys/auth"), Get("identity/group/name/g"),
                                Put("identity/group-alias", {{"name", "a"},
                                                             {"mount_accessor", "auth_oidc_1"},
                                                             {"canonical_id", "gid-1"}})}));

  // No ID anywhere: the alias cannot be made.
  ScriptedVault empty;
  // With just sys/auth scripted, both reads of the group come back empty and no ID turns up.
  empty.On("GET sys/auth", auth);
  resp = RunScripted(empty, "create-oidc-identity-group", inputs);
  EXPECT_EQ(resp.ErrorCode, "alias_create_error");
  EXPECT_EQ(resp.ErrorMessage,
            "Failed to create alias identity/group-alias: no group ID in identity/group/name/g");
  // Group read, group write, mount lookup and second group read make four; an alias write without
  // a canonical_id must not follow.
  EXPECT_EQ(empty.sent.size(), 4u);
}

}  // namespace
}  // namespace keystrel::testing
