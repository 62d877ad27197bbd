// The fixture's own guarantees: a private server that starts, captures the default subjects,
// survives a restart with its store, and whose consumer counters tests can rely on.
#include "tests/support/nats/nats_server.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <filesystem>

#include "tests/support/nats/js_client.h"

namespace keystrel::testing {
namespace {

// Each pass publishes one message on one of the three subject families and reads it back by exact
// subject, so a family missing from the stream fails under its own trace.
TEST(NatsServerTest, CapturesCommandResponseAndReplySubjects) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto client = (*server)->Client();
  ASSERT_TRUE(client) << client.error().message();
  JetStreamClient& c = **client;

  for (const std::string& subject :
       {(*server)->CommandSubject("a.b"), NatsServer::ResponseSubject("i-1"),
        (*server)->ReplySubject("r1")}) {
    SCOPED_TRACE(subject);
    // The header name is repeated on purpose: the comparison below fails if publishing or reading
    // back keeps just one of the two values.
    ASSERT_TRUE(c.Publish(subject, R"({"k":"v"})", {{"X-One", "1"}, {"X-One", "2"}}));
    auto doc = c.WaitForJSON(subject);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ((*doc)["k"], "v");
    auto msgs = c.Messages(subject);
    ASSERT_TRUE(msgs) << msgs.error().message();
    ASSERT_EQ(msgs->size(), 1u);
    NatsHeaders want = {{"X-One", "1"}, {"X-One", "2"}};
    EXPECT_EQ((*msgs)[0].headers, want);
  }
  // One message from each of the three passes makes 3. A failed count becomes 0 and so fails here
  // as well.
  EXPECT_EQ(c.CountMessages(">").value_or(0), 3u);
  EXPECT_FALSE(c.Publish("elsewhere.subject", "x")) << "no stream captures this subject";
  // Running into the bound is the expected result, so the bound is kept at 100 ms.
  EXPECT_FALSE(
      c.WaitForMessage(NatsServer::ResponseSubject("none"), std::chrono::milliseconds(100)));
}

TEST(NatsServerTest, RestartKeepsPortAndStoredMessages) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->Port();
  {
    // This client lives only in the inner block, so it is gone before the server stops. The check
    // after the restart uses a new connection.
    auto client = (*server)->Client();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Publish((*server)->CommandSubject(), "kept"));
  }
  ASSERT_TRUE((*server)->Stop());
  EXPECT_FALSE((*server)->Running());
  EXPECT_FALSE(JetStreamClient::Connect((*server)->Url(), kStreamName.data()));
  ASSERT_TRUE((*server)->Restart());
  EXPECT_EQ((*server)->Port(), port);
  auto client = (*server)->Client();
  ASSERT_TRUE(client) << client.error().message();
  auto msg = (*client)->WaitForMessage((*server)->CommandSubject());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "kept");
}

TEST(NatsServerTest, RemovesItsDirectoryAndProcess) {
  // A copy, because StoreDir returns a reference into the server object, which is destroyed at the
  // end of the block.
  std::string dir;
  {
    auto server = NatsServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    dir = (*server)->StoreDir();
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(NatsServerTest, CountersShowDeliveriesAndAcks) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto client = (*server)->Client();
  ASSERT_TRUE(client);
  JetStreamClient& c = **client;
  ASSERT_TRUE(c.Publish((*server)->CommandSubject(), "one"));
  ASSERT_TRUE(c.Publish((*server)->CommandSubject(), "two"));

  // A pull consumer made with the raw library: fetch both, ack only the first.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, (*server)->Url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  natsSubscription* sub = nullptr;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  // The field takes a C string. data() is enough because kStreamName views a whole literal, which
  // ends in a null byte.
  so.Stream = kStreamName.data();
  ASSERT_EQ(js_PullSubscribe(&sub, js, (*server)->CommandSubjects().c_str(), "probe", nullptr, &so,
                             nullptr),
            NATS_OK);
  natsMsgList list = {};
  // A fetch may succeed with fewer messages than asked for, so the count is checked separately
  // before Msgs[1] is used.
  ASSERT_EQ(natsSubscription_Fetch(&list, sub, 2, 5000, nullptr), NATS_OK);
  ASSERT_EQ(list.Count, 2);
  // An ack is only sent, not confirmed. The flush waits for a round trip to the server, so the ack
  // has arrived before the counters are read.
  natsMsg_Ack(list.Msgs[0], nullptr);
  natsConnection_Flush(nc);

  auto unsettled = c.WaitSettled("probe", 2, std::chrono::milliseconds(300));
  ASSERT_FALSE(unsettled);
  EXPECT_NE(unsettled.error().message().find("num_ack_pending=1"), std::string::npos)
      << unsettled.error().message();

  natsMsg_Ack(list.Msgs[1], nullptr);
  natsConnection_Flush(nc);
  auto settled = c.WaitSettled("probe", 2);
  ASSERT_TRUE(settled) << settled.error().message();
  // The two commands are the first messages of a fresh stream, so with both acked the delivered
  // sequence and the ack floor are both 2.
  EXPECT_EQ(settled->delivered, 2u);
  EXPECT_EQ(settled->num_redelivered, 0);
  EXPECT_EQ(settled->ack_floor, 2u);

  natsMsgList_Destroy(&list);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

}  // namespace
}  // namespace keystrel::testing
