// One consumer against a real nats-server: where answers go, what undecodable or failing
// commands get, that every message is acknowledged exactly once, and the life cycle.
#include "internal/nats/consumer.h"

#include <chrono>
#include <thread>

#include "runkit/base/log.h"
#include "runkit/base/propagation.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

using ConsumerTest = ConsumerFixture;

// Whether `line` shows up in the captured log within the fixture's wait. A response can reach
// the test's subscriber before the stream's acknowledgement reaches the consumer, which logs
// the sending only then.
bool LogShows(runkit::LogCapture& log, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + kNatsWait;
  while (log.Text().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ConsumerTest, AnswersOnTheInstanceSubjectAndAcknowledgesOnce) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  auto resp = Roundtrip(Command("c1", "inst-1"), NatsServer::ResponseSubject("inst-1"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*resp, Json::parse(R"({"command_id":"c1","instance_id":"inst-1","token_id":"tok-c1",
      "node_id":"node-c1","status":"success","output_variables":{"id":"c1"},
      "processed_at":")" + runkit::FormatRFC3339NanoLocal(runkit::Time::FromUnix(1700000000)) +
                               R"("})"));

  auto counters = client_->WaitSettled(Durable(), 1);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->delivered, 1u);
  EXPECT_EQ(counters->num_redelivered, 0);
  EXPECT_EQ(client_->CountMessages("wf.resp.>").value_or(0), 1u);

  std::string text = log.Text();
  EXPECT_NE(text.find("Subscribed to wf.cmd.keystrel.> with queue group keystrel-workers\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Received command: c1 (type: , operation: echo)\n"), std::string::npos);
  EXPECT_NE(text.find("Sent response for command c1: status=success\n"), std::string::npos);
}

TEST_F(ConsumerTest, ReplyToAnswersOnlyOnTheReplySubject) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  struct Case {
    const char* operation;
    const char* status;
  } cases[] = {{"echo", "success"}, {"fail", "error"}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.operation);
    std::string id = "r" + std::to_string(++n);
    std::string reply = server_->ReplySubject(id);
    auto resp = Roundtrip(Command(id, "inst-" + id, tc.operation), reply, {{"Reply-To", reply}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["status"], tc.status);
    EXPECT_EQ((*resp)["command_id"], id);
    EXPECT_EQ(client_->CountMessages(NatsServer::ResponseSubject("inst-" + id)).value_or(9), 0u);
  }
  EXPECT_TRUE(LogShows(log, "Sent sync response for command r1 to wf.reply.r1: status=success\n"))
      << log.Text();
  EXPECT_TRUE(LogShows(log, "Sent sync response for command r2 to wf.reply.r2: status=error\n"));

  // Only the exact header name is a reply subject.
  auto resp = Roundtrip(Command("r3", "inst-r3"), NatsServer::ResponseSubject("inst-r3"),
                        {{"reply-to", server_->ReplySubject("r3")}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(client_->CountMessages(server_->ReplySubject("r3")).value_or(9), 0u);
  ASSERT_TRUE(client_->WaitSettled(Durable(), 3));
}

TEST_F(ConsumerTest, UndecodableMessagesGetInvalidCommandAndServingGoesOn) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  // As much nesting as fits in the broker's 1 MB payload limit, with room for the protocol.
  const size_t kPayload = (1 << 20) - 1024;
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  } cases[] = {
      {"not json", "hello world", "invalid character 'h' looking for beginning of value"},
      {"empty", "", "unexpected end of JSON input"},
      {"truncated", R"({"command_id":"x","instance_id":)", "unexpected end of JSON input"},
      {"deep arrays", std::string(kPayload, '['), "exceeded max depth"},
      {"deep balanced", std::string(kPayload / 2, '[') + std::string(kPayload / 2, ']'),
       "exceeded max depth"},
      {"invalid utf-8", "\xff\xfe{}", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"huge string", "\"" + std::string(kPayload - 2, 'x') + "\"",
       "json: cannot unmarshal string into Go value of type nats.WorkflowCommand"},
  };
  // Nothing of these decodes, so they are answered on "wf.resp." (empty instance). No stream
  // can capture that subject (nats-server refuses it as a stream subject), so the publish
  // fails; the failure is logged and counted and the message is acknowledged all the same.
  uint64_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), tc.data,
                                 {{"Reply-To", server_->ReplySubject("never")}}));
    auto counters = client_->WaitSettled(Durable(), ++n);
    ASSERT_TRUE(counters) << counters.error().message();
    EXPECT_EQ(rc->consumer->PublishFailures(), n);
    std::string text = log.Text();
    EXPECT_NE(text.find("Failed to unmarshal command: " + tc.error + "\n"), std::string::npos)
        << text.substr(0, 2000);
  }
  EXPECT_NE(log.Text().find("Failed to send error response: failed to publish response: "),
            std::string::npos);
  EXPECT_EQ(client_->CountMessages(server_->ReplySubject("never")).value_or(9), 0u)
      << "an undecodable message is never answered on its Reply-To subject";

  // A decodable instance identifier names the subject even when a later member fails.
  auto resp = Roundtrip(R"({"command_id":"c9","instance_id":"inst-9","retry_count":"three"})",
                        NatsServer::ResponseSubject("inst-9"),
                        {{"Reply-To", server_->ReplySubject("never")}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["error_code"], "invalid_command");
  EXPECT_EQ((*resp)["command_id"], "c9");
  EXPECT_EQ((*resp)["status"], "error");
  EXPECT_EQ((*resp)["error_message"],
            "json: cannot unmarshal string into Go struct field WorkflowCommand.retry_count of "
            "type int64");
  EXPECT_FALSE(resp->contains("output_variables"));
  EXPECT_EQ(client_->CountMessages(server_->ReplySubject("never")).value_or(9), 0u);

  resp = Roundtrip(Command("ok", "inst-ok"), NatsServer::ResponseSubject("inst-ok"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["status"], "success");
  auto counters = client_->WaitSettled(Durable(), std::size(cases) + 2);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->delivered, std::size(cases) + 2);
  EXPECT_EQ(counters->num_redelivered, 0);
}

TEST_F(ConsumerTest, TheDeepestAllowedInputIsEchoedOnTheDeliveryThread) {
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  // The command object and "input_variables" take two of the allowed levels. Copying and
  // writing such a value recurses (in nlohmann and in the writer) and needs 2 to 4 MB of the
  // delivery thread's 8 MB stack; AddressSanitizer's larger frames do not fit, so a sanitizer
  // build checks a shallower value.
#if defined(__SANITIZE_ADDRESS__)
  const int arrays = 1000;
#else
  const int arrays = runkit::nats::kMaxNestingDepth - 2;
#endif
  std::string deep = std::string(arrays, '[') + std::string(arrays, ']');
  auto resp = Roundtrip(R"({"command_id":"deep","instance_id":"inst-deep","operation":"echo",)"
                        R"("input_variables":{"a":)" + deep + "}}",
                        NatsServer::ResponseSubject("inst-deep"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["status"], "success");
  auto raw = client_->WaitForMessage(NatsServer::ResponseSubject("inst-deep"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->data.find(R"("output_variables":{"a":)" + deep + "}"), std::string::npos);
}

TEST_F(ConsumerTest, HandlerFailuresAreAnsweredOnTheInstanceSubject) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  struct Case {
    const char* operation;
    const char* message;
  } cases[] = {
      {"handler_error", "handler exploded"},
      {"throw", "unexpected failure in handler: thrown from handler"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.operation);
    std::string id = tc.operation;
    auto resp = Roundtrip(Command(id, "inst-" + id, tc.operation),
                          NatsServer::ResponseSubject("inst-" + id),
                          {{"Reply-To", server_->ReplySubject(id)}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["status"], "error");
    EXPECT_EQ((*resp)["error_code"], "handler_error");
    EXPECT_EQ((*resp)["error_message"], tc.message);
    EXPECT_EQ((*resp)["token_id"], "tok-" + id);
    EXPECT_EQ(client_->CountMessages(server_->ReplySubject(id)).value_or(9), 0u);
    EXPECT_TRUE(LogShows(log, std::string("Failed to handle command: ") + tc.message + "\n"));
    EXPECT_TRUE(LogShows(log, "Sent response for command " + id + ": status=error, error=" +
                                  tc.message + "\n"))
        << log.Text();
  }
  auto resp = Roundtrip(Command("after", "inst-after"), NatsServer::ResponseSubject("inst-after"));
  ASSERT_TRUE(resp) << "the consumer keeps serving after a handler threw";
  auto counters = client_->WaitSettled(Durable(), 3);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->num_redelivered, 0);
}

TEST_F(ConsumerTest, PublishFailureIsLoggedCountedAndStillAcknowledged) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  struct Case {
    const char* reply_to;
    const char* error;
  } cases[] = {
      // A reply subject keystrel cannot use is answered on the instance's subject instead
      // (responder_test.cc); one no stream captures fails.
      {"nobody.captures.this", "Failed to send sync response: failed to publish response: "},
  };
  uint64_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply_to);
    ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("p", "inst-p"),
                                 {{"Reply-To", tc.reply_to}}));
    auto counters = client_->WaitSettled(Durable(), ++n);
    ASSERT_TRUE(counters) << counters.error().message();
    EXPECT_EQ(counters->num_redelivered, 0);
    EXPECT_EQ(rc->consumer->PublishFailures(), n) << "one attempt, no retry";
    EXPECT_NE(log.Text().find(tc.error), std::string::npos) << log.Text();
  }
  EXPECT_EQ(client_->CountMessages(">").value_or(0), n) << "only the commands are stored";

  // An instance identifier that cannot be part of a subject is refused the same way.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"),
                               Command("q", "x\r\nPUB wf.resp.forged 2\r\nhi")));
  ASSERT_TRUE(client_->WaitSettled(Durable(), n + 1));
  EXPECT_EQ(rc->consumer->PublishFailures(), n + 1);
  EXPECT_EQ(client_->CountMessages("wf.resp.>").value_or(9), 0u);
}

const int kTraceKey = 0;

// Stands in for the W3C propagator installed by the tracing set-up.
class TraceparentPropagator : public runkit::TextMapPropagator {
 public:
  runkit::Context Extract(const runkit::Context& ctx,
                          const runkit::TextMapCarrier& carrier) const override {
    std::string tp = carrier.Get("traceparent");
    if (tp.empty()) return ctx;
    return runkit::WithValue(ctx, &kTraceKey, std::make_shared<const std::string>(tp));
  }
  void Inject(const runkit::Context&, runkit::TextMapCarrier&) const override {}
};

TEST_F(ConsumerTest, HandlerRunsUnderTheTraceContextWithAThirtySecondDeadline) {
  runkit::SetTextMapPropagator(std::make_shared<TraceparentPropagator>());
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto resp = Roundtrip(Command("t1", "inst-t1"), NatsServer::ResponseSubject("inst-t1"),
                        {{"traceparent", tp}});
  runkit::SetTextMapPropagator(nullptr);
  ASSERT_TRUE(resp) << resp.error().message();
  auto ctx = rc->handler.LastContext();
  ASSERT_TRUE(ctx);
  auto value = ctx->Value(&kTraceKey);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*static_cast<const std::string*>(value.get()), tp);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_TRUE(ctx->WaitFor(kNatsWait))
      << "the command's context is released once the message is dealt with";
}

TEST_F(ConsumerTest, StartReturnsNoErrorOnCancelAndLeavesTheDurable) {
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  rc->Stop();
  ASSERT_TRUE(rc->result);
  EXPECT_TRUE(*rc->result) << rc->result->error().message();
  auto counters = client_->Counters(Durable());
  ASSERT_TRUE(counters) << "unsubscribing must not delete the group's consumer";
  EXPECT_FALSE(counters->push_bound);
}

TEST_F(ConsumerTest, ReadyClosesAtOnceWhenConnectedAndSoonAfterAReconnect) {
  EchoHandler handler;
  auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  Consumer& consumer = **c;
  EXPECT_TRUE(consumer.IsConnected());
  EXPECT_TRUE(consumer.Ready()->WaitFor(std::chrono::milliseconds(50)));

  ASSERT_TRUE(server_->Stop());
  auto until = std::chrono::steady_clock::now() + kNatsWait;
  while (consumer.IsConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(consumer.IsConnected());
  runkit::SignalPtr ready = consumer.Ready();
  EXPECT_FALSE(ready->WaitFor(std::chrono::milliseconds(300)));

  ASSERT_TRUE(server_->Restart());
  until = std::chrono::steady_clock::now() + kNatsWait;
  while (!consumer.IsConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(consumer.IsConnected());
  // One polling interval, with slack for a loaded 2-core machine.
  EXPECT_TRUE(ready->WaitFor(kReadyPollInterval + std::chrono::milliseconds(150)));
}

TEST_F(ConsumerTest, CloseIsIdempotentAndEndsTheConnection) {
  EchoHandler handler;
  auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->IsConnected());
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->Ready()->WaitFor(std::chrono::milliseconds(150)))
      << "a closed connection never becomes ready";
}

TEST_F(ConsumerTest, ConstructionAndSubscriptionFailures) {
  EchoHandler handler;
  std::string url = server_->Url();
  ASSERT_TRUE(server_->Stop());
  auto c = NewConsumer(url, "wf.cmd.keystrel.>", kQueueGroup, handler);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("failed to connect to NATS: ", 0), 0u)
      << c.error().message();

  StartServer({.create_stream = false});
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  rc->thread.join();
  ASSERT_TRUE(rc->result);
  ASSERT_FALSE(*rc->result);
  EXPECT_EQ(rc->result->error().message(), "failed to subscribe: no stream matches subject");
}

}  // namespace
}  // namespace keystrel::nats
