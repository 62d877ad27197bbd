// The command consumer's CONSUMER span, end to end: commands published with trace headers to a
// real nats-server, handled by the real consumer, and the spans a local collector receives.
#include <gtest/gtest.h>

#include "runkit/base/propagation.h"
#include "runkit/otel/otel.h"
#include "runkit/telemetry/span_context.h"
#include "tests/internal/nats/consumer_fixture.h"
#include "tests/runkit/telemetry/collector_fake.h"
#include "tests/runkit/telemetry/tracing_env.h"

namespace keystrel::nats {
namespace {

using keystrel::testing::CleanTracingEnv;
using keystrel::testing::CollectorFake;
using keystrel::testing::ExportedSpan;
using keystrel::testing::ScopedEnv;
using keystrel::testing::StringValue;

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

// Starts tracing against a local collector on top of the NATS fixture. `cleanup_` is empty if
// InitTracing failed or the test already ran it, which is why TearDown checks it.
class ConsumerSpanTest : public ConsumerFixture {
 protected:
  void SetUp() override {
    ConsumerFixture::SetUp();
    // The variable is set just for the rest of SetUp, so InitTracing has to read it during the
    // call.
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector_.URL());
    auto r = runkit::otel::InitTracing(runkit::Context::Background(), "keystrel");
    ASSERT_TRUE(r) << r.error().message();
    cleanup_ = std::move(*r);
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
    // The propagator is global to the process; resetting it keeps later tests from extracting
    // trace headers by accident.
    runkit::SetTextMapPropagator(nullptr);
  }

  CleanTracingEnv env_;
  CollectorFake collector_;
  runkit::otel::Cleanup cleanup_;
};

// The result points into `spans`, which must outlive it and not grow. The first span of that name
// wins; null means none.
const ExportedSpan* Find(const std::vector<ExportedSpan>& spans, std::string_view name) {
  for (const auto& s : spans) {
    if (s.Name() == name) return &s;
  }
  return nullptr;
}

TEST_F(ConsumerSpanTest, EachCommandIsAConsumerSpanContinuingItsMessagesTrace) {
  auto rc = StartConsumer();
  ASSERT_TRUE(rc);
  const std::string tp1 = std::string("00-") + kTrace + "-00f067aa0ba902b7-01";
  const std::string tp2 = std::string("00-") + kTrace + "-b7ad6b7169203331-01";
  auto ok = Roundtrip(Command("c1", "inst-1", "echo"), NatsServer::ResponseSubject("inst-1"),
                      {{"traceparent", tp1}, {"tracestate", "rojo=1"}});
  ASSERT_TRUE(ok) << ok.error().message();
  // The handler ran under the consumer span: it is the current span of the command's context.
  auto handled = rc->handler.LastContext();
  ASSERT_TRUE(handled.has_value());
  auto current = runkit::telemetry::SpanContextFromContext(*handled);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(runkit::telemetry::ToHex(current->traceId), kTrace);
  EXPECT_FALSE(current->remote);

  auto failed = Roundtrip(Command("c2", "inst-2", "fail"), NatsServer::ResponseSubject("inst-2"),
                          {{"traceparent", tp2}});
  ASSERT_TRUE(failed) << failed.error().message();
  auto broken = Roundtrip(R"({"command_id":"c3","instance_id":"inst-3","retry_count":"three"})",
                          NatsServer::ResponseSubject("inst-3"), {{"traceparent", tp2}});
  ASSERT_TRUE(broken) << broken.error().message();
  ASSERT_TRUE(client_->WaitSettled(Durable(), 3));
  rc->Stop();

  cleanup_();
  cleanup_ = nullptr;
  auto spans = collector_.Spans();
  ASSERT_EQ(spans.size(), 3u);
  const ExportedSpan* echo = Find(spans, "echo");
  const ExportedSpan* fail = Find(spans, "fail");
  const ExportedSpan* invalid = Find(spans, "process");
  ASSERT_TRUE(echo && fail && invalid);

  EXPECT_EQ(echo->span["traceId"], kTrace);
  EXPECT_EQ(echo->span["parentSpanId"], "00f067aa0ba902b7");
  EXPECT_EQ(echo->span["spanId"], runkit::telemetry::ToHex(current->spanId));
  EXPECT_EQ(echo->span["kind"], 5);
  EXPECT_EQ(echo->span["traceState"], "rojo=1");
  EXPECT_EQ(echo->Attr("messaging.system"), StringValue("nats"));
  EXPECT_EQ(echo->Attr("messaging.destination.name"), StringValue(server_->CommandSubject("op")));
  EXPECT_EQ(echo->Attr("messaging.consumer.group.name"), StringValue(kQueueGroup));
  EXPECT_EQ(echo->Attr("workflow.operation"), StringValue("echo"));
  EXPECT_EQ(echo->Attr("workflow.response.status"), StringValue("success"));
  EXPECT_FALSE(echo->span.contains("status"));

  EXPECT_EQ(fail->span["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ(fail->Attr("workflow.response.status"), StringValue("error"));
  EXPECT_EQ(fail->Attr("error.type"), StringValue("op_failed"));
  EXPECT_EQ(fail->span["status"]["code"], 2);

  EXPECT_EQ(invalid->Attr("workflow.error_code"), StringValue("invalid_command"));
  EXPECT_EQ(invalid->span["parentSpanId"], "b7ad6b7169203331");
}

}  // namespace
}  // namespace keystrel::nats
