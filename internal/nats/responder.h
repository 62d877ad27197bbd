// Responder: publishes a command's response through JetStream, to the engine's response subject
// of the command's process instance ("wf.resp.<instance id>") or to a reply subject.
//
// Each publish waits for the stream's acknowledgement under the client library's own time
// limit; the context argument does not bound it. A subject that cannot be a NATS publish
// subject (white space, control characters, a wildcard token) is refused before anything is
// sent, so command data can never change what goes on the wire.
//
// Thread-safe: any thread may publish. The Responder owns nothing; the JetStream context
// belongs to the Consumer and must outlive it.
#pragma once

#include <string_view>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/nats/records.h"

namespace keystrel::nats {

struct JetStreamContext;  // libnats's JetStream context (libnats.h)

class Responder {
 public:
  explicit Responder(JetStreamContext* js) : js_(js) {}

  // Publishes to "wf.resp." + response.InstanceID. Errors: "failed to marshal response: %w",
  // "failed to publish response: %w". On success logs "Sent response for command %s:
  // status=%s" (with ", error=%s" for an error response with a message).
  runkit::Status SendResponse(const runkit::Context& ctx,
                              const runkit::nats::ServiceResponse& response);

  // Publishes to `subject`. Errors as SendResponse. On success logs "Sent sync response for
  // command %s to %s: status=%s".
  runkit::Status SendResponseTo(const runkit::Context& ctx,
                                const runkit::nats::ServiceResponse& response,
                                std::string_view subject);

  // "wf.resp." followed by `instanceID`.
  static std::string ResponseSubject(std::string_view instanceID);

 private:
  runkit::Result<std::string> encode(const runkit::nats::ServiceResponse& response);
  runkit::Status publish(std::string_view subject, const std::string& data);

  JetStreamContext* js_;
};

}  // namespace keystrel::nats
