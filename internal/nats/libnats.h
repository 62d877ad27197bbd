// Private to internal/nats: the libnats handles behind the opaque types of consumer.h and
// responder.h.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>

#include "runkit/nats/nats_error.h"

namespace keystrel::nats {

struct JetStreamContext {
  natsConnection* conn = nullptr;  // the connection `js` publishes on
  jsCtx* js = nullptr;
  std::string apiPrefix = "$JS.API";  // of the JetStream domain `js` works in
};

// Owns an inbox name made with natsInbox_Create.
struct InboxDeleter {
  void operator()(natsInbox* inbox) const { natsInbox_Destroy(inbox); }
};
using InboxPtr = std::unique_ptr<natsInbox, InboxDeleter>;

using runkit::nats::NatsErrorScope;
using runkit::nats::NatsErrorText;

}  // namespace keystrel::nats
