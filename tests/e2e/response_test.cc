// The real keystrel answering commands whose answers the NATS server would not take, and
// commands whose Reply-To it must not or may not use: every command is answered (on a subject
// keystrel may publish to) and then acknowledged.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

using runkit::Json;

// Sends commands through a JetStream client of its own and checks where each answer arrives and
// what it says. Command derives the instance id from the command id, so every command in a test
// has a response subject of its own and Ask cannot pick up another one's answer. After the
// commands, both tests wait with WaitSettled on the queue group's counters, which shows that
// refused or replaced answers still leave no command pending.
class ResponseTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  static std::string Command(const std::string& id, const std::string& operation, Json inputs) {
    return Json{{"command_id", id},
                {"instance_id", "inst-" + id},
                {"operation", operation},
                {"input_variables", std::move(inputs)}}
        .dump();
  }

  // Publishes `command` and returns the answer that arrives on `subject`.
  runkit::Result<Json> Ask(const std::string& command, const std::string& subject,
                           const NatsHeaders& headers = {}) {
    // The subject always ends in "op"; the operation to run is the one named in the command's
    // body. A failed publish is returned at once instead of waiting for an answer that cannot
    // come.
    if (auto s = client_->Publish(nats_->CommandSubject("op"), command, headers); !s) {
      return runkit::Fail(s.error());
    }
    return client_->WaitForJSON(subject, kE2EWait);
  }

  std::unique_ptr<JetStreamClient> client_;
};

TEST_F(ResponseTest, AnswersTooLargeToPublishBecomeResponseTooLarge) {
  auto p = LaunchRunning(BaseEnv());
  ASSERT_TRUE(p);
  constexpr size_t kMaxPayload = 1 << 20;  // nats-server's default
  // An echo command of exactly the server's limit: its answer, with the service name, a
  // timestamp and the response's own members, is larger.
  const std::string frame = Command("echo-mib", "echo", {{"message", ""}});
  // The frame is the same command with an empty message, and 'm' needs no escaping, so filling up
  // the difference gives exactly 1048576 bytes. The assertion on cases[0] below confirms it.
  const std::string mib = std::string(kMaxPayload - frame.size(), 'm');
  // Each '&' becomes \u0026 in an answer: six bytes.
  const std::string amps(180000, '&');
  // Stores the value that get-big reads later. The command stays far below the limit, but the
  // value grows to 180000 * 6 = 1080000 bytes in an answer, above 1048576.
  ASSERT_TRUE(Ask(Command("set-big", "set_secret", {{"key", "big"}, {"value", amps}}),
                  NatsServer::ResponseSubject("inst-set-big")));
  struct Case {
    std::string id;
    std::string command;
  } cases[] = {
      {"echo-mib", Command("echo-mib", "echo", {{"message", mib}})},
      {"echo-lt", Command("echo-lt", "echo", {{"message", std::string(200000, '<')}})},
      {"get-big", Command("get-big", "get_secret", {{"key", "big"}})},
  };
  ASSERT_EQ(cases[0].command.size(), kMaxPayload);
  const std::regex message(
      "response of ([0-9]+) bytes exceeds the server's maximum payload of 1048576 bytes");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto resp = Ask(tc.command, NatsServer::ResponseSubject("inst-" + tc.id));
    ASSERT_TRUE(resp) << resp.error().message() << p->Stderr().substr(0, 4000);
    EXPECT_EQ((*resp)["command_id"], tc.id);
    EXPECT_EQ((*resp)["status"], "error");
    EXPECT_EQ((*resp)["error_code"], "response_too_large");
    EXPECT_FALSE(resp->contains("output_variables"));
    std::smatch m;
    // Needs a name of its own: the matches in m point into this string and are still read below.
    const std::string text = (*resp)["error_message"].get<std::string>();
    ASSERT_TRUE(std::regex_match(text, m, message)) << text;
    EXPECT_GT(std::stoull(m[1]), kMaxPayload);
    EXPECT_TRUE(p->WaitForStderr("Response for command " + tc.id + " is " + m[1].str() +
                                 " bytes, more than the server's maximum payload of 1048576 "
                                 "bytes; answering with response_too_large\n"));
  }
  // The extra 1 is set-big, so four commands must settle. No redelivery means that each was
  // acknowledged on its first delivery.
  auto counters = client_->WaitSettled(std::string(kQueueGroup), 1 + std::size(cases), kE2EWait);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->num_redelivered, 0);
  EXPECT_TRUE(p->Running());
}

TEST_F(ResponseTest, ReplyPrefixesAndTheRefusedNamespacesDecideWhereAnswersGo) {
  // Stored before keystrel starts, as a marker: if the answer to the "purge" case went to its
  // Reply-To, the stream would be emptied and this message lost.
  ASSERT_TRUE(client_->Publish(nats_->ReplySubject("earlier"), "kept"));
  Env env = BaseEnv();
  env["NATS_REPLY_PREFIXES"] = nats_->ReplySubject("allowed") + ", " + nats_->ReplySubject("too");
  auto p = LaunchRunning(env);
  ASSERT_TRUE(p);
  struct Case {
    std::string id;
    std::string reply_to;
    bool used;
  } cases[] = {
      {"allowed", nats_->ReplySubject("allowed.x"), true},
      {"too", nats_->ReplySubject("too"), true},
      {"other", nats_->ReplySubject("other"), false},
      {"purge", "$JS.API.STREAM.PURGE." + nats_->StreamName(), false},
      {"own", nats_->CommandSubject("back"), false},
      {"blank", nats_->ReplySubject("allowed.a b"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    const std::string fallback = NatsServer::ResponseSubject("inst-" + tc.id);
    auto resp = Ask(Command(tc.id, "echo", {{"message", tc.id}}), tc.used ? tc.reply_to : fallback,
                    {{"Reply-To", tc.reply_to}});
    ASSERT_TRUE(resp) << resp.error().message() << p->Stderr();
    EXPECT_EQ((*resp)["output_variables"]["echo"], tc.id);
    if (!tc.used) {
      EXPECT_TRUE(p->WaitForStderr("Not answering command " + tc.id + " on Reply-To "));
    }
  }
  auto counters = client_->WaitSettled(std::string(kQueueGroup), std::size(cases), kE2EWait);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->delivered, std::size(cases)) << "no answer was read back as a command";
  EXPECT_EQ(client_->CountMessages(nats_->ReplySubject("earlier")).value_or(0), 1u);
  // The marker, six commands and six answers: 1 + 2 * 6 = 13. An answer that was missing or sent
  // twice would change the sum.
  EXPECT_EQ(client_->CountMessages(">").value_or(0), 1 + 2 * std::size(cases));
}

}  // namespace
}  // namespace keystrel::testing
