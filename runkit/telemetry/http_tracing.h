// CLIENT spans for outgoing HTTP requests: the RequestObserver that runkit/http calls around
// every request it sends (the Vault API, the engine's registry), except the exporter's own.
//
// Each request gets one span of kind CLIENT, child of the request context's current span (or
// a root span), under the process-wide tracer provider, named after the method ("GET"; "HTTP"
// for methods outside RFC 9110 and PATCH, such as Vault's "LIST"), with the attributes
// http.request.method (and http.request.method_original), url.full (without credentials, query
// or fragment), server.address, server.port, and at the end http.response.status_code, or
// error.type ("timeout", "canceled" or "_OTHER") with status Error for a transport failure; a
// status of 400 or more sets Error and error.type to the status code. The request's headers
// and body are never recorded. The trace context (traceparent, tracestate) of the new span is
// written into the request's headers; baggage is not sent to these peers.
#pragma once

#include <memory>

#include "runkit/http/client.h"

namespace runkit::telemetry {

// The observer; with no tracer provider installed it does nothing. Never destroyed.
http::RequestObserver& HttpClientTracing();

}  // namespace runkit::telemetry
