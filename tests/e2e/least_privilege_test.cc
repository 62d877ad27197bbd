// The permission set of docs/operations-guide.md ("The permission set keystrel needs"), taken
// from the guide as an operator copies it: the real keystrel, running as exactly that user,
// takes commands and answers them on the response and reply subjects; with one permission
// taken away it says which subject the server refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "tests/docs/doc_files.h"
#include "tests/e2e/secure_fixture.h"

namespace keystrel::testing {
namespace {

constexpr char kPassword[] = "canary-least-privilege-82c4";
constexpr char kGuide[] = "docs/operations-guide.md";

// The first fenced block after the heading of the permission set.
std::string PermissionBlock() {
  const std::string guide = ReadSourceFile(kGuide);
  size_t heading = guide.find("### The permission set keystrel needs");
  EXPECT_NE(heading, std::string::npos) << "the guide has no permission set";
  if (heading == std::string::npos) return "";
  size_t open = guide.find("```conf\n", heading);
  size_t close = guide.find("\n```", open + 8);
  EXPECT_TRUE(open != std::string::npos && close != std::string::npos);
  if (open == std::string::npos || close == std::string::npos) return "";
  return guide.substr(open + 8, close - open - 8 + 1);
}

// `block` without its lines that hold `subject`.
std::string Without(const std::string& block, const std::string& subject) {
  std::string out;
  std::stringstream lines(block);
  int removed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(subject) != std::string::npos) {
      ++removed;
      continue;
    }
    out += line + "\n";
  }
  EXPECT_EQ(removed, 1) << subject;
  return out;
}

class LeastPrivilegeTest : public SecureNatsTest {
 protected:
  void SetUp() override {
    SecureNatsTest::SetUp();
    // The block takes the password from the server's environment, as the guide says.
    setenv("KEYSTREL_NATS_PASSWORD", kPassword, 1);
  }
  void TearDown() override {
    unsetenv("KEYSTREL_NATS_PASSWORD");
    SecureNatsTest::TearDown();
  }

  // A server whose users are `block`'s and an administrator with every permission (the
  // fixture's own connections, which make the stream).
  void StartWith(const std::string& block) {
    NatsServerOptions options;
    options.config = std::regex_replace(block, std::regex(R"(users = \[)"),
                                        "users = [\n    { user: admin, password: admin }");
    options.admin = {.user = "admin", .password = "admin"};
    nats_ = StartServer(options);
  }

  Env KeystrelEnv() const {
    return EnvFor(nats_->Url(), {{"NATS_USER", "keystrel"},
                                 {"NATS_PASSWORD", kPassword},
                                 {"NATS_QUEUE_GROUP", "keystrel"},
                                 {"NATS_REPLY_PREFIXES", "wf.reply"}});
  }
};

TEST_F(LeastPrivilegeTest, TheGuidesPermissionSetIsEnough) {
  const std::string block = PermissionBlock();
  ASSERT_FALSE(block.empty());
  ASSERT_NO_FATAL_FAILURE(StartWith(block));
  ASSERT_TRUE(nats_);
  auto ks = LaunchRunning(KeystrelEnv());
  ASSERT_TRUE(ks);
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(**client, *nats_, "lp-response"));
  // An answer on a Reply-To subject.
  ASSERT_TRUE((*client)->Publish(nats_->CommandSubject("echo"),
                                 R"({"instance_id":"lp-reply","operation":"echo"})",
                                 {{"Reply-To", nats_->ReplySubject("lp")}}));
  auto reply = (*client)->WaitForJSON(nats_->ReplySubject("lp"), kE2EWait);
  ASSERT_TRUE(reply) << reply.error().message() << ks->Stderr();
  EXPECT_EQ((*reply)["status"], "success");
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(ks->Stderr().find("NATS error"), std::string::npos) << ks->Stderr();
}

TEST_F(LeastPrivilegeTest, AMissingPermissionNamesTheRefusedSubject) {
  const std::string block = PermissionBlock();
  ASSERT_FALSE(block.empty());
  const std::string hint =
      " (the NATS user lacks a permission this program needs: see the permission set in the "
      "operations guide)";
  const struct {
    std::string removed;
    std::string refused;  // the line keystrel logs
    bool needsCommand;    // the refusal comes with the first command
  } cases[] = {
      {"\"$JS.API.CONSUMER.MSG.NEXT.KEYSTREL.keystrel\"",
       "NATS error: Permissions Violation for Publish to "
       "\"$JS.API.CONSUMER.MSG.NEXT.KEYSTREL.keystrel\"" +
           hint,
       false},
      {"\"wf.resp.>\"",
       "NATS error: Permissions Violation for Publish to \"wf.resp.lp-missing\"" + hint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    nats_.reset();
    ASSERT_NO_FATAL_FAILURE(StartWith(Without(block, c.removed)));
    ASSERT_TRUE(nats_);
    auto ks = Launch(KeystrelEnv());
    ASSERT_TRUE(ks);
    if (c.needsCommand) {
      ASSERT_TRUE(ks->WaitForStderr("Subscribed to ")) << ks->Stderr();
      auto client = nats_->Client();
      ASSERT_TRUE(client) << client.error().message();
      ASSERT_TRUE((*client)->Publish(nats_->CommandSubject("echo"),
                                     R"({"instance_id":"lp-missing","operation":"echo"})"));
    }
    EXPECT_TRUE(ks->WaitForStderr(c.refused + "\n")) << ks->Stderr();
    ks->Signal(SIGKILL);
    ks->Wait();
  }
}

}  // namespace
}  // namespace keystrel::testing
