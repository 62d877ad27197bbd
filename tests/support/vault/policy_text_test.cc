/*
 * Runs ParsePolicyText over a table of policy texts, then over one policy whose parsed content is
 * checked. A table row either expects success with at least one path, or an exact error text,
 * including the position and line breaks. The second test looks at what the parser keeps: path
 * order, capability order and the handling of "deny".
 */
#include "tests/support/vault/policy_text.h"

#include <gtest/gtest.h>

namespace keystrel::testing {
namespace {

struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr: parses
};

TEST(PolicyTextTest, ParsesAndRefusesAsVaultDoes) {
  const Case cases[] = {
      {"quoted", "path \"secret/data/*\" {\n  capabilities = [\"read\", \"list\"]\n}\n", nullptr},
      {"comments and heredoc-free JSON-like spacing",
       "# team policy\npath \"a/b\" { capabilities = [\"read\"] } // trailing\n/* block */\n",
       nullptr},
      {"legacy policy word", "path \"a/*\" { policy = \"write\" }", nullptr},
      {"json", "{\"path\": {\"a/*\": {\"capabilities\": [\"read\"]}}}", nullptr},
      {"unquoted path (directory credentials)",
       "\npath ansible/data/ad/creds/x/* {\n    capabilities = [read]\n}\n",
       "failed to parse policy: At 5:1: comment not terminated"},
      {"unquoted path with segment wildcard",
       "\npath secret/+/x/* {\n    capabilities = [read]\n}\n",
       "failed to parse policy: At 2:12: expected '/' for comment"},
      {"bare capability", "path \"a/*\" {\n  capabilities = [read]\n}\n",
       "failed to parse policy: At 2:19: unexpected token while parsing list: IDENT"},
      {"unknown capability", "path \"a/*\" { capabilities = [\"reed\"] }",
       "failed to parse policy: path \"a/*\": invalid capability \"reed\""},
      {"unknown top-level key", "paths \"a\" { capabilities = [\"read\"] }",
       "failed to parse policy: 1 error occurred:\n\t* invalid key \"paths\" on line 1\n\n"},
      {"unterminated string", "path \"a {\n}",
       "failed to parse policy: At 1:10: literal not terminated"},
      {"missing brace", "path \"a\" {\n  capabilities = [\"read\"]\n",
       "failed to parse policy: At 3:2: object expected closing RBRACE got: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePolicyText(c.text);
    // The ASSERT macros leave the test at once, so the first row failing one hides later rows; a
    // wrong message alone does not.
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      ASSERT_FALSE(parsed->paths.empty());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(PolicyTextTest, KeepsPathsAndCapabilities) {
  auto parsed = ParsePolicyText(
      "path \"secret/data/team/*\" {\n  capabilities = [\"read\", \"list\"]\n}\n"
      "path \"secret/metadata/team/*\" {\n  capabilities = [\"deny\", \"list\"]\n}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->paths.size(), 2u);
  EXPECT_EQ(parsed->paths[0].path, "secret/data/team/*");
  EXPECT_EQ(parsed->paths[0].capabilities, (std::vector<std::string>{"read", "list"}));
  // "deny" swallows the other capabilities of its block, so "list" is gone.
  EXPECT_EQ(parsed->paths[1].capabilities, (std::vector<std::string>{"deny"}));
}

}  // namespace
}  // namespace keystrel::testing
