#include "runkit/telemetry/tracer_provider.h"

#include <algorithm>

namespace runkit::telemetry {

struct Tracer::State {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Sampler> sampler;
  std::shared_ptr<SpanProcessor> processor;
  IdGenerator* ids;
  Clock* clock;
  std::atomic<bool> shutDown{false};
};

namespace {

std::atomic<std::shared_ptr<TracerProvider>> g_provider;

}  // namespace

Span Tracer::Start(const Context& parent, std::string name, SpanKind kind,
                   Attributes attributes) const {
  std::optional<SpanContext> parentSc = SpanContextFromContext(parent);
  if (state_ == nullptr || state_->shutDown.load(std::memory_order_acquire)) {
    return Span(parentSc.value_or(SpanContext{}), nullptr, nullptr, nullptr);
  }
  const SpanContext* p = parentSc ? &*parentSc : nullptr;
  SpanContext sc;
  sc.traceId = p != nullptr ? p->traceId : state_->ids->NewTraceId();
  SamplingResult decision = state_->sampler->ShouldSample(p, sc.traceId, name, kind);
  sc.spanId = state_->ids->NewSpanId();
  sc.flags =
      uint8_t((p != nullptr ? p->flags & kFlagRandom : 0) | (decision.sampled ? kFlagSampled : 0));
  sc.traceState = std::move(decision.traceState);
  if (!decision.sampled) return Span(std::move(sc), nullptr, nullptr, nullptr);

  auto data = std::make_unique<SpanData>();
  data->context = sc;
  if (p != nullptr) {
    data->parentSpanId = p->spanId;
    data->parentRemote = p->remote;
  }
  data->name = std::move(name);
  data->kind = kind;
  data->attributes = std::move(attributes);
  // Instrumentation sets its attributes on the recording span: room for them in one go.
  data->attributes.reserve(std::max<size_t>(data->attributes.size() + 4, 8));
  data->resource = state_->resource;
  data->scope = scope_;
  data->startUnixNano = state_->clock->Now().UnixNano();
  return Span(std::move(sc), std::move(data), state_->processor, state_->clock);
}

TracerProvider::TracerProvider(TracerProviderOptions options)
    : state_(std::make_shared<Tracer::State>()) {
  state_->resource = std::make_shared<const Resource>(std::move(options.resource));
  state_->sampler =
      options.sampler ? std::move(options.sampler) : ParentBasedSampler(AlwaysOnSampler());
  state_->processor = std::move(options.processor);
  state_->ids = options.ids;
  state_->clock = options.clock;
}

Tracer TracerProvider::GetTracer(std::string_view name, std::string_view version) {
  // Held over both the search and the append; otherwise two threads could each add the same scope.
  std::lock_guard lock(mu_);
  for (const auto& scope : scopes_) {
    if (scope->name == name && scope->version == version) return Tracer(state_, scope);
  }
  scopes_.push_back(std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(name), std::string(version)}));
  return Tracer(state_, scopes_.back());
}

const Resource& TracerProvider::resource() const { return *state_->resource; }

Status TracerProvider::ForceFlush(const Context& ctx) {
  if (state_->shutDown.load()) return Fail("tracer provider already shut down");
  return state_->processor->ForceFlush(ctx);
}

Status TracerProvider::Shutdown(const Context& ctx) {
  if (state_->shutDown.exchange(true)) return Fail("tracer provider already shut down");
  return state_->processor->Shutdown(ctx);
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // Pairs with the acquire load below, so a thread that gets the pointer sees a fully built
  // provider.
  g_provider.store(std::move(provider), std::memory_order_release);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  return g_provider.load(std::memory_order_acquire);
}

}  // namespace runkit::telemetry
