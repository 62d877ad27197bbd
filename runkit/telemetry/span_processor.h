// Where finished spans go: a SpanProcessor receives every recorded span as it ends and hands
// batches of them to a SpanExporter.
#pragma once

#include <span>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/telemetry/span.h"

namespace runkit::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans` before `ctx` ends. Calls are never concurrent. A failed batch is not offered
  // again: retrying is the exporter's own business.
  virtual Status Export(const Context& ctx, std::span<const SpanData> spans) = 0;
  // Later Export calls fail at once. Does not block.
  virtual void Shutdown() = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // A span has ended. Called on the span's own thread: must not wait for anything slow.
  virtual void OnEnd(SpanData span) = 0;
  // Exports every span ended before the call, before `ctx` ends.
  virtual Status ForceFlush(const Context& ctx) = 0;
  // Flushes, stops, and shuts the exporter down, before `ctx` ends; later spans are ignored.
  // Only the first call does anything.
  virtual Status Shutdown(const Context& ctx) = 0;
};

}  // namespace runkit::telemetry
