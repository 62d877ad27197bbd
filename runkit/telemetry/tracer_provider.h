// TracerProvider: where spans are made. It holds the resource, the sampler, the ID generator,
// the clock and the span processor; Tracers obtained from it start spans under an
// instrumentation scope. The process may install one provider (SetTracerProvider) for the
// instrumentation (command and HTTP client spans) to find.
//
// Thread-safe: any thread may start spans while another shuts the provider down; spans started
// or ended after Shutdown record nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/telemetry/ids.h"
#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/sampler.h"
#include "runkit/telemetry/span.h"
#include "runkit/telemetry/span_processor.h"

namespace runkit::telemetry {

struct TracerProviderOptions {
  Resource resource;
  std::shared_ptr<const Sampler> sampler;    // null: parent-based, always on for roots
  std::shared_ptr<SpanProcessor> processor;  // required
  IdGenerator* ids = &RandomIdGenerator();   // not owned; must outlive the provider's spans
  Clock* clock = &SystemClock();             // span times; not owned, likewise
};

class TracerProvider;

// Starts spans of one instrumentation scope. Cheap to copy. A default-constructed Tracer
// starts only non-recording spans that pass the parent's context on.
class Tracer {
 public:
  Tracer() = default;

  // A new span, child of the current span context of `parent` (a root span when it has none):
  // the parent's trace ID or a new one, always a new span ID, the sampler's decision in the
  // sampled flag and the parent's random-trace-ID flag kept. `attributes` are set before the
  // span starts. A dropped span records nothing but carries its context.
  Span Start(const Context& parent, std::string name, SpanKind kind,
             Attributes attributes = {}) const;

  struct State;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const State> state, std::shared_ptr<const InstrumentationScope> scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}
  std::shared_ptr<const State> state_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions options);
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // The tracer of scope `name` (same scope object for the same name and version).
  Tracer GetTracer(std::string_view name, std::string_view version = "");

  const Resource& resource() const;

  // Exports the spans ended so far, before `ctx` ends.
  Status ForceFlush(const Context& ctx);
  // Stops recording and shuts the processor down before `ctx` ends (pending spans exported,
  // then the exporter closed). The processor's error, if any, is returned. A second call
  // fails with "tracer provider already shut down".
  Status Shutdown(const Context& ctx);

 private:
  std::shared_ptr<Tracer::State> state_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const InstrumentationScope>> scopes_;  // a handful at most
};

// Installs the process-wide provider (nullptr removes it).
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// The process-wide provider, or nullptr when tracing is not set up.
std::shared_ptr<TracerProvider> GetTracerProvider();

}  // namespace runkit::telemetry
