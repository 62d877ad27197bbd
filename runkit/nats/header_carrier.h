// The trace-context carrier over a received NATS message's headers, and the extraction of the
// remote trace context that a command carries.
//
// runkit stays free of the NATS client library: the consumer copies the message's headers into
// a NatsHeaders map (header name, case kept, to its values in order) and passes that.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/propagation.h"

namespace runkit::nats {

// Header name (case-sensitive) to its values, in the order the message holds them.
using NatsHeaders = std::map<std::string, std::vector<std::string>, std::less<>>;

// A TextMapCarrier over a header map it does not own; it lives for one extraction only.
// Lookups are case-sensitive: trace headers must arrive with lower-case names.
class natsHeaderCarrier final : public TextMapCarrier {
 public:
  explicit natsHeaderCarrier(NatsHeaders& headers) : headers_(headers) {}

  // The first value of exactly `key`; empty when the name is absent or has no value.
  std::string Get(std::string_view key) const override;
  // Makes `value` the only value of `key`.
  void Set(std::string_view key, std::string_view value) override;
  // All header names, in no defined order; empty when there are none.
  std::vector<std::string> Keys() const override;

 private:
  NatsHeaders& headers_;
};

// Asks the process-wide propagator (GetTextMapPropagator) to extract the trace context held by
// `headers` ("traceparent", "tracestate", "baggage" with the W3C propagators) starting from
// `ctx`. With no propagator installed, or headers that hold nothing it understands, the result
// carries the same values as `ctx`. Starts no span and changes nothing in `headers`.
Context ExtractNatsTraceContext(const Context& ctx, NatsHeaders& headers);

}  // namespace runkit::nats
