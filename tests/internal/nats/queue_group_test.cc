// Several keystrel processes in one queue group: shared commands, one stopping while others go
// on, commands waiting for a consumer, and restarts that replay nothing acknowledged.
#include <nats/nats.h>

#include <set>

#include "internal/nats/consumer.h"
#include "tests/internal/nats/consumer_fixture.h"

namespace keystrel::nats {
namespace {

using QueueGroupTest = ConsumerFixture;

// Publishes commands q<first>..q<last> and waits until each was answered.
void PublishAndAwait(JetStreamClient& client, NatsServer& server, int first, int last) {
  // The whole batch is published before any answer is awaited, so many commands are open at once
  // and a group has something to share. Waiting inside this loop would feed them in one by one.
  for (int i = first; i <= last; ++i) {
    std::string id = "q" + std::to_string(i);
    ASSERT_TRUE(
        client.Publish(server.CommandSubject("op"), ConsumerFixture::Command(id, "inst-" + id)));
  }
  // Every command has its own response subject, so the order in which the processes answer does
  // not matter here.
  for (int i = first; i <= last; ++i) {
    std::string id = "q" + std::to_string(i);
    auto resp = client.WaitForJSON(NatsServer::ResponseSubject("inst-" + id));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)["command_id"], id);
  }
}

TEST_F(QueueGroupTest, TwoProcessesShareCommandsAndOneStoppingLeavesTheOther) {
  auto a = StartConsumer();
  auto b = StartConsumer();
  ASSERT_TRUE(a && b);
  PublishAndAwait(*client_, *server_, 1, 40);
  auto settled = client_->WaitSettled(Durable(), 40);
  ASSERT_TRUE(settled) << settled.error().message();
  // Kept as baselines for the second half of the test, which compares both processes with them
  // after one has stopped.
  size_t seen_a = a->handler.Seen().size();
  size_t seen_b = b->handler.Seen().size();
  EXPECT_EQ(seen_a + seen_b, 40u) << "each command handled exactly once";
  EXPECT_GT(seen_a, 0u) << "the group shares the commands";
  EXPECT_GT(seen_b, 0u) << "the group shares the commands";

  a->Stop();
  // The first operand checks that there is a result to read, the second that it is a success.
  ASSERT_TRUE(a->result && *a->result);
  PublishAndAwait(*client_, *server_, 41, 50);
  settled = client_->WaitSettled(Durable(), 50);
  ASSERT_TRUE(settled) << settled.error().message();
  // Commands 41 to 50 are ten. Had b handled 18 of the first 40, it must now stand at 28 while a
  // stays at 22.
  EXPECT_EQ(b->handler.Seen().size(), seen_b + 10) << "the remaining process gets them all";
  EXPECT_EQ(a->handler.Seen().size(), seen_a);
  EXPECT_EQ(settled->num_redelivered, 0);
  // The wildcard counts the answers of both halves together, 40 + 10. A command answered twice
  // would make it 51.
  EXPECT_EQ(client_->CountMessages("wf.resp.>").value_or(0), 50u) << "one answer per command";
}

TEST_F(QueueGroupTest, CommandsPublishedWhileNoneRunsAreAnsweredByTheNextToStart) {
  // Before any process of the group ever ran.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("early", "inst-early")));
  // The command is older than the group's consumer, so a consumer that began with new messages
  // would miss it.
  auto first = StartConsumer();
  ASSERT_TRUE(first);
  auto resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-early"));
  ASSERT_TRUE(resp) << resp.error().message();
  first->Stop();

  // Between two runs.
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("gap", "inst-gap")));
  // No process runs now, yet the counters can still be read: the durable outlives the process that
  // used it. One message is pending and none is out awaiting acknowledgement.
  auto idle = client_->Counters(Durable());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->num_pending, 1u) << "waiting, not delivered to nobody";
  EXPECT_EQ(idle->num_ack_pending, 0);
  auto second = StartConsumer();
  ASSERT_TRUE(second);
  resp = client_->WaitForJSON(NatsServer::ResponseSubject("inst-gap"));
  ASSERT_TRUE(resp) << resp.error().message();
  // The handler belongs to this run alone, so a replay of "early", which the first run answered,
  // would show up in the list.
  EXPECT_EQ(second->handler.Seen(), std::vector<std::string>{"gap"});
  auto settled = client_->WaitSettled(Durable(), 2);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->num_redelivered, 0);
}

TEST_F(QueueGroupTest, RestartsNeverReplayAcknowledgedCommands) {
  auto first = StartConsumer();
  ASSERT_TRUE(first);
  PublishAndAwait(*client_, *server_, 1, 5);
  first->Stop();  // Close flushes the last acknowledgements

  auto second = StartConsumer();
  ASSERT_TRUE(second);
  PublishAndAwait(*client_, *server_, 6, 6);
  EXPECT_EQ(second->handler.Seen(), std::vector<std::string>{"q6"});
  second->Stop();

  // The broker itself restarts too: the group's consumer and its position survive.
  ASSERT_TRUE(server_->Restart());
  // From here on the test talks to the restarted server through a new client, which takes the
  // place of the one connected before the restart.
  auto client = server_->Client();
  ASSERT_TRUE(client) << client.error().message();
  client_ = std::move(*client);
  auto third = StartConsumer();
  ASSERT_TRUE(third);
  PublishAndAwait(*client_, *server_, 7, 7);
  EXPECT_EQ(third->handler.Seen(), std::vector<std::string>{"q7"});
  auto settled = client_->WaitSettled(Durable(), 7);
  ASSERT_TRUE(settled) << settled.error().message();
  // Five commands from the first run and one from each of the next two make 7. A replay would
  // raise the delivered count even if its answer went unnoticed.
  EXPECT_EQ(settled->delivered, 7u);
  EXPECT_EQ(settled->num_redelivered, 0);
  EXPECT_EQ(client_->CountMessages("wf.resp.>").value_or(0), 7u);
}

TEST_F(QueueGroupTest, ProcessesStartingTogetherShareOneConsumer) {
  // Both look the consumer up at the same moment; one creates it, the other must use it.
  std::vector<std::unique_ptr<RunningConsumer>> group(3);
  // The vector already has its three slots, so it does not reallocate while the threads run, and
  // each thread writes to a slot of its own. Joining them before the slots are read makes those
  // writes visible here.
  std::vector<std::thread> starters;
  for (auto& slot : group) starters.emplace_back([&] { slot = StartConsumer(); });
  for (auto& t : starters) t.join();
  for (auto& rc : group) ASSERT_TRUE(rc);
  PublishAndAwait(*client_, *server_, 1, 30);
  for (auto& rc : group) EXPECT_FALSE(rc->finished) << "every Start must still be running";
  auto settled = client_->WaitSettled(Durable(), 30);
  ASSERT_TRUE(settled) << settled.error().message();
  // The split between the three is left open, since a fast process may take more than its share.
  // The sum must be 30.
  size_t total = 0;
  for (auto& rc : group) total += rc->handler.Seen().size();
  EXPECT_EQ(total, 30u);
}

// The stream's consumers, by name.
std::vector<std::string> ConsumerNames(const NatsServer& server) {
  std::vector<std::string> names;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsConsumerNamesList* list = nullptr;
  // A step that fails ends the chain and leaves the later handles null, which the destroy calls
  // below accept. The result is then an empty list.
  if (natsConnection_ConnectTo(&nc, server.Url().c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_ConsumerNames(&list, js, server.StreamName().c_str(), nullptr, nullptr) == NATS_OK) {
    // The names are copied into strings because the list owns the originals and is destroyed
    // below.
    for (int i = 0; i < list->Count; ++i) names.emplace_back(list->List[i]);
  }
  jsConsumerNamesList_Destroy(list);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return names;
}

TEST_F(QueueGroupTest, WithoutAGroupEachProcessAnswersEveryCommandAndLeavesNoConsumer) {
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("e1", "inst-e1")));
  auto a = StartConsumer("");
  auto b = StartConsumer("");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ConsumerNames(*server_).size(), 2u) << "one consumer of its own each";
  ASSERT_TRUE(client_->Publish(server_->CommandSubject("op"), Command("e2", "inst-e2")));
  // One answer from each of the two processes makes two on every response subject. In a shared
  // group there would be one.
  for (const char* inst : {"inst-e1", "inst-e2"}) {
    SCOPED_TRACE(inst);
    EXPECT_TRUE(WaitFor([&] {
      return client_->CountMessages(NatsServer::ResponseSubject(inst)).value_or(0) == 2;
    })) << "each process starts with what the stream holds and answers everything";
  }
  EXPECT_EQ(a->handler.Seen(), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(b->handler.Seen(), (std::vector<std::string>{"e1", "e2"}));
  a->Stop();
  b->Stop();
  EXPECT_TRUE(ConsumerNames(*server_).empty());
}

TEST_F(QueueGroupTest, GroupNamesThatCannotNameAConsumerAreMapped) {
  EXPECT_EQ(Consumer::DurableName("keystrel-workers"), "keystrel-workers");
  // The dot, the blank, ">" and "*" each become an underscore, which gives the two at the end; the
  // hyphen in the name above is kept.
  EXPECT_EQ(Consumer::DurableName("team.a workers>*"), "team_a_workers__");
  auto rc = StartConsumer("team.a");
  ASSERT_TRUE(rc);
  ASSERT_FALSE(rc->finished) << rc->result->error().message();
  auto resp = Roundtrip(Command("d1", "inst-d1"), NatsServer::ResponseSubject("inst-d1"));
  ASSERT_TRUE(resp) << resp.error().message();
  // Asking for the mapped name shows that the server really holds the consumer under it.
  auto settled = client_->WaitSettled("team_a", 1);
  ASSERT_TRUE(settled) << settled.error().message();
}

}  // namespace
}  // namespace keystrel::nats
