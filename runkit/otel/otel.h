// The message-tracing layer of the service kit: the forwarding entry of the tracing set-up
// that start-up calls, and the CONSUMER span of one command message.
#pragma once

#include <string_view>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/telemetry/span.h"
#include "runkit/telemetry/telemetry.h"

namespace runkit::otel {

using Cleanup = telemetry::Cleanup;

// Exactly runkit::telemetry::InitTracing.
Result<Cleanup> InitTracing(const Context& ctx, std::string_view serviceName);

// The CONSUMER span of one command, from its arrival to its acknowledgement. It is the child
// of the span context that `ctx` carries (the one extracted from the message's headers, which
// may be remote), records nothing when tracing is not set up or the sampler drops it, and is
// named "process" until End names it after the operation.
//
// Attributes at the start: messaging.system "nats", messaging.operation.type and
// messaging.operation.name "process", messaging.destination.name (the message's subject) and
// messaging.consumer.group.name, each when not empty. At the end: workflow.operation,
// workflow.response.status and, when the status is "error", workflow.error_code and
// error.type with the error code and span status Error. No input or output variable is ever
// recorded. One thread at a time.
class CommandSpan {
 public:
  CommandSpan(const Context& ctx, std::string_view subject, std::string_view queueGroup);
  ~CommandSpan() = default;  // ends the span if End was not called
  CommandSpan(const CommandSpan&) = delete;
  CommandSpan& operator=(const CommandSpan&) = delete;

  // `ctx` with this span as the current one: the parent of the command's outgoing requests.
  const Context& context() const { return ctx_; }

  // Records the outcome and ends the span; later calls do nothing.
  void End(std::string_view operation, std::string_view status, std::string_view errorCode);

 private:
  telemetry::Span span_;
  Context ctx_;
};

}  // namespace runkit::otel
