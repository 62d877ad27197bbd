// Sampling: the trace-ID ratio decision, the parent-based rules, and how the tracer turns a
// decision into a span's flags and recording.
#include "runkit/telemetry/sampler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "runkit/telemetry/propagators.h"
#include "runkit/telemetry/tracer_provider.h"

namespace runkit::telemetry {
namespace {

// The parse result is dereferenced unchecked, so `hex` must be a valid trace ID.
TraceId Id(std::string_view hex) { return *ParseTraceId(hex); }

// The cases pin down the rule that an ID is sampled when its last 8 bytes, shifted right by one,
// lie below ratio * 2^63. All ones become 2^63 - 1, which is above 0.9999 * 2^63 but below 2^63,
// so ratio 1.0 takes it. An ID of 1 becomes 0, which is below the threshold of about 9.2 million
// that 1e-12 gives, but not below the 0 that ratio 0.0 gives. Ratios outside 0 to 1 act like the
// nearer end.
TEST(TraceIdRatioBased, DecidesOnTheLastEightBytesOfTheTraceId) {
  struct Case {
    const char* trace_id;
    double ratio;
    bool sampled;
  } cases[] = {
      // The last 8 bytes shifted right by one are 0.63987 * 2^63 and 0.51674 * 2^63.
      {"4bf92f3577b34da6a3ce929d0e0e4736", 0.5, false},
      {"4bf92f3577b34da6a3ce929d0e0e4736", 0.64, true},
      {"0af7651916cd43dd8448eb211c80319c", 0.5, false},
      {"0af7651916cd43dd8448eb211c80319c", 0.52, true},
      {"ffffffffffffffff0000000000000000", 0.0001, true},  // the first half does not count
      {"00000000000000000000000000000001", 1e-12, true},   // the lowest bit is shifted out
      {"0000000000000000ffffffffffffffff", 0.9999, false},
      {"0000000000000000ffffffffffffffff", 1.0, true},
      {"0000000000000000ffffffffffffffff", 7.5, true},
      {"00000000000000000000000000000001", 0.0, false},
      {"00000000000000000000000000000001", -1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trace_id) + " at " + std::to_string(c.ratio));
    auto s = TraceIdRatioBasedSampler(c.ratio);
    EXPECT_EQ(s->ShouldSample(nullptr, Id(c.trace_id), "x", SpanKind::kInternal).sampled,
              c.sampled);
  }
}

// Both samplers judge the same IDs, so whatever 0.25 keeps, 0.5 must keep too. For 20000 uniformly
// random IDs the standard deviation of the sampled share is about 0.0031 at 0.25 and 0.0035 at
// 0.5, so a tolerance of 0.02 is more than five deviations and a failure by chance is very rare.
TEST(TraceIdRatioBased, AHigherRatioSamplesASupersetNearTheRatio) {
  std::vector<TraceId> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(RandomIdGenerator().NewTraceId());
  auto low = TraceIdRatioBasedSampler(0.25);
  auto high = TraceIdRatioBasedSampler(0.5);
  int n_low = 0, n_high = 0;
  for (const auto& id : ids) {
    bool a = low->ShouldSample(nullptr, id, "", SpanKind::kInternal).sampled;
    bool b = high->ShouldSample(nullptr, id, "", SpanKind::kInternal).sampled;
    if (a) {
      EXPECT_TRUE(b);
    }
    n_low += a;
    n_high += b;
  }
  EXPECT_NEAR(n_low / 20000.0, 0.25, 0.02);
  EXPECT_NEAR(n_high / 20000.0, 0.5, 0.02);
}

TEST(ParentBased, FollowsAnyParentsFlagAndAsksTheRootSamplerOnlyForRoots) {
  auto sampler = ParentBasedSampler(TraceIdRatioBasedSampler(0.5));
  const TraceId unlucky = Id("4bf92f3577b34da6a3ce929d0e0e4736");  // dropped at 0.5
  const TraceId lucky = Id("4bf92f3577b34da60000000000000000");    // sampled at 0.5
  struct Case {
    const char* name;
    bool has_parent;
    bool remote;
    bool parent_sampled;
    TraceId id;
    bool sampled;
  } cases[] = {
      {"root, ratio drops", false, false, false, unlucky, false},
      {"root, ratio samples", false, false, false, lucky, true},
      {"remote sampled parent", true, true, true, unlucky, true},
      {"remote unsampled parent", true, true, false, lucky, false},
      {"local sampled parent", true, false, true, unlucky, true},
      {"local unsampled parent", true, false, false, lucky, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanContext parent;
    parent.traceId = c.id;
    parent.spanId = *ParseSpanId("00f067aa0ba902b7");
    parent.flags = c.parent_sampled ? kFlagSampled : 0;
    parent.remote = c.remote;
    parent.traceState = "rojo=1";
    auto r =
        sampler->ShouldSample(c.has_parent ? &parent : nullptr, c.id, "x", SpanKind::kConsumer);
    EXPECT_EQ(r.sampled, c.sampled);
    EXPECT_EQ(r.traceState, c.has_parent ? "rojo=1" : "");
  }
  EXPECT_EQ(TraceIdRatioBasedSampler(0.25)->Description(), "TraceIdRatioBased{0.25}");
}

// Records what ends; nothing else.
class Collect final : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
  std::vector<SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  // Guards spans_; Spans() returns a copy made under it, so a caller can inspect the result
  // without holding the lock.
  std::mutex mu_;
  std::vector<SpanData> spans_;
};

class FixedIds final : public IdGenerator {
 public:
  explicit FixedIds(std::string_view trace) : trace_(Id(trace)) {}
  TraceId NewTraceId() override { return trace_; }
  SpanId NewSpanId() override {
    // The counter goes up before use, so the first ID ends in 1 and is not the invalid all-zero
    // ID. It fills one byte, so IDs stay distinct and non-zero for 255 calls.
    SpanId id{};
    id[7] = uint8_t(++next_);
    return id;
  }

 private:
  TraceId trace_;
  int next_ = 0;
};

TEST(Tracer, SampledSpansRecordAndDroppedOnesOnlyPassTheirContextOn) {
  auto collect = std::make_shared<Collect>();
  FakeClock clock;
  FixedIds ids("4bf92f3577b34da6a3ce929d0e0e4736");  // dropped at 0.5
  TracerProviderOptions o;
  o.sampler = ParentBasedSampler(TraceIdRatioBasedSampler(0.5));
  o.processor = collect;
  o.ids = &ids;
  o.clock = &clock;
  TracerProvider provider(std::move(o));
  Tracer tracer = provider.GetTracer("test");

  Span root = tracer.Start(Context::Background(), "root", SpanKind::kInternal);
  EXPECT_FALSE(root.IsRecording());
  EXPECT_TRUE(root.context().IsValid());
  EXPECT_FALSE(root.context().IsSampled());
  Span child =
      tracer.Start(ContextWithSpan(Context::Background(), root), "child", SpanKind::kClient);
  EXPECT_FALSE(child.IsRecording());
  EXPECT_EQ(child.context().traceId, root.context().traceId);
  EXPECT_NE(child.context().spanId, root.context().spanId);
  root.End();
  child.End();
  EXPECT_TRUE(collect->Spans().empty());

  // A sampled remote parent with the random flag: the child keeps both bits and records.
  SpanContext remote = *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03");
  remote.traceState = "rojo=1";
  Context ctx = ContextWithSpanContext(Context::Background(), remote);
  {
    Span s = tracer.Start(ctx, "consumer", SpanKind::kConsumer, {{"a", std::string("1")}});
    ASSERT_TRUE(s.IsRecording());
    EXPECT_EQ(s.context().flags, kFlagSampled | kFlagRandom);
    EXPECT_EQ(s.context().traceState, "rojo=1");
    EXPECT_FALSE(s.context().remote);
    clock.Advance(std::chrono::milliseconds(250));
    s.SetAttribute("a", "2");  // a literal is a string, and replaces
    s.SetAttribute("n", int64_t(7));
    s.SetStatus(StatusCode::kError, "why");
    s.SetStatus(StatusCode::kUnset);  // ignored
  }                                   // ends on destruction
  auto spans = collect->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& d = spans[0];
  EXPECT_EQ(ToHex(d.parentSpanId), "00f067aa0ba902b7");
  EXPECT_TRUE(d.parentRemote);
  EXPECT_EQ(d.endUnixNano - d.startUnixNano, 250'000'000);
  EXPECT_EQ(d.attributes, (Attributes{{"a", std::string("2")}, {"n", int64_t(7)}}));
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.statusMessage, "why");
  EXPECT_EQ(d.scope->name, "test");

  // After shutdown nothing records, but a parent's context still passes through.
  ASSERT_TRUE(provider.Shutdown(Context::Background()));
  Span late = tracer.Start(ctx, "late", SpanKind::kInternal);
  EXPECT_FALSE(late.IsRecording());
  EXPECT_EQ(late.context().spanId, remote.spanId);
  EXPECT_FALSE(provider.Shutdown(Context::Background()));
}

}  // namespace
}  // namespace runkit::telemetry
