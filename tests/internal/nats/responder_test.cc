// The Responder against a real nats-server: which subject an answer goes to, what stands in for
// an answer the server would not take, which failures are tried again and what their errors say.
#include "internal/nats/responder.h"

#include <chrono>
#include <future>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/consumer_fixture.h"
#include "tests/internal/nats/js_fixture.h"

namespace keystrel::nats {
namespace {

using runkit::nats::ServiceResponse;
using namespace std::chrono_literals;

// Shared by the settings, the subjects and the expected log texts below, so they cannot drift
// apart.
const std::string kPrefix(keystrel::testing::kCommandPrefix);

class ResponderTest : public JetStreamFixture {
 protected:
  void SetUp() override {
    // A sibling of the command prefix and a second reply area the stream also captures.
    StartServer({.extra_subjects = {kPrefix + "x.>", "wf.extra.>"}});
  }

  // The Responder is handed the address of js_, so it must not outlive the fixture. Without
  // prefixes the settings are open: a reply subject is then judged by the general refusals alone.
  std::unique_ptr<Responder> Make(std::vector<std::string> replyPrefixes = {}) {
    return std::make_unique<Responder>(
        &js_, ResponderSettings{.CommandPrefix = kPrefix, .ReplyPrefixes = replyPrefixes});
  }

  // The token and node derive from the id, so a test can predict every field of the answer.
  // ProcessedAt is fixed rather than read from the clock, which makes two encodings of one
  // response identical; the size and byte comparisons below rely on that.
  static ServiceResponse Response(const std::string& id, const std::string& instance,
                                  Json outputs = Json{{"id", "out"}}) {
    ServiceResponse r;
    r.CommandID = id;
    r.InstanceID = instance;
    r.TokenID = "tok-" + id;
    r.NodeID = "node-" + id;
    r.Status = "success";
    r.OutputVariables = std::move(outputs);
    r.ProcessedAt = runkit::Time::FromUnix(1700000000);
    return r;
  }

  // The bound is the deadline of the whole call, retries included, so a Responder that keeps
  // trying cannot hang the test. The context is cancelled on return, once the status is known.
  static runkit::Status Respond(Responder& r, const ServiceResponse& response,
                                std::string_view replyTo,
                                std::chrono::milliseconds bound = kNatsWait) {
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), bound);
    runkit::CancelOnExit release(cancel);
    return r.Respond(ctx, response, replyTo);
  }

  // Looks at the connection the Responder publishes on, not at the one client_ uses.
  bool Connected() { return natsConnection_Status(js_.conn) == NATS_CONN_STATUS_CONNECTED; }
};

// One Reply-To value and what must become of it.
struct Choice {
  std::string reply_to;
  std::string why;  // "": answered on reply_to; else the refusal the log names
};

// Every refused subject must still lead to an answer, on the response subject of the command's
// instance, and the log must say why. Each case has its own id and instance, so its fallback
// subject is new and must hold exactly one message.
TEST_F(ResponderTest, ReplyToIsUsedOnlyWhenKeystrelMayAnswerThere) {
  // One message under the command prefix for the stream requests below to destroy. If a Reply-To
  // were followed into a purge or a delete, the seed would be missing at the end.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("seed"), "{}"));
  const std::string kDollar = "it lies in the server's reserved \"$\" namespace";
  const std::string kUnder = "it lies under the command subject prefix " + kPrefix;
  // Unlike the two reasons above, this one is a beginning that each case completes with what it
  // found in the subject.
  const std::string kUnusable = "it is not a usable subject: it holds ";
  const Choice cases[] = {
      {"wf.reply.ok", ""},
      {kPrefix + "x.op", ""},  // a sibling of the prefix, not below it
      {"$JS.API.STREAM.PURGE." + server_->StreamName(), kDollar},
      {"$JS.API.STREAM.DELETE." + server_->StreamName(), kDollar},
      {"$SYS.REQ.SERVER.PING", kDollar},
      {kPrefix, kUnder},
      {kPrefix + ".op", kUnder},
      {kPrefix + ".deeper.op", kUnder},
      {"wf.reply.a b", kUnusable + "white space or a control character"},
      {"wf.reply.a\tb", kUnusable + "white space or a control character"},
      {"wf.reply.\r\nPUB wf.resp.forged 2", kUnusable + "white space or a control character"},
      {"wf.reply.\x7f", kUnusable + "white space or a control character"},
      {"wf.reply..x", kUnusable + "an empty token"},
      {"wf.reply.", kUnusable + "an empty token"},
      {".wf.reply", kUnusable + "an empty token"},
      {"wf.reply.*", kUnusable + "a wildcard token"},
      {"wf.reply.>", kUnusable + "a wildcard token"},
      {"wf.reply." + std::string(5000, 'a'),
       "it is not a usable subject: it is longer than 4000 bytes"},
  };
  runkit::LogCapture log;
  auto responder = Make();
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply_to.substr(0, 60));
    // The first case becomes command c1 with instance i1 and falls back to wf.resp.i1, the next c2
    // with i2, and so on.
    const std::string id = "c" + std::to_string(++n);
    const std::string instance = "i" + std::to_string(n);
    const std::string fallback = NatsServer::ResponseSubject(instance);
    auto s = Respond(*responder, Response(id, instance), tc.reply_to);
    ASSERT_TRUE(s) << s.error().message();
    const std::string answered_on = tc.why.empty() ? tc.reply_to : fallback;
    auto resp = client_->WaitForJSON(answered_on);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["command_id"], id);
    EXPECT_EQ(client_->CountMessages(answered_on).value_or(0), 1u);
    if (tc.why.empty()) {
      // The wording of the log tells the two routes apart: an answer on the Reply-To is a "sync
      // response" and names its subject, one on the fallback is a plain "response".
      EXPECT_NE(log.Text().find("Sent sync response for command " + id + " to " + tc.reply_to +
                                ": status=success\n"),
                std::string::npos);
      // The default is 9 because a count that failed must not pass for an empty subject. Where a
      // message is expected, the default is 0 for the same reason.
      EXPECT_EQ(client_->CountMessages(fallback).value_or(9), 0u);
    } else {
      std::string text = log.Text();
      EXPECT_NE(text.find("Not answering command " + id + " on Reply-To "), std::string::npos);
      EXPECT_NE(text.find(": " + tc.why + "; answering on \"" + fallback + "\" instead\n"),
                std::string::npos)
          << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
      EXPECT_NE(text.find("Sent response for command " + id + ": status=success\n"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(Connected()) << "no subject may cost keystrel its connection";
  // The seed is still there (nothing purged or deleted the stream), nothing was published
  // under the command prefix, and every answer was stored once.
  EXPECT_EQ(client_->CountMessages(kPrefix + ".>").value_or(0), 1u);
  // The seed and one answer for each of the 18 cases make 19. An answer sent to both its Reply-To
  // and the fallback would push the count higher.
  EXPECT_EQ(client_->CountMessages(">").value_or(0), 1u + std::size(cases));
}

// The allowed prefixes are an extra condition on top of the general refusals. A subject must pass
// both, and one that fails either is answered on the fallback.
TEST_F(ResponderTest, ReplyPrefixesNarrowTheReplySubjectsButNeverWiden) {
  const std::string kNone = "it lies under none of the allowed reply prefixes";
  const Choice cases[] = {
      {"wf.reply.ok", ""},
      {"wf.reply.ok.deeper.x", ""},
      {"wf.extra.x", ""},
      {"wf.reply.other", kNone},
      {"wf.reply.okay", kNone},  // prefixes end at a token boundary
      {"wf.extras.x", kNone},
      // Allowing a prefix never lets in what is refused anyway.
      {kPrefix + ".op", "it lies under the command subject prefix " + kPrefix},
      {"$JS.API.INFO", "it lies in the server's reserved \"$\" namespace"},
  };
  runkit::LogCapture log;
  // Blanks, a trailing ".>" or "." and empty entries are how people write lists.
  auto responder = Make({" wf.reply.ok.> ", "", "wf.extra.", "wf.cmd", "$JS"});
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply_to);
    const std::string id = "p" + std::to_string(++n);
    const std::string fallback = NatsServer::ResponseSubject("pi" + std::to_string(n));
    ASSERT_TRUE(Respond(*responder, Response(id, "pi" + std::to_string(n)), tc.reply_to));
    const std::string answered_on = tc.why.empty() ? tc.reply_to : fallback;
    auto resp = client_->WaitForJSON(answered_on);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["command_id"], id);
    if (!tc.why.empty()) {
      EXPECT_NE(log.Text().find(": " + tc.why + "; answering on \"" + fallback + "\" instead\n"),
                std::string::npos)
          << log.Text();
    }
  }
  EXPECT_EQ(client_->CountMessages(">").value_or(0), std::size(cases));
}

// Tests both sides of the limit: an answer of exactly the maximum goes out unchanged, and one byte
// more turns it into a small error answer.
TEST_F(ResponderTest, AnAnswerOverTheMaximumPayloadIsReplacedByAnError) {
  const int64_t limit = natsConnection_GetMaxPayload(js_.conn);
  ASSERT_GT(limit, 0);
  // An echo sized so that its answer is `limit + over` bytes.
  auto sized = [&](const std::string& id, const std::string& instance, int64_t over) {
    // The response is encoded once without its text to learn the size of everything else, and the
    // rest is filled with "x", which takes one byte in JSON. With a limit of 1000 and a frame of
    // 200, `over` 0 adds 800 letters and `over` 1 adds 801.
    ServiceResponse r = Response(id, instance, Json{{"echo", ""}});
    const size_t frame = runkit::nats::EncodeResponse(r).size();
    r.OutputVariables["echo"] = std::string(size_t(limit + over) - frame, 'x');
    return r;
  };
  // An answer of exactly the limit still goes out as it is.
  ServiceResponse exact = sized("exact", "big-exact", 0);
  auto responder = Make();
  ASSERT_TRUE(Respond(*responder, exact, ""));
  auto stored = client_->WaitForMessage(NatsServer::ResponseSubject("big-exact"));
  ASSERT_TRUE(stored) << stored.error().message();
  // Comparing the stored bytes with the encoding shows that the answer was neither replaced nor
  // cut.
  EXPECT_EQ(stored->data, runkit::nats::EncodeResponse(exact));

  struct Case {
    std::string name;
    Json outputs;  // null: one byte over the limit
    std::string reply_to;
  } cases[] = {
      {"one byte over", nullptr, ""},
      {"1 MiB of text", Json{{"echo", std::string(1 << 20, 'x')}}, ""},
      // Each "<" is written as \u003c: six bytes.
      {"200,000 '<'", Json{{"echo", std::string(200000, '<')}}, ""},
      {"on a reply subject", Json{{"echo", std::string(1 << 20, 'x')}}, "wf.reply.big"},
  };
  runkit::LogCapture log;
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "big" + std::to_string(++n);
    const std::string instance = "big-" + std::to_string(n);
    // The limit is known only once the server runs, so the case at its very edge is built here
    // instead of in the table.
    ServiceResponse big =
        tc.outputs.is_null() ? sized(id, instance, 1) : Response(id, instance, tc.outputs);
    const size_t size = runkit::nats::EncodeResponse(big).size();
    // Makes sure the case really tests the replacement, whatever limit the server has. The escaped
    // text, for example, is 200,000 characters but 1,200,000 bytes once encoded, more than the
    // 1,048,576 of a 1 MiB text.
    ASSERT_GT(size, size_t(limit));
    auto s = Respond(*responder, big, tc.reply_to);
    ASSERT_TRUE(s) << s.error().message();
    // The error takes the route the answer would have taken, so whoever waits on a reply subject
    // hears of the failure there.
    const std::string subject =
        tc.reply_to.empty() ? NatsServer::ResponseSubject(big.InstanceID) : tc.reply_to;
    auto resp = client_->WaitForJSON(subject);
    ASSERT_TRUE(resp) << resp.error().message();
    const std::string message = "response of " + std::to_string(size) +
                                " bytes exceeds the server's maximum payload of " +
                                std::to_string(limit) + " bytes";
    // The whole object is compared, so an output variable left in the error would fail the test.
    // The identifiers and the time are those of the original response, and the size in the message
    // is that of the answer that did not fit.
    EXPECT_EQ(*resp, Json({{"command_id", id},
                           {"instance_id", big.InstanceID},
                           {"token_id", "tok-" + id},
                           {"node_id", "node-" + id},
                           {"status", "error"},
                           {"error_message", message},
                           {"error_code", "response_too_large"},
                           {"processed_at", runkit::FormatRFC3339NanoLocal(big.ProcessedAt)}}));
    EXPECT_NE(
        log.Text().find("Response for command " + id + " is " + std::to_string(size) +
                        " bytes, more than the server's maximum payload of " +
                        std::to_string(limit) + " bytes; answering with response_too_large\n"),
        std::string::npos);
  }
  // A NATS server closes a connection that sends it more than the maximum payload, so being
  // connected still shows that none of the oversized answers reached it.
  EXPECT_TRUE(Connected());
}

// These failures would come out the same on a second attempt, so Respond must return at once and
// leave the retry counter alone.
TEST_F(ResponderTest, PermanentFailuresAreReturnedWithoutRetrying) {
  struct Case {
    std::string name;
    std::string instance;
    std::string reply_to;
    // The full text, compared for equality. For the long instance the quoted subject stops after
    // 200 characters, the 8 of "wf.resp." and 192 letters, while the size given is that of the
    // whole subject, 8 + 5000 = 5008 bytes.
    std::string error;
  } cases[] = {
      // Open settings: a reply subject no stream captures is tried, once.
      {"no stream", "np1", "nobody.captures.this",
       "failed to publish response: No responders available for request"},
      {"no instance", "", "", "failed to publish response: No responders available for request"},
      {"blank in instance", "a b", "",
       "failed to publish response: invalid subject \"wf.resp.a b\": it holds white space or a "
       "control character"},
      {"line break in instance", "x\r\nPUB wf.resp.forged 2\r\nhi", "",
       "failed to publish response: invalid subject \"wf.resp.x\\r\\nPUB wf.resp.forged "
       "2\\r\\nhi\": it holds white space or a control character"},
      {"wildcard instance", ">", "",
       "failed to publish response: invalid subject \"wf.resp.>\": it holds a wildcard token"},
      {"long instance", std::string(5000, 'a'), "",
       "failed to publish response: invalid subject \"wf.resp." + std::string(192, 'a') +
           "\"... (5008 bytes): it is longer than 4000 bytes"},
  };
  auto responder = Make();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Respond(*responder, Response("f", tc.instance), tc.reply_to);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.error);
    // One Responder serves all the cases and its counter adds up, so a retry in an earlier case
    // would still show in the later ones.
    EXPECT_EQ(responder->Retries(), 0u);
  }
  EXPECT_TRUE(Connected());
  // Nothing was stored at all, so the text after the line break was not taken by the server as a
  // publish command of its own.
  EXPECT_EQ(client_->CountMessages(">").value_or(9), 0u);
  // The failures above leave the Responder usable: an ordinary answer still goes out.
  ASSERT_TRUE(Respond(*responder, Response("after", "after"), ""));
}

TEST_F(ResponderTest, ALostConnectionIsWaitedOutWithinTheContextAndRetriesAreCounted) {
  runkit::LogCapture log;
  auto responder = Make();
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }));

  // The context ends first: the last failure is returned.
  auto s = Respond(*responder, Response("short", "short"), "", 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to publish response: not connected to NATS");
  const uint64_t after_short = responder->Retries();
  EXPECT_GE(after_short, 1u);
  EXPECT_NE(log.Text().find("Publishing the response for command short failed, retrying: not "
                            "connected to NATS\n"),
            std::string::npos);

  // The server comes back within the context: the answer goes out, once.
  auto pending = std::async(std::launch::async, [&] {
    return Respond(*responder, Response("long", "long"), "", 3 * kNatsWait);
  });
  ASSERT_TRUE(WaitFor([&] { return responder->Retries() > after_short; }));
  ASSERT_TRUE(server_->Restart());
  s = pending.get();
  ASSERT_TRUE(s) << s.error().message();
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("long"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["command_id"], "long");
  EXPECT_EQ(client_->CountMessages(">").value_or(0), 1u);
}

// A memory stream `name` on `subject` with the given limits (0: none).
void AddLimitedStream(const std::string& url, const std::string& name, const std::string& subject,
                      int32_t maxMsgSize, int64_t maxMsgs) {
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  if (maxMsgSize > 0) cfg.MaxMsgSize = maxMsgSize;
  if (maxMsgs > 0) cfg.MaxMsgs = maxMsgs;
  cfg.Discard = js_DiscardNew;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, &jerr), NATS_OK) << name;
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

TEST_F(ResponderTest, EachFailureIsToldPermanentOrTransient) {
  AddLimitedStream(server_->Url(), "SMALL", "wf.small.>", 64, 0);
  AddLimitedStream(server_->Url(), "FULL", "wf.full.>", 0, 1);
  ASSERT_TRUE(JetStreamClient::Connect(server_->Url(), "FULL").value()->Publish("wf.full.0", "x"));
  // A plain subscriber, as a requester's inbox: no stream captures its subject.
  natsSubscription* plain = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&plain, js_.conn, "wf.plain.inbox"), NATS_OK);
  natsConnection_Flush(js_.conn);
  ServiceResponse huge = Response(std::string(200000, '<'), "huge");
  huge.OutputVariables = Json{{"echo", std::string(200000, '<')}};
  struct Case {
    std::string name;
    ServiceResponse response;
    std::string reply_to;
    std::string error;  // the start of the error
  } cases[] = {
      {"no stream captures it", Response("a", "a"), "nobody.captures.this",
       "failed to publish response: No responders available for request"},
      {"a plain subscriber's inbox", Response("b", "b"), "wf.plain.inbox",
       "failed to publish response: Timeout (no stream captures \"wf.plain.inbox\": a plain "
       "subscriber received it without acknowledging)"},
      {"over the stream's size limit", Response("c", "c"), "wf.small.x",
       "failed to publish response: message size exceeds maximum allowed"},
      {"a full stream discarding new", Response("d", "d"), "wf.full.x",
       "failed to publish response: maximum messages exceeded"},
      {"an unusable subject", Response("e", "a b"), "",
       "failed to publish response: invalid subject \"wf.resp.a b\""},
      {"no instance identifier", Response("f", ""), "",
       "failed to publish response: No responders available for request"},
      {"a too-large substitute", huge, "",
       "failed to publish response: its response_too_large substitute of "},
  };
  auto responder = Make();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An answer's own bound: the plain subscriber's publish waits out its acknowledgement and
    // leaves as much again for asking whether a stream captures the subject.
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kNatsWait);
    runkit::CancelOnExit release(cancel);
    Outcome out;
    auto answer = responder->Prepare(tc.response, tc.reply_to);
    if (answer) {
      out = responder->Publish(ctx, *answer);
    } else {
      out.error = answer.error();
    }
    ASSERT_FALSE(out.Sent());
    EXPECT_EQ(out.error->message().substr(0, tc.error.size()), tc.error) << out.error->message();
    EXPECT_FALSE(out.transient);
  }
  EXPECT_EQ(responder->Retries(), 0u) << "no permanent failure is tried again";
  natsMsg* got = nullptr;
  int received = 0;
  while (natsSubscription_NextMsg(&got, plain, 200) == NATS_OK) {
    ++received;
    natsMsg_Destroy(got);
  }
  EXPECT_EQ(received, 1) << "the plain subscriber gets its answer exactly once";
  natsSubscription_Destroy(plain);

  // Without a connection the answer may go later.
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }));
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), 300ms);
  runkit::CancelOnExit release(cancel);
  auto answer = responder->Prepare(Response("g", "g"), "");
  ASSERT_TRUE(answer) << answer.error().message();
  Outcome out = responder->Publish(ctx, *answer);
  ASSERT_FALSE(out.Sent());
  EXPECT_TRUE(out.transient) << out.error->message();
}

TEST(ResponderPermissionsTest, APublishThePermissionsRefuseIsPermanent) {
  // keystrel's user may publish anywhere but under wf.denied, which a stream captures.
  auto server = NatsServer::Start({.extra_subjects = {"wf.denied.>"},
                                   .config = R"(accounts: { APP: { jetstream: enabled, users: [
                       {user: admin, password: admin},
                       {user: keystrel, password: keystrel,
                        permissions: {publish: {deny: ["wf.denied.>"]}}}]}}
                    no_auth_user: admin
                    )"});
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = "nats://keystrel:keystrel@127.0.0.1:" + std::to_string((*server)->Port());
  JetStreamContext js;
  ASSERT_EQ(natsConnection_ConnectTo(&js.conn, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js.js, js.conn, nullptr), NATS_OK);
  Responder responder(&js, {.CommandPrefix = kPrefix});
  ServiceResponse r;
  r.CommandID = "denied";
  r.InstanceID = "denied";
  r.Status = "success";
  auto answer = responder.Prepare(r, "wf.denied.x");
  ASSERT_TRUE(answer) << answer.error().message();
  // An answer's own bound: the server's refusal arrives well within the acknowledgement wait.
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kNatsWait);
  runkit::CancelOnExit release(cancel);
  Outcome out = responder.Publish(ctx, *answer);
  ASSERT_FALSE(out.Sent());
  EXPECT_FALSE(out.transient);
  EXPECT_EQ(out.error->message(),
            "failed to publish response: permissions violation for publish to \"wf.denied.x\"");
  EXPECT_EQ(responder.Retries(), 0u);
  // What the user may publish still goes.
  answer = responder.Prepare(r, "");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(responder.Publish(ctx, *answer).Sent());
  jsCtx_Destroy(js.js);
  natsConnection_Destroy(js.conn);
}

// Consumer-level: what a command's Reply-To does end to end, read back from the stream.
class ReplyToTest : public ConsumerFixture {};

// The same refusal as above, now through a running consumer: the Reply-To names a stream request
// that, if published, would empty or remove the very stream the command came from.
TEST_F(ReplyToTest, AStreamApiReplyToLeavesTheStreamIntact) {
  ASSERT_TRUE(client_->Publish(server_->ReplySubject("earlier"), "kept"));
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  for (const std::string api : {"PURGE", "DELETE"}) {
    SCOPED_TRACE(api);
    const std::string instance = "inst-" + api;
    auto resp = Roundtrip(Command(api, instance), NatsServer::ResponseSubject(instance),
                          {{"Reply-To", "$JS.API.STREAM." + api + "." + server_->StreamName()}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["command_id"], api);
  }
  ASSERT_TRUE(client_->WaitSettled(Durable(), 2));
  EXPECT_EQ(client_->CountMessages(server_->ReplySubject("earlier")).value_or(0), 1u);
  EXPECT_EQ(client_->CountMessages(">").value_or(0), 5u) << "the earlier message, two commands "
                                                            "and their answers";
}

// An answer published under the command prefix would come back to the consumer as a new command,
// whose answer could do the same again. One delivery, one command seen and one message on the
// command subjects show that no such loop began.
TEST_F(ReplyToTest, AReplyToUnderTheCommandPrefixIsAnsweredOnce) {
  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  auto resp = Roundtrip(Command("loop", "inst-loop"), NatsServer::ResponseSubject("inst-loop"),
                        {{"Reply-To", server_->CommandSubject("back")}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)["command_id"], "loop");
  auto counters = client_->WaitSettled(Durable(), 1);
  ASSERT_TRUE(counters) << counters.error().message();
  EXPECT_EQ(counters->delivered, 1u);
  EXPECT_EQ(rc->handler.Seen(), std::vector<std::string>{"loop"});
  EXPECT_EQ(client_->CountMessages(server_->CommandSubjects()).value_or(0), 1u);
  EXPECT_EQ(client_->CountMessages(NatsServer::ResponseSubject("inst-loop")).value_or(0), 1u);
  EXPECT_NE(log.Text().find("Not answering command loop on Reply-To \"" +
                            server_->CommandSubject("back") +
                            "\": it lies under the command subject prefix " + kPrefix +
                            "; answering on \"wf.resp.inst-loop\" instead\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(ReplyToTest, EachPublishFailureLogsItsOwnCause) {
  // A stream that holds one message and refuses more.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->Url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const char* subjects[] = {"wf.full.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "FULL";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  cfg.MaxMsgs = 1;
  cfg.Discard = js_DiscardNew;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, &jerr), NATS_OK);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  auto full = JetStreamClient::Connect(server_->Url(), "FULL");
  ASSERT_TRUE(full);
  ASSERT_TRUE((*full)->Publish("wf.full.first", "x"));

  runkit::LogCapture log;
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  const std::string kFull =
      "Failed to send sync response: failed to publish response: maximum messages exceeded\n";
  const std::string kNobody =
      "Failed to send sync response: failed to publish response: No responders available for "
      "request\n";
  const std::pair<std::string, std::string> steps[] = {
      {"wf.full.a", kFull}, {"nobody.captures.this", kNobody}, {"wf.full.b", kFull}};
  size_t seen = 0;
  uint64_t n = 0;
  for (const auto& [reply_to, line] : steps) {
    SCOPED_TRACE(reply_to);
    ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("e", "inst-e"),
                                 {{"Reply-To", reply_to}}));
    // Each failure is for good: the command is acknowledged unanswered, and the next one
    // follows. The line is waited for itself: the failure is counted before it is written.
    ++n;
    std::string text;
    size_t at = std::string::npos;
    ASSERT_TRUE(WaitFor([&] {
      text = log.Text();
      at = text.find("Failed to send sync response: ", seen);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    })) << text;
    size_t end = text.find('\n', at);
    EXPECT_EQ(text.substr(at, end + 1 - at), line);
    seen = end;
    EXPECT_EQ(rc->consumer->PublishFailures(), n);
  }
  EXPECT_TRUE(WaitFor([&] { return rc->consumer->PermanentFailures() == n; }));
  EXPECT_EQ(rc->consumer->PublishRetries(), 0u);
}

}  // namespace
}  // namespace keystrel::nats
