#include "runkit/telemetry/batch_span_processor.h"

#include <algorithm>
#include <vector>

#include "runkit/base/log.h"

namespace runkit::telemetry {
namespace {

// How often a waiter for the export thread looks at a context that has no deadline (one that
// can only be cancelled, which wakes no condition variable of ours).
constexpr auto kContextPoll = std::chrono::milliseconds(20);

// Waits on `cv` until `done` holds or `ctx` ends; true when `done` holds.
template <typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
               Pred done) {
  while (!done()) {
    if (ctx.Done()) return false;
    cv.wait_for(lock, std::min<std::chrono::nanoseconds>(ctx.Remaining(), kContextPoll));
  }
  return true;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(options), root_(Context::Background()) {
  std::tie(root_, cancelRoot_) = WithCancel(root_);
  thread_ = std::jthread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.exportTimeout);
  CancelOnExit release(cancel);
  (void)Shutdown(ctx);
}

void BatchSpanProcessor::wake() {
  if (waiting_) wake_();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.maxQueueSize) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= options_.maxExportBatchSize) wake();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  while (true) {
    bool due =
        stopping_ || flushRequested_ != flushDone_ || queue_.size() >= options_.maxExportBatchSize;
    if (!due) {
      auto [wait_ctx, wake] = WithCancel(root_);
      wake_ = wake;
      waiting_ = true;
      lock.unlock();
      // Ends early when Wake cancels the wait; otherwise the schedule delay has passed.
      options_.clock->Sleep(wait_ctx, options_.scheduleDelay);
      wake();
      lock.lock();
      waiting_ = false;
      wake_ = Canceler();
    }
    const uint64_t flushTarget = flushRequested_;
    const bool stopping = stopping_;
    const std::optional<Context::SteadyTime> deadline = stopDeadline_;
    lock.unlock();
    std::optional<Error> failure = exportQueued(stopping ? deadline : std::nullopt);
    lock.lock();
    flushDone_ = std::max(flushDone_, flushTarget);
    if (stopping) {
      stopError_ = std::move(failure);
      stopped_ = true;
    }
    cv_.notify_all();
    if (stopping) return;
  }
}

std::optional<Error> BatchSpanProcessor::exportQueued(std::optional<Context::SteadyTime> deadline) {
  std::optional<Error> last;
  std::vector<SpanData> taken;
  while (true) {
    // Taking the whole queue at once keeps the lock that OnEnd needs for a moment only.
    taken.clear();
    {
      std::lock_guard lock(mu_);
      taken.swap(queue_);
    }
    if (taken.empty()) return last;
    for (size_t at = 0; at < taken.size(); at += options_.maxExportBatchSize) {
      size_t n = std::min(options_.maxExportBatchSize, taken.size() - at);
      auto limit = std::chrono::steady_clock::now() + options_.exportTimeout;
      if (deadline && *deadline < limit) limit = *deadline;
      auto [ctx, cancel] = WithDeadline(root_, limit);
      Status s = exporter_->Export(ctx, std::span<const SpanData>(taken.data() + at, n));
      cancel();
      if (!s) {
        // At shutdown the caller reports the failure (or abandoned the export); while running,
        // nobody else will.
        if (!deadline && !root_.Done()) Logf("traces export: {}", s.error().message());
        last = s.error();
      }
      if (root_.Done()) {
        std::lock_guard lock(mu_);
        queue_.clear();
        return last;
      }
    }
  }
}

Status BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (shutDown_) return Fail("span processor shut down");
  const uint64_t target = ++flushRequested_;
  wake();
  if (!WaitUntil(lock, cv_, ctx, [&] { return flushDone_ >= target || stopped_; })) {
    return Fail(*ctx.Err());
  }
  return Ok();
}

Status BatchSpanProcessor::Shutdown(const Context& ctx) {
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    if (shutDown_) return Fail("span processor shut down");
    shutDown_ = true;
    stopping_ = true;
    stopDeadline_ = ctx.Deadline();
    wake();
    finished = WaitUntil(lock, cv_, ctx, [&] { return stopped_; });
  }
  // Abandons an export under way (and any retry wait) so that the thread returns promptly.
  if (!finished) cancelRoot_();
  thread_ = std::jthread();
  exporter_->Shutdown();
  if (!finished) return Fail(ctx.Err().value_or(DeadlineExceeded()));
  std::lock_guard lock(mu_);
  if (stopError_) return Fail(*stopError_);
  return Ok();
}

}  // namespace runkit::telemetry
