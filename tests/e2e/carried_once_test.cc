// The real keystrel with the Vault stand-in: an answer that no delivery could publish is logged
// and its command acknowledged, so a non-idempotent operation runs once (counted by the requests
// the stand-in records); and a subscription that keeps failing is reported in the structured
// log once per cause, while the plain log shows every retry.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <thread>

#include "runkit/base/log.h"
#include "tests/e2e/fixture.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using runkit::Json;

// The server's users: the fixture's own connections act as "admin"; keystrel's user may
// publish anywhere but under wf.denied, which the stream captures.
constexpr std::string_view kAccounts = R"(accounts: { APP: { jetstream: enabled, users: [
    {user: admin, password: admin},
    {user: keystrel, password: keystrel, permissions: {publish: {deny: ["wf.denied.>"]}}}]}}
  no_auth_user: admin
)";

// A memory stream `name` on `subject`, refusing new messages past its limits (0: none).
void AddStream(const std::string& url, const std::string& name, const std::string& subject,
               int32_t maxMsgSize, int64_t maxMsgs, int maxConsumers = 0) {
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
  cfg.Discard = js_DiscardNew;
  if (maxMsgSize > 0) cfg.MaxMsgSize = maxMsgSize;
  if (maxMsgs > 0) cfg.MaxMsgs = maxMsgs;
  if (maxConsumers > 0) cfg.MaxConsumers = maxConsumers;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, &jerr), NATS_OK) << name;
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

class CarriedOnceTest : public E2ETest {
 protected:
  void SetUp() override {
    auto nats =
        NatsServer::Start({.extra_subjects = {"wf.denied.>"}, .config = std::string(kAccounts)});
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
    port_ = FreePort();
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(vault_.Start());
    ASSERT_EQ(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
  }

  Env VaultEnv() {
    Env env = BaseEnv();
    env["NATS_URL"] = "nats://keystrel:keystrel@127.0.0.1:" + std::to_string(nats_->Port());
    env["VAULT_STORAGE_BACKEND"] = "vault";
    env["VAULT_ADDRESS"] = vault_.Address();
    env["VAULT_AUTH_METHOD"] = "token";
    env["VAULT_TOKEN"] = vault_.CreateToken({"root"}, std::chrono::hours(1));
    return env;
  }

  // How often Vault was asked for a new secret ID of `role`.
  int Rotations(const std::string& role) {
    int n = 0;
    for (const auto& r : vault_.Requests()) {
      if ((r.method == "POST" || r.method == "PUT") &&
          r.path == "/v1/auth/approle/role/" + role + "/secret-id") {
        ++n;
      }
    }
    return n;
  }

  double Metric(const std::string& name) {
    auto answer = HttpGet(port_, "/metrics");
    if (!answer) return -1;
    size_t at = answer->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(answer->body.substr(at + name.size() + 2));
  }

  std::unique_ptr<JetStreamClient> client_;
  VaultStandin vault_;
};

TEST_F(CarriedOnceTest, AnAnswerNoDeliveryCouldPublishLeavesItsOperationCarriedOutOnce) {
  AddStream(nats_->Url(), "SMALL", "wf.small.>", 64, 0);
  AddStream(nats_->Url(), "FULL", "wf.full.>", 0, 1);
  auto full = JetStreamClient::Connect(nats_->Url(), "FULL");
  ASSERT_TRUE(full && (*full)->Publish("wf.full.first", "x"));
  // A requester's inbox: a plain subscriber, and no stream captures its subject.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, nats_->Url().c_str()), NATS_OK);
  natsSubscription* inbox = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&inbox, nc, "wf.inbox.requester"), NATS_OK);
  natsConnection_Flush(nc);

  auto p = LaunchRunning(VaultEnv());
  ASSERT_TRUE(p);
  struct Case {
    std::string name;
    std::string command_id;
    std::string instance;
    std::string reply_to;
  } cases[] = {
      {"no stream captures the Reply-To", "c1", "i1", "nobody.captures.this"},
      {"a plain subscriber's inbox", "c2", "i2", "wf.inbox.requester"},
      {"larger than the stream's limit", "c3", "i3", "wf.small.x"},
      {"a full stream discarding new", "c4", "i4", "wf.full.x"},
      {"a publish the permissions refuse", "c5", "i5", "wf.denied.x"},
      {"an instance that is no subject", "c6", "a b", ""},
      {"no instance", "c7", "", ""},
      // Each '<' takes six bytes in the answer: the answer and its response_too_large
      // substitute, which copies the identifier, are both over the server's 1 MiB.
      {"a substitute still too large", std::string(200000, '<'), "i8", ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string role = "r" + std::to_string(++n);
    ASSERT_LT(vault_.Call("POST", "auth/approle/role/" + role, Json::object()).status, 300);
    Json cmd = {{"command_id", tc.command_id},
                {"instance_id", tc.instance},
                {"operation", "rotate_approle_secret_id"},
                {"input_variables", {{"role_name", role}}}};
    NatsHeaders headers;
    if (!tc.reply_to.empty()) headers.emplace_back("Reply-To", tc.reply_to);
    ASSERT_TRUE(client_->Publish(nats_->CommandSubject("rotate"), cmd.dump(), headers));
    const auto until = std::chrono::steady_clock::now() + kE2EWait;
    while (Metric("keystrel_response_publish_permanent_failures_total") < n &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(Metric("keystrel_response_publish_permanent_failures_total"), n)
        << p->Stderr().substr(0, 6000);
    EXPECT_TRUE(p->WaitForStderr("Acknowledging command " + runkit::Shortened(tc.command_id) +
                                 " without an answer: no later delivery could send it\n"));
    EXPECT_EQ(Rotations(role), 1);
  }
  auto settled = client_->WaitSettled(std::string(kQueueGroup), n, kE2EWait);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->delivered, uint64_t(n)) << "each command was delivered once";
  EXPECT_EQ(Metric("keystrel_commands_handed_back_total"), 0);
  EXPECT_EQ(Metric("keystrel_response_publish_transient_failures_total"), 0);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(Rotations("r" + std::to_string(i)), 1) << i;

  int received = 0;
  natsMsg* msg = nullptr;
  while (natsSubscription_NextMsg(&msg, inbox, 200) == NATS_OK) {
    ++received;
    natsMsg_Destroy(msg);
  }
  EXPECT_EQ(received, 1) << "the requester gets its answer exactly once";
  natsSubscription_Destroy(inbox);
  natsConnection_Destroy(nc);
  EXPECT_TRUE(p->Running());
}

class ConsumerErrorEventTest : public E2ETest {
 protected:
  void SetUp() override {
    auto nats = NatsServer::Start({.create_stream = false});
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
    port_ = FreePort();
  }

  // How many plain lines hold `text`.
  static int Lines(KeystrelProcess& p, const std::string& text) {
    int n = 0;
    for (const auto& l : p.PlainLog()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static bool WaitLines(KeystrelProcess& p, const std::string& text, int n) {
    const auto until = std::chrono::steady_clock::now() + kE2EWait;
    while (Lines(p, text) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

TEST_F(ConsumerErrorEventTest, AFailingSubscriptionIsOneErrorEventPerCause) {
  auto p = Launch(BaseEnv());
  ASSERT_TRUE(p);
  const std::string kNoStream = "failed to subscribe: no stream matches subject";
  ASSERT_TRUE(WaitLines(*p, kNoStream, 3)) << p->Stderr();
  // A stream that takes no consumer more: a second cause.
  AddStream(nats_->Url(), std::string(kStreamName), nats_->CommandSubjects(), 0, 0, 1);
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, nats_->Url().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = "occupant";
    cc.AckPolicy = js_AckExplicit;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    ASSERT_EQ(js_AddConsumer(&ci, js, std::string(kStreamName).c_str(), &cc, nullptr, &jerr),
              NATS_OK);
    jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  const std::string kFull = "failed to subscribe: maximum consumers limit reached";
  ASSERT_TRUE(WaitLines(*p, kFull, 2)) << p->Stderr();
  ASSERT_TRUE((*client)->DeleteConsumer("occupant"));
  ASSERT_TRUE(p->WaitForStderr("Subscribed to ")) << p->Stderr();

  std::vector<runkit::Json> events;
  for (const auto& j : p->StructuredLog()) {
    if (j.value("message", "") == "NATS consumer error") events.push_back(j);
  }
  ASSERT_EQ(events.size(), 2u) << p->Stderr();
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["error"], kNoStream);
  EXPECT_EQ(events[1]["level"], "error");
  EXPECT_EQ(events[1]["error"], kFull);
  EXPECT_GE(Lines(*p, "Failed to subscribe (retrying in "), 5) << "the plain retry lines stay";
  StopWith(*p, SIGTERM);
}

}  // namespace
}  // namespace keystrel::testing
