// One consumer against a real nats-server: where answers go, what undecodable or failing
// commands get, that every message is acknowledged exactly once, and the life cycle.
#include "internal/nats/consumer.h"

#include <chrono>
#include <thread>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "runkit/base/propagation.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

using ConsumerTest = ConsumerFixture;

// A redelivery after a hand-back comes kHandBackDelay later; room for a loaded machine.
constexpr auto kHandBackWait = kHandBackDelay + kNatsWait;

// Follows one command from publish to acknowledgement. Roundtrip publishes it without a Reply-To
// header, EchoHandler answers, and the answer has to show up on the subject named after the
// instance.
TEST_F(ConsumerTest, AnswersOnTheInstanceSubjectAndAcknowledgesOnce) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  auto resp = Roundtrip(Command("c1", "inst-1"), NatsServer::ResponseSubject("inst-1"));
  ASSERT_TRUE(resp) << resp.error().message();
  // The whole object is compared, so an extra member fails the test as surely as a wrong one.
  // Command derives tok-c1 and node-c1 from the id, and EchoHandler copies both into its response.
  // processed_at is the handler's fixed Unix time 1700000000, written in the machine's local zone,
  // so the expected text is built at run time instead of being spelled out.
  EXPECT_EQ(*resp, Json::parse(R"({"command_id":"c1","instance_id":"inst-1","token_id":"tok-c1",
      "node_id":"node-c1","status":"success","output_variables":{"id":"c1"},
      "processed_at":")" + runkit::FormatRFC3339NanoLocal(runkit::Time::FromUnix(1700000000)) +
                               R"("})"));

  // The answer can be read before the acknowledgement is counted, so the counters are waited for.
  // One delivery and no redelivery together show that the command was settled at the first
  // attempt.
  auto counters = client_->WaitSettled(Durable(), 1);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->delivered, 1u);
  EXPECT_EQ(counters->num_redelivered, 0);
  EXPECT_EQ(client_->CountMessages("wf.resp.>").value_or(0), 1u);

  // The log is read once, without polling. That relies on the consumer having logged the sending
  // by the time the command counts as settled.
  std::string text = log.Text();
  EXPECT_NE(text.find("Subscribed to wf.cmd.keystrel.> with queue group keystrel-workers\n"),
            std::string::npos)
      << text;
  // The type is blank because Command writes no type member into the JSON.
  EXPECT_NE(text.find("Received command: c1 (type: , operation: echo)\n"), std::string::npos);
  EXPECT_NE(text.find("Sent response for command c1: status=success\n"), std::string::npos);
}

// Covers both answers a handler can return itself, a success and an error response. With a
// Reply-To header both belong on the reply subject, and nothing may be published on the instance
// subject as well.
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
    // The ids come out as r1 and r2, which the log lines checked after the loop spell out. The
    // third command below goes on with r3.
    std::string id = "r" + std::to_string(++n);
    std::string reply = server_->ReplySubject(id);
    auto resp = Roundtrip(Command(id, "inst-" + id, tc.operation), reply, {{"Reply-To", reply}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["status"], tc.status);
    EXPECT_EQ((*resp)["command_id"], id);
    // A count that fails turns into 9 here and so fails the check. With a fallback of 0 it would
    // pass for an empty subject. Checks that expect 1 use 0 as the fallback for the same reason.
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
  // Three commands were published in all: r1, r2 and r3.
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
      {"invalid utf-8", "\xff\xfe{}",
       "invalid character '\xC3\xBF' looking for beginning of value"},
      {"huge string", "\"" + std::string(kPayload - 2, 'x') + "\"",
       "json: cannot unmarshal string into Go value of type nats.WorkflowCommand"},
  };
  // Nothing of these decodes, so they are answered on "wf.resp." (empty instance). No stream
  // can capture that subject (nats-server refuses it as a stream subject), so the publish
  // fails for good; the failure is logged and counted, and the message acknowledged: no later
  // delivery could answer it either.
  uint64_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), tc.data,
                                 {{"Reply-To", server_->ReplySubject("never")}}));
    ++n;
    ASSERT_TRUE(LogShows(log, "Failed to unmarshal command: " + tc.error + "\n"))
        << log.Text().substr(0, 2000);
    ASSERT_TRUE(WaitFor([&] { return rc->consumer->PermanentFailures() >= n; }));
    EXPECT_EQ(rc->consumer->PublishFailures(), n);
  }
  EXPECT_EQ(rc->consumer->HandBacks(), 0u);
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
  auto settled = client_->WaitSettled(Durable(), n + 2);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->num_redelivered, 0) << "every message was acknowledged at its first delivery";
  EXPECT_EQ(rc->consumer->HandBacks(), 0u);
}

TEST_F(ConsumerTest, TheDeepestAllowedInputIsEchoedOnTheConsumerThread) {
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  // The command object and "input_variables" take two of the allowed levels. Copying and
  // writing such a value recurses (in nlohmann and in the writer) and needs 2 to 4 MB of the
  // consumer thread's 8 MB stack; AddressSanitizer's larger frames do not fit, so a sanitizer
  // build checks a shallower value.
#if defined(__SANITIZE_ADDRESS__)
  const int arrays = 1000;
#else
  // With the two outer objects the value sits exactly at the limit; one array more would go past
  // it.
  const int arrays = runkit::nats::kMaxNestingDepth - 2;
#endif
  std::string deep = std::string(arrays, '[') + std::string(arrays, ']');
  // The command is written out by hand because Command can put nothing but the id into
  // input_variables.
  auto resp = Roundtrip(R"({"command_id":"deep","instance_id":"inst-deep","operation":"echo",)"
                        R"("input_variables":{"a":)" +
                            deep + "}}",
                        NatsServer::ResponseSubject("inst-deep"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["status"], "success");
  // Looks at the raw text of the same answer, which pins the bytes that were sent: every bracket
  // has to come back, with nothing put between them.
  auto raw = client_->WaitForMessage(NatsServer::ResponseSubject("inst-deep"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->data.find(R"("output_variables":{"a":)" + deep + "}"), std::string::npos);
}

// Here the handler gives no response at all, it returns an error or throws, so the consumer has to
// make up the answer. That answer goes to the instance subject even though a Reply-To header is
// present, unlike the "fail" operation, whose error response comes from the handler and follows
// Reply-To.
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
  // "throw" also shows that the exception is caught on the way: one that escaped the thread
  // running Start would end the whole test process through std::terminate.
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
    // The handler returned nothing to copy from, so the token must have been taken from the
    // command.
    EXPECT_EQ((*resp)["token_id"], "tok-" + id);
    EXPECT_EQ(client_->CountMessages(server_->ReplySubject(id)).value_or(9), 0u);
    EXPECT_TRUE(LogShows(log, std::string("Failed to handle command: ") + tc.message + "\n"));
    EXPECT_TRUE(LogShows(
        log, "Sent response for command " + id + ": status=error, error=" + tc.message + "\n"))
        << log.Text();
  }
  auto resp = Roundtrip(Command("after", "inst-after"), NatsServer::ResponseSubject("inst-after"));
  ASSERT_TRUE(resp) << "the consumer keeps serving after a handler threw";
  // handler_error, throw and after make three. No redelivery among them means that a failing
  // handler does not cause a hand-back: once the error answer is out, the command is settled.
  auto counters = client_->WaitSettled(Durable(), 3);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->num_redelivered, 0);
}

TEST_F(ConsumerTest, AnAnswerNoDeliveryCouldPublishIsAcknowledgedAndNotCarriedOutAgain) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  // No stream captures the reply subject: JetStream refuses the answer, and would refuse it on
  // every later delivery too.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("late", "inst-late"),
                               {{"Reply-To", "later.reply.late"}}));
  ASSERT_TRUE(WaitFor([&] { return rc->consumer->PermanentFailures() == 1; }));
  EXPECT_EQ(rc->consumer->PublishFailures(), 1u);
  EXPECT_EQ(rc->consumer->TransientFailures(), 0u);
  EXPECT_TRUE(LogShows(log, "Failed to send sync response: failed to publish response: "));
  EXPECT_TRUE(LogShows(log,
                       "Acknowledging command late without an answer: no later delivery could "
                       "send it\n"))
      << log.Text();
  auto settled = client_->WaitSettled(Durable(), 1);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->delivered, 1u) << "acknowledged at its only delivery";
  EXPECT_EQ(rc->handler.Seen(), std::vector<std::string>{"late"}) << "carried out once";
  EXPECT_EQ(rc->consumer->HandBacks(), 0u);
  EXPECT_EQ(rc->consumer->AnswersKept(), 0u) << "nothing is kept for a permanent failure";
}

// The NATS protocol ends its lines with CR LF. Put into a publish line as it stands, this
// identifier would end that line early and add a second publish of the two bytes "hi" on
// wf.resp.forged. In the command's JSON the line breaks are escaped, so the command itself arrives
// intact and decodes.
TEST_F(ConsumerTest, AnInstanceIdentifierThatCannotBeASubjectForgesNothing) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"),
                               Command("p", "x\r\nPUB wf.resp.forged 2\r\nhi")));
  // At least 1 rather than exactly 1, because the same command may be delivered again and fail
  // again.
  ASSERT_TRUE(WaitFor([&] { return rc->consumer->PublishFailures() >= 1; }));
  EXPECT_TRUE(
      LogShows(log, "Failed to send response: failed to publish response: invalid subject "))
      << log.Text();
  // The subject ">" matches everything in the stream, so a forged message on wf.resp.forged would
  // raise the count to 2.
  EXPECT_EQ(client_->CountMessages(">").value_or(0), 1u) << "only the command is stored";
}

TEST_F(ConsumerTest, CommandsPastTheDeliveryLimitAreAnsweredWithoutBeingCarriedOut) {
  struct Case {
    uint64_t deliveries;
    int64_t limit;  // as configured; below 1 means the default of 5
    bool carried_out;
  } cases[] = {
      {1, 1, true}, {2, 1, false}, {5, 5, true},   {6, 5, false},
      {5, 0, true}, {6, 0, false}, {6, -3, false}, {1000, 999, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "lim" + std::to_string(++n);
    SCOPED_TRACE(id);
    EchoHandler handler;
    auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler,
                         {.MaxDeliveries = tc.limit});
    ASSERT_TRUE(c) << c.error().message();
    FakeDelivery msg(Command(id, "inst-" + id), tc.deliveries);
    (*c)->handleMessage(msg);
    EXPECT_EQ(msg.acks, 1);
    EXPECT_EQ(msg.hand_backs, 0);
    EXPECT_EQ((*c)->OverDelivered(), tc.carried_out ? 0u : 1u);
    auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-" + id));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["command_id"], id);
    if (tc.carried_out) {
      EXPECT_EQ((*resp)["status"], "success");
      EXPECT_EQ(handler.Seen(), std::vector<std::string>{id});
      continue;
    }
    const int64_t limit = tc.limit > 0 ? tc.limit : 5;
    EXPECT_EQ((*resp)["status"], "error");
    EXPECT_EQ((*resp)["error_code"], "delivery_limit_exceeded");
    EXPECT_EQ((*resp)["error_message"], "command delivered " + std::to_string(tc.deliveries) +
                                            " times, over the limit of " + std::to_string(limit) +
                                            "; it was not carried out again");
    EXPECT_EQ((*resp)["token_id"], "tok-" + id);
    EXPECT_TRUE(handler.Seen().empty()) << "the operation must not run again";
  }
}

// Takes the next message of the group's durable as another process would, and hands it back at
// once without acknowledging it: one delivery the server counts.
void TakeAndHandBack(NatsServer& server, const std::string& durable) {
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  natsMsg* msg = nullptr;
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + server.StreamName() + "." + durable;
  ASSERT_EQ(natsConnection_RequestString(&msg, nc, next.c_str(), R"({"batch":1})", 5000), NATS_OK);
  ASSERT_NE(natsMsg_GetReply(msg), nullptr);
  ASSERT_EQ(natsConnection_PublishString(nc, natsMsg_GetReply(msg), "-NAK"), NATS_OK);
  natsConnection_Flush(nc);
  natsMsg_Destroy(msg);
  natsConnection_Destroy(nc);
}

TEST_F(ConsumerTest, TheServersDeliveryCountEndsTheCirclingOfACommand) {
  runkit::LogCapture log;
  // The group's durable exists; no process of the group runs.
  StartConsumer()->Stop();
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("circ", "inst-circ")));
  ASSERT_NO_FATAL_FAILURE(TakeAndHandBack(*server_, Durable()));
  auto rc = StartConsumer(std::string(kQueueGroup), {.MaxDeliveries = 1});
  ASSERT_TRUE(rc);
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-circ"));
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << log.Text();
  EXPECT_EQ((*resp)["error_code"], "delivery_limit_exceeded");
  EXPECT_TRUE(LogShows(log,
                       "Command circ was delivered 2 times, over the limit of 1: answered "
                       "without being carried out\n"));
  auto settled = client_->WaitSettled(Durable(), 2);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(rc->handler.Seen().empty());
}

// Its address serves as the context key; the value 0 is never read.
const int kTraceKey = 0;

// Stands in for the W3C propagator installed by the tracing set-up.
class TraceparentPropagator : public runkit::TextMapPropagator {
 public:
  runkit::Context Extract(const runkit::Context& ctx,
                          const runkit::TextMapCarrier& carrier) const override {
    // Without the header the context is passed on unchanged, so a command that carries no trace
    // gets no value under the key.
    std::string tp = carrier.Get("traceparent");
    if (tp.empty()) return ctx;
    // The test casts the stored pointer back to const std::string, so the type stored here and
    // that cast have to change together.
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
  // The propagator is set for the whole process. It is removed before the next ASSERT because a
  // fatal failure returns from the test at once and would leave it in place for the tests that
  // follow.
  runkit::SetTextMapPropagator(nullptr);
  ASSERT_TRUE(resp) << resp.error().message();
  // EchoHandler keeps a copy of the context and stores it before it answers, so once the answer
  // has arrived the copy is there to be examined.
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
  // Stop has joined the thread, so `result` has been written and can be read without a race.
  ASSERT_TRUE(rc->result);
  EXPECT_TRUE(*rc->result) << rc->result->error().message();
  EXPECT_FALSE(rc->consumer->IsConnected());
  // The group's consumer stays, and the stopped process asks it for nothing.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("after", "inst-after")));
  // The command waits for the group: 1 pending and 0 delivered. A stopped consumer that still had
  // a request open would have drawn it.
  auto counters = client_->Counters(Durable());
  ASSERT_TRUE(counters) << "stopping must not delete the group's consumer";
  EXPECT_EQ(counters->num_pending, 1u);
  EXPECT_EQ(counters->delivered, 0u);
  EXPECT_TRUE(rc->handler.Seen().empty());
}

// Follows the ready signal through the connection's life: unset before Start, fired on
// subscribing, unset again while the server is down, fired again after its return. Each negative
// check waits 300 ms, so a signal that fires too early is noticed.
TEST_F(ConsumerTest, ReadyOnceSubscribedAndAgainSoonAfterAReconnect) {
  EchoHandler handler;
  auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  Consumer& consumer = **c;
  EXPECT_FALSE(consumer.IsConnected()) << "connected, but not yet able to take commands";
  runkit::SignalPtr early = consumer.Ready();
  EXPECT_FALSE(early->WaitFor(std::chrono::milliseconds(300)));

  auto [ctx, cancel] = runkit::WithCancel(runkit::Context::Background());
  std::thread start([&] { (void)consumer.Start(ctx); });
  EXPECT_TRUE(early->WaitFor(kNatsWait)) << "the signal made before Start fires once it subscribed";
  EXPECT_TRUE(consumer.IsConnected());
  // A signal asked for while the consumer is already subscribed must be set nearly at once; a
  // caller need not have asked beforehand.
  EXPECT_TRUE(consumer.Ready()->WaitFor(std::chrono::milliseconds(50)));

  ASSERT_TRUE(server_->Stop());
  auto until = std::chrono::steady_clock::now() + kNatsWait;
  while (consumer.IsConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(consumer.IsConnected());
  // Asked for after the loss, because `early` has already fired and says nothing about the new
  // state.
  runkit::SignalPtr ready = consumer.Ready();
  EXPECT_FALSE(ready->WaitFor(std::chrono::milliseconds(300)));

  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(ready->WaitFor(kNatsWait));
  EXPECT_TRUE(consumer.IsConnected());
  // The old client belonged to the server process that was stopped, so a new one is connected
  // before publishing.
  auto client = server_->Client();
  ASSERT_TRUE(client) << client.error().message();
  client_ = std::move(*client);
  auto resp = Roundtrip(Command("back", "inst-back"), NatsServer::ResponseSubject("inst-back"));
  EXPECT_TRUE(resp) << resp.error().message();
  // Start goes on serving until its context is cancelled, so joining first would hang. The thread
  // uses `consumer`, `ctx` and `handler` by reference and has to end before they go out of scope.
  cancel();
  start.join();
}

TEST_F(ConsumerTest, CloseIsIdempotentAndEndsTheConnection) {
  EchoHandler handler;
  auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  // RunningConsumer depends on the second Close being harmless: its destructor calls Stop again
  // after a test has already done so.
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->IsConnected());
  EXPECT_TRUE((*c)->Close());
  EXPECT_FALSE((*c)->Ready()->WaitFor(std::chrono::milliseconds(150)))
      << "a closed connection never becomes ready";
}

TEST_F(ConsumerTest, ConnectionFailure) {
  EchoHandler handler;
  std::string url = server_->Url();
  ASSERT_TRUE(server_->Stop());
  auto c = NewConsumer(url, "wf.cmd.keystrel.>", kQueueGroup, handler);
  ASSERT_FALSE(c);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(c.error().message().rfind("failed to connect to NATS: ", 0), 0u) << c.error().message();
}

TEST_F(ConsumerTest, WaitsForAStreamCreatedLaterAndAnswersWhatItHolds) {
  // Replaces the server from SetUp with one that has no stream yet.
  StartServer({.create_stream = false});
  runkit::LogCapture log;
  // LaunchConsumer rather than StartConsumer, which would wait for a ready signal that cannot come
  // before the stream exists.
  auto rc = LaunchConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(LogShows(log,
                       "Failed to subscribe (retrying in 500ms): failed to subscribe: no "
                       "stream matches subject\n"))
      << log.Text();
  EXPECT_TRUE(LogShows(log,
                       "Failed to subscribe (retrying in 250ms): failed to subscribe: no "
                       "stream matches subject\n"));
  EXPECT_FALSE(rc->finished) << "a missing stream is waited for, not given up on";
  EXPECT_FALSE(rc->consumer->IsConnected());

  std::vector<std::string> subjects = {server_->CommandSubjects(), "wf.resp.>"};
  ASSERT_TRUE(server_->CreateStream(server_->StreamName(), subjects));
  auto client = server_->Client();
  ASSERT_TRUE(client) << client.error().message();
  client_ = std::move(*client);
  // Published without waiting for Ready. The consumer may still be pausing between two attempts;
  // the stream holds the command until it subscribes.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("w1", "inst-w1")));
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-w1"));
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << log.Text();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_TRUE(rc->consumer->Ready()->WaitFor(kNatsWait));
  EXPECT_TRUE(LogShows(log, "Subscribed to wf.cmd.keystrel.> with queue group keystrel-workers\n"));
}

TEST_F(ConsumerTest, AConsumerDeletedWhileTakenFromIsSetUpAgain) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(Roundtrip(Command("d1", "inst-d1"), NatsServer::ResponseSubject("inst-d1")));
  // d1 has to be settled before the consumer is deleted. Its second delivery can then be put down
  // to the new consumer starting over, not to a missing acknowledgement.
  ASSERT_TRUE(client_->WaitSettled(Durable(), 1));
  ASSERT_TRUE(client_->DeleteConsumer(Durable()));
  ASSERT_TRUE(LogShows(log,
                       "Subscription to wf.cmd.keystrel.> lost: consumer keystrel-workers of "
                       "stream KEYSTREL is gone"))
      << log.Text();
  EXPECT_TRUE(rc->consumer->Ready()->WaitFor(kNatsWait));
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("d2", "inst-d2")));
  // d2 is stored after d1, so the check of Seen below counts on the repeated d1 having reached the
  // handler before this answer.
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-d2"));
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << log.Text();
  // The consumer made again starts with everything the stream holds: d1 comes once more.
  EXPECT_EQ(rc->handler.Seen(), (std::vector<std::string>{"d1", "d1", "d2"}));
}

TEST_F(ConsumerTest, ConnectionLossAndReturnAreLoggedWithoutCredentials) {
  runkit::LogCapture log;
  EchoHandler handler;
  std::string url = server_->Url();
  std::string with_user = "nats://keystrel:pa55word@" + url.substr(std::string("nats://").size());
  // Start is never called, so the loss and the return have to be logged by the connection itself
  // and not by a subscription.
  auto c = NewConsumer(with_user, server_->CommandSubjects(), kQueueGroup, handler);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(LogShows(log, "NATS connection to " + url + " lost, reconnecting\n")) << log.Text();
  EXPECT_TRUE(LogShows(log, "NATS connection restored: reconnected to " + url + "\n"))
      << log.Text();
  (void)(*c)->Close();
  // Destroys the consumer before the log is examined, so that anything logged while closing or
  // tearing down is included.
  c->reset();
  EXPECT_EQ(log.Text().find("pa55word"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("closed"), std::string::npos) << "closing by keystrel is not a loss";
  size_t lost = 0;
  // Counts every " lost, " in the log, searching on from one character past the last match until
  // none is left. The restart accounts for one; a second would mean that Close was reported as a
  // loss.
  for (size_t at = log.Text().find(" lost, "); at != std::string::npos;
       at = log.Text().find(" lost, ", at + 1)) {
    ++lost;
  }
  EXPECT_EQ(lost, 1u) << "closing by keystrel is not a loss\n" << log.Text();
}

}  // namespace
}  // namespace keystrel::nats
