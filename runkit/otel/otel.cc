/*
 * Delegates the tracing set-up to the telemetry library and wraps the handling of one command in a
 * consumer span. The constructor asks the global provider for a tracer, starts the span under the
 * caller's context and stores a derived context for work done within it; End adds the outcome and
 * closes the span. Both steps skip the attributes when the span does not record.
 */
#include "runkit/otel/otel.h"

#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/tracer_provider.h"

namespace runkit::otel {
namespace {

constexpr std::string_view kScope = "runkit/nats";
constexpr std::string_view kStatusError = "error";

}  // namespace

Result<Cleanup> InitTracing(const Context& ctx, std::string_view serviceName) {
  return telemetry::InitTracing(ctx, serviceName);
}

CommandSpan::CommandSpan(const Context& ctx, std::string_view subject, std::string_view queueGroup)
    : ctx_(ctx) {
  std::shared_ptr<telemetry::TracerProvider> provider = telemetry::GetTracerProvider();
  // Without a provider ctx_ stays the caller's context, so context() still hands on the parent it
  // carried.
  if (provider == nullptr) return;
  span_ = provider->GetTracer(kScope, telemetry::kSdkVersion)
              .Start(ctx, "process", telemetry::SpanKind::kConsumer);
  // keystrel's samplers decide on the trace alone, so the attributes are only built for spans
  // that record.
  if (span_.IsRecording()) {
    span_.SetAttribute("messaging.system", std::string("nats"));
    span_.SetAttribute("messaging.operation.type", std::string("process"));
    span_.SetAttribute("messaging.operation.name", std::string("process"));
    if (!subject.empty()) span_.SetAttribute("messaging.destination.name", std::string(subject));
    if (!queueGroup.empty()) {
      span_.SetAttribute("messaging.consumer.group.name", std::string(queueGroup));
    }
  }
  ctx_ = telemetry::ContextWithSpan(ctx, span_);
}

void CommandSpan::End(std::string_view operation, std::string_view status,
                      std::string_view errorCode) {
  if (!span_.IsRecording()) return;
  if (!operation.empty()) span_.SetName(std::string(operation));
  span_.SetAttribute("workflow.operation", std::string(operation));
  span_.SetAttribute("workflow.response.status", std::string(status));
  if (status == kStatusError) {
    span_.SetAttribute("workflow.error_code", std::string(errorCode));
    // An empty error code is stored as it is in workflow.error_code, while error.type falls back
    // to "_OTHER".
    span_.SetAttribute("error.type", std::string(errorCode.empty() ? "_OTHER" : errorCode));
    span_.SetStatus(telemetry::StatusCode::kError, errorCode);
  }
  span_.End();
}

}  // namespace runkit::otel
