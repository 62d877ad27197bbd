// The group's durable pull consumer as the server holds it: the settings an existing one gets in
// place, and room for more waiting pull requests than the server's default of 512.
#include "internal/nats/group_consumer.h"

#include <nats/nats.h>

#include <atomic>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/consumer_fixture.h"
#include "tests/support/nats/durables.h"

namespace keystrel::nats {
namespace {

using keystrel::testing::JetStreamConnection;
using std::chrono::seconds;

class GroupConsumerTest : public ConsumerFixture {
 protected:
  void SetUp() override {
    ConsumerFixture::SetUp();
    conn_ = std::make_unique<JetStreamConnection>(server_->Url());
  }

  PullConsumerSettings Settings(const std::string& durable) const {
    PullConsumerSettings pull;
    pull.stream = server_->StreamName();
    pull.subject = server_->CommandSubjects();
    pull.durable = durable;
    return pull;
  }

  runkit::Result<std::string> Ensure(const PullConsumerSettings& pull) {
    return EnsurePullConsumer(conn_->Context(), pull, runkit::Context::Background());
  }

  std::unique_ptr<JetStreamConnection> conn_;
};

struct DurableSettings {
  seconds ackWait;
  int64_t maxAckPending;
  int64_t maxWaiting;
};

struct InPlaceCase {
  const char* name;
  DurableSettings existing;  // what the durable was made with
  DurableSettings asked;     // what a process asks for
  DurableSettings result;    // what the durable has afterwards
  const char* line;          // logged, or "" for no line about the durable
};

TEST_F(GroupConsumerTest, AnExistingDurableGetsWhatTheServerCanChangeInPlace) {
  constexpr InPlaceCase kCases[] = {
      {"a longer acknowledgement wait is shortened",
       {seconds(120), 1000, 512},
       {seconds(30), 1000, 0},
       {seconds(30), 1000, 512},
       "Consumer d1 of stream KEYSTREL now has the acknowledgement wait 30s\n"},
      // Chosen on purpose, as the reliability tests do to see redeliveries within seconds.
      {"a shorter one stays",
       {seconds(2), 1000, 512},
       {seconds(30), 1000, 0},
       {seconds(2), 1000, 512},
       ""},
      {"a lower unacknowledged limit is raised",
       {seconds(30), 1000, 512},
       {seconds(30), 5000, 0},
       {seconds(30), 5000, 512},
       "Consumer d3 of stream KEYSTREL now has the unacknowledged limit 5000\n"},
      {"a higher one stays",
       {seconds(30), 8000, 512},
       {seconds(30), 5000, 0},
       {seconds(30), 8000, 512},
       ""},
      {"both at once",
       {seconds(120), 1000, 512},
       {seconds(30), 5000, 0},
       {seconds(30), 5000, 512},
       "Consumer d5 of stream KEYSTREL now has the acknowledgement wait 30s, unacknowledged "
       "limit 5000\n"},
      {"fewer waiting requests stay, with a warning",
       {seconds(30), 1000, 512},
       {seconds(30), 1000, 25600},
       {seconds(30), 1000, 512},
       "Warning: consumer d6 of stream KEYSTREL keeps at most 512 pull requests waiting, fewer "
       "than 25600; the server cannot raise this limit of an existing consumer\n"},
  };
  int row = 0;
  for (const InPlaceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string durable = "d" + std::to_string(++row);
    PullConsumerSettings made = Settings(durable);
    made.ackWait = c.existing.ackWait;
    made.maxAckPending = c.existing.maxAckPending;
    made.maxWaiting = c.existing.maxWaiting;
    ASSERT_TRUE(Ensure(made));

    runkit::LogCapture log;
    PullConsumerSettings asked = Settings(durable);
    asked.ackWait = c.asked.ackWait;
    asked.maxAckPending = c.asked.maxAckPending;
    asked.maxWaiting = c.asked.maxWaiting;
    auto name = Ensure(asked);
    ASSERT_TRUE(name) << name.error().message();
    auto view = conn_->Look(server_->StreamName(), durable);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->ackWait, c.result.ackWait);
    EXPECT_EQ(view->maxAckPending, c.result.maxAckPending);
    EXPECT_EQ(view->maxWaiting, c.result.maxWaiting);
    const std::string text = log.Text();
    if (*c.line == '\0') {
      EXPECT_EQ(text.find(durable), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

// Pull requests kept waiting on `durable` by one client, each for one message for a few seconds,
// and the server's refusals of those it would not keep.
class WaitingRequests {
 public:
  WaitingRequests(const JetStreamConnection& conn, const std::string& stream,
                  const std::string& durable, int count) {
    EXPECT_EQ(natsConnection_Subscribe(&sub_, conn.conn(), "_INBOX.waiting.>", OnReply, this),
              NATS_OK);
    const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + durable;
    const std::string request = R"({"batch":1,"expires":8000000000})";
    for (int i = 0; i < count; ++i) {
      const std::string reply = "_INBOX.waiting." + std::to_string(i);
      EXPECT_EQ(natsConnection_PublishRequestString(conn.conn(), next.c_str(), reply.c_str(),
                                                    request.c_str()),
                NATS_OK);
    }
    EXPECT_EQ(natsConnection_FlushTimeout(conn.conn(), 5000), NATS_OK);
  }
  ~WaitingRequests() { natsSubscription_Destroy(sub_); }
  WaitingRequests(const WaitingRequests&) = delete;
  WaitingRequests& operator=(const WaitingRequests&) = delete;

  int Refused() const { return refused_.load(); }

 private:
  static void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(msg, "Status", &status) == NATS_OK && std::string(status) == "409") {
      ++static_cast<WaitingRequests*>(closure)->refused_;
    }
    natsMsg_Destroy(msg);
  }

  natsSubscription* sub_ = nullptr;
  std::atomic<int> refused_{0};
};

TEST_F(GroupConsumerTest, TheGroupsDurableKeepsMoreThanTheServersDefaultOfRequestsWaiting) {
  constexpr int kRequests = 600;
  // The server's default, as the consumer was made before.
  ASSERT_TRUE(Ensure(Settings("default-waiting")));
  {
    WaitingRequests waiting(*conn_, server_->StreamName(), "default-waiting", kRequests);
    EXPECT_TRUE(WaitFor([&] { return waiting.Refused() == kRequests - 512; })) << waiting.Refused();
    EXPECT_EQ(conn_->Look(server_->StreamName(), "default-waiting")->numWaiting, 512);
  }
  // The group's durable as keystrel's consumer makes it.
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  auto view = conn_->Look(server_->StreamName(), Durable());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->maxWaiting, kMaxInFlightLimit * 100);
  WaitingRequests waiting(*conn_, server_->StreamName(), Durable(), kRequests);
  EXPECT_TRUE(WaitFor(
      [&] { return conn_->Look(server_->StreamName(), Durable())->numWaiting >= kRequests; }));
  EXPECT_EQ(waiting.Refused(), 0);
}

}  // namespace
}  // namespace keystrel::nats
