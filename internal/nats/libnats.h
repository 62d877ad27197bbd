// Private to internal/nats: the libnats handles behind the opaque types of consumer.h and
// responder.h.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "runkit/base/context.h"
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

// Owns a consumer's information as js_GetConsumerInfo, js_AddConsumer and js_UpdateConsumer
// hand it out.
struct ConsumerInfoDeleter {
  void operator()(jsConsumerInfo* ci) const { jsConsumerInfo_Destroy(ci); }
};
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, ConsumerInfoDeleter>;

// The first value of header `name` of `msg`; empty when it has none. The view lives as long as
// `msg`.
inline std::string_view Header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// Whether `conn` can carry a request now. Anything published otherwise waits in the client's
// reconnect buffer and goes out again with every later attempt.
inline bool Connected(natsConnection* conn) {
  natsConnStatus s = natsConnection_Status(conn);
  return s == NATS_CONN_STATUS_CONNECTED || s == NATS_CONN_STATUS_DRAINING_SUBS;
}

// Whether a failed JetStream request may get through on a later attempt: the stream may get a
// leader again, the connection may come back. For a publish, a time-out or "no responders" is
// only a candidate (see Responder::publishOnce).
inline bool MayPass(natsStatus s, jsErrCode jerr) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_NOT_YET_CONNECTED:
      return true;
    default:
      return jerr == JSClusterNotAvailErr;
  }
}

// How long one attempt of a request bounded by `ctx` waits for its answer: what is left of
// `ctx`, at most libnats's own default of 5 seconds, and never so briefly that a loaded server
// cannot answer.
inline std::chrono::milliseconds AttemptWait(const runkit::Context& ctx) {
  using std::chrono::milliseconds;
  auto left = std::chrono::duration_cast<milliseconds>(ctx.Remaining());
  return std::clamp(left, milliseconds(500), milliseconds(5000));
}

using runkit::nats::NatsErrorScope;
using runkit::nats::NatsErrorText;

}  // namespace keystrel::nats
