#include "runkit/telemetry/telemetry.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runkit/base/ascii.h"
#include "runkit/base/log.h"
#include "runkit/base/propagation.h"
#include "runkit/base/quote.h"
#include "runkit/http/client.h"
#include "runkit/telemetry/batch_span_processor.h"
#include "runkit/telemetry/env.h"
#include "runkit/telemetry/http_tracing.h"
#include "runkit/telemetry/otlp_http_exporter.h"
#include "runkit/telemetry/propagators.h"
#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/sampler.h"
#include "runkit/telemetry/tracer_provider.h"

namespace runkit::telemetry {
namespace {

constexpr std::string_view kServiceVersion = "1.0.0";
constexpr std::string_view kDefaultEnvironment = "development";
constexpr std::string_view kDefaultCluster = "docker-desktop";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// OTEL_SDK_DISABLED: only "true" in any letter case turns tracing off.
bool SdkDisabled() {
  const std::string v = AsciiLower(EnvValue("OTEL_SDK_DISABLED"));
  // A value such as "1" gets the warning and leaves tracing on; an empty one leaves it on
  // silently.
  if (!v.empty() && v != "true" && v != "false") {
    LogLine("Warning: ignoring OTEL_SDK_DISABLED: want true or false");
  }
  return v == "true";
}

Resource ServiceResource(std::string_view serviceName) {
  Resource r;
  r.schemaUrl = std::string(kSchemaURL);
  // An empty name would hide the derived one ("unknown_service:...", or OTEL_SERVICE_NAME).
  Resource derived = ResourceFromEnvironment();
  if (serviceName.empty()) {
    const AttributeValue* name = FindAttribute(derived.attributes, "service.name");
    SetAttribute(r.attributes, "service.name", name ? *name : AttributeValue(std::string()));
  } else {
    SetAttribute(r.attributes, "service.name", std::string(serviceName));
  }
  SetAttribute(r.attributes, "service.version", std::string(kServiceVersion));
  std::string env = EnvValue("ENVIRONMENT");
  SetAttribute(r.attributes, "deployment.environment.name",
               env.empty() ? std::string(kDefaultEnvironment) : env);
  std::string cluster = EnvValue("CLUSTER_NAME");
  SetAttribute(r.attributes, "k8s.cluster.name",
               cluster.empty() ? std::string(kDefaultCluster) : cluster);
  return Merge(derived, r);
}

void Shutdown(const std::shared_ptr<TracerProvider>& provider) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownTimeout);
  Status s = provider->Shutdown(ctx);
  // Checked after the shutdown so that a provider installed in the meantime keeps its place,
  // together with the HTTP observer.
  if (GetTracerProvider() == provider) {
    SetTracerProvider(nullptr);
    http::SetRequestObserver(nullptr);
  }
  if (!s) {
    std::string line = fmt::format("TracerProvider shutdown: {}\n", s.error().message());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  cancel();
}

}  // namespace

// Scans the longest number at the start of the text and converts that slice alone: " +0.25x" has
// its start at 1, the scan stops at "x", and "+0.25" gives 0.25. No range is applied, so "-1"
// gives -1.0.
Result<double> ParseSamplingRatio(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." pass while "+" and "." fail.
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return Fail("invalid number " + Quote(text, QuoteStyle::kHex));
  // An exponent counts only when digits follow it: "1e" is the number 1 and a stray "e".
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j and moves i only once a digit is found. "2e-1x" keeps "2e-1" and gives
    // 0.2; "2e+x" leaves i at the "e" and gives 2.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  // strtod reads exactly this grammar here (no "inf", "nan" or hex can be in the slice), and
  // keystrel never changes the C locale's decimal point.
  std::string number(text.substr(start, i - start));
  // strtod needs a terminated string, which a slice of a string_view is not; hence the copy.
  return std::strtod(number.c_str(), nullptr);
}

Result<Cleanup> InitTracing(const Context& ctx, std::string_view serviceName) {
  if (SdkDisabled()) {
    SetTextMapPropagator(NewW3CPropagator());
    // A callable that does nothing, because calling an empty std::function would throw; callers
    // can run the cleanup without asking whether tracing is on.
    return Cleanup([] {});
  }

  auto options = OtlpHttpExporterOptionsFromEnv();
  if (!options) return Fail(Wrap("creating OTLP trace exporter", options.error()));
  auto exporter = NewOtlpHttpExporter(ctx, std::move(*options));
  if (!exporter) return Fail(Wrap("creating OTLP trace exporter", exporter.error()));

  double ratio = 1.0;
  if (std::string arg = EnvValue("OTEL_TRACES_SAMPLER_ARG"); !arg.empty()) {
    auto parsed = ParseSamplingRatio(arg);
    if (!parsed) return Fail(Wrap("parsing OTEL_TRACES_SAMPLER_ARG", parsed.error()));
    ratio = *parsed;
  }

  TracerProviderOptions po;
  po.resource = ServiceResource(serviceName);
  po.sampler = ParentBasedSampler(TraceIdRatioBasedSampler(ratio));
  // The exporter now belongs to the processor, and the processor goes to the provider, so shutting
  // the provider down reaches both.
  po.processor =
      std::make_shared<BatchSpanProcessor>(std::move(*exporter), BatchSpanProcessorOptions{});
  auto provider = std::make_shared<TracerProvider>(std::move(po));
  // No step from here on returns an error. Keep new steps that can fail above this line.
  SetTracerProvider(provider);
  http::SetRequestObserver(&HttpClientTracing());
  SetTextMapPropagator(NewW3CPropagator());
  // The captured pointer keeps the provider alive for its final flush even if another one has
  // replaced it in the global slot.
  return Cleanup([provider] { Shutdown(provider); });
}

}  // namespace runkit::telemetry
