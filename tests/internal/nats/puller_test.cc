// What ends a Puller's request, against a real nats-server: a message, the server's expiry, its
// refusal of a request over the consumer's waiting limit, and the deletion of the consumer, each
// with the status code the consumer's line decides on.
#include "internal/nats/puller.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "tests/internal/nats/js_fixture.h"

namespace keystrel::nats {
namespace {

using namespace std::chrono_literals;

constexpr char kDurable[] = "puller-group";

struct Case {
  const char* name;
  int published = 0;     // commands in the stream before the requests
  int requests = 1;      // requests sent at once
  bool deleted = false;  // the consumer is deleted while the requests wait
  Puller::What what;     // how the first event the server sends ends a request
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PullerTest : public JetStreamFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(PullerTest, EndsARequestWithTheServersStatus) {
  const Case& c = GetParam();
  PullConsumerSettings pull;
  pull.stream = server_->StreamName();
  pull.subject = server_->CommandSubjects();
  pull.durable = kDurable;
  pull.ackWait = 60s;
  pull.maxWaiting = 1;  // a second request waiting at once is refused
  auto made = EnsurePullConsumer(js_, pull, runkit::Context::Background());
  ASSERT_TRUE(made) << made.error().message();
  for (int i = 0; i < c.published; ++i) {
    ASSERT_TRUE(client_->Publish(server_->CommandSubject(), "{}"));
  }

  auto puller = Puller::New(js_.conn, server_->StreamName(), kDurable);
  ASSERT_TRUE(puller) << puller.error().message();
  for (int i = 0; i < c.requests; ++i) ASSERT_TRUE((*puller)->Request());
  ASSERT_EQ(natsConnection_Flush(js_.conn), NATS_OK);  // the requests wait on the server
  if (c.deleted) {
    ASSERT_TRUE(DeleteConsumer(js_, server_->StreamName(), kDurable));
  }

  Puller::Event ev = (*puller)->Next();
  EXPECT_EQ(ev.what, c.what) << ev.detail;
  EXPECT_EQ(ev.status, c.status) << ev.detail;
  EXPECT_EQ(ev.msg != nullptr, c.what == Puller::What::kMessage);
  EXPECT_EQ((*puller)->Outstanding(), c.requests - 1);
  if (ev.msg != nullptr) {
    Ack(js_.conn, ev.msg);
    natsMsg_Destroy(ev.msg);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PullerTest,
    ::testing::Values(
        Case{.name = "Message", .published = 1, .what = Puller::What::kMessage, .status = 0},
        Case{.name = "Expired", .what = Puller::What::kEnded, .status = kPullExpired},
        Case{.name = "RefusedOverTheWaitingLimit",
             .requests = 2,
             .what = Puller::What::kEnded,
             .status = kPullRefused},
        Case{.name = "ConsumerDeleted",
             .deleted = true,
             .what = Puller::What::kGone,
             .status = kPullRefused}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keystrel::nats
