// The group consumer's backlog as the server reports it, read by ReadBacklog and by the
// poller's own thread, against a real nats-server: what waits, what is held, what came back,
// and a consumer that is missing, then made, then deleted.
#include "internal/nats/backlog_poller.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "internal/nats/puller.h"
#include "runkit/base/log.h"
#include "tests/internal/nats/js_fixture.h"

namespace keystrel::nats {

void PrintTo(const ConsumerBacklog& b, std::ostream* os) {
  *os << "{pending " << b.pending << ", ackPending " << b.ackPending << ", redelivered "
      << b.redelivered << ", waiting " << b.waiting << "}";
}

namespace {

using namespace std::chrono_literals;
using keystrel::testing::kNatsWait;

constexpr char kDurable[] = "backlog-group";

// The readings a poller reported, in order.
class Readings {
 public:
  void Add(const ConsumerBacklog& b) {
    std::lock_guard lock(mu_);
    all_.push_back(b);
    cv_.notify_all();
  }
  // Waits (bounded) for a reading equal to `want`.
  bool WaitFor(const ConsumerBacklog& want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kNatsWait, [&] {
      for (const auto& b : all_) {
        if (b == want) return true;
      }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConsumerBacklog> all_;
};

class BacklogPollerTest : public JetStreamFixture {
 protected:
  void makeDurable() {
    PullConsumerSettings pull;
    pull.stream = server_->StreamName();
    pull.subject = server_->CommandSubjects();
    pull.durable = kDurable;
    pull.ackWait = 60s;
    auto made = EnsurePullConsumer(js_, pull, runkit::Context::Background());
    ASSERT_TRUE(made) << made.error().message();
  }
  void publish(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(client_->Publish(server_->CommandSubject(), "{}"));
  }
  ConsumerBacklog read() {
    auto b = ReadBacklog(js_, server_->StreamName(), kDurable);
    EXPECT_TRUE(b) << b.error().message();
    return b.value_or(ConsumerBacklog{});
  }
  // The next message for `puller`, asked for now.
  natsMsg* take(Puller& puller) {
    EXPECT_TRUE(puller.Request());
    Puller::Event ev = puller.Next();
    EXPECT_EQ(ev.what, Puller::What::kMessage) << ev.detail;
    return ev.msg;
  }
};

TEST_F(BacklogPollerTest, ReadsWhatWaitsWhatIsHeldAndWhatCameBack) {
  makeDurable();
  EXPECT_EQ(read(), (ConsumerBacklog{}));
  publish(3);
  EXPECT_EQ(read(), (ConsumerBacklog{.pending = 3}));

  auto puller = Puller::New(js_.conn, server_->StreamName(), kDurable);
  ASSERT_TRUE(puller) << puller.error().message();
  natsMsg* first = take(**puller);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(read(), (ConsumerBacklog{.pending = 2, .ackPending = 1}));

  // Handed back and taken again: delivered twice and still held.
  HandBack(js_.conn, first, 0ms);
  natsMsg_Destroy(first);
  ASSERT_EQ(natsConnection_Flush(js_.conn), NATS_OK);
  natsMsg* again = take(**puller);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(read(), (ConsumerBacklog{.pending = 2, .ackPending = 1, .redelivered = 1}));

  Ack(js_.conn, again);
  natsMsg_Destroy(again);
  ASSERT_EQ(natsConnection_Flush(js_.conn), NATS_OK);
  EXPECT_EQ(read(), (ConsumerBacklog{.pending = 2}));

  // Everything taken and acknowledged; one more request waits on the server.
  for (int i = 0; i < 2; ++i) {
    natsMsg* m = take(**puller);
    Ack(js_.conn, m);
    natsMsg_Destroy(m);
  }
  ASSERT_TRUE((*puller)->Request());
  ASSERT_EQ(natsConnection_Flush(js_.conn), NATS_OK);
  EXPECT_EQ(read(), (ConsumerBacklog{.waiting = 1}));
}

TEST_F(BacklogPollerTest, AMissingConsumerOrStreamIsAnError) {
  EXPECT_FALSE(ReadBacklog(js_, server_->StreamName(), kDurable));
  EXPECT_FALSE(ReadBacklog(js_, "NO-SUCH-STREAM", kDurable));
}

TEST_F(BacklogPollerTest, ReportsFromTheFirstReadingThatWorksThenEveryInterval) {
  runkit::LogCapture log;
  Readings readings;
  publish(2);
  // A long interval: a reading soon after another comes from the quicker retry after a failure.
  BacklogPoller poller(js_, server_->CommandSubjects(), kDurable, 10min,
                       [&](const ConsumerBacklog& b) { readings.Add(b); });

  // The durable does not exist yet (keystrel's consumer is still setting it up): nothing is
  // reported and nothing logged, and the poller tries again within a second or so.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readings.Count(), 0u);
  makeDurable();
  ASSERT_TRUE(readings.WaitFor({.pending = 2})) << "no reading after the consumer was made";

  // After a reading that worked, the next waits for the interval.
  const size_t seen = readings.Count();
  std::this_thread::sleep_for(kBacklogRetryInterval + 500ms);
  EXPECT_EQ(readings.Count(), seen);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(BacklogPollerTest, LogsTheFirstFailureAfterReadingsAndFindsTheConsumerAgain) {
  runkit::LogCapture log;
  Readings readings;
  makeDurable();
  publish(1);
  BacklogPoller poller(js_, server_->CommandSubjects(), kDurable, 100ms,
                       [&](const ConsumerBacklog& b) { readings.Add(b); });
  ASSERT_TRUE(readings.WaitFor({.pending = 1}));

  ASSERT_TRUE(DeleteConsumer(js_, server_->StreamName(), kDurable));
  // Several failed readings pass (100 ms apart), then the consumer is made again: it starts
  // with every message the stream holds.
  std::this_thread::sleep_for(600ms);
  makeDurable();
  publish(2);
  ASSERT_TRUE(readings.WaitFor({.pending = 3}));

  const std::string text = log.Text();
  const std::string line = std::string("Reading consumer ") + kDurable +
                           " failed, its backlog metrics keep their last values: ";
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << text;
}

}  // namespace
}  // namespace keystrel::nats
