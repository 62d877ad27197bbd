// The header carrier and the extraction of a command's trace context.
#include "runkit/nats/header_carrier.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace runkit::nats {
namespace {

TEST(NatsHeaderCarrierTest, GetIsCaseSensitiveAndReturnsTheFirstValue) {
  NatsHeaders h = {{"traceparent", {"first", "second"}}, {"empty", {}}, {"Blank", {""}}};
  natsHeaderCarrier c(h);
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"traceparent", "first"},
      {"Traceparent", ""},
      {"TRACEPARENT", ""},
      {"empty", ""},
      {"Blank", ""},
      {"absent", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(c.Get(tc.key), tc.want);
  }
  NatsHeaders none;
  EXPECT_EQ(natsHeaderCarrier(none).Get("traceparent"), "");
  EXPECT_TRUE(natsHeaderCarrier(none).Keys().empty());
}

TEST(NatsHeaderCarrierTest, SetReplacesEveryValueAndKeysListsAllNames) {
  NatsHeaders h = {{"a", {"1", "2"}}};
  natsHeaderCarrier c(h);
  c.Set("a", "3");
  c.Set("b", "4");
  c.Set("B", "5");
  EXPECT_EQ(h["a"], std::vector<std::string>{"3"});
  EXPECT_EQ(h["b"], std::vector<std::string>{"4"});
  EXPECT_EQ(h["B"], std::vector<std::string>{"5"});
  auto keys = c.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

const int kTraceKey = 0;

// Stands in for the W3C propagator: carries "traceparent" (read through the carrier) as a value.
class RecordingPropagator : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string tp = carrier.Get("traceparent");
    if (tp.empty()) return ctx;
    return WithValue(ctx, &kTraceKey, std::make_shared<const std::string>(tp));
  }
  void Inject(const Context&, TextMapCarrier&) const override {}
};

std::string TraceOf(const Context& ctx) {
  auto v = ctx.Value(&kTraceKey);
  return v ? *static_cast<const std::string*>(v.get()) : "";
}

class ExtractTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTextMapPropagator(nullptr); }
};

TEST_F(ExtractTest, WithoutPropagatorTheContextKeepsItsValues) {
  const int other = 0;
  auto [base, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Context start = WithValue(base, &other, std::make_shared<const int>(7));
  NatsHeaders h = {{"traceparent", {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}};
  Context got = ExtractNatsTraceContext(start, h);
  EXPECT_EQ(TraceOf(got), "");
  ASSERT_NE(got.Value(&other), nullptr);
  EXPECT_EQ(*static_cast<const int*>(got.Value(&other).get()), 7);
  EXPECT_EQ(got.Deadline(), start.Deadline());
  cancel();
}

TEST_F(ExtractTest, InstalledPropagatorReadsExactlyTheLowerCaseHeader) {
  SetTextMapPropagator(std::make_shared<RecordingPropagator>());
  struct Case {
    NatsHeaders headers;
    const char* want;
  } cases[] = {
      {{{"traceparent", {"tp-1"}}}, "tp-1"},
      {{{"Traceparent", {"tp-1"}}}, ""},
      {{}, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    NatsHeaders before = tc.headers;
    EXPECT_EQ(TraceOf(ExtractNatsTraceContext(Context::Background(), tc.headers)), tc.want);
    EXPECT_EQ(tc.headers, before) << "extraction changes nothing in the message";
  }
  SetTextMapPropagator(nullptr);
  NatsHeaders h = {{"traceparent", {"tp-1"}}};
  EXPECT_EQ(TraceOf(ExtractNatsTraceContext(Context::Background(), h)), "")
      << "nullptr restores the no-op propagator";
}

}  // namespace
}  // namespace runkit::nats
