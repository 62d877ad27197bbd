// The batch processor: what triggers an export, the full queue, flushing, and shutting down
// against an exporter that is slow or never answers.
#include "runkit/telemetry/batch_span_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runkit/base/log.h"
#include "tests/support/wait.h"

namespace runkit::telemetry {
namespace {

using namespace std::chrono_literals;
using keystrel::testing::kWait;

// Records each batch by span names. While held, Export blocks until released or its context
// ends; `fail` makes every export fail.
class ExporterFake final : public SpanExporter {
 public:
  // Shared between the fixture and the fake, because the processor owns the exporter while tests
  // still inspect what it recorded. Exporter thread and test thread both touch it, so `mu` guards
  // the fields and `cv` is notified after changes that tests wait for.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::optional<Context::SteadyTime>> deadlines;
    bool held = false;
    bool in_export = false;
    bool fail = false;
    bool shut_down = false;
    std::optional<Error> ctx_error;  // how the last held export ended
  };
  explicit ExporterFake(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Status Export(const Context& ctx, std::span<const SpanData> spans) override {
    std::unique_lock lock(s_->mu);
    std::vector<std::string> names;
    for (const auto& sp : spans) names.push_back(sp.name);
    s_->batches.push_back(names);
    // Kept in step with `batches`: entry i is the deadline batch i was exported under, or nullopt
    // when its context had none.
    s_->deadlines.push_back(ctx.Deadline());
    // The batch is recorded and announced before blocking, so a test can wait for an export that
    // is still under way. The loop below polls every 2 ms because a context that ends does not
    // notify `cv`; releasing the hold does.
    s_->in_export = true;
    s_->cv.notify_all();
    while (s_->held && !ctx.Done()) s_->cv.wait_for(lock, 2ms);
    s_->in_export = false;
    s_->ctx_error = ctx.Err();
    s_->cv.notify_all();
    // The context is checked before `fail`, so an export cut short returns the context's error
    // even when failures are switched on.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (s_->fail) return Fail("collector refused");
    return Ok();
  }
  void Shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
  }

 private:
  std::shared_ptr<State> s_;
};

SpanData Named(std::string name) {
  SpanData d;
  d.name = std::move(name);
  return d;
}

class BatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<BatchSpanProcessor> Make(size_t queue, size_t batch) {
    BatchSpanProcessorOptions o;
    o.maxQueueSize = queue;
    o.maxExportBatchSize = batch;
    o.clock = &clock_;
    return std::make_unique<BatchSpanProcessor>(std::make_unique<ExporterFake>(state_), o);
  }
  template <typename Pred>
  bool WaitState(Pred pred) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kWait, [&] { return pred(*state_); });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(state_->mu);
    return state_->batches;
  }
  void Hold(bool held) {
    std::lock_guard lock(state_->mu);
    state_->held = held;
    state_->cv.notify_all();
  }

  // The processor keeps a pointer to this clock. Each test's processor is a local of the test body
  // and so is destroyed before the fixture's members.
  FakeClock clock_;
  std::shared_ptr<ExporterFake::State> state_ = std::make_shared<ExporterFake::State>();
};

TEST_F(BatchTest, TheScheduleDelayOnTheClockSendsAPartialBatch) {
  auto p = Make(2048, 512);
  // The worker must already be sleeping on the fake clock before it is advanced, or its delay
  // would be counted from a later time. 4999 ms must send nothing and the next 1 ms completes the
  // 5000 ms delay.
  ASSERT_TRUE(clock_.WaitForSleepers(1, kWait));
  p->OnEnd(Named("a"));
  p->OnEnd(Named("b"));
  clock_.Advance(4999ms);
  // Real time, not clock time: it gives the worker a chance to export too early, which the next
  // check would catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Batches().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitState([](auto& s) { return s.batches.size() == 1; }));
  EXPECT_EQ(Batches()[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->Dropped(), 0u);
}

TEST_F(BatchTest, AFullBatchLeavesAtOnce) {
  auto p = Make(2048, 3);
  // The clock is never advanced here, so size alone triggers the export: the third span fills the
  // batch and "d" stays behind for a later one.
  for (const char* n : {"a", "b", "c", "d"}) p->OnEnd(Named(n));
  ASSERT_TRUE(WaitState([](auto& s) { return !s.batches.empty(); }));
  EXPECT_EQ(Batches()[0], (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BatchTest, EndingNeverWaitsForTheExporterAndAFullQueueDropsAndCounts) {
  auto p = Make(4, 2);
  Hold(true);
  p->OnEnd(Named("s0"));
  p->OnEnd(Named("s1"));  // a full batch: the thread takes it and the exporter holds it
  ASSERT_TRUE(WaitState([](auto& s) { return s.in_export; }));
  // Eight more spans meet a queue of four. s2 to s5 fit and s6 to s9 are dropped, so the newest
  // spans are lost and the queued ones keep their order.
  for (int i = 2; i < 10; ++i) p->OnEnd(Named("s" + std::to_string(i)));
  // All OnEnd calls returned while the exporter is held: 4 queued, 4 dropped.
  EXPECT_EQ(p->Dropped(), 4u);
  Hold(false);
  ASSERT_TRUE(p->ForceFlush(Context::Background()));
  auto batches = Batches();
  // One held batch (s0, s1) plus two from the queue of four. The spans already handed to the
  // exporter did not take up queue room.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], (std::vector<std::string>{"s2", "s3"}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{"s4", "s5"}));
}

TEST_F(BatchTest, ForceFlushExportsEverythingEndedBeforeItInBatches) {
  auto p = Make(2048, 2);
  Hold(true);
  p->OnEnd(Named("a"));
  p->OnEnd(Named("b"));
  ASSERT_TRUE(WaitState([](auto& s) { return s.in_export; }));
  for (const char* n : {"c", "d", "e"}) p->OnEnd(Named(n));
  Hold(false);
  // The flush sends {c, d} as a full batch and then {e} as a partial one, without waiting for the
  // schedule delay.
  ASSERT_TRUE(p->ForceFlush(Context::Background()));
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"e"}}));

  // A flush that cannot finish in time reports the context's error.
  Hold(true);
  p->OnEnd(Named("f"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto s = p->ForceFlush(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(DeadlineExceeded()));
  Hold(false);
  cancel();
}

TEST_F(BatchTest, AFailedExportIsLoggedAndNotOfferedAgain) {
  LogCapture log;
  state_->fail = true;
  auto p = Make(2048, 512);
  p->OnEnd(Named("a"));
  // An export failure is logged and does not fail the flush. The second flush finds nothing
  // queued, so the batch count stays at one.
  ASSERT_TRUE(p->ForceFlush(Context::Background()));
  ASSERT_TRUE(p->ForceFlush(Context::Background()));
  EXPECT_EQ(Batches().size(), 1u);
  EXPECT_NE(log.Text().find("traces export: collector refused\n"), std::string::npos) << log.Text();
}

TEST_F(BatchTest, ShutdownDrainsClosesTheExporterAndIgnoresLaterSpans) {
  auto p = Make(2048, 512);
  for (const char* n : {"a", "b", "c"}) p->OnEnd(Named(n));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  // Three spans are far below the batch size of 512 and the clock has not moved, so the drain in
  // Shutdown is what sends them.
  ASSERT_TRUE(p->Shutdown(ctx));
  cancel();
  auto batches = Batches();
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_TRUE(state_->shut_down);
  // The final export ends no later than the shutdown deadline, not 30 seconds from now.
  ASSERT_TRUE(state_->deadlines.back().has_value());
  EXPECT_LE(*state_->deadlines.back(), *ctx.Deadline());

  p->OnEnd(Named("late"));
  // A span ended after shutdown is ignored rather than dropped: it reaches neither the exporter
  // nor the counter.
  EXPECT_EQ(p->Dropped(), 0u);
  EXPECT_FALSE(p->ForceFlush(Context::Background()));
  auto again = p->Shutdown(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "span processor shut down");
  EXPECT_EQ(Batches().size(), batches.size());
}

TEST_F(BatchTest, ShutdownGivesUpAtItsDeadlineOnAnExportThatNeverEnds) {
  // The export under way when shutdown starts (begun under the 30-second export time-out) is
  // abandoned once the shutdown deadline passes.
  state_->fail = true;
  // With a batch size of one, "stuck" goes to the exporter at once and "queued" is still waiting
  // when shutdown begins.
  auto p = Make(2048, 1);
  Hold(true);
  p->OnEnd(Named("stuck"));
  ASSERT_TRUE(WaitState([](auto& s) { return s.in_export; }));
  p->OnEnd(Named("queued"));
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto s = p->Shutdown(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(DeadlineExceeded())) << s.error().message();
  // Shutdown has to use its whole 200 ms before giving up; the 3 s bound leaves room for a slow
  // machine yet stays far below the 30-second export time-out.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  // Set when the fake saw its context end, which shows that shutdown cancelled the export and did
  // not merely stop waiting for it.
  EXPECT_TRUE(state_->ctx_error.has_value());
  EXPECT_TRUE(state_->shut_down);
}

TEST_F(BatchTest, AFailedFinalExportIsShutdownsError) {
  state_->fail = true;
  auto p = Make(2048, 512);
  p->OnEnd(Named("a"));
  auto s = p->Shutdown(Context::Background());
  // Unlike ForceFlush, Shutdown hands the exporter's error to the caller unchanged.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "collector refused");
}

}  // namespace
}  // namespace runkit::telemetry
