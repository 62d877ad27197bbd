// The tracing set-up of a keystrel process: InitTracing builds the tracer provider (sampler,
// resource, batch processor, OTLP/HTTP exporter), installs it with the W3C propagators and the
// HTTP client spans, and hands back the cleanup that flushes and shuts it down.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace runkit::telemetry {

// Flushes pending spans and shuts tracing down within kShutdownTimeout; prints
// "TracerProvider shutdown: %v\n" to standard output when that fails. Call it once.
using Cleanup = std::function<void()>;

inline constexpr std::chrono::seconds kShutdownTimeout{5};

// Reads the sampling ratio from the start of `text`: leading white space, an optional sign,
// digits with an optional fraction (".5" and "5." read too), an optional exponent; whatever
// follows the number is ignored. Fails with `invalid number "<text>"` when no number starts
// the text.
Result<double> ParseSamplingRatio(std::string_view text);

// Sets up tracing for the process, once, before other threads use it:
//  1. exporter endpoint and settings from the OpenTelemetry variables (see
//     OtlpHttpExporterOptionsFromEnv; default "http://localhost:4318/v1/traces");
//  2. the OTLP/HTTP exporter, created with `ctx`;
//  3. the sampling ratio from OTEL_TRACES_SAMPLER_ARG (1.0 when unset or empty);
//  4. the resource: service.name = `serviceName`, service.version "1.0.0",
//     deployment.environment.name = ENVIRONMENT or "development", k8s.cluster.name =
//     CLUSTER_NAME or "docker-desktop", schema of the semantic conventions 1.32.0, merged over
//     ResourceFromEnvironment() (these four win; an empty `serviceName` leaves the derived
//     service.name in place);
//  5. parent-based sampling with a trace-ID-ratio root sampler of that ratio;
//  6. a BatchSpanProcessor with the standard defaults over the exporter, installed as the
//     process-wide tracer provider, with the HTTP client spans (HttpClientTracing);
//  7. the W3C Trace Context + Baggage propagator installed process-wide.
// Errors: "creating OTLP trace exporter: %w" and "parsing OTEL_TRACES_SAMPLER_ARG: %w"; on
// failure nothing is installed. With OTEL_SDK_DISABLED=true (any letter case) only the
// propagator is installed and the cleanup does nothing.
Result<Cleanup> InitTracing(const Context& ctx, std::string_view serviceName);

}  // namespace runkit::telemetry
