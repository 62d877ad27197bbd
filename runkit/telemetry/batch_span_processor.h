// BatchSpanProcessor: queues ended spans and exports them in batches from a thread of its own,
// so that ending a span never waits for the collector.
//
// A batch leaves when kMaxExportBatchSize spans are queued, when the schedule delay has passed
// since the last export (timed on the Clock), on ForceFlush, and at Shutdown. A span that
// finds the queue full is dropped and counted. Each export runs under the export time-out; a
// failed batch is logged on the plain line log ("traces export: %v") and dropped.
//
// Thread-safe: OnEnd from any thread; ForceFlush and Shutdown from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/telemetry/span_processor.h"

namespace runkit::telemetry {

struct BatchSpanProcessorOptions {
  size_t maxQueueSize = 2048;
  size_t maxExportBatchSize = 512;  // at most maxQueueSize
  std::chrono::nanoseconds scheduleDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds exportTimeout = std::chrono::seconds(30);
  Clock* clock = &SystemClock();  // times the schedule delay; not owned
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // Starts the export thread.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options);
  // Shuts down (without a deadline) if Shutdown was not called.
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues the span, or drops and counts it when the queue is full or after Shutdown. Never
  // blocks on an export.
  void OnEnd(SpanData span) override;
  // Exports everything queued before the call. Fails with the context's error when `ctx` ends
  // first, or with "span processor shut down".
  Status ForceFlush(const Context& ctx) override;
  // Exports what is queued and stops the thread, then shuts the exporter down. When `ctx` ends
  // first, the export under way is abandoned and the context's error returned; otherwise the
  // error of a failed final export, if any. Later calls fail with "span processor shut down".
  Status Shutdown(const Context& ctx) override;

  // Spans dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void run();
  // Exports every queued span in batches until the queue is empty; returns the last failure.
  // Called on the thread.
  std::optional<Error> exportQueued(std::optional<Context::SteadyTime> deadline);
  void wake();  // with mu_ held

  std::unique_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;
  Context root_;  // parent of every export; cancelled when Shutdown gives up
  Canceler cancelRoot_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SpanData> queue_;
  Canceler wake_;  // ends the thread's current wait
  bool waiting_ = false;
  bool stopping_ = false;
  bool stopped_ = false;  // the thread has exported what was left and returned
  std::optional<Context::SteadyTime> stopDeadline_;
  std::optional<Error> stopError_;
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  bool shutDown_ = false;
  std::atomic<uint64_t> dropped_{0};

  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace runkit::telemetry
