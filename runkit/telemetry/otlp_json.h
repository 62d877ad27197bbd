// The OTLP/HTTP JSON encoding of an export request (ExportTraceServiceRequest): one
// resourceSpans entry per resource, one scopeSpans entry per instrumentation scope, IDs as
// lower-case hex, enums as integers, 64-bit integers and nanosecond times as decimal strings,
// empty fields left out.
#pragma once

#include <span>
#include <string>

#include "runkit/telemetry/span.h"

namespace runkit::telemetry {

// The request body for `spans`, grouped by resource and scope in order of first appearance.
// Text that is not valid UTF-8 is written with U+FFFD in its place.
std::string EncodeExportRequest(std::span<const SpanData> spans);

// The OTLP "flags" field of a span: its W3C trace flags, with the bit that says whether the
// parent's remoteness is known (always) and the bit that says it is remote.
uint32_t OtlpSpanFlags(const SpanData& span);

}  // namespace runkit::telemetry
