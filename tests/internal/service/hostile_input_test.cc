// Hostile command values: inputs nested as deeply as the command reader allows (answered on a
// small stack, the way a tight deployment's delivery thread runs them), and names with control
// characters or template openers that end up inside policy texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "internal/service/handler.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/clock.h"
#include "runkit/base/log.h"
#include "runkit/nats/records.h"
#include "tests/internal/service/vault_fixture.h"
#include "tests/support/small_stack.h"
#include "tests/support/vault/policy_text.h"

namespace keystrel::testing {
namespace {

using runkit::nats::kMaxNestingDepth;

// `levels` containers around the JSON text `bottom`: objects {"a": ...} when `objects`, else
// arrays; the text, and the plain form that the set_secret log gives it.
struct NestedText {
  std::string json;
  std::string plain;
};
NestedText nestedText(int levels, bool objects, std::string_view bottom,
                      std::string_view bottomPlain) {
  NestedText n;
  for (int i = 0; i < levels; ++i) {
    n.json += objects ? R"({"a":)" : "[";
    n.plain += objects ? "map[a:" : "[";
  }
  n.json += bottom;
  n.plain += bottomPlain;
  n.json += std::string(levels, objects ? '}' : ']');
  n.plain += std::string(levels, ']');
  return n;
}

// What the delivery thread does with one message, broker aside: read it, handle it, write the
// answer. The answer's text, or the reader's error.
std::string answer(service::Handler& handler, const std::string& text) {
  WorkflowCommand cmd;
  if (auto read = runkit::nats::DecodeCommand(text, cmd); !read) {
    return "not read: " + read.error().message();
  }
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), std::chrono::seconds(30));
  runkit::CancelOnExit release(cancel);
  auto resp = handler.HandleCommand(ctx, cmd);
  if (!resp) return "not handled: " + resp.error().message();
  return runkit::nats::EncodeResponse(*resp);
}

// set_secret and echo with an input at the reader's nesting limit: read, handled, logged and
// answered on a small stack, with the answers of any ordinary command.
TEST(HostileInputTest, InputsAtTheNestingLimitAreAnsweredOnASmallStack) {
  // The command object and "input_variables" are two levels of the limit.
  const int levels = kMaxNestingDepth - 2;
  runkit::FakeClock clock;
  vault::MemoryStorage storage(clock);
  auto handler = service::NewHandler(storage, "", nullptr, clock);

  for (bool objects : {true, false}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const NestedText deep = nestedText(levels, objects, R"("x")", "x");
    const std::string inputs = R"("key":"k","value":"v","metadata":)" + deep.json;
    const std::string setSecret =
        R"({"instance_id":"i1","operation":"set_secret","input_variables":{)" + inputs + "}}";
    const std::string echo = R"({"instance_id":"i1","operation":"echo","input_variables":{)" +
                             inputs + R"(,"message":)" + deep.json + "}}";
    // One level more is refused by the reader, not by a crash.
    const std::string tooDeep =
        R"({"operation":"echo","input_variables":{"m":[)" + deep.json + "]}}";

    std::string setAnswer, echoAnswer, tooDeepAnswer;
    std::vector<std::string> logged;
    std::string problem = RunOnStack(kSmallStack, [&] {
      runkit::LogCapture log;
      setAnswer = answer(*handler, setSecret);
      logged = LogMessages(log.Text());
      echoAnswer = answer(*handler, echo);
      tooDeepAnswer = answer(*handler, tooDeep);
    });
    ASSERT_EQ(problem, "");

    auto set = runkit::ParseJSON(setAnswer);
    ASSERT_TRUE(set) << setAnswer.substr(0, 200);
    EXPECT_EQ((*set)["status"], "success") << setAnswer.substr(0, 200);
    EXPECT_EQ((*set)["output_variables"]["secretSet"], true);
    auto stored = storage.Get(runkit::Context::Background(), "k");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Value, "v");
    EXPECT_TRUE(stored->Metadata.value_or(vault::Metadata{}).empty());  // the one entry is no text
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0], "handleSetSecret: input variables: [key metadata value]");
    EXPECT_EQ(logged[2], "handleSetSecret: input metadata: type=" +
                             std::string(objects ? "object" : "list") + " value=" + deep.plain);
    EXPECT_EQ(logged[4], "Set secret");

    auto echoed = runkit::ParseJSON(echoAnswer);
    ASSERT_TRUE(echoed) << echoAnswer.substr(0, 200);
    EXPECT_EQ((*echoed)["status"], "success");
    EXPECT_EQ((*echoed)["output_variables"]["echo"], "echo from keystrel");

    EXPECT_EQ(tooDeepAnswer, "not read: exceeded max depth");
  }
}

// ---------------------------------------------------------------------------------------------
// Operations that read JSON texts or write inputs back, against the Vault stand-in.

class HostileVaultInputTest : public VaultOperationsTest {
 protected:
  // Runs `operation` on a small stack; the response.
  ServiceResponse RunSmall(const std::string& operation, Json inputs) {
    ServiceResponse resp;
    std::string problem =
        RunOnStack(kSmallStack, [&] { resp = Run(operation, std::move(inputs)); });
    EXPECT_EQ(problem, "");
    return resp;
  }
};

// A JSON value `levels` deep (arrays, with `bottom` inside), built without recursion.
Json nestedArrays(int levels, Json bottom) {
  Json v = std::move(bottom);
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST_F(HostileVaultInputTest, DeepJSONArrayTextsAreReadOnASmallStack) {
  ASSERT_LT(Call("POST", "sys/auth/k8s", {{"type", "kubernetes"}}).status, 300);
  // A text input holds no nesting limit of the command reader: only the message size bounds it.
  constexpr int kLevels = 200000;
  const std::string text =
      R"([" sa ",)" + std::string(kLevels, '[') + "1" + std::string(kLevels, ']') + "]";
  ServiceResponse resp = RunSmall("create-k8s-auth-role", {{"backend", "k8s"},
                                                           {"role_name", "r"},
                                                           {"bound_service_account_names", text},
                                                           {"bound_namespaces", text}});
  EXPECT_EQ(describe(resp), "success");
  // The deep element is skipped as any element that is no text.
  EXPECT_EQ(Sent(), (Requests{Put("auth/k8s/role/r", {{"bound_service_account_names", {"sa"}},
                                                      {"bound_service_account_namespaces", {"sa"}},
                                                      {"token_policies", {"default"}},
                                                      {"token_ttl", 3600}})}));
}

TEST_F(HostileVaultInputTest, DeepMetadataIsWrittenIntoTheSecretIDRequest) {
  // The command object, "input_variables" and "metadata" itself are three levels of the limit.
  const int levels = kMaxNestingDepth - 3;
  Json metadata{{"a", nestedArrays(levels, "<x>")}};
  const std::string metadataText =
      R"({"a":)" + std::string(levels, '[') + R"("\u003cx\u003e")" + std::string(levels, ']') + "}";
  ServiceResponse resp = RunSmall("rotate_approle_secret_id",
                                  {{"role_name", "ghost"}, {"metadata", std::move(metadata)}});
  EXPECT_EQ(resp.Status, "error");  // no such role, and the server takes texts only
  EXPECT_EQ(resp.ErrorCode, "vault_error");
  EXPECT_EQ(Sent(),
            (Requests{Put("auth/approle/role/ghost/secret-id", {{"metadata", metadataText}})}));
}

// ---------------------------------------------------------------------------------------------
// Names inside policy texts.

struct Rule {
  std::string path;
  std::vector<std::string> capabilities;
  bool operator==(const Rule&) const = default;
};
void PrintTo(const Rule& r, std::ostream* os) {
  *os << "path " << ::testing::PrintToString(r.path) << " "
      << ::testing::PrintToString(r.capabilities);
}

// `path` with each \uXXXX escape replaced by its character. The stand-in's parser keeps escapes
// other than \n, \r, \t, \" and \\ as written; the server resolves them.
std::string resolveCodePoints(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 2, "\\u") != 0 || i + 6 > path.size()) {
      out.push_back(path[i]);
      continue;
    }
    const unsigned cp = std::stoul(path.substr(i + 2, 4), nullptr, 16);
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
    i += 5;
  }
  return out;
}

// One place where a name goes into a policy: the operation and inputs that put `value` there,
// and the rules the policy must hold.
struct PolicyPlace {
  const char* name;
  Json (*inputs)(const std::string& value);
  const char* operation;
  std::vector<Rule> (*rules)(const std::string& value);
};

const std::string kTemplate =
    "/+/{%raw{{identity.entity.aliases.${vault_auth_backend.kubernetes[\"c\"].accessor}."
    "metadata.service_account_namespace}}%raw}}/*";

const PolicyPlace kPlaces[] = {
    {"create-policy team",
     [](const std::string& v) {
       return Json{{"name", "p"}, {"team", v}};
     },
     "create-policy",
     [](const std::string& v) {
       return std::vector<Rule>{{"container-secret/data/*/" + v + "/*", {"read", "list"}},
                                {"container-secret/metadata/*/" + v + "/*", {"list"}}};
     }},
    {"create-policy name",
     [](const std::string& v) {
       return Json{{"name", v}};
     },
     "create-policy",
     [](const std::string& v) {
       return std::vector<Rule>{{"container-secret/data/" + v + "/*", {"read", "list"}},
                                {"container-secret/metadata/" + v + "/*", {"list"}}};
     }},
    {"create-k8s-policy secret_path",
     [](const std::string& v) {
       return Json{{"policy_name", "k"}, {"secret_path", v}, {"cluster", "c"}, {"force", true}};
     },
     "create-k8s-policy",
     [](const std::string& v) {
       return std::vector<Rule>{{v + kTemplate, {"read", "list"}}};
     }},
    {"init-approle role name",
     [](const std::string& v) {
       return Json{{"approle_roles", {{{"name", v}}}}};
     },
     "init-approle",
     [](const std::string& v) {
       return std::vector<Rule>{{"ansible/data/ad/creds/" + v + "/*", {"read"}}};
     }},
    {"init-gitlab-jwt key",
     [](const std::string& v) {
       return Json{{"gitlab_instances", {{{"key", v}}}}};
     },
     "init-gitlab-jwt",
     [](const std::string& v) {
       return std::vector<Rule>{{"cicd/" + v + "/*", {"read", "list", "delete", "update"}},
                                {"cicd/" + v + "/metadata/*", {"read", "list"}}};
     }},
    {"init-team team name",
     [](const std::string& v) {
       return Json{{"commands", {{{"name", v}}}}};
     },
     "init-team",
     [](const std::string& v) {
       return std::vector<Rule>{{"secret/metadata/" + v + "/*", {"list"}},
                                {"secret/data/" + v + "/*", {"list", "read", "delete"}}};
     }},
};

const std::string kHostileNames[] = {
    "a\npath \"*\" { capabilities = [\"sudo\"] }\nx",
    "a\rpath \"*\" { capabilities = [\"sudo\"] }",
    "a\tb",
    std::string("a\0b", 3),
    "a\x7f"
    "b",
    "a\x1b[2Jb",
    "a\u0085b",
    "a\u2028path \"*\" { capabilities = [\"sudo\"] }\u2029b",
    "a${b",
    "a${\"}\" { capabilities = [\"sudo\"] } path \"b",
};

class PolicyNamesTest : public VaultOperationsTest {
 protected:
  void SetUp() override {
    VaultOperationsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_LT(Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 300);
  }

  // The policy texts of the writes to sys/policies/acl/ in the last run.
  std::vector<std::string> sentPolicies() const {
    std::vector<std::string> out;
    for (const SentRequest& r : Sent()) {
      if (r.method == "PUT" && r.path.starts_with("sys/policies/acl/")) {
        out.push_back(r.body["policy"].get<std::string>());
      }
    }
    return out;
  }
};

// Whatever a name holds, the policy the server reads from keystrel's text has the operation's
// rules with the name inside their paths, byte for byte, and nothing else; and the text keeps
// the lines it has for an ordinary name.
TEST_F(PolicyNamesTest, HostileNamesStayInsideTheirPaths) {
  for (const PolicyPlace& place : kPlaces) {
    Run(place.operation, place.inputs("ordinary"));
    const auto ordinary = sentPolicies();
    ASSERT_EQ(ordinary.size(), 1u) << place.name;
    const auto lines = std::count(ordinary[0].begin(), ordinary[0].end(), '\n');

    int reached = 0;
    for (const std::string& value : kHostileNames) {
      SCOPED_TRACE(std::string(place.name) + ": " + ::testing::PrintToString(value));
      ServiceResponse resp = Run(place.operation, place.inputs(value));
      const auto texts = sentPolicies();
      if (texts.empty()) {
        // The server refused the name in a path of an earlier step (a mount), so the operation
        // ended before its policy.
        EXPECT_EQ(resp.ErrorCode, "enable_jwt_error") << describe(resp);
        continue;
      }
      ++reached;
      ASSERT_EQ(texts.size(), 1u) << describe(resp);
      EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n'), lines) << texts[0];
      auto parsed = ParsePolicyText(texts[0]);
      ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << texts[0];
      std::vector<Rule> got;
      for (const PolicyPathRule& r : parsed->paths) {
        got.push_back({resolveCodePoints(r.path), r.capabilities});
      }
      EXPECT_EQ(got, place.rules(value)) << texts[0];
    }
    EXPECT_GT(reached, 0) << place.name;
  }
}

// A value inside the template of the Kubernetes namespace policy stays in that one path.
TEST_F(PolicyNamesTest, HostileClusterNamesStayInsideTheTemplate) {
  for (const std::string& value : kHostileNames) {
    SCOPED_TRACE(::testing::PrintToString(value));
    ServiceResponse resp =
        Run("create-k8s-policy",
            {{"policy_name", "k"}, {"secret_path", "s"}, {"cluster", value}, {"force", true}});
    EXPECT_EQ(describe(resp), "success");
    const auto texts = sentPolicies();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n'), 4) << texts[0];
    auto parsed = ParsePolicyText(texts[0]);
    ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << texts[0];
    ASSERT_EQ(parsed->paths.size(), 1u) << texts[0];
    EXPECT_TRUE(parsed->paths[0].path.starts_with("s/+/{%raw{{identity.")) << parsed->paths[0].path;
    EXPECT_TRUE(parsed->paths[0].path.ends_with("%raw}}/*")) << parsed->paths[0].path;
    EXPECT_EQ(parsed->paths[0].capabilities, (std::vector<std::string>{"read", "list"}));
  }
}

}  // namespace
}  // namespace keystrel::testing
