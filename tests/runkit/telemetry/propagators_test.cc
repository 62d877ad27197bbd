// The W3C propagators: which traceparent, tracestate and baggage headers are read and how, what
// is written back, and the extraction of a NATS message's trace context through them.
#include "runkit/telemetry/propagators.h"

#include <gtest/gtest.h>

#include <map>

#include "runkit/nats/header_carrier.h"
#include "runkit/telemetry/baggage.h"

namespace runkit::telemetry {
namespace {

constexpr const char* kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kParent = "00f067aa0ba902b7";

class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> init) : m_(init) {}
  std::string Get(std::string_view key) const override {
    auto it = m_.find(std::string(key));
    return it == m_.end() ? "" : it->second;
  }
  void Set(std::string_view key, std::string_view value) override {
    m_[std::string(key)] = std::string(value);
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> k;
    for (const auto& [n, v] : m_) k.push_back(n);
    return k;
  }
  const std::map<std::string, std::string>& map() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

std::string TP(std::string_view version, std::string_view trace, std::string_view parent,
               std::string_view flags, std::string_view tail = "") {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(parent) + "-" +
         std::string(flags) + std::string(tail);
}

TEST(TraceParent, ValidFormsGiveARemoteSpanContextWithKnownFlagsOnly) {
  struct Case {
    std::string value;
    uint8_t flags;
  } cases[] = {
      {TP("00", kTrace, kParent, "01"), 0x01},
      {TP("00", kTrace, kParent, "00"), 0x00},
      {TP("00", kTrace, kParent, "03"), 0x03},  // the random-trace-ID flag is kept
      {TP("00", kTrace, kParent, "ff"), 0x03},  // unknown bits are dropped, not fatal
      {" \t" + TP("00", kTrace, kParent, "01") + "\t ", 0x01},
      {TP("cc", kTrace, kParent, "01"), 0x01},  // a later version, same layout
      {TP("cc", kTrace, kParent, "01", "-what-the-future-will-be-like"), 0x01},
      {TP("01", kTrace, kParent, "09", "-"), 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto sc = ParseTraceParent(c.value);
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(ToHex(sc->traceId), kTrace);
    EXPECT_EQ(ToHex(sc->spanId), kParent);
    EXPECT_EQ(sc->flags, c.flags);
    EXPECT_TRUE(sc->remote);
    EXPECT_TRUE(sc->IsValid());
  }
}

TEST(TraceParent, InvalidFormsAreIgnoredWithTheirTraceState) {
  const std::string zeros32(32, '0'), zeros16(16, '0');
  const std::string cases[] = {
      "",
      "00",
      TP("ff", kTrace, kParent, "01"),                              // version ff is never valid
      TP("00", zeros32, kParent, "01"),                             // all-zero trace ID
      TP("00", kTrace, zeros16, "01"),                              // all-zero parent ID
      TP("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kParent, "01"),  // upper-case hex
      TP("00", kTrace, "00F067AA0BA902B7", "01"),
      TP("00", kTrace, kParent, "0A"),
      TP("0A", kTrace, kParent, "01"),
      TP("00", std::string(kTrace).substr(1), kParent, "01"),  // 31 digits
      TP("00", std::string(kTrace) + "0", kParent, "01"),      // 33 digits
      TP("00", kTrace, std::string(kParent).substr(1), "01"),
      TP("00", kTrace, kParent, "1"),
      TP("00", kTrace, kParent, "001"),
      TP("00", kTrace, kParent, "01", "."),  // version 00 allows nothing after the flags
      TP("00", kTrace, kParent, "01", "-extra"),
      TP("cc", kTrace, kParent, "01", ".what-the-future-will-be-like"),
      TP("0", kTrace, kParent, "01"),
      TP("000", kTrace, kParent, "01"),
      TP("xy", kTrace, kParent, "01"),
      TP("00", "4bf92f3577b34da6a3ce929d0e0e473g", kParent, "01"),  // not hex
      "00_" + std::string(kTrace) + "-" + kParent + "-01",
      "00-" + std::string(kTrace) + "_" + kParent + "-01",
      "00-" + std::string(kTrace) + "-" + kParent + "_01",
  };
  TraceContextPropagator p;
  for (const auto& value : cases) {
    SCOPED_TRACE("traceparent: \"" + value + "\"");
    EXPECT_FALSE(ParseTraceParent(value).has_value());
    MapCarrier carrier{{"traceparent", value}, {"tracestate", "rojo=00f067aa0ba902b7"}};
    Context ctx = p.Extract(Context::Background(), carrier);
    EXPECT_FALSE(SpanContextFromContext(ctx).has_value());
  }
}

TEST(TraceState, ValidListsAreKeptAndBrokenOnesDroppedWhole) {
  const std::string k256 = "a" + std::string(255, 'b');
  std::string members32, members33;
  for (int i = 0; i < 33; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    if (i < 32) members32 += (i ? "," : "") + m;
    members33 += (i ? "," : "") + m;
  }
  struct Case {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" rojo=1 ,\tcongo=2 ", "rojo=1,congo=2"},
      {"a=1,,b=2,", "a=1,b=2"},
      {"", ""},
      {"foo= bar", "foo= bar"},  // leading blanks belong to the value
      {"foo@bar=1,tenant@sys=2,9x=3,a_-*/=4", "foo@bar=1,tenant@sys=2,9x=3,a_-*/=4"},
      {k256 + "=v", k256 + "=v"},
      {members32, members32},
      {"FOO=1", std::nullopt},
      {"foo.bar=1", std::nullopt},
      {"foo=bar=baz", std::nullopt},
      {"foo=", std::nullopt},
      {"foo", std::nullopt},
      {"@foo=1", std::nullopt},
      {k256 + "c=v", std::nullopt},  // 257 characters
      {"a=1,a=2", std::nullopt},     // a key given twice
      {"a=1,b=x,y", std::nullopt},   // "," inside a value
      {"a=caf\xc3\xa9", std::nullopt},
      {members33, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tracestate: \"" + c.header + "\"");
    EXPECT_EQ(NormalizeTraceState(c.header), c.want);
  }
}

TEST(Baggage, MembersAreDecodedAndBrokenOnesSkipped) {
  Baggage b = ParseBaggage(
      "userId=Am%C3%A9lie, serverNode = DF%2028 ;prop1;p2=x,bad key=1,=2,noequals,q=a\"b,"
      "eq=a=b,empty=,pct=%zz,raw=%FF,dup=1,dup=2");
  std::vector<Baggage::Member> want = {
      {"userId", "Am\xc3\xa9lie", ""},
      {"serverNode", "DF 28", "prop1;p2=x"},
      {"eq", "a=b", ""},
      {"empty", "", ""},
      {"raw", "\xef\xbf\xbd", ""},  // bytes that are not UTF-8 become U+FFFD
      {"dup", "2", ""},             // the last value wins
  };
  EXPECT_EQ(b.Members(), want);
}

TEST(Baggage, LimitsAndWriting) {
  EXPECT_TRUE(ParseBaggage("k=" + std::string(kMaxBaggageBytes, 'v')).empty());

  std::string many;
  for (size_t i = 0; i < kMaxBaggageMembers + 5; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(ParseBaggage(many).Members().size(), kMaxBaggageMembers);

  Baggage b;
  b.Set("text", "a b,c;%\"\\é");
  b.Set("bad key", "dropped");
  b.Set("meta", "v", "p1;p2=x");
  b.Set("sneaky", "v", "p,evil=1");  // metadata that would add a member is not written
  std::string header = FormatBaggage(b);
  EXPECT_EQ(header, "text=a%20b%2Cc%3B%25%22%5C%C3%A9,meta=v;p1;p2=x,sneaky=v");
  Baggage back = ParseBaggage(header);
  EXPECT_EQ(back.Get("text"), "a b,c;%\"\\é");
  EXPECT_EQ(back.Members().size(), 3u);

  Baggage big;
  for (int i = 0; i < 10; ++i) big.Set("k" + std::to_string(i), std::string(1000, 'v'));
  std::string text = FormatBaggage(big);
  EXPECT_LE(text.size(), kMaxBaggageBytes);
  EXPECT_EQ(ParseBaggage(text).Members().size(), 8u);  // whole members only
  EXPECT_EQ(FormatBaggage(Baggage()), "");
}

TEST(W3CPropagator, ExtractKeepsTraceStateAndBaggageAndInjectWritesThemBack) {
  auto p = NewW3CPropagator();
  MapCarrier in{{"traceparent", TP("00", kTrace, kParent, "01")},
                {"tracestate", "rojo=1, congo=2"},
                {"baggage", "tenant=acme,user=Am%C3%A9lie"}};
  Context ctx = p->Extract(Context::Background(), in);
  auto sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->traceState, "rojo=1,congo=2");
  EXPECT_TRUE(sc->IsSampled());
  EXPECT_TRUE(sc->remote);
  Baggage b = BaggageFromContext(ctx);
  EXPECT_EQ(b.Get("tenant"), "acme");
  EXPECT_EQ(b.Get("user"), "Am\xc3\xa9lie");

  MapCarrier out;
  p->Inject(ctx, out);
  EXPECT_EQ(out.map(),
            (std::map<std::string, std::string>{{"traceparent", TP("00", kTrace, kParent, "01")},
                                                {"tracestate", "rojo=1,congo=2"},
                                                {"baggage", "tenant=acme,user=Am%C3%A9lie"}}));

  // Without a trace there is nothing to write; baggage alone still travels.
  MapCarrier only_baggage{{"baggage", "k=v"}, {"tracestate", "orphan=1"}};
  Context c2 = p->Extract(Context::Background(), only_baggage);
  EXPECT_FALSE(SpanContextFromContext(c2).has_value());
  MapCarrier out2;
  p->Inject(c2, out2);
  EXPECT_EQ(out2.map(), (std::map<std::string, std::string>{{"baggage", "k=v"}}));
}

TEST(W3CPropagator, InvalidTraceStateLeavesTheTraceParentValid) {
  MapCarrier in{{"traceparent", TP("00", kTrace, kParent, "00")}, {"tracestate", "BAD=1"}};
  auto sc = SpanContextFromContext(NewW3CPropagator()->Extract(Context::Background(), in));
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->traceState, "");
  EXPECT_FALSE(sc->IsSampled());
}

TEST(W3CPropagator, BaggageOfTheHeaderMergesOverTheContextsOwn) {
  Baggage mine;
  mine.Set("a", "1");
  mine.Set("b", "1");
  Context ctx = ContextWithBaggage(Context::Background(), mine);
  MapCarrier in{{"baggage", "b=2,c=3"}};
  Baggage got = BaggageFromContext(BaggagePropagator().Extract(ctx, in));
  EXPECT_EQ(got.Get("a"), "1");
  EXPECT_EQ(got.Get("b"), "2");
  EXPECT_EQ(got.Get("c"), "3");
}

class InstalledPropagator : public ::testing::Test {
 protected:
  void SetUp() override { SetTextMapPropagator(NewW3CPropagator()); }
  void TearDown() override { SetTextMapPropagator(nullptr); }
};

TEST_F(InstalledPropagator, NatsHeadersCarryTheRemoteContextOnlyUnderLowerCaseNames) {
  nats::NatsHeaders headers = {{"traceparent", {TP("00", kTrace, kParent, "01")}},
                               {"tracestate", {"rojo=1"}},
                               {"baggage", {"k=v"}},
                               {"Reply-To", {"wf.reply.x"}}};
  Context ctx = nats::ExtractNatsTraceContext(Context::Background(), headers);
  auto sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(ToHex(sc->traceId), kTrace);
  EXPECT_EQ(sc->traceState, "rojo=1");
  EXPECT_EQ(BaggageFromContext(ctx).Get("k"), "v");
  EXPECT_EQ(headers.size(), 4u);  // extraction changes nothing

  nats::NatsHeaders other_case = {{"Traceparent", {TP("00", kTrace, kParent, "01")}}};
  EXPECT_FALSE(
      SpanContextFromContext(nats::ExtractNatsTraceContext(Context::Background(), other_case)));

  nats::NatsHeaders none;
  Context plain = nats::ExtractNatsTraceContext(Context::Background(), none);
  EXPECT_FALSE(SpanContextFromContext(plain).has_value());
  EXPECT_TRUE(BaggageFromContext(plain).empty());
}

}  // namespace
}  // namespace runkit::telemetry
