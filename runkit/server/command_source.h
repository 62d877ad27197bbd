// CommandSource: what the service runner drives of the part that takes commands in (keystrel's
// NATS consumer): started on a thread of its own, waited for until ready, asked whether it is
// still connected, and closed at shutdown.
#pragma once

#include <functional>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/signal.h"

namespace runkit::server {

class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // Subscribes and blocks until `ctx` ends; an error when the subscription failed.
  virtual Status Start(const Context& ctx) = 0;
  // A new signal, closed once the source can take commands (IsConnected).
  virtual SignalPtr Ready() = 0;
  // Closes the connection; always succeeds, may be called more than once.
  virtual Status Close() = 0;
  // Whether the source can take commands now: connected to the broker and subscribed.
  virtual bool IsConnected() = 0;
  // Where a source that retries its subscription inside Start, instead of returning its error,
  // reports the failures worth an event of their own. Called before Start; `report` may be
  // called from Start's thread until Start returns. The default reports nothing.
  virtual void ReportErrorsTo(std::function<void(const Error&)> report) { (void)report; }
};

}  // namespace runkit::server
