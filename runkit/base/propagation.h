// Text-map propagation: how trace context travels in message headers.
//
// A TextMapCarrier is a view of one message's headers; a TextMapPropagator reads trace context
// out of a carrier into a Context (Extract) or writes a Context's trace context into a carrier
// (Inject). The process has one propagator, installed by the tracing set-up
// (SetTextMapPropagator); until then, and after SetTextMapPropagator(nullptr), the installed
// propagator is a no-op: Extract returns its starting context unchanged and Inject writes
// nothing.
//
// Implementations must be thread-safe: one propagator serves every thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/context.h"

namespace runkit {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value stored under exactly `key`; empty when there is none.
  virtual std::string Get(std::string_view key) const = 0;
  // Makes `value` the only value of `key`.
  virtual void Set(std::string_view key, std::string_view value) = 0;
  // Every key the carrier holds, in no defined order.
  virtual std::vector<std::string> Keys() const = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // A context derived from `ctx` that carries what `carrier` holds (remote span context,
  // baggage); `ctx` itself (or a context with the same values) when the carrier holds nothing
  // this propagator understands. Never fails.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // Writes the trace context of `ctx`, if any, into `carrier`.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
};

// Installs the process-wide propagator; nullptr restores the no-op one.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator);

// The process-wide propagator (never null).
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();

}  // namespace runkit
