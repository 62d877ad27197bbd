// The cost that tracing adds to one command on the consumer's delivery thread: reading the
// trace headers, the CONSUMER span, and one CLIENT span with its traceparent written into the
// outgoing request (as runkit/http's observer does around a Vault call, minus the network).
//
//   Command/off        no tracing set up (the no-op propagator, no provider, no observer)
//   Command/sampled    tracing on, the message's trace sampled; spans go to a batch processor
//                      whose exporter throws them away
//   Command/sampled_no_batching  the same spans handed to a processor that drops them on the
//                      calling thread: the cost of building the spans alone, without the
//                      allocator traffic between this thread and the export thread
//   Command/unsampled  tracing on, the message's trace not sampled
//   Command/otlp       tracing on and sampled, exported as OTLP JSON over HTTP to a local
//                      collector (the exporter's thread competes for the CPU)
//   Encode/512         the OTLP JSON encoding of a batch of 512 command spans
//
// Counters: dropped = spans the full queue dropped; exports = export requests received.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "runkit/base/propagation.h"
#include "runkit/http/client.h"
#include "runkit/nats/header_carrier.h"
#include "runkit/otel/otel.h"
#include "runkit/telemetry/batch_span_processor.h"
#include "runkit/telemetry/http_tracing.h"
#include "runkit/telemetry/otlp_http_exporter.h"
#include "runkit/telemetry/otlp_json.h"
#include "runkit/telemetry/propagators.h"
#include "runkit/telemetry/tracer_provider.h"
#include "tests/runkit/telemetry/collector_fake.h"

namespace {

using namespace runkit;
using namespace runkit::telemetry;

enum class Mode { kOff, kSampled, kSampledNoBatching, kUnsampled, kOtlp };

class DropOnEnd final : public SpanProcessor {
 public:
  void OnEnd(SpanData span) override { benchmark::DoNotOptimize(span.name.data()); }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
};

class Discard final : public SpanExporter {
 public:
  Status Export(const Context&, std::span<const SpanData> spans) override {
    benchmark::DoNotOptimize(spans.size());
    return Ok();
  }
  void Shutdown() override {}
};

// Tracing as InitTracing sets it up, with the exporter chosen by the mode.
struct Setup {
  explicit Setup(Mode mode) {
    if (mode == Mode::kOff) return;
    std::unique_ptr<SpanExporter> exporter = std::make_unique<Discard>();
    if (mode == Mode::kOtlp) {
      collector = std::make_unique<keystrel::testing::CollectorFake>();
      collector->KeepRequests(false);
      OtlpHttpExporterOptions o;
      o.url = collector->URL() + "/v1/traces";
      exporter = std::move(*NewOtlpHttpExporter(Context::Background(), o));
    }
    TracerProviderOptions po;
    if (mode == Mode::kSampledNoBatching) {
      po.processor = std::make_shared<DropOnEnd>();
    } else {
      auto bsp =
          std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorOptions{});
      processor = bsp.get();
      po.processor = bsp;
    }
    po.resource = Resource{{{"service.name", std::string("keystrel")}}, std::string(kSchemaURL)};
    po.sampler = ParentBasedSampler(TraceIdRatioBasedSampler(1.0));
    provider = std::make_shared<TracerProvider>(std::move(po));
    SetTracerProvider(provider);
    SetTextMapPropagator(NewW3CPropagator());
  }
  ~Setup() {
    if (!provider) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    (void)provider->Shutdown(ctx);
    cancel();
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
  }
  std::shared_ptr<TracerProvider> provider;
  BatchSpanProcessor* processor = nullptr;
  std::unique_ptr<keystrel::testing::CollectorFake> collector;
};

void Command(benchmark::State& state, Mode mode) {
  Setup setup(mode);
  const std::string flags = mode == Mode::kUnsampled ? "00" : "01";
  const nats::NatsHeaders headers = {
      {"traceparent", {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-" + flags}},
      {"tracestate", {"rojo=00f067aa0ba902b7"}},
      {"Reply-To", {"wf.reply.bench"}}};
  http::Request request;
  request.method = "GET";
  request.url = "https://vault.internal:8200/v1/secret/data/keystrel/app";
  request.headers = {{"X-Vault-Token", "hvs.not-a-real-token"}};
  http::RequestObserver* observer = mode == Mode::kOff ? nullptr : &HttpClientTracing();

  for (auto _ : state) {
    nats::NatsHeaders h = headers;  // the consumer copies the message's headers likewise
    Context traced = nats::ExtractNatsTraceContext(Context::Background(), h);
    otel::CommandSpan span(traced, "wf.cmd.keystrel.get_secret", "keystrel-workers");
    auto [ctx, cancel] = WithTimeout(span.context(), std::chrono::seconds(30));
    if (observer != nullptr) {  // what http::Send does around the exchange
      http::Request sent = request;
      auto scope = observer->Start(ctx, sent);
      benchmark::DoNotOptimize(sent.headers.data());
      if (scope) scope->End(200, nullptr);
    }
    cancel();
    span.End("get_secret", "success", "");
  }
  state.SetItemsProcessed(state.iterations());
  if (setup.processor != nullptr) {
    state.counters["dropped"] = double(setup.processor->Dropped());
  }
  if (setup.collector) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    (void)setup.provider->ForceFlush(ctx);
    cancel();
    state.counters["exports"] = double(setup.collector->RequestCount());
  }
}

void Encode(benchmark::State& state) {
  auto resource = std::make_shared<const Resource>(
      Resource{{{"service.name", std::string("keystrel")},
                {"service.version", std::string("1.0.0")},
                {"deployment.environment.name", std::string("development")},
                {"k8s.cluster.name", std::string("docker-desktop")}},
               std::string(kSchemaURL)});
  auto scope =
      std::make_shared<const InstrumentationScope>(InstrumentationScope{"runkit/nats", "1.0.0"});
  std::vector<SpanData> spans(size_t(state.range(0)));
  for (auto& s : spans) {
    s.context.traceId = RandomIdGenerator().NewTraceId();
    s.context.spanId = RandomIdGenerator().NewSpanId();
    s.context.flags = kFlagSampled;
    s.parentSpanId = RandomIdGenerator().NewSpanId();
    s.parentRemote = true;
    s.name = "get_secret";
    s.kind = SpanKind::kConsumer;
    s.startUnixNano = 1767225600000000000;
    s.endUnixNano = 1767225600250000000;
    s.attributes = {{"messaging.system", std::string("nats")},
                    {"messaging.operation.type", std::string("process")},
                    {"messaging.operation.name", std::string("process")},
                    {"messaging.destination.name", std::string("wf.cmd.keystrel.get_secret")},
                    {"messaging.consumer.group.name", std::string("keystrel-workers")},
                    {"workflow.operation", std::string("get_secret")},
                    {"workflow.response.status", std::string("success")}};
    s.resource = resource;
    s.scope = scope;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = EncodeExportRequest(spans);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_span"] = double(bytes) / double(state.range(0));
}

BENCHMARK_CAPTURE(Command, off, Mode::kOff);
BENCHMARK_CAPTURE(Command, sampled, Mode::kSampled);
BENCHMARK_CAPTURE(Command, sampled_no_batching, Mode::kSampledNoBatching);
BENCHMARK_CAPTURE(Command, unsampled, Mode::kUnsampled);
BENCHMARK_CAPTURE(Command, otlp, Mode::kOtlp);
BENCHMARK(Encode)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
