// The Kubernetes auth operations against the Vault stand-in: the exact requests, answers and
// log lines, and that cluster credentials stay out of logs, messages and outputs.
#include <gtest/gtest.h>

#include "runkit/base/log.h"
#include "tests/internal/service/vault_fixture.h"
#include "tests/support/vault/policy_text.h"

namespace keystrel::testing {
namespace {

// Serves two roles in the expectations: the host the configuration falls back to when no source
// names one, and the issuer that configPayload always expects, whatever the host is.
constexpr char kInCluster[] = "https://kubernetes.default.svc";
// Also the needle that tests search for in logs and error messages, so it has to stay long and
// distinctive enough not to turn up there by chance.
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.reviewer-token-of-the-cluster.c2lnbmF0dXJl";
// Ends without a newline on purpose of comparison: credentials taken from value text arrive
// trimmed, so a trailing newline here would make the expected payload differ from the one sent.
// The direct-fields case adds its own newline to show that those are not trimmed.
constexpr char kCACert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjDCCATGgAwIBAgIUPvFwCty5j63KDhpAg5erExftkwgwCgYIKoZIzj0EAwIw\n"
    "GjEYMBYGA1UEAwwPdGVzdC1jbHVzdGVyLWNhMCAXDTI2MTIyMTA5MjQ1M1oYDzIx\n"
    "MjYxMTI3MDkyNDUzWjAaMRgwFgYDVQQDDA90ZXN0LWNsdXN0ZXItY2EwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAAQCu32c6Zkq/S89argiEL9PiTJCTZODqd6ZfUvJ\n"
    "5azxj0TtRoYZCDIP+7zc25QTc1Q1kK+6WtvkteFjKmRZtLK4o1MwUTAdBgNVHQ4E\n"
    "FgQU6YjHYizYTSJU1Fc68nhCScxZfDcwHwYDVR0jBBgwFoAU6YjHYizYTSJU1Fc6\n"
    "8nhCScxZfDcwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAlQ8P\n"
    "W6fPkCr/lppUKNf4dl6fiaviBsfqlJL4HATQ9TgCIQDqEi/8H9nucXQB7VpXFTJo\n"
    "J7zuZbVLSNFV+29bddm1Xw==\n"
    "-----END CERTIFICATE-----";

// The namespace policy as keystrel sends it, for a secret path and a cluster.
std::string namespacePolicy(const std::string& secretPath, const std::string& cluster) {
  // The two arguments are pasted in as they are, without escaping, so this helper fits values that
  // hold no quotes. The doubled braces and the ${...} part are literal text of the policy; nothing
  // here expands them.
  return "\npath \"" + secretPath +
         "/+/{%raw{{identity.entity.aliases.${vault_auth_backend.kubernetes[\"" + cluster +
         "\"].accessor}.metadata.service_account_namespace}}%raw}}/*\" {\n"
         "    capabilities = [\"read\", \"list\"]\n"
         "}\n";
}

// Builds the body expected in the PUT to auth/<backend>/config. The issuer and the two disable
// flags are fixed, so a case states its host and, where trimming matters, the exact token and
// certificate text.
Json configPayload(const std::string& host, const std::string& token = kToken,
                   const std::string& ca = kCACert) {
  return Json{{"kubernetes_host", host},        {"kubernetes_ca_cert", ca},
              {"token_reviewer_jwt", token},    {"issuer", kInCluster},
              {"disable_iss_validation", true}, {"disable_local_ca_jwt", true}};
}

// The two credentials are written even when empty, which is how tests produce a config with an
// empty token or certificate. An empty host leaves the key out altogether, so "no host" means an
// absent field and not an empty one.
Json clusterJSON(const std::string& token, const std::string& ca, const std::string& host = "") {
  Json j{{"token_reviewer_jwt", token}, {"kubernetes_ca_cert", ca}};
  if (!host.empty()) j["kubernetes_host"] = host;
  return j;
}

// The argument order is account names, then namespaces, then policies. All three are Json, so
// swapping two of them still compiles and shows up just as a payload mismatch. A braced {"*"}
// becomes a one-element array.
Json rolePayload(Json names, Json namespaces, Json policies) {
  return Json{{"bound_service_account_names", std::move(names)},
              {"bound_service_account_namespaces", std::move(namespaces)},
              {"token_policies", std::move(policies)},
              {"token_ttl", 3600}};
}

// Fixture for the operations that work on Kubernetes auth backends. Its helpers prepare and
// inspect state through Call, and those requests do not show up in what Sent() reports for an
// operation, so a test may save secrets or create roles first and still compare the full request
// list.
class KubernetesTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function but not this one, so the failure
    // has to be checked here before anything is mounted.
    if (HasFatalFailure()) return;
    // Backends the tests may use. "kubernetes" is the default mount that role deletion falls back
    // to, and "data" is there for the path case where the backend name occurs inside
    // "secret/data". Do not add "missing-mount" or "no-such-mount": tests need Vault to refuse
    // those.
    for (const char* mount : {"kubernetes", "prod-a", "a", "b", "data"}) {
      ASSERT_LT(Call("POST", std::string("sys/auth/") + mount, {{"type", "kubernetes"}}).status,
                300);
    }
  }

  // Takes the path below the mount and adds the version 2 "data" segment and envelope:
  // "k8s/prod-a" is written to secret/data/k8s/prod-a with the fields inside {"data": ...}. The
  // return type is void because ASSERT macros return from the function without a value.
  void SaveClusterSecret(const std::string& path, const Json& data) {
    ASSERT_LT(Call("PUT", "secret/data/" + path, {{"data", data}}).status, 300);
  }

  // Creates a role for deletion tests to remove. The bindings are wildcards because the server
  // answers 400 to a role with no service account names.
  void MakeRole(const std::string& backend, const std::string& role) {
    ASSERT_LT(
        Call("POST", "auth/" + backend + "/role/" + role, rolePayload({"*"}, {"*"}, {"default"}))
            .status,
        300);
  }
  // Any status other than 200 reads as "absent", including a failing or refused read, so a false
  // result proves a deletion only where reading the role works.
  bool RoleExists(const std::string& backend, const std::string& role) {
    return Call("GET", "auth/" + backend + "/role/" + role).status == 200;
  }
};

// ---------------------------------------------------------------------------------------------
// configure-k8s-auth

TEST_F(KubernetesTest, ConfigureRefusesMissingInputsBeforeAnyCall) {
  // The backend is checked before the secret path, and a value of the wrong type, such as the
  // number 7, counts as missing. The last case shows that the path stays required even when
  // "value" holds complete credentials and no secret would have to be read.
  struct Case {
    Json inputs;
    std::string failure;
  } cases[] = {
      {Json::object(), "invalid_input: backend is required"},
      {{{"backend", ""}, {"cluster_secret_path", "secret/data/k8s"}},
       "invalid_input: backend is required"},
      {{{"backend", 7}, {"cluster_secret_path", "secret/data/k8s"}},
       "invalid_input: backend is required"},
      {{{"backend", "prod-a"}}, "invalid_input: cluster_secret_path is required"},
      {{{"backend", "prod-a"},
        {"cluster_secret_path", ""},
        {"value", clusterJSON(kToken, kCACert).dump()}},
       "invalid_input: cluster_secret_path is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.dump());
    runkit::LogCapture log;
    // Failure() gives the error code and message joined as "code: message", or the word "success"
    // when the operation went through. Tests use that second form to check for plain success.
    EXPECT_EQ(Failure("configure-k8s-auth", c.inputs), c.failure);
    EXPECT_TRUE(Sent().empty());
    // Not even the opening "Configure K8S auth" line is written, so the checks run before the
    // operation logs anything.
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(KubernetesTest, ConfigureFromValueReadsNothingAndResolvesTheHost) {
  struct Case {
    std::string name;
    Json valueJSON;
    Json hostInput;
    std::string host;
  } cases[] = {
      {"host in value", clusterJSON(kToken, kCACert, "https://10.0.0.1:6443"), nullptr,
       "https://10.0.0.1:6443"},
      {"host input trimmed", clusterJSON(kToken, kCACert), " https://api.prod-a:6443 \t",
       "https://api.prod-a:6443"},
      {"value wins over input", clusterJSON(kToken, kCACert, "https://v:1"), "https://in:2",
       "https://v:1"},
      {"in-cluster fallback", clusterJSON(kToken, kCACert), nullptr, kInCluster},
      {"host input not a string", clusterJSON(kToken, kCACert), 5, kInCluster},
      {"values trimmed", clusterJSON(std::string(" ") + kToken + "\n", std::string("\t") + kCACert),
       nullptr, kInCluster},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs{{"backend", "prod-a"},
                {"cluster_secret_path", "secret/data/k8s"},
                {"value", c.valueJSON.dump()}};
    // A null in the table stands for an input that is not given, so the key is left out and the
    // operation never sees an explicit null.
    if (!c.hostInput.is_null()) inputs["kubernetes_host"] = c.hostInput;
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("configure-k8s-auth", inputs),
              (Json{{"backend", "prod-a"}, {"configured", true}}));
    // A single PUT and no GET: once the value holds both credentials, the secret at
    // cluster_secret_path is not read at all. Nothing is stored there in this test, so a read
    // would fail the operation.
    EXPECT_EQ(Sent(), (Requests{Put("auth/prod-a/config", configPayload(c.host))}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("Configure K8S auth\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Configured K8S auth: backend=prod-a\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  // Vault holds the configuration, and shows that a reviewer token is set without showing it.
  auto stored = Call("GET", "auth/prod-a/config");
  ASSERT_EQ(stored.status, 200) << stored.body.dump();
  // The cases all write the same backend, so this is the host of the last one. Putting a case with
  // another host at the end would change the expected value.
  EXPECT_EQ(stored.body["data"]["kubernetes_host"], kInCluster);
  EXPECT_EQ(stored.body["data"]["token_reviewer_jwt_set"], true);
}

TEST_F(KubernetesTest, ConfigureIgnoresAValueWithoutBothCredentialsAndReadsTheSecret) {
  // The secret and the value name different hosts, so the PUT reveals which source was used. The
  // host from an incomplete value must not be mixed with credentials from the secret.
  SaveClusterSecret("k8s/prod-a", clusterJSON(kToken, kCACert, "https://from-secret:6443"));
  for (const Json& value :
       {clusterJSON(kToken, "", "https://from-value:1"),
        clusterJSON("", kCACert, "https://from-value:1"), Json("not json"), Json("[1,2]")}) {
    SCOPED_TRACE(value.dump());
    // The text cases go in as they stand, since dump() would wrap them in quotes. "[1,2]"
    // therefore arrives as valid JSON that is not an object, and "not json" as text that does not
    // parse; both are ignored like a value with an empty credential.
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    EXPECT_EQ(Outputs("configure-k8s-auth", {{"backend", "prod-a"},
                                             {"cluster_secret_path", "secret/data/k8s"},
                                             {"value", text}}),
              (Json{{"backend", "prod-a"}, {"configured", true}}));
    EXPECT_EQ(Sent(),
              (Requests{Get("secret/data/k8s/prod-a"),
                        Put("auth/prod-a/config", configPayload("https://from-secret:6443"))}));
  }
}

TEST_F(KubernetesTest, ConfigureEffectivePath) {
  // The backend name is appended to the path unless the path already contains it, and a trailing
  // slash does not lead to a double one: "secret/data/k8s/" with "prod-a" is read at
  // secret/data/k8s/prod-a.
  struct Case {
    std::string backend, path, effective;
  } cases[] = {
      {"prod-a", "secret/data/k8s", "secret/data/k8s/prod-a"},
      {"prod-a", "secret/data/k8s/", "secret/data/k8s/prod-a"},
      {"prod-a", "secret/data/k8s/prod-a/config", "secret/data/k8s/prod-a/config"},
      // A plain substring test: "data" occurs in the path, so nothing is appended.
      {"data", "secret/data/clusters", "secret/data/clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops the 12 characters of "secret/data/", which SaveClusterSecret puts back:
    // "secret/data/k8s/prod-a" is saved as "k8s/prod-a".
    SaveClusterSecret(c.effective.substr(std::string("secret/data/").size()),
                      clusterJSON(kToken, kCACert));
    EXPECT_EQ(
        Failure("configure-k8s-auth", {{"backend", c.backend}, {"cluster_secret_path", c.path}}),
        "success");
    // The two requests are the secret read and the configuration write. The check has to be fatal
    // because the next line indexes the list.
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[0], Get(c.effective));
  }
}

TEST_F(KubernetesTest, ConfigureFromClusterSecretLayouts) {
  // A secret may hold the fields directly or as JSON text under "value". Direct fields are sent
  // untouched, with their leading space or trailing newline, while fields from the text and the
  // host input are trimmed. The host is settled separately from the credentials: a direct host
  // wins over the text's host even when the token and certificate come from the text.
  struct Case {
    std::string name;
    Json data;
    Json hostInput;
    Json payload;
  } cases[] = {
      {"direct fields, untrimmed",
       clusterJSON(kToken, std::string(kCACert) + "\n", " https://direct:6443"), nullptr,
       configPayload(" https://direct:6443", kToken, std::string(kCACert) + "\n")},
      {"value text", Json{{"value", clusterJSON(kToken, kCACert, "https://in-text:1").dump()}},
       nullptr, configPayload("https://in-text:1")},
      {"direct host wins over the text's",
       Json{{"kubernetes_host", "https://direct:6443"},
            {"value", clusterJSON(kToken, kCACert, "https://in-text:1").dump()}},
       nullptr, configPayload("https://direct:6443")},
      {"text without host, host input", Json{{"value", clusterJSON(kToken, kCACert).dump()}},
       " https://input:1 ", configPayload("https://input:1")},
      {"value text trimmed",
       Json{{"value", clusterJSON(std::string(kToken) + " ", kCACert).dump()}}, nullptr,
       configPayload(kInCluster)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving replaces the whole secret at this path, so the direct fields of the first case are
    // gone when the second one stores just a "value" text.
    SaveClusterSecret("k8s/prod-a", c.data);
    Json inputs{{"backend", "prod-a"}, {"cluster_secret_path", "secret/data/k8s"}};
    if (!c.hostInput.is_null()) inputs["kubernetes_host"] = c.hostInput;
    EXPECT_EQ(Outputs("configure-k8s-auth", inputs),
              (Json{{"backend", "prod-a"}, {"configured", true}}));
    EXPECT_EQ(Sent(),
              (Requests{Get("secret/data/k8s/prod-a"), Put("auth/prod-a/config", c.payload)}));
  }
}

TEST_F(KubernetesTest, ConfigureFailures) {
  const Json inputs{{"backend", "prod-a"}, {"cluster_secret_path", "secret/data/k8s"}};
  // The message lists all three names whichever of them is absent. In the cases below it also
  // appears when the certificate alone is missing.
  const std::string missing =
      "missing_config: missing required cluster config values (token_reviewer_jwt, "
      "kubernetes_ca_cert, kubernetes_host)";

  // Nothing at the path.
  EXPECT_EQ(Failure("configure-k8s-auth", inputs),
            "secret_read_error: Failed to read cluster config from secret/data/k8s/prod-a: <nil>");
  // The operation stops after the read, with no attempt to write a configuration.
  EXPECT_EQ(Sent(), (Requests{Get("secret/data/k8s/prod-a")}));

  // The read fails.
  standin_.FailPath("GET", "secret/data/k8s", 500, "storage unavailable");
  // The fault is registered for the leading part of the path, "secret/data/k8s", and takes effect
  // on the longer secret/data/k8s/prod-a. Unlike the "<nil>" above, the message now carries
  // Vault's own error.
  EXPECT_EQ(Failure("configure-k8s-auth", inputs),
            "secret_read_error: Failed to read cluster config from secret/data/k8s/prod-a: " +
                VaultError("GET", "secret/data/k8s/prod-a", 500, "storage unavailable"));
  // The injected fault stays in force until it is cleared, and the steps below need the secret
  // read to work again.
  standin_.ClearFaults();

  // A secret without the CA text, and one whose text lacks it too.
  SaveClusterSecret("k8s/prod-a", Json{{"token_reviewer_jwt", kToken}});
  EXPECT_EQ(Failure("configure-k8s-auth", inputs), missing);
  // Here the certificate is present inside the text but empty, which counts as missing just like
  // an absent field.
  SaveClusterSecret("k8s/prod-a", Json{{"value", clusterJSON(kToken, "").dump()}});
  EXPECT_EQ(Failure("configure-k8s-auth", inputs), missing);
  // Two operations have run since the last look at the requests, yet one GET is expected: Sent()
  // covers the latest operation alone.
  EXPECT_EQ(Sent(), (Requests{Get("secret/data/k8s/prod-a")}));

  // A version 1 mount answers the fields without the "data" object of version 2.
  ASSERT_LT(Call("POST", "sys/mounts/kv1", {{"type", "kv"}}).status, 300);
  // The version 1 write has no "data" segment in its path and no envelope around the fields, so
  // SaveClusterSecret cannot be used. The credentials are there, but the operation looks for them
  // under "data" and reports them missing.
  ASSERT_LT(Call("PUT", "kv1/k8s/prod-a", clusterJSON(kToken, kCACert)).status, 300);
  EXPECT_EQ(
      Failure("configure-k8s-auth", {{"backend", "prod-a"}, {"cluster_secret_path", "kv1/k8s"}}),
      missing);

  // The configuration write fails.
  SaveClusterSecret("k8s/prod-a", clusterJSON(kToken, kCACert));
  // The secret is complete this time, so the operation passes the read and fails at the write,
  // when it already holds the token. That is what makes the token check below meaningful.
  standin_.FailPath("PUT", "auth/prod-a/config", 500, "backend sealed");
  runkit::LogCapture log;
  const std::string failure = Failure("configure-k8s-auth", inputs);
  EXPECT_EQ(failure, "config_error: Failed to configure K8S auth prod-a: " +
                         VaultError("PUT", "auth/prod-a/config", 500, "backend sealed"));
  EXPECT_EQ(failure.find(kToken), std::string::npos);
  // The opening log line says "Configure K8S auth", which does not contain "Configured", so this
  // search finds the success line and nothing else.
  EXPECT_EQ(log.Text().find("Configured"), std::string::npos);
}

TEST_F(KubernetesTest, ConfigureRefusedByVaultKeepsCredentialsOutOfTheMessage) {
  // The backend was never enabled: Vault's refusal is reported, the credentials are not.
  runkit::LogCapture log;
  const std::string failure =
      Failure("configure-k8s-auth", {{"backend", "missing-mount"},
                                     {"cluster_secret_path", "secret/data/k8s"},
                                     {"value", clusterJSON(kToken, kCACert).dump()}});
  // Just the beginning is compared, because the remainder is the server's own wording for a path
  // without a backend.
  EXPECT_TRUE(failure.starts_with("config_error: Failed to configure K8S auth missing-mount: "))
      << failure;
  for (const std::string& text : {failure, log.Text()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    // This is the start of the base64 text in kCACert. If the certificate is replaced, change this
    // too, or the check would pass without testing anything.
    EXPECT_EQ(text.find("MIIBjDCC"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// create-k8s-policy

TEST_F(KubernetesTest, PolicyTextIsQuotedByteExactAndParses) {
  const std::string text = namespacePolicy("secret/data/apps", "prod-a");
  // "secret/data/apps" adds 16 bytes and "prod-a" 6, so 173 + 16 + 6 = 195.
  EXPECT_EQ(text.size(), 195u);  // 173 bytes of template with both values
  // The text is spelled out again instead of relying on namespacePolicy, since the other policy
  // tests compare against that helper and an error in it would otherwise match itself.
  EXPECT_EQ(text,
            "\npath \"secret/data/apps/+/{%raw{{identity.entity.aliases.${vault_auth_backend."
            "kubernetes[\"prod-a\"].accessor}.metadata.service_account_namespace}}%raw}}/*\" {\n"
            "    capabilities = [\"read\", \"list\"]\n}\n");
  auto parsed = ParsePolicyText(text);
  // Fatal, because the lines below dereference the parsed result, and with the wrong number of
  // paths the index 0 would not be valid either.
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->paths.size(), 1u);
  EXPECT_EQ(parsed->paths[0].path,
            "secret/data/apps/+/{%raw{{identity.entity.aliases.${vault_auth_backend.kubernetes["
            "\"prod-a\"].accessor}.metadata.service_account_namespace}}%raw}}/*");
  EXPECT_EQ(parsed->paths[0].capabilities, (std::vector<std::string>{"read", "list"}));

  runkit::LogCapture log;
  EXPECT_EQ(Outputs("create-k8s-policy", {{"policy_name", "apps-ns"},
                                          {"secret_path", "secret/data/apps"},
                                          {"cluster", "prod-a"}}),
            (Json{{"created", true}, {"policy", "apps-ns"}, {"forced", false}}));
  // The policy is looked up before it is written, even when nothing exists yet. The lookup decides
  // between creating, skipping and replacing.
  EXPECT_EQ(Sent(), (Requests{Get("sys/policies/acl/apps-ns"),
                              Put("sys/policies/acl/apps-ns", {{"policy", text}})}));
  EXPECT_NE(log.Text().find("Created K8S policy: apps-ns\n"), std::string::npos);
  auto stored = Call("GET", "sys/policies/acl/apps-ns");
  ASSERT_EQ(stored.status, 200);
  // Read back from the server, the text still has its leading newline and its braces unchanged.
  EXPECT_EQ(stored.body["data"]["policy"], text);

  // The unquoted form is what the server refuses.
  auto unquoted =
      Call("PUT", "sys/policies/acl/unquoted",
           {{"policy", "\npath secret/data/apps/* {\n    capabilities = [read, list]\n}\n"}});
  EXPECT_EQ(unquoted.status, 400);
}

TEST_F(KubernetesTest, PolicyExistingIsSkippedUnlessForced) {
  const Json base{
      {"policy_name", "apps-ns"}, {"secret_path", "secret/data/apps"}, {"cluster", "c"}};
  // Creates the policy that the rest of the test finds in place. No force is needed for a name
  // that is not taken.
  ASSERT_EQ(Failure("create-k8s-policy", base), "success");

  // Forcing takes the boolean true. The text "true" and the number 1 are treated like false, and
  // the output reports "forced" as false for them.
  for (const Json& force : {Json(false), Json("true"), Json(1)}) {
    SCOPED_TRACE(force.dump());
    Json inputs = base;
    inputs["force"] = force;
    runkit::LogCapture log;
    EXPECT_EQ(
        Outputs("create-k8s-policy", inputs),
        (Json{{"created", false}, {"policy", "apps-ns"}, {"forced", false}, {"skipped", true}}));
    // The lookup is the whole exchange; the stored policy is neither deleted nor rewritten.
    EXPECT_EQ(Sent(), (Requests{Get("sys/policies/acl/apps-ns")}));
    EXPECT_NE(log.Text().find("Policy already exists, skipping: apps-ns\n"), std::string::npos);
  }

  Json forced = base;
  forced["force"] = true;
  // A different cluster changes the policy text, so the expected PUT proves that the new inputs
  // were used and not the text stored earlier.
  forced["cluster"] = "d";
  EXPECT_EQ(Outputs("create-k8s-policy", forced),
            (Json{{"created", true}, {"policy", "apps-ns"}, {"forced", true}}));
  // Replacing is a lookup, a delete and a write, in that order. There is a moment between the last
  // two in which the policy does not exist, and a failed write leaves it that way, as the next
  // test shows.
  EXPECT_EQ(Sent(), (Requests{Get("sys/policies/acl/apps-ns"), Delete("sys/policies/acl/apps-ns"),
                              Put("sys/policies/acl/apps-ns",
                                  {{"policy", namespacePolicy("secret/data/apps", "d")}})}));
}

TEST_F(KubernetesTest, PolicyFailures) {
  // The steps of this test build on each other: the first run creates the policy, the second fails
  // to delete it, and the third deletes it but fails to write. Force is set throughout.
  const Json inputs{
      {"policy_name", "apps-ns"}, {"secret_path", "s"}, {"cluster", "c"}, {"force", true}};
  // A failed existence read counts as "no policy": the write goes ahead.
  standin_.FailPath("GET", "sys/policies/acl/", 500, "read broke");
  EXPECT_EQ(Failure("create-k8s-policy", inputs), "success");
  // The lookup and the PUT. There is no DELETE although force is set, since the operation believes
  // there is nothing to replace.
  EXPECT_EQ(Sent().size(), 2u);
  standin_.ClearFaults();

  standin_.FailPath("DELETE", "sys/policies/acl/", 500, "cannot delete");
  EXPECT_EQ(Failure("create-k8s-policy", inputs),
            "deletion_error: Failed to delete policy apps-ns: " +
                VaultError("DELETE", "sys/policies/acl/apps-ns", 500, "cannot delete"));
  // A failed delete ends the operation before the write, so the policy from the first run is still
  // there for the next step.
  EXPECT_EQ(Sent(),
            (Requests{Get("sys/policies/acl/apps-ns"), Delete("sys/policies/acl/apps-ns")}));
  standin_.ClearFaults();

  // Deleting works again here while writing fails, so this run gets past the stage at which the
  // previous one stopped.
  standin_.FailPath("PUT", "sys/policies/acl/", 503, "standby");
  EXPECT_EQ(Failure("create-k8s-policy", inputs),
            "policy_create_error: Failed to create K8S policy apps-ns: " +
                VaultError("PUT", "sys/policies/acl/apps-ns", 503, "standby"));
  standin_.ClearFaults();
  // The forced delete went through before the write failed: the old policy is gone.
  EXPECT_EQ(Call("GET", "sys/policies/acl/apps-ns").status, 404);
}

TEST_F(KubernetesTest, PolicyValuesCannotAddRules) {
  // Quotes in the values are escaped, so they never end the path: the policy keeps its one rule
  // (the quotes become part of the path), or the server refuses the text outright.
  const std::string quoted = "s\" {capabilities=[\"sudo\"]} path \"x";
  EXPECT_EQ(Failure("create-k8s-policy",
                    {{"policy_name", "quoted"}, {"secret_path", quoted}, {"cluster", "c"}}),
            "success");
  auto stored = Call("GET", "sys/policies/acl/quoted");
  ASSERT_EQ(stored.status, 200);
  auto parsed = ParsePolicyText(stored.body["data"]["policy"].get<std::string>());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // One parsed path means that the text inside the quoted value stayed part of the string and did
  // not become a rule of its own.
  ASSERT_EQ(parsed->paths.size(), 1u);
  // The parser undoes the escaping, so the path begins with the value exactly as it was given,
  // followed by the fixed "/+/" part.
  EXPECT_TRUE(parsed->paths[0].path.starts_with(quoted + "/+/")) << parsed->paths[0].path;
  EXPECT_EQ(parsed->paths[0].capabilities, (std::vector<std::string>{"read", "list"}));

  // A brace in the cluster closes the template early; the rest of the text cannot parse.
  const std::string braced = "c\"].accessor}\" {capabilities=[\"sudo\"]} path \"x";
  const std::string failure = Failure(
      "create-k8s-policy", {{"policy_name", "braced"}, {"secret_path", "s"}, {"cluster", braced}});
  EXPECT_TRUE(failure.starts_with("policy_create_error: Failed to create K8S policy braced: "))
      << failure;
  // The refusal comes from the server's policy parser, so the text was built and sent; it is not
  // an input check of the operation.
  EXPECT_NE(failure.find("failed to parse policy"), std::string::npos) << failure;
  EXPECT_EQ(Call("GET", "sys/policies/acl/braced").status, 404);
}

// ---------------------------------------------------------------------------------------------
// create-k8s-auth-role

TEST_F(KubernetesTest, AuthRoleRequiredInputs) {
  // The backend is checked first: with just a role name given, the message is about the backend.
  // An empty role name counts as missing.
  struct Case {
    Json inputs;
    std::string failure;
  } cases[] = {
      {Json::object(), "invalid_input: backend is required"},
      {{{"role_name", "r"}}, "invalid_input: backend is required"},
      {{{"backend", "a"}}, "invalid_input: role_name is required"},
      {{{"backend", "a"}, {"role_name", ""}}, "invalid_input: role_name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.dump());
    EXPECT_EQ(Failure("create-k8s-auth-role", c.inputs), c.failure);
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(KubernetesTest, AuthRoleNamespacesAndServiceAccounts) {
  // The two lists follow different rules for plain text. Account names are split at commas, so
  // "app-a, app-b" gives two names, while "ns1,ns2" stays a single namespace. Both accept an array
  // or JSON-array text, trim the entries and drop blanks and non-strings: [" ns1 ", "", 3, "ns2",
  // null] becomes ns1 and ns2. When nothing is left, "*" is sent.
  struct Case {
    std::string name;
    Json namespaces;  // the "bound_namespaces" input; null: absent
    Json accounts;    // the "bound_service_account_names" input; null: absent
    Json sentNamespaces;
    Json sentAccounts;
  } cases[] = {
      {"nothing given", nullptr, nullptr, {"*"}, {"*"}},
      {"array trimmed, blanks and others dropped",
       Json::array({" ns1 ", "", 3, "ns2", nullptr}),
       nullptr,
       {"ns1", "ns2"},
       {"*"}},
      {"comma text is one namespace", "ns1,ns2", nullptr, {"ns1,ns2"}, {"*"}},
      {"JSON-array text", "[\"ns1\", \" \"]", nullptr, {"ns1"}, {"*"}},
      {"empty array", Json::array(), nullptr, {"*"}, {"*"}},
      {"only non-strings", Json::array({1, true}), nullptr, {"*"}, {"*"}},
      {"number", 4, nullptr, {"*"}, {"*"}},
      {"empty text", "", nullptr, {"*"}, {"*"}},
      {"account list text", "apps", "app-a, app-b", {"apps"}, {"app-a", "app-b"}},
      {"account array", nullptr, Json::array({" app-a ", 2}), {"*"}, {"app-a"}},
      {"account JSON text", nullptr, "[\"x\"]", {"*"}, {"x"}},
      {"blank accounts", nullptr, " , ", {"*"}, {"*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs{{"backend", "prod-a"}, {"role_name", "apps"}};
    // As in the configuration tests, null in the table means that the input is left out.
    if (!c.namespaces.is_null()) inputs["bound_namespaces"] = c.namespaces;
    if (!c.accounts.is_null()) inputs["bound_service_account_names"] = c.accounts;
    EXPECT_EQ(Outputs("create-k8s-auth-role", inputs),
              (Json{{"role", "apps"}, {"backend", "prod-a"}, {"created", true}}));
    // Accounts come before namespaces in rolePayload, the reverse of their order in the table. One
    // PUT without a lookup means that an existing role is simply overwritten, which is also why
    // all cases can share the name "apps".
    EXPECT_EQ(Sent(), (Requests{Put("auth/prod-a/role/apps",
                                    rolePayload(c.sentAccounts, c.sentNamespaces, {"default"}))}));
  }
  auto stored = Call("GET", "auth/prod-a/role/apps");
  ASSERT_EQ(stored.status, 200);
  // The last case gives " , " as account names, so the stored role holds the wildcard.
  EXPECT_EQ(stored.body["data"]["bound_service_account_names"], Json({"*"}));
  // What the server answers to a role without service-account names.
  auto refused =
      Call("POST", "auth/prod-a/role/unnamed", rolePayload(Json::array(), {"*"}, {"default"}));
  // An empty list is refused, so the fallback to "*" is what makes a role with blank or absent
  // account names acceptable to the server.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.dump(),
            R"({"errors":["\"bound_service_account_names\" can not be empty"]})");
}

TEST_F(KubernetesTest, ConfiguredBackendAndRoleLetAWorkloadLogIn) {
  // Runs the operations for their effect on Vault instead of their requests: first the backend's
  // configuration, then a role, then a login that depends on both.
  ASSERT_EQ(Failure("configure-k8s-auth", {{"backend", "prod-a"},
                                           {"cluster_secret_path", "secret/data/k8s"},
                                           {"value", clusterJSON(kToken, kCACert).dump()}}),
            "success");
  // No account names are given, so the role binds "*" there and limits logins by the namespace
  // "apps" alone.
  ASSERT_EQ(Failure("create-k8s-auth-role",
                    {{"backend", "prod-a"}, {"role_name", "apps"}, {"bound_namespaces", "apps"}}),
            "success");
  // Both tokens belong to an account called "web" and differ in the namespace, so the namespace
  // must be what decides the two logins below.
  standin_.AddKubernetesToken("sa-token-web", "web", "apps");
  standin_.AddKubernetesToken("sa-token-other", "web", "other");
  // Any service account of the bound namespace may log in; another namespace may not.
  EXPECT_EQ(Call("POST", "auth/prod-a/login", {{"role", "apps"}, {"jwt", "sa-token-web"}}).status,
            200);
  EXPECT_EQ(Call("POST", "auth/prod-a/login", {{"role", "apps"}, {"jwt", "sa-token-other"}}).status,
            403);
}

TEST_F(KubernetesTest, AuthRolePolicyForceAndLog) {
  // One capture spans both runs, and the role names "apps" and "b" tell their log lines apart.
  runkit::LogCapture log;
  EXPECT_EQ(
      Failure(
          "create-k8s-auth-role",
          {{"backend", "prod-a"}, {"role_name", "apps"}, {"policy", "apps-ns"}, {"force", true}}),
      "success");
  // The given policy is added after "default" and does not replace it. Force causes no lookup or
  // delete here; the request is the same single PUT as without it.
  EXPECT_EQ(
      Sent(),
      (Requests{Put("auth/prod-a/role/apps", rolePayload({"*"}, {"*"}, {"default", "apps-ns"}))}));
  EXPECT_EQ(Failure("create-k8s-auth-role",
                    {{"backend", "prod-a"}, {"role_name", "b"}, {"force", "yes"}}),
            "success");
  const std::string text = log.Text();
  EXPECT_NE(
      text.find("Create K8S auth role: backend=prod-a, role=apps, policy=apps-ns, force=true\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Created K8S auth role: backend=prod-a, role=apps\n"), std::string::npos);
  // An absent policy is logged as empty text, and "yes" is not the boolean true, so it is logged
  // as force=false.
  EXPECT_NE(text.find("Create K8S auth role: backend=prod-a, role=b, policy=, force=false\n"),
            std::string::npos);
}

TEST_F(KubernetesTest, AuthRoleWriteFailureNamesThePath) {
  // The message is expected to name the full path auth/prod-a/role/apps, so it shows the backend
  // as well as the role.
  standin_.FailPath("PUT", "auth/prod-a/role/", 500, "no");
  EXPECT_EQ(Failure("create-k8s-auth-role", {{"backend", "prod-a"}, {"role_name", "apps"}}),
            "role_create_error: Failed to create K8S auth role auth/prod-a/role/apps: " +
                VaultError("PUT", "auth/prod-a/role/apps", 500, "no"));
}

// ---------------------------------------------------------------------------------------------
// create-team-cluster-role

TEST_F(KubernetesTest, TeamClusterRoleDefaultsAndOverrides) {
  // Missing inputs are derived from the team and the cluster. Team "t" and cluster "a" give
  // backend "a", role name "t-a-default" (team, cluster, namespace), service account "t" and
  // policy "team-t". An empty text counts as not given, both for the fallback from team_name to
  // team and for these defaults. Giving another backend changes the path but not the reported
  // cluster.
  struct Case {
    std::string name;
    Json inputs;
    std::string path;
    Json payload;
    Json outputs;
  } cases[] = {
      {"defaults",
       {{"team", "t"}, {"cluster", "a"}},
       "auth/a/role/t-a-default",
       rolePayload({"t"}, {"default"}, {"default", "team-t"}),
       {{"role", "auth/a/role/t-a-default"},
        {"role_name", "t-a-default"},
        {"backend", "a"},
        {"team", "t"},
        {"cluster", "a"},
        {"namespace", "default"},
        {"created", true}}},
      {"empty primary names fall back",
       {{"team_name", ""},
        {"team", "t"},
        {"cluster_name", ""},
        {"cluster", "a"},
        {"namespace", ""},
        {"policy", ""}},
       "auth/a/role/t-a-default",
       rolePayload({"t"}, {"default"}, {"default", "team-t"}),
       {{"role", "auth/a/role/t-a-default"},
        {"role_name", "t-a-default"},
        {"backend", "a"},
        {"team", "t"},
        {"cluster", "a"},
        {"namespace", "default"},
        {"created", true}}},
      {"primary names win, namespace in the role name",
       {{"team_name", "t"},
        {"team", "x"},
        {"cluster_name", "a"},
        {"cluster", "y"},
        {"namespace", "apps"},
        {"service_account", "deployer"}},
       "auth/a/role/t-a-apps",
       rolePayload({"deployer"}, {"apps"}, {"default", "team-t"}),
       {{"role", "auth/a/role/t-a-apps"},
        {"role_name", "t-a-apps"},
        {"backend", "a"},
        {"team", "t"},
        {"cluster", "a"},
        {"namespace", "apps"},
        {"created", true}}},
      {"everything given",
       {{"team", "t"}, {"cluster", "a"}, {"backend", "b"}, {"role_name", "r"}, {"policy", "p"}},
       "auth/b/role/r",
       rolePayload({"t"}, {"default"}, {"default", "p"}),
       {{"role", "auth/b/role/r"},
        {"role_name", "r"},
        {"backend", "b"},
        {"team", "t"},
        {"cluster", "a"},
        {"namespace", "default"},
        {"created", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runkit::LogCapture log;
    EXPECT_EQ(Outputs("create-team-cluster-role", c.inputs), c.outputs);
    // The role is written directly, with no lookup and no check that the policy it names exists;
    // none of these cases creates "team-t" or "p".
    EXPECT_EQ(Sent(), (Requests{Put(c.path, c.payload)}));
    EXPECT_NE(log.Text().find("Created team cluster role: " + c.path + "\n"), std::string::npos);
  }
}

TEST_F(KubernetesTest, TeamClusterRoleFailures) {
  EXPECT_EQ(Failure("create-team-cluster-role", Json::object()),
            "invalid_input: team_name (or team) is required");
  EXPECT_EQ(Failure("create-team-cluster-role", {{"team_name", ""}, {"cluster", "a"}}),
            "invalid_input: team_name (or team) is required");
  // A cluster_name of the wrong type is treated as absent, and with no "cluster" to fall back to,
  // the input is reported as missing.
  EXPECT_EQ(Failure("create-team-cluster-role", {{"team", "t"}, {"cluster_name", 3}}),
            "invalid_input: cluster_name (or cluster) is required");
  EXPECT_TRUE(Sent().empty());
  standin_.FailPath("PUT", "auth/a/", 500, "down");
  EXPECT_EQ(Failure("create-team-cluster-role", {{"team", "t"}, {"cluster", "a"}}),
            "create_team_role_error: Failed to create team cluster role auth/a/role/t-a-default: " +
                VaultError("PUT", "auth/a/role/t-a-default", 500, "down"));
}

// ---------------------------------------------------------------------------------------------
// delete_k8s_roles

TEST_F(KubernetesTest, DeleteRolesPerCluster) {
  // The clusters are those of the "clusters" list followed by cluster_name, or by "cluster" when
  // that is empty, keeping the first occurrence of a repeated name: a, b, a plus b gives a, b. The
  // role for a cluster is "<team>-<cluster>", or the cluster name alone when there is no team.
  struct Case {
    std::string name;
    Json inputs;
    Requests sent;
    Json outputs;
    std::string log;
  } cases[] = {
      {"de-duplicated clusters with a team",
       {{"clusters", Json::array({"a", "b", "a"})}, {"cluster_name", "b"}, {"team", "t"}},
       {Delete("auth/a/role/t-a"), Delete("auth/b/role/t-b")},
       {{"roles", {"t-a", "t-b"}}, {"clusters", {"a", "b"}}, {"deleted", true}},
       "Deleted k8s auth roles: [t-a t-b]"},
      {"comma text, no team: the role is the cluster",
       {{"clusters", " a, ,b "}},
       {Delete("auth/a/role/a"), Delete("auth/b/role/b")},
       {{"roles", {"a", "b"}}, {"clusters", {"a", "b"}}, {"deleted", true}},
       "Deleted k8s auth roles: [a b]"},
      {"JSON-array text and the fallback names",
       {{"clusters", "[\"b\", 1]"},
        {"cluster_name", ""},
        {"cluster", "a"},
        {"team_name", ""},
        {"team", "t"}},
       {Delete("auth/b/role/t-b"), Delete("auth/a/role/t-a")},
       {{"roles", {"t-b", "t-a"}}, {"clusters", {"b", "a"}}, {"deleted", true}},
       "Deleted k8s auth roles: [t-b t-a]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runkit::LogCapture log;
    // None of these roles has been created. Deleting a role that does not exist still succeeds, so
    // it is reported as deleted and the default mount is not tried.
    EXPECT_EQ(Outputs("delete_k8s_roles", c.inputs), c.outputs);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_NE(log.Text().find(c.log + "\n"), std::string::npos) << log.Text();
  }
}

TEST_F(KubernetesTest, DeleteSingleRoleWithFallback) {
  // The same role name exists in two backends, so the checks can tell which copy a deletion
  // removed.
  MakeRole("kubernetes", "r");
  MakeRole("a", "r");
  // No cluster: only the default mount.
  EXPECT_EQ(Outputs("delete_k8s_roles", {{"role_name", "r"}}),
            (Json{{"roles", {"r"}}, {"clusters", Json::array()}, {"deleted", true}}));
  EXPECT_EQ(Sent(), (Requests{Delete("auth/kubernetes/role/r")}));
  EXPECT_FALSE(RoleExists("kubernetes", "r"));

  // With a cluster the cluster's backend comes first; the list of clusters is only reported.
  MakeRole("kubernetes", "r");
  EXPECT_EQ(Outputs("delete_k8s_roles",
                    {{"role_name", "r"}, {"cluster_name", "a"}, {"clusters", "b, a"}}),
            (Json{{"roles", {"r"}}, {"clusters", {"b", "a"}}, {"deleted", true}}));
  // The delete succeeded at the cluster's own backend, so the default mount was left alone, and
  // "b" from the list received no request although the output names it.
  EXPECT_EQ(Sent(), (Requests{Delete("auth/a/role/r")}));
  EXPECT_FALSE(RoleExists("a", "r"));
  // This copy has to survive, because the next step relies on it to show that the fallback really
  // deletes something.
  EXPECT_TRUE(RoleExists("kubernetes", "r"));

  // A backend that does not exist makes Vault refuse the path: the default mount is tried.
  EXPECT_EQ(Outputs("delete_k8s_roles", {{"role_name", "r"}, {"cluster", "no-such-mount"}}),
            (Json{{"roles", {"r"}}, {"clusters", {"no-such-mount"}}, {"deleted", true}}));
  EXPECT_EQ(Sent(),
            (Requests{Delete("auth/no-such-mount/role/r"), Delete("auth/kubernetes/role/r")}));
  EXPECT_FALSE(RoleExists("kubernetes", "r"));
}

TEST_F(KubernetesTest, DeleteFailures) {
  // A team by itself selects nothing: with an empty cluster list and no role name there is no role
  // to work out.
  EXPECT_EQ(Failure("delete_k8s_roles", {{"team", "t"}, {"clusters", Json::array()}}),
            "invalid_input: role_name or cluster_name/clusters is required");
  // The comma text holds blanks alone and yields no cluster, and an empty role name counts as
  // absent, so the inputs again select nothing.
  EXPECT_EQ(Failure("delete_k8s_roles", {{"clusters", " , "}, {"role_name", ""}}),
            "invalid_input: role_name or cluster_name/clusters is required");
  EXPECT_TRUE(Sent().empty());

  // Single role: both candidates fail, the default mount's error is reported.
  standin_.FailPath("DELETE", "auth/a/", 500, "first");
  // The two faults differ in status and text, which is how the expected message shows whose error
  // is reported.
  standin_.FailPath("DELETE", "auth/kubernetes/", 503, "second");
  EXPECT_EQ(Failure("delete_k8s_roles", {{"role_name", "r"}, {"cluster", "a"}}),
            "delete_k8s_role_error: Failed to delete k8s auth role r: " +
                VaultError("DELETE", "auth/kubernetes/role/r", 503, "second"));
  EXPECT_EQ(Sent(), (Requests{Delete("auth/a/role/r"), Delete("auth/kubernetes/role/r")}));
  standin_.ClearFaults();

  // Per cluster: the second cluster fails at both paths; the first cluster's role stays deleted.
  MakeRole("a", "t-a");
  MakeRole("b", "t-b");
  // Only deletes under backend "b" and the default mount are made to fail; backend "a" has no
  // fault and its role can be removed.
  standin_.FailPath("DELETE", "auth/b/", 500, "first");
  standin_.FailPath("DELETE", "auth/kubernetes/", 503, "second");
  runkit::LogCapture log;
  EXPECT_EQ(Failure("delete_k8s_roles", {{"clusters", Json::array({"a", "b"})}, {"team", "t"}}),
            "delete_k8s_role_error: Failed to delete k8s auth role t-b for cluster b: " +
                VaultError("DELETE", "auth/kubernetes/role/t-b", 503, "second"));
  // Clusters are handled one after another, and the default mount is tried as soon as a cluster's
  // own backend fails. What was deleted for "a" is not restored when "b" fails.
  EXPECT_EQ(Sent(), (Requests{Delete("auth/a/role/t-a"), Delete("auth/b/role/t-b"),
                              Delete("auth/kubernetes/role/t-b")}));
  standin_.ClearFaults();
  EXPECT_FALSE(RoleExists("a", "t-a"));
  EXPECT_TRUE(RoleExists("b", "t-b"));
  // The summary line belongs to a run that completes. After a partial deletion it is missing,
  // although one role has in fact been removed.
  EXPECT_EQ(log.Text().find("Deleted k8s auth roles"), std::string::npos);
}

TEST_F(KubernetesTest, NamesThatLeaveTheirPathAreRefused) {
  MakeRole("a", "r");
  // Joined to auth/a/role/, the three ".." steps would cancel "role", "a" and "auth" and leave
  // sys/mounts/secret.
  const std::string failure =
      Failure("delete_k8s_roles", {{"role_name", "../../../sys/mounts/secret"}, {"cluster", "a"}});
  EXPECT_TRUE(failure.starts_with("delete_k8s_role_error: ")) << failure;
  // The name is turned down before a request goes out, and the default mount is not tried with it
  // either.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Call("GET", "sys/mounts/secret").status, 200);
}

// A cluster secret read answered without data is no secret ("secret_read_error" with "<nil>");
// one answered with a data object without members is a secret that holds no configuration
// ("missing_config"). The stand-in's KV engine never answers either, so a scripted VaultAPI
// plays them.
TEST(ClusterSecretAnswerShapes, NoDataAndEmptyDataAreTwoAnswers) {
  // With this backend and path the read goes to secret/data/k8s/prod-a, the one request scripted
  // below.
  const Json inputs{{"backend", "prod-a"}, {"cluster_secret_path", "secret/data/k8s"}};
  struct Case {
    Json data;
    std::string code;
    std::string message;
  } cases[] = {
      {nullptr, "secret_read_error",
       "Failed to read cluster config from secret/data/k8s/prod-a: <nil>"},
      {Json::object(), "missing_config",
       "missing required cluster config values (token_reviewer_jwt, kubernetes_ca_cert, "
       "kubernetes_host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // A new scripted API for each case starts with an empty request list, so the final comparison
    // covers that case alone.
    ScriptedVault api;
    api.On("GET secret/data/k8s/prod-a", vault::VaultSecret{.Data = c.data});
    ServiceResponse resp = RunScripted(api, "configure-k8s-auth", inputs);
    // The response is inspected directly here, so code and message are compared separately and not
    // in the joined "code: message" form of Failure().
    EXPECT_EQ(resp.ErrorCode, c.code);
    EXPECT_EQ(resp.ErrorMessage, c.message);
    // Both answers end the operation at the read; neither leads to a configuration write.
    EXPECT_EQ(api.sent, (Requests{Get("secret/data/k8s/prod-a")}));
  }
}

}  // namespace
}  // namespace keystrel::testing
