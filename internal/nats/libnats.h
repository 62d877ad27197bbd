// Private to internal/nats: the libnats handles behind the opaque types of consumer.h and
// responder.h.
#pragma once

#include <nats/nats.h>

#include <string>

#include "runkit/nats/nats_error.h"

namespace keystrel::nats {

struct JetStreamContext {
  natsConnection* conn = nullptr;  // the connection `js` publishes on
  jsCtx* js = nullptr;
};

using runkit::nats::NatsErrorScope;
using runkit::nats::NatsErrorText;

}  // namespace keystrel::nats
