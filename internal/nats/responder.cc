#include "internal/nats/responder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "internal/nats/error_codes.h"
#include "internal/nats/libnats.h"
#include "runkit/base/ascii.h"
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

// Back-off between attempts: doubling from the first step up to the last.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{2000};

// The server's protocol line (4096 bytes unless configured otherwise) carries the subject, the
// acknowledgement inbox and the size; a longer line makes it close the connection for good.
constexpr size_t kMaxSubjectBytes = 4000;
// How much of a refused reply subject a log line shows.
constexpr size_t kLoggedSubjectBytes = 200;

// Why `subject` cannot be one NATS publish subject, or nullopt. Instance identifiers and reply
// subjects come from outside: white space or control bytes would split the protocol line, a
// wildcard token cannot be published to, and an over-long subject ends the connection.
// `allowEmptyTokens`: an empty instance identifier must still be answered on "wf.resp.".
std::optional<std::string> SubjectProblem(std::string_view subject, bool allowEmptyTokens) {
  if (subject.empty()) return "it is empty";
  if (subject.size() > kMaxSubjectBytes) {
    return fmt::format("it is longer than {} bytes", kMaxSubjectBytes);
  }
  size_t tokenStart = 0;
  for (size_t i = 0; i <= subject.size(); ++i) {
    if (i == subject.size() || subject[i] == '.') {
      std::string_view token = subject.substr(tokenStart, i - tokenStart);
      if (token == "*" || token == ">") return "it holds a wildcard token";
      if (token.empty() && !allowEmptyTokens) return "it holds an empty token";
      tokenStart = i + 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(subject[i]);
    if (c <= 0x20 || c == 0x7F) return "it holds white space or a control character";
  }
  return std::nullopt;
}

bool HasEmptyToken(std::string_view subject) {
  return subject.starts_with('.') || subject.ends_with('.') ||
         subject.find("..") != std::string_view::npos;
}

// The first token of `s` and the rest after its '.', or nullopt for the rest of the last one.
std::pair<std::string_view, std::optional<std::string_view>> SplitToken(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, dot), s.substr(dot + 1)};
}

// Whether subscribers to `filter` (tokens, '*' for any one token, a last '>' for one or more)
// receive what is published to `subject`.
bool Matches(std::string_view subject, std::string_view filter) {
  std::optional<std::string_view> s = subject;
  std::optional<std::string_view> f = filter;
  while (s && f) {
    auto [ftoken, frest] = SplitToken(*f);
    auto [stoken, srest] = SplitToken(*s);
    if (ftoken == ">" && !frest) return true;
    if (ftoken != "*" && ftoken != stoken) return false;
    s = srest;
    f = frest;
  }
  return !s && !f;
}

// `subject` is `prefix` (a filter) or lies below it.
bool AtOrBelow(std::string_view subject, std::string_view prefix) {
  return Matches(subject, prefix) || Matches(subject, std::string(prefix) + ".>");
}

// A configured reply prefix in the form AtOrBelow takes: blanks trimmed, a trailing ".>" or "."
// dropped ("wf.reply.>" and "wf.reply." both mean "wf.reply").
std::string NormalizePrefix(std::string_view p) {
  p = runkit::TrimBlanks(p);
  if (p.size() > 2 && p.ends_with(".>")) p.remove_suffix(2);
  while (p.size() > 1 && p.ends_with('.')) p.remove_suffix(1);
  return std::string(p);
}

ResponderSettings Normalized(ResponderSettings settings) {
  std::vector<std::string> prefixes;
  for (const auto& p : settings.ReplyPrefixes) {
    std::string normal = NormalizePrefix(p);
    if (!normal.empty()) prefixes.push_back(std::move(normal));
  }
  settings.ReplyPrefixes = std::move(prefixes);
  settings.CommandPrefix = NormalizePrefix(settings.CommandPrefix);
  return settings;
}

// A subject as a log line shows it: quoted and escaped, cut after kLoggedSubjectBytes.
std::string Logged(std::string_view subject) {
  if (subject.size() <= kLoggedSubjectBytes) return fmt::format("{:?}", subject);
  return fmt::format("{:?}... ({} bytes)", subject.substr(0, kLoggedSubjectBytes), subject.size());
}

// Whether the server refused a publish to `subject` for want of permission. It answers such a
// publish with an error line of its own, not on the acknowledgement inbox, so the publish times
// out; the library keeps that line as the connection's last error.
bool PublishRefused(natsConnection* conn, const std::string& subject) {
  const char* text = nullptr;
  if (natsConnection_GetLastError(conn, &text) != NATS_NOT_PERMITTED || text == nullptr) {
    return false;
  }
  std::string_view t(text);
  return t.find("Publish") != std::string_view::npos &&
         t.find("\"" + subject + "\"") != std::string_view::npos;
}

// Whether a stream captures `subject`: true or false as the JetStream API answers, nullopt when
// it gave no answer (it may be electing its leaders). A publish to a subject no stream captures
// finds no responders (or, with a plain subscriber on it, no acknowledgement) for good; retrying
// it would only hold up the command, or answer that subscriber twice.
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

// The small answer that stands in for one the server would not take.
ServiceResponse TooLarge(const ServiceResponse& r, size_t size, int64_t limit) {
  return ErrorResponse(
      r, kResponseTooLarge,
      fmt::format("response of {} bytes exceeds the server's maximum payload of {} bytes", size,
                  limit),
      r.ProcessedAt);
}

}  // namespace

Responder::Responder(JetStreamContext* js, ResponderSettings settings)
    : js_(js), settings_(Normalized(std::move(settings))) {}

std::string Responder::ResponseSubject(std::string_view instanceID) {
  return std::string(kResponsePrefix) + std::string(instanceID);
}

std::optional<std::string> Responder::refusal(std::string_view replyTo) const {
  if (auto problem = SubjectProblem(replyTo, false))
    return "it is not a usable subject: " + *problem;
  if (replyTo.starts_with('$')) return "it lies in the server's reserved \"$\" namespace";
  if (!settings_.CommandPrefix.empty() && AtOrBelow(replyTo, settings_.CommandPrefix)) {
    return "it lies under the command subject prefix " + settings_.CommandPrefix;
  }
  const auto& allowed = settings_.ReplyPrefixes;
  if (!allowed.empty() && std::none_of(allowed.begin(), allowed.end(), [&](const std::string& p) {
        return AtOrBelow(replyTo, p);
      })) {
    return "it lies under none of the allowed reply prefixes";
  }
  return std::nullopt;
}

runkit::Result<std::string> Responder::encode(const ServiceResponse& response) {
  try {
    return runkit::nats::EncodeResponse(response);
  } catch (const std::exception& e) {
    return Fail(runkit::Wrap("failed to marshal response", Error(e.what())));
  }
}

Outcome Responder::publishOnce(const Context& ctx, const Answer& answer,
                               std::optional<bool>& captured) {
  if (!Connected(js_->conn)) {
    const bool closed = natsConnection_Status(js_->conn) == NATS_CONN_STATUS_CLOSED;
    return {Error(closed ? "connection closed" : "not connected to NATS"), true};
  }
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = AttemptWait(ctx).count();
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  NatsErrorScope scope;
  natsStatus s = js_Publish(&ack, js_->js, answer.subject.c_str(), answer.data.data(),
                            static_cast<int>(answer.data.size()), &opts, &jerr);
  jsPubAck_Destroy(ack);
  if (s == NATS_OK) return {};
  Outcome failed{Error(scope.Text(s)), MayPass(s, jerr)};
  if (s == NATS_TIMEOUT && PublishRefused(js_->conn, answer.subject)) {
    return {runkit::Errorf("permissions violation for publish to {}", Logged(answer.subject)),
            false};
  }
  if (failed.transient && (s == NATS_NO_RESPONDERS || s == NATS_TIMEOUT)) {
    // The server delivers nothing published to a subject with an empty token ("wf.resp." for
    // a command without an instance identifier), whatever its streams capture.
    if (HasEmptyToken(answer.subject)) {
      captured = false;
    } else if (!captured) {
      captured = StreamCaptures(js_->js, answer.subject, AttemptWait(ctx));
    }
    failed.transient = captured.value_or(true);
    if (!failed.transient && s == NATS_TIMEOUT) {
      failed.error = runkit::Errorf(
          "{} (no stream captures {}: a plain subscriber received it without acknowledging)",
          failed.error->message(), Logged(answer.subject));
    }
  }
  return failed;
}

Outcome Responder::Publish(const Context& ctx, const Answer& answer) {
  milliseconds backoff = kFirstBackoff;
  std::optional<bool> captured;
  for (bool first = true;; first = false) {
    Outcome a = publishOnce(ctx, answer, captured);
    if (a.Sent()) break;
    if (a.transient && first && !ctx.Done()) {
      runkit::Logf("Publishing the response for command {} failed, retrying: {}",
                   runkit::Shortened(answer.commandID), a.error->message());
    }
    if (!a.transient || ctx.WaitFor(backoff)) {
      a.error = runkit::Wrap("failed to publish response", *a.error);
      return a;
    }
    ++retries_;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  const std::string id = runkit::Shortened(answer.commandID);
  if (answer.toReply) {
    runkit::Logf("Sent sync response for command {} to {}: status={}", id,
                 runkit::Shortened(answer.subject), answer.status);
  } else if (answer.status == runkit::nats::kStatusError && !answer.errorMessage.empty()) {
    runkit::Logf("Sent response for command {}: status={}, error={}", id, answer.status,
                 answer.errorMessage);
  } else {
    runkit::Logf("Sent response for command {}: status={}", id, answer.status);
  }
  return {};
}

runkit::Result<Answer> Responder::Prepare(const ServiceResponse& response,
                                          std::string_view replyTo) {
  Answer answer{.subject = ResponseSubject(response.InstanceID)};
  const std::string id = runkit::Shortened(response.CommandID);
  if (!replyTo.empty()) {
    if (auto why = refusal(replyTo)) {
      runkit::Logf("Not answering command {} on Reply-To {}: {}; answering on {} instead", id,
                   Logged(replyTo), *why, Logged(answer.subject));
    } else {
      answer.subject = std::string(replyTo);
      answer.toReply = true;
    }
  }
  if (auto problem = SubjectProblem(answer.subject, true)) {
    return Fail(
        runkit::Wrap("failed to publish response",
                     runkit::Errorf("invalid subject {}: {}", Logged(answer.subject), *problem)));
  }

  auto data = encode(response);
  if (!data) return Fail(data.error());
  const ServiceResponse* sent = &response;
  std::optional<ServiceResponse> small;
  int64_t limit = natsConnection_GetMaxPayload(js_->conn);
  if (limit > 0 && data->size() > static_cast<size_t>(limit)) {
    runkit::Logf(
        "Response for command {} is {} bytes, more than the server's maximum payload of {} "
        "bytes; answering with {}",
        id, data->size(), limit, kResponseTooLarge);
    small = TooLarge(response, data->size(), limit);
    sent = &*small;
    data = encode(*small);
    if (!data) return Fail(data.error());
    if (data->size() > static_cast<size_t>(limit)) {
      // Its identifiers alone are too large: no answer can carry them.
      return Fail(runkit::Wrap(
          "failed to publish response",
          runkit::Errorf("its {} substitute of {} bytes exceeds the maximum payload too",
                         kResponseTooLarge, data->size())));
    }
  }
  answer.data = std::move(*data);
  answer.commandID = sent->CommandID;
  answer.status = sent->Status;
  answer.errorMessage = sent->ErrorMessage;
  return answer;
}

Status Responder::Respond(const Context& ctx, const ServiceResponse& response,
                          std::string_view replyTo) {
  auto answer = Prepare(response, replyTo);
  if (!answer) return Fail(answer.error());
  Outcome out = Publish(ctx, *answer);
  if (!out.Sent()) return Fail(*out.error);
  return Ok();
}

}  // namespace keystrel::nats
