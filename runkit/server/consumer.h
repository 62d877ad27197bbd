// What the service runner needs of a command consumer.
#pragma once

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/signal.h"

namespace runkit::server {

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Subscribes and blocks until `ctx` ends; an error when the subscription failed.
  virtual Status Start(const Context& ctx) = 0;
  // A new signal, closed once the consumer can take commands (IsConnected).
  virtual SignalPtr Ready() = 0;
  // Closes the connection; always succeeds, may be called more than once.
  virtual Status Close() = 0;
  // Whether the consumer can take commands now: connected to the broker and subscribed.
  virtual bool IsConnected() = 0;
};

}  // namespace runkit::server
