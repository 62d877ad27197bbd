// Responder: publishes a command's response through JetStream, to the engine's response subject
// of the command's process instance ("wf.resp.<instance id>") or to a reply subject.
//
// Where an answer goes: a reply subject is used unless it lies in the server's "$" namespaces
// (its first token starts with '$': the server's and JetStream's APIs), is the command prefix
// or lies below it (keystrel would read the answer back as a command), lies outside the
// allowed reply prefixes when there are any, or is not a usable publish subject (white space,
// a control byte, an empty or wildcard token, more than 4000 bytes); then the answer goes to
// the default subject and one log line says why. Command data thus never changes what a
// publish does. A default subject that is not usable (an instance identifier with a blank)
// cannot be answered at all.
//
// What goes: the encoded response, or, when that is larger than the server's maximum payload,
// an error response "response_too_large" with the same identifiers and processing time.
//
// How: each publish waits for the stream's acknowledgement (at most 5 seconds, less when the
// context has less left). A failure is either transient, one that a later attempt may get past
// (no connection, a time-out or "no responders" while a stream captures the subject, a stream
// without a leader), or permanent, one that no attempt can (no stream captures the subject, an
// unusable subject, a message over the stream's own size limit, a full stream that discards new
// messages, a publish the server's permissions refuse, a response_too_large substitute that is
// still too large). Whether a stream captures the subject is asked once per answer, the first
// time a time-out or "no responders" leaves it open: a time-out on a subject no stream captures
// is a plain subscriber that got the answer and sent no acknowledgement, which must not get it
// again. Transient failures are tried again after 0.1 s, doubling to 2 s, until the caller's
// context ends. No attempt is made while the connection is down (it would wait in the client's
// buffer and go out again later). An answer retried after a lost acknowledgement may be stored
// twice: at least once.
//
// Thread-safe: any thread may publish. The Responder owns nothing; the connection and its
// JetStream context belong to the Consumer and must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/time.h"
#include "runkit/nats/records.h"

namespace keystrel::nats {

struct JetStreamContext;  // libnats's connection and JetStream context (libnats.h)

// What the Responder needs of keystrel's configuration.
struct ResponderSettings {
  // The command subject prefix (nats.subscriber.subject_prefix): a reply subject equal to it or
  // below it would be read back as a command, so it is never used.
  std::string CommandPrefix;
  // When not empty, a reply subject is used only when it equals one of these or lies below one
  // (nats.subscriber.reply_prefixes). Empty: any usable reply subject.
  std::vector<std::string> ReplyPrefixes;
};

// An answer ready to publish: the subject it goes to, its encoded form, and what its log line
// names.
struct Answer {
  std::string subject;
  std::string data;
  std::string commandID;
  std::string status;
  std::string errorMessage;
  bool toReply = false;  // answers the command's Reply-To subject
};

// What became of one answer: sent (no error), or the last failure and whether a later attempt
// may get past it (transient) or none can (permanent).
struct Outcome {
  std::optional<runkit::Error> error;
  bool transient = false;
  bool Sent() const { return !error; }
};

// An error response, processed at `processedAt`, to the command that `ids` identifies (the
// WorkflowCommand itself, or a ServiceResponse that the error response stands in for): the
// command's four identifiers, status "error", `errorCode` and `errorMessage`.
template <typename Identified>
runkit::nats::ServiceResponse ErrorResponse(const Identified& ids, std::string_view errorCode,
                                            std::string errorMessage, runkit::Time processedAt) {
  runkit::nats::ServiceResponse response;
  response.CommandID = ids.CommandID;
  response.InstanceID = ids.InstanceID;
  response.TokenID = ids.TokenID;
  response.NodeID = ids.NodeID;
  response.Status = std::string(runkit::nats::kStatusError);
  response.ErrorCode = std::string(errorCode);
  response.ErrorMessage = std::move(errorMessage);
  response.ProcessedAt = processedAt;
  return response;
}

class Responder {
 public:
  // `js` must hold both the connection and its JetStream context. Prefixes are taken with
  // blanks trimmed and a trailing ".>" or "." dropped (so a subscription subject serves as the
  // command prefix); empty reply prefixes are ignored.
  explicit Responder(JetStreamContext* js, ResponderSettings settings = {});

  // The answer to `response` for one command: to `replyTo` when that is a subject keystrel may
  // answer on, else to the command's default response subject ("wf.resp." + instance id),
  // logging why. An answer larger than the server's maximum payload is replaced by a small
  // error response (logged). Every error is permanent: "failed to marshal response: %w", or
  // "failed to publish response: %w" for an unusable subject or a substitute that is still too
  // large.
  runkit::Result<Answer> Prepare(const runkit::nats::ServiceResponse& response,
                                 std::string_view replyTo);

  // Publishes `answer`, trying transient failures again with back-off until `ctx` ends. The
  // error is the last failure ("failed to publish response: %w"). On success logs "Sent response
  // for command %s: status=%s" (with ", error=%s" for an error response with a message), or
  // "Sent sync response for command %s to %s: status=%s" for an answer on a Reply-To subject.
  Outcome Publish(const runkit::Context& ctx, const Answer& answer);

  // Prepare and Publish: the error of the one that failed.
  runkit::Status Respond(const runkit::Context& ctx, const runkit::nats::ServiceResponse& response,
                         std::string_view replyTo);

  // Respond without a reply subject.
  runkit::Status SendResponse(const runkit::Context& ctx,
                              const runkit::nats::ServiceResponse& response) {
    return Respond(ctx, response, {});
  }
  // Respond with `subject` as the reply subject.
  runkit::Status SendResponseTo(const runkit::Context& ctx,
                                const runkit::nats::ServiceResponse& response,
                                std::string_view subject) {
    return Respond(ctx, response, subject);
  }

  // How many times a publish was tried again after a failure, since construction.
  uint64_t Retries() const { return retries_.load(); }

  // "wf.resp." followed by `instanceID`.
  static std::string ResponseSubject(std::string_view instanceID);

 private:
  // Why keystrel does not answer on `replyTo`, or nullopt when it may.
  std::optional<std::string> refusal(std::string_view replyTo) const;
  runkit::Result<std::string> encode(const runkit::nats::ServiceResponse& response);
  // One publish; `captured` carries, between the attempts of one answer, whether a stream
  // captures the subject once that was asked.
  Outcome publishOnce(const runkit::Context& ctx, const Answer& answer,
                      std::optional<bool>& captured);

  JetStreamContext* js_;
  const ResponderSettings settings_;
  std::atomic<uint64_t> retries_{0};
};

}  // namespace keystrel::nats
