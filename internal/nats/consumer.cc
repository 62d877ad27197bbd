#include "internal/nats/consumer.h"

#include <stdlib.h>

#include <condition_variable>
#include <exception>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/base/clock.h"
#include "runkit/base/log.h"
#include "runkit/otel/otel.h"

namespace keystrel::nats {
namespace {

using runkit::Context;
using runkit::Error;
using runkit::Fail;
using runkit::Ok;
using runkit::Status;
using runkit::nats::NatsHeaders;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// Unsubscribing lets the message in hand finish; its command deadline and an error response's
// own deadline bound that, with room for the publish acknowledgements.
constexpr std::chrono::seconds kDrainBound = kCommandTimeout + kErrorResponseTimeout + std::chrono::seconds(5);
constexpr int64_t kCloseFlushMillis = 1000;

NatsHeaders ReadHeaders(natsMsg* msg) {
  NatsHeaders out;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK) return out;
  for (int i = 0; i < count; ++i) {
    const char** values = nullptr;
    int n = 0;
    auto& slot = out[keys[i]];
    if (natsMsgHeader_Values(msg, keys[i], &values, &n) == NATS_OK) {
      for (int j = 0; j < n; ++j) slot.emplace_back(values[j]);
      free(static_cast<void*>(values));
    }
  }
  free(static_cast<void*>(keys));
  return out;
}

class NatsDelivery final : public Delivery {
 public:
  explicit NatsDelivery(natsMsg* msg) : msg_(msg), headers_(ReadHeaders(msg)) {}
  ~NatsDelivery() override { natsMsg_Destroy(msg_); }
  NatsDelivery(const NatsDelivery&) = delete;
  NatsDelivery& operator=(const NatsDelivery&) = delete;

  std::string_view Data() const override {
    const char* data = natsMsg_GetData(msg_);
    int len = natsMsg_GetDataLength(msg_);
    if (data == nullptr || len <= 0) return {};
    return {data, static_cast<size_t>(len)};
  }
  NatsHeaders& Headers() override { return headers_; }
  std::string_view Subject() const override {
    const char* subject = natsMsg_GetSubject(msg_);
    return subject == nullptr ? std::string_view() : std::string_view(subject);
  }
  void Ack() override {
    if (acked_) return;
    acked_ = true;
    natsMsg_Ack(msg_, nullptr);
  }
  bool Acked() const { return acked_; }

 private:
  natsMsg* msg_;
  NatsHeaders headers_;
  bool acked_ = false;
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsDelivery delivery(msg);
  try {
    static_cast<Consumer*>(closure)->handleMessage(delivery);
  } catch (const std::exception& e) {
    // Only a failure outside the handler (which handleMessage contains itself) gets here, for
    // example memory exhaustion; the message must still be acknowledged.
    runkit::Logf("Failed to handle message: {}", e.what());
  } catch (...) {
    runkit::LogLine("Failed to handle message: unknown failure");
  }
  delivery.Ack();  // does nothing when handleMessage acknowledged it
}

// Closes the signal it owns once the subscription is closed and its last callback returned.
void OnSubscriptionComplete(void* closure) {
  auto* done = static_cast<runkit::SignalPtr*>(closure);
  (*done)->Close();
  delete done;
}

}  // namespace

struct Consumer::Handles {
  natsConnection* conn = nullptr;
  JetStreamContext js;
  natsSubscription* sub = nullptr;  // while Start runs
  ~Handles() {
    jsCtx_Destroy(js.js);
    natsConnection_Destroy(conn);
  }
};

runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view url, std::string_view subject,
                                                      std::string_view queueGroup,
                                                      CommandHandler& handler,
                                                      ResponderSettings responderSettings) {
  auto h = std::make_unique<Consumer::Handles>();
  std::string u(url);
  natsStatus s = natsConnection_ConnectTo(&h->conn, u.c_str());
  if (s != NATS_OK) {
    Error cause(NatsErrorText(s));
    h->conn = nullptr;
    return Fail(runkit::Wrap("failed to connect to NATS", cause));
  }
  h->js.conn = h->conn;
  // Never answer where this consumer would read the answer back as a command.
  if (responderSettings.CommandPrefix.empty()) responderSettings.CommandPrefix = subject;
  s = natsConnection_JetStream(&h->js.js, h->conn, nullptr);
  if (s != NATS_OK) {
    Error cause(NatsErrorText(s));
    natsConnection_Close(h->conn);
    return Fail(runkit::Wrap("failed to get JetStream context", cause));
  }
  return std::unique_ptr<Consumer>(new Consumer(std::move(h), std::string(subject),
                                                std::string(queueGroup), handler,
                                                std::move(responderSettings)));
}

Consumer::Consumer(std::unique_ptr<Handles> handles, std::string subject, std::string queueGroup,
                   CommandHandler& handler, ResponderSettings responderSettings)
    : h_(std::move(handles)),
      subject_(std::move(subject)),
      queueGroup_(std::move(queueGroup)),
      handler_(&handler),
      responder_(&h_->js, std::move(responderSettings)) {}

Consumer::~Consumer() {
  {
    std::lock_guard lock(ready_mu_);
    for (auto& t : ready_tasks_) t.request_stop();
    ready_tasks_.clear();  // joins
  }
  if (h_->conn != nullptr) natsConnection_Close(h_->conn);
}

std::string Consumer::DurableName(std::string_view queueGroup) {
  std::string name(queueGroup);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '.' || c == '*' || c == '>' || u <= 0x20 || u == 0x7F) c = '_';
  }
  return name;
}

Status Consumer::subscribe(runkit::SignalPtr done) {
  natsSubscription** sub = &h_->sub;
  jsCtx* js = h_->js.js;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.ManualAck = true;  // handleMessage acknowledges, once, after the response was attempted

  std::string stream;
  std::string durable;
  if (!queueGroup_.empty()) {
    auto found = FindStream(js, subject_);
    if (!found) return Fail(found.error());
    stream = *found;
    durable = DurableName(queueGroup_);
    if (auto s = EnsureGroupConsumer(js, stream, subject_, queueGroup_, durable, kAckWait); !s) {
      return s;
    }
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    // Named explicitly so that the library does not take the group's own name (which may hold
    // a '.') as the consumer's.
    so.Config.Durable = durable.c_str();
    so.Queue = queueGroup_.c_str();
  }

  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_Subscribe(sub, js, subject_.c_str(), OnMessage, this, nullptr, &so, &jerr);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  auto* closure = new runkit::SignalPtr(done);
  if (natsSubscription_SetOnCompleteCB(*sub, OnSubscriptionComplete, closure) != NATS_OK) {
    // Already closed (the connection went away): nothing more will be delivered.
    done->Close();
    delete closure;
  }
  return Ok();
}

Status Consumer::Start(const Context& ctx) {
  auto done = std::make_shared<runkit::Signal>();
  if (auto s = subscribe(done); !s) {
    natsSubscription_Destroy(h_->sub);
    h_->sub = nullptr;
    return Fail(runkit::Wrap("failed to subscribe", s.error()));
  }
  runkit::Logf("Subscribed to {} with queue group {}", subject_, queueGroup_);
  ctx.Wait();
  natsStatus s = natsSubscription_Unsubscribe(h_->sub);
  if (s != NATS_OK) runkit::Logf("Warning: failed to unsubscribe: {}", NatsErrorText(s));
  if (!done->WaitFor(kDrainBound)) {
    runkit::LogLine("Warning: a command was still being handled when the subscription ended");
  }
  natsSubscription_Destroy(h_->sub);
  h_->sub = nullptr;
  return Ok();
}

runkit::SignalPtr Consumer::Ready() {
  auto signal = std::make_shared<runkit::Signal>();
  std::lock_guard lock(ready_mu_);
  ready_tasks_.emplace_back([this, signal](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (IsConnected()) {
        signal->Close();
        return;
      }
      cv.wait_for(lock, stop, kReadyPollInterval, [] { return false; });
    }
  });
  return signal;
}

Status Consumer::Close() {
  if (h_->conn == nullptr) return Ok();
  // Acknowledgements are sent without waiting; give the last ones a moment to leave so that a
  // restart does not see them as unacknowledged.
  if (IsConnected()) natsConnection_FlushTimeout(h_->conn, kCloseFlushMillis);
  natsConnection_Close(h_->conn);
  return Ok();
}

bool Consumer::IsConnected() {
  return h_->conn != nullptr && natsConnection_Status(h_->conn) == NATS_CONN_STATUS_CONNECTED;
}

runkit::Result<ServiceResponse> Consumer::dispatch(const Context& ctx,
                                                   const WorkflowCommand& command) {
  // The handler contract says it never throws; if it does anyway, this one command fails as a
  // handler error instead of taking the process (and every other command) down with it.
  try {
    return handler_->HandleCommand(ctx, command);
  } catch (const std::exception& e) {
    return Fail(runkit::Errorf("unexpected failure in handler: {}", e.what()));
  } catch (...) {
    return Fail("unexpected failure in handler");
  }
}

void Consumer::handleMessage(Delivery& msg) {
  Context traced = runkit::nats::ExtractNatsTraceContext(Context::Background(), msg.Headers());
  runkit::otel::CommandSpan span(traced, msg.Subject(), queueGroup_);
  auto [ctx, cancel] = runkit::WithTimeout(span.context(), kCommandTimeout);
  runkit::CancelOnExit release(cancel);

  WorkflowCommand command;
  if (auto s = runkit::nats::DecodeCommand(msg.Data(), command); !s) {
    runkit::Logf("Failed to unmarshal command: {}", s.error().message());
    sendErrorResponse(command, "invalid_command", s.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, "invalid_command");
    msg.Ack();
    return;
  }
  runkit::Logf("Received command: {} (type: {}, operation: {})", command.CommandID,
               command.CommandType, command.Operation);

  auto response = dispatch(ctx, command);
  if (!response) {
    runkit::Logf("Failed to handle command: {}", response.error().message());
    sendErrorResponse(command, "handler_error", response.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, "handler_error");
    msg.Ack();
    return;
  }

  std::string replyTo = runkit::nats::natsHeaderCarrier(msg.Headers()).Get("Reply-To");
  if (auto s = responder_.Respond(ctx, *response, replyTo); !s) {
    ++publish_failures_;
    runkit::Logf("Failed to send {}response: {}", replyTo.empty() ? "" : "sync ",
                 s.error().message());
  }
  span.End(command.Operation, response->Status, response->ErrorCode);
  msg.Ack();
}

void Consumer::sendErrorResponse(const WorkflowCommand& command, std::string_view errorCode,
                                 std::string_view errorMessage) {
  ServiceResponse response;
  response.ProcessedAt = runkit::SystemClock().Now();
  response.CommandID = command.CommandID;
  response.InstanceID = command.InstanceID;
  response.TokenID = command.TokenID;
  response.NodeID = command.NodeID;
  response.Status = std::string(runkit::nats::kStatusError);
  response.ErrorCode = std::string(errorCode);
  response.ErrorMessage = std::string(errorMessage);
  auto [ctx, cancel] = runkit::WithTimeout(Context::Background(), kErrorResponseTimeout);
  runkit::CancelOnExit release(cancel);
  if (auto s = responder_.SendResponse(ctx, response); !s) {
    ++publish_failures_;
    runkit::Logf("Failed to send error response: {}", s.error().message());
  }
}

}  // namespace keystrel::nats
