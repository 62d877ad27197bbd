#include "internal/nats/responder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Context;
using runkit::Error;
using runkit::Fail;
using runkit::Ok;
using runkit::Status;
using runkit::nats::ServiceResponse;
using std::chrono::milliseconds;

constexpr std::string_view kResponsePrefix = "wf.resp.";

// libnats's own default wait for a JetStream acknowledgement; a retry never waits longer, and
// never so briefly that a loaded server cannot answer.
constexpr milliseconds kPublishWait{5000};
constexpr milliseconds kMinPublishWait{500};
// Back-off between attempts: doubling from the first step up to the last.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{2000};

// A subject the NATS protocol can carry as one publish subject. Instance identifiers and reply
// subjects come from outside: white space or control bytes would split the protocol line, and
// a wildcard token cannot be published to. An empty last token is allowed because an empty
// instance identifier must still be answered on "wf.resp.".
std::optional<Error> CheckSubject(std::string_view subject) {
  if (subject.empty()) return Error("invalid subject \"\"");
  size_t token_start = 0;
  for (size_t i = 0; i <= subject.size(); ++i) {
    if (i == subject.size() || subject[i] == '.') {
      std::string_view token = subject.substr(token_start, i - token_start);
      if (token == "*" || token == ">") return runkit::Errorf("invalid subject {:?}", subject);
      token_start = i + 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(subject[i]);
    if (c <= 0x20 || c == 0x7F) return runkit::Errorf("invalid subject {:?}", subject);
  }
  return std::nullopt;
}

bool HasEmptyToken(std::string_view subject) {
  return subject.starts_with('.') || subject.ends_with('.') ||
         subject.find("..") != std::string_view::npos;
}

// A failure that may pass: the stream may get a leader again, the connection may come back.
bool Transient(natsStatus s, jsErrCode jerr) {
  switch (s) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_NOT_YET_CONNECTED:
      return true;
    default:
      return jerr == JSClusterNotAvailErr;
  }
}

// Whether a stream captures `subject`: true or false as the JetStream API answers, nullopt when
// it gave no answer (it may be electing its leaders). A publish to a subject no stream captures
// finds no responders for good; retrying it would only hold up the command.
std::optional<bool> StreamCaptures(jsCtx* js, const std::string& subject, milliseconds wait) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = wait.count();
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* list = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_StreamNames(&list, js, &o, &jerr);
  bool any = s == NATS_OK && list != nullptr && list->Count > 0;
  jsStreamNamesList_Destroy(list);
  if (s == NATS_OK || s == NATS_NOT_FOUND) return any;
  return std::nullopt;
}

// How long one attempt may wait for the stream's acknowledgement.
milliseconds AttemptWait(const Context& ctx) {
  auto left = std::chrono::duration_cast<milliseconds>(ctx.Remaining());
  return std::clamp(left, kMinPublishWait, kPublishWait);
}

}  // namespace

std::string Responder::ResponseSubject(std::string_view instanceID) {
  return std::string(kResponsePrefix) + std::string(instanceID);
}

runkit::Result<std::string> Responder::encode(const ServiceResponse& response) {
  try {
    return runkit::nats::EncodeResponse(response);
  } catch (const std::exception& e) {
    return Fail(runkit::Wrap("failed to marshal response", Error(e.what())));
  }
}

Status Responder::publish(const Context& ctx, const std::string& subject, const std::string& data) {
  if (auto bad = CheckSubject(subject))
    return Fail(runkit::Wrap("failed to publish response", *bad));
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    opts.MaxWait = AttemptWait(ctx).count();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    NatsErrorScope scope;
    natsStatus s = js_Publish(&ack, js_->js, subject.c_str(), data.data(),
                              static_cast<int>(data.size()), &opts, &jerr);
    jsPubAck_Destroy(ack);
    if (s == NATS_OK) return Ok();
    Error cause(scope.Text(s));
    bool again = Transient(s, jerr);
    if (again && s == NATS_NO_RESPONDERS) {
      // The server delivers nothing published to a subject with an empty token ("wf.resp."
      // for a command without an instance identifier), whatever its streams capture.
      again = !HasEmptyToken(subject) &&
              StreamCaptures(js_->js, subject, AttemptWait(ctx)).value_or(true);
    }
    if (!again || ctx.WaitFor(backoff)) {
      return Fail(runkit::Wrap("failed to publish response", cause));
    }
    ++retries_;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

Status Responder::Respond(const Context& ctx, const ServiceResponse& response,
                          std::string_view replyTo) {
  auto data = encode(response);
  if (!data) return Fail(data.error());
  if (!replyTo.empty()) {
    std::string subject(replyTo);
    if (auto s = publish(ctx, subject, *data); !s) return s;
    runkit::Logf("Sent sync response for command {} to {}: status={}", response.CommandID, subject,
                 response.Status);
    return Ok();
  }
  if (auto s = publish(ctx, ResponseSubject(response.InstanceID), *data); !s) return s;
  if (response.Status == runkit::nats::kStatusError && !response.ErrorMessage.empty()) {
    runkit::Logf("Sent response for command {}: status={}, error={}", response.CommandID,
                 response.Status, response.ErrorMessage);
  } else {
    runkit::Logf("Sent response for command {}: status={}", response.CommandID, response.Status);
  }
  return Ok();
}

}  // namespace keystrel::nats
