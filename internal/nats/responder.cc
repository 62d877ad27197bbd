#include "internal/nats/responder.h"

#include <exception>
#include <optional>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Error;
using runkit::Fail;
using runkit::Ok;
using runkit::Status;

constexpr std::string_view kResponsePrefix = "wf.resp.";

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

}  // namespace

std::string Responder::ResponseSubject(std::string_view instanceID) {
  return std::string(kResponsePrefix) + std::string(instanceID);
}

runkit::Result<std::string> Responder::encode(const runkit::nats::ServiceResponse& response) {
  try {
    return runkit::nats::EncodeResponse(response);
  } catch (const std::exception& e) {
    return Fail(runkit::Wrap("failed to marshal response", Error(e.what())));
  }
}

Status Responder::publish(std::string_view subject, const std::string& data) {
  if (auto bad = CheckSubject(subject)) return Fail(runkit::Wrap("failed to publish response", *bad));
  std::string subj(subject);
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&ack, js_->js, subj.c_str(), data.data(), static_cast<int>(data.size()),
                            nullptr, &jerr);
  jsPubAck_Destroy(ack);
  if (s != NATS_OK) {
    return Fail(runkit::Wrap("failed to publish response", Error(NatsErrorText(s))));
  }
  return Ok();
}

Status Responder::SendResponse(const runkit::Context&,
                               const runkit::nats::ServiceResponse& response) {
  auto data = encode(response);
  if (!data) return Fail(data.error());
  if (auto s = publish(ResponseSubject(response.InstanceID), *data); !s) return s;
  if (response.Status == runkit::nats::kStatusError && !response.ErrorMessage.empty()) {
    runkit::Logf("Sent response for command {}: status={}, error={}", response.CommandID,
                 response.Status, response.ErrorMessage);
  } else {
    runkit::Logf("Sent response for command {}: status={}", response.CommandID, response.Status);
  }
  return Ok();
}

Status Responder::SendResponseTo(const runkit::Context&,
                                 const runkit::nats::ServiceResponse& response,
                                 std::string_view subject) {
  auto data = encode(response);
  if (!data) return Fail(data.error());
  if (auto s = publish(subject, *data); !s) return s;
  runkit::Logf("Sent sync response for command {} to {}: status={}", response.CommandID, subject,
               response.Status);
  return Ok();
}

}  // namespace keystrel::nats
