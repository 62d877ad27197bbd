#include "internal/nats/consumer.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "internal/nats/puller.h"
#include "runkit/base/clock.h"
#include "runkit/base/duration.h"
#include "runkit/base/log.h"
#include "runkit/nats/connection.h"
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

// Closing waits for the commands in hand: their deadline and their answer's, with room for the
// last pull request to end and for the acknowledgements.
constexpr std::chrono::seconds kDrainBound =
    kCommandTimeout + kResponseTimeout + std::chrono::seconds(5);
constexpr auto kCloseWait = kDrainBound + kPullExpiry + std::chrono::seconds(2);
constexpr int64_t kCloseFlushMillis = 1000;
// How long the connection's last callbacks may take once it is closed.
constexpr std::chrono::seconds kCallbackWait{2};
constexpr std::chrono::milliseconds kSubscribeRetryFirst{250};
constexpr std::chrono::seconds kSubscribeRetryMax{5};
// The answer to a command delivered more often than the limit.
constexpr std::string_view kDeliveryLimitCode = "delivery_limit_exceeded";
// How often an idle line makes sure the server-side consumer still exists.
constexpr std::chrono::seconds kGoneCheckInterval{5};
// A request the server refused (too many waiting): wait this long before the next.
constexpr std::chrono::milliseconds kRefusedRetry{200};
// The group's consumer must let every process hold its commands in flight: room for this many
// processes, and never less than the server's own default.
constexpr int64_t kProcessesPerGroup = 100;
constexpr int64_t kServerDefaultMaxAckPending = 1000;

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

// A message from a Puller, settled at most once.
class PulledDelivery final : public Delivery {
 public:
  // `answering(closure)` runs once, at Answering.
  PulledDelivery(natsConnection* conn, natsMsg* msg, void (*answering)(void*), void* closure)
      : conn_(conn),
        msg_(msg),
        headers_(ReadHeaders(msg)),
        answering_(answering),
        closure_(closure) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta != nullptr) {
      deliveries_ = meta->NumDelivered;
      sequence_ = meta->Sequence.Stream;
    }
    jsMsgMetaData_Destroy(meta);
  }
  ~PulledDelivery() override { natsMsg_Destroy(msg_); }
  PulledDelivery(const PulledDelivery&) = delete;
  PulledDelivery& operator=(const PulledDelivery&) = delete;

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
  uint64_t Deliveries() const override { return deliveries_; }
  void Answering() override {
    if (auto* f = std::exchange(answering_, nullptr)) f(closure_);
  }
  void Ack() override {
    if (std::exchange(settled_, true)) return;
    nats::Ack(conn_, msg_);
  }
  void HandBack(std::chrono::milliseconds delay) override {
    if (std::exchange(settled_, true)) return;
    nats::HandBack(conn_, msg_, delay);
  }
  bool Settled() const { return settled_; }
  uint64_t Sequence() const { return sequence_; }

 private:
  natsConnection* conn_;
  natsMsg* msg_;
  NatsHeaders headers_;
  void (*answering_)(void*);
  void* closure_;
  uint64_t deliveries_ = 1;
  uint64_t sequence_ = 0;
  bool settled_ = false;
};

// What the connection's callbacks share with the consumer. It must outlive the callbacks, which
// the library runs on a thread of its own, up to the closed callback.
struct ConnectionEvents {
  std::atomic<bool> closing{false};  // the consumer closes the connection itself
  std::atomic<bool> gaveUp{false};   // the library closed it for good
  runkit::Signal closed;
  std::mutex mu;
  std::string server;  // the URL of the server connected to, without user information
};

std::string ConnectedServer(natsConnection* nc) {
  char buffer[512] = {0};
  if (natsConnection_GetConnectedUrl(nc, buffer, sizeof(buffer)) != NATS_OK) return "";
  // The URL may carry credentials, and log lines must not.
  return runkit::nats::WithoutUserInfo(buffer);
}

void OnDisconnected(natsConnection*, void* closure) {
  auto* ev = static_cast<ConnectionEvents*>(closure);
  if (ev->closing) return;
  std::lock_guard lock(ev->mu);
  runkit::Logf("NATS connection to {} lost, reconnecting", ev->server);
}

void OnReconnected(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnectionEvents*>(closure);
  std::string server = ConnectedServer(nc);
  std::lock_guard lock(ev->mu);
  ev->server = server;
  if (!ev->closing) runkit::Logf("NATS connection restored: reconnected to {}", server);
}

void OnClosed(natsConnection* nc, void* closure) {
  auto* ev = static_cast<ConnectionEvents*>(closure);
  if (!ev->closing) {
    const char* why = nullptr;
    natsStatus last = natsConnection_GetLastError(nc, &why);
    ev->gaveUp = true;
    runkit::Logf("NATS connection closed: reconnecting gave up ({}); /live now fails",
                 why != nullptr && *why != '\0' ? why : natsStatus_GetText(last));
  }
  ev->closed.Close();
}

// Opens libnats with the lock spinning that suits `maxInFlight`. By default the library tries
// a busy lock up to 2,000 times, pausing between tries, before it sleeps on it. With one
// command at a time the connection's lock is shared only by the command's thread, the
// library's reader and its flusher, and the spins burn processor time on every command for
// nothing: 3-10% of keystrel's CPU per command in our runs, and the rate is higher without them.
// With commands side by side, their threads publish on the one connection together and the
// spins keep them running: without spinning the rate at 16 in flight fell by about a tenth,
// so the library's default stays. The library reads the count only when it first opens; later
// calls change nothing.
void OpenLibrary(int64_t maxInFlight) {
  static std::once_flag once;
  std::call_once(once, [maxInFlight] { (void)nats_Open(maxInFlight > 1 ? -1 : 0); });
}

// Connects with `settings`, reporting the connection's events to `events`.
runkit::Result<natsConnection*> Connect(const runkit::nats::ConnectionSettings& settings,
                                        ConnectionEvents* events) {
  return runkit::nats::Connect(settings, {.disconnected = OnDisconnected,
                                          .reconnected = OnReconnected,
                                          .closed = OnClosed,
                                          .closure = events});
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Consumer::Handles {
  std::unique_ptr<ConnectionEvents> events = std::make_unique<ConnectionEvents>();
  natsConnection* conn = nullptr;
  JetStreamContext js;
  ~Handles() {
    jsCtx_Destroy(js.js);
    if (conn == nullptr) return;
    events->closing = true;
    natsConnection_Close(conn);
    // A callback still running after the bound may use the events: leave them to it.
    if (!events->closed.WaitFor(kCallbackWait)) (void)events.release();
    natsConnection_Destroy(conn);
  }
};

// The server-side consumer commands are taken from.
struct Consumer::Target {
  std::string stream;
  std::string consumer;
  bool ephemeral = false;
};

// Why the lines stopped taking from a target, shared by them; the first reason wins.
struct Consumer::Loss {
  std::atomic<bool> lost{false};
  std::mutex mu;
  std::string reason;
  void Set(std::string why) {
    std::lock_guard lock(mu);
    if (lost.exchange(true)) return;
    reason = std::move(why);
  }
};

runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view url,
                                                      std::string_view subject,
                                                      std::string_view queueGroup,
                                                      CommandHandler& handler,
                                                      ConsumerOptions options) {
  auto h = std::make_unique<Consumer::Handles>();
  OpenLibrary(options.MaxInFlight);
  runkit::nats::ConnectionSettings settings = options.Connection;
  settings.URL = std::string(url);
  auto conn = Connect(settings, h->events.get());
  if (!conn) return Fail(runkit::Wrap("failed to connect to NATS", conn.error()));
  h->conn = *conn;
  h->events->server = ConnectedServer(h->conn);
  h->js.conn = h->conn;
  h->js.apiPrefix = runkit::nats::JetStreamAPIPrefix(settings.JetStreamDomain);
  // Never answer where this consumer would read the answer back as a command.
  if (options.Responder.CommandPrefix.empty()) options.Responder.CommandPrefix = subject;
  auto js = runkit::nats::NewJetStream(h->conn, settings.JetStreamDomain);
  if (!js) {
    h->events->closing = true;
    natsConnection_Close(h->conn);
    return Fail(runkit::Wrap("failed to get JetStream context", js.error()));
  }
  h->js.js = *js;
  return std::unique_ptr<Consumer>(new Consumer(
      std::move(h), std::string(subject), std::string(queueGroup), handler, std::move(options)));
}

Consumer::Consumer(std::unique_ptr<Handles> handles, std::string subject, std::string queueGroup,
                   CommandHandler& handler, ConsumerOptions options)
    : h_(std::move(handles)),
      subject_(std::move(subject)),
      queueGroup_(std::move(queueGroup)),
      handler_(&handler),
      responder_(&h_->js, std::move(options.Responder)),
      maxInFlight_(
          static_cast<int>(std::clamp<int64_t>(options.MaxInFlight, 1, kMaxInFlightLimit))),
      maxDeliveries_(options.MaxDeliveries > 0 ? uint64_t(options.MaxDeliveries)
                                               : uint64_t(kDefaultMaxDeliveries)) {}

Consumer::~Consumer() {
  std::lock_guard lock(ready_mu_);
  for (auto& t : ready_tasks_) t.request_stop();
  ready_tasks_.clear();  // joins
}

const JetStreamContext& Consumer::jetStream() const { return h_->js; }

std::string Consumer::DurableName(std::string_view queueGroup) {
  std::string name(queueGroup);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '.' || c == '*' || c == '>' || u <= 0x20 || u == 0x7F) c = '_';
  }
  return name;
}

runkit::Result<Consumer::Target> Consumer::subscribeOnce(const Context& run) {
  const JetStreamContext& js = h_->js;
  auto stream = FindStream(js, subject_);
  if (!stream) return Fail(runkit::Wrap("failed to subscribe", stream.error()));
  PullConsumerSettings pull;
  pull.stream = *stream;
  pull.subject = subject_;
  pull.ackWait = kAckWait;
  pull.quietWait = kDrainBound;
  Target target{.stream = *stream, .ephemeral = queueGroup_.empty()};
  if (target.ephemeral) {
    pull.startAfter = last_sequence_.load();
  } else {
    pull.durable = DurableName(queueGroup_);
    pull.maxAckPending = std::max(kServerDefaultMaxAckPending, maxInFlight_ * kProcessesPerGroup);
    // Each line keeps one request waiting. The server cannot raise this limit later, so it is
    // set for the most lines any process may have.
    pull.maxWaiting = kMaxInFlightLimit * kProcessesPerGroup;
  }
  auto name = EnsurePullConsumer(js, pull, run);
  if (!name) return Fail(runkit::Wrap("failed to subscribe", name.error()));
  target.consumer = *name;
  return target;
}

std::optional<Consumer::Target> Consumer::subscribe(const Context& run) {
  std::chrono::nanoseconds retry = kSubscribeRetryFirst;
  while (!run.Done()) {
    auto target = subscribeOnce(run);
    if (target) return *target;
    if (run.Done()) break;
    runkit::Logf("Failed to subscribe (retrying in {}): {}", runkit::FormatDuration(retry),
                 target.error().message());
    if (run.WaitFor(retry)) break;
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kSubscribeRetryMax);
  }
  return std::nullopt;
}

bool Consumer::targetGone(const Target& target) {
  int64_t now = SteadyNanos();
  int64_t last = last_check_.load();
  if (now - last < std::chrono::nanoseconds(kGoneCheckInterval).count()) return false;
  if (!last_check_.compare_exchange_strong(last, now)) return false;  // another line checks
  return ConsumerGone(h_->js, target.stream, target.consumer);
}

void Consumer::work(const Target& target, const Context& run, Puller& puller, Loss& loss) {
  const std::string gone =
      fmt::format("consumer {} of stream {} is gone", target.consumer, target.stream);
  // While stopping, the other lines' last requests are still open for up to kPullExpiry: a
  // message handed back at once would go round them, each time counting as a delivery. With a
  // single line nothing else is open.
  const std::chrono::milliseconds stoppingHandBack =
      maxInFlight_ > 1 ? kPullExpiry : std::chrono::milliseconds(0);
  // Asks for the next message unless one is asked for already, or the line is ending.
  struct Asker {
    const Context& run;
    Loss& loss;
    Puller& puller;
    void operator()() {
      if (run.Done() || loss.lost || puller.Outstanding() > 0) return;
      if (auto s = puller.Request(); !s) loss.Set(s.error().message());
    }
    static void Call(void* self) { (*static_cast<Asker*>(self))(); }
  } ask{run, loss, puller};
  ask();
  while (!loss.lost && !(run.Done() && puller.Outstanding() == 0)) {
    Puller::Event ev = puller.Next();
    switch (ev.what) {
      case Puller::What::kMessage: {
        PulledDelivery msg(h_->conn, ev.msg, &Asker::Call, &ask);
        if (run.Done()) {
          msg.HandBack(stoppingHandBack);  // not ours to handle any more
          break;
        }
        uint64_t seen = last_sequence_.load();
        while (msg.Sequence() > seen &&
               !last_sequence_.compare_exchange_weak(seen, msg.Sequence())) {
        }
        try {
          handleMessage(msg);
        } catch (const std::exception& e) {
          // Only a failure outside the handler (which handleMessage contains) gets here, for
          // example memory exhaustion.
          runkit::Logf("Failed to handle message: {}", e.what());
        } catch (...) {
          runkit::LogLine("Failed to handle message: unknown failure");
        }
        if (!msg.Settled()) {
          ++hand_backs_;
          msg.HandBack(kHandBackDelay);
        }
        ask();
        break;
      }
      case Puller::What::kEnded:
        if (ev.detail.starts_with("409")) run.WaitFor(kRefusedRetry);
        [[fallthrough]];
      case Puller::What::kSilent:
        if (!run.Done() && targetGone(target)) {
          loss.Set(gone);
          break;
        }
        ask();
        break;
      case Puller::What::kGone:
        loss.Set(fmt::format("{} ({})", gone, ev.detail));
        break;
      case Puller::What::kBroken:
        loss.Set(ev.detail);
        break;
    }
  }
}

std::optional<std::string> Consumer::consume(const Target& target, const Context& run) {
  std::vector<std::unique_ptr<Puller>> pullers;
  for (int i = 0; i < maxInFlight_; ++i) {
    auto p = Puller::New(h_->conn, target.stream, target.consumer, h_->js.apiPrefix);
    if (!p) return p.error().message();
    pullers.push_back(std::move(*p));
  }
  runkit::Logf("Subscribed to {} with queue group {}", subject_, queueGroup_);
  subscribed_ = true;
  Loss loss;
  {
    std::vector<std::jthread> lines;
    for (size_t i = 1; i < pullers.size(); ++i) {
      lines.emplace_back([&, p = pullers[i].get()] { work(target, run, *p, loss); });
    }
    work(target, run, *pullers[0], loss);
  }  // joins the other lines
  subscribed_ = false;
  pullers.clear();
  if (!loss.lost) return std::nullopt;
  std::lock_guard lock(loss.mu);
  return loss.reason;
}

Status Consumer::Start(const Context& ctx) {
  auto [run, stop] = runkit::WithCancel(ctx);
  {
    std::lock_guard lock(run_mu_);
    if (closing_ || running_) return Ok();
    running_ = true;
    stop_ = stop;
  }
  while (!run.Done()) {
    std::optional<Target> target = subscribe(run);
    if (!target) break;
    std::optional<std::string> lost = consume(*target, run);
    if (target->ephemeral) (void)DeleteConsumer(h_->js, target->stream, target->consumer);
    if (!lost) break;
    runkit::Logf("Subscription to {} lost: {}; subscribing again", subject_, *lost);
    run.WaitFor(kSubscribeRetryFirst);
  }
  stop();
  {
    std::lock_guard lock(run_mu_);
    running_ = false;
  }
  run_cv_.notify_all();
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
  {
    std::unique_lock lock(run_mu_);
    closing_ = true;
    stop_();
    if (!run_cv_.wait_for(lock, kCloseWait, [this] { return !running_; })) {
      runkit::LogLine("Warning: commands were still being handled when the connection closed");
    }
  }
  if (h_->conn == nullptr) return Ok();
  h_->events->closing = true;
  // Acknowledgements are sent without waiting; give the last ones a moment to leave so that a
  // restart does not see them as unacknowledged.
  if (natsConnection_Status(h_->conn) == NATS_CONN_STATUS_CONNECTED) {
    natsConnection_FlushTimeout(h_->conn, kCloseFlushMillis);
  }
  natsConnection_Close(h_->conn);
  return Ok();
}

bool Consumer::ConnectionClosedForGood() const { return h_->events->gaveUp; }

bool Consumer::IsConnected() {
  return subscribed_ && h_->conn != nullptr &&
         natsConnection_Status(h_->conn) == NATS_CONN_STATUS_CONNECTED;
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

void Consumer::settle(Delivery& msg, std::string_view commandID, bool answered) {
  if (answered) {
    msg.Ack();
    return;
  }
  // Acknowledging would lose the answer for good; another delivery may find the broker able
  // to take it (a stream that changed leader, a response stream created meanwhile).
  ++hand_backs_;
  runkit::Logf("Handing command {} back for redelivery in {}", commandID,
               runkit::FormatDuration(kHandBackDelay));
  msg.HandBack(kHandBackDelay);
}

void Consumer::refuseOverDelivered(Delivery& msg, const WorkflowCommand& command) {
  runkit::Logf(
      "Command {} was delivered {} times, over the limit of {}: answered without being "
      "carried out",
      command.CommandID, msg.Deliveries(), maxDeliveries_);
  msg.Answering();
  (void)sendErrorResponse(command, kDeliveryLimitCode,
                          fmt::format("command delivered {} times, over the limit of {}; it was "
                                      "not carried out again",
                                      msg.Deliveries(), maxDeliveries_));
  // Acknowledged whatever became of the answer: nothing else may end its circling.
  msg.Ack();
}

void Consumer::handleMessage(Delivery& msg) {
  Context traced = runkit::nats::ExtractNatsTraceContext(Context::Background(), msg.Headers());
  runkit::otel::CommandSpan span(traced, msg.Subject(), queueGroup_);
  auto [ctx, cancel] = runkit::WithTimeout(span.context(), kCommandTimeout);
  runkit::CancelOnExit release(cancel);

  WorkflowCommand command;
  Status decoded = runkit::nats::DecodeCommand(msg.Data(), command);
  if (msg.Deliveries() > maxDeliveries_) {
    ++over_delivered_;
    refuseOverDelivered(msg, command);
    span.End(command.Operation, runkit::nats::kStatusError, kDeliveryLimitCode);
    return;
  }
  if (!decoded) {
    runkit::Logf("Failed to unmarshal command: {}", decoded.error().message());
    msg.Answering();
    bool sent = sendErrorResponse(command, "invalid_command", decoded.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, "invalid_command");
    settle(msg, command.CommandID, sent);
    return;
  }
  runkit::Logf("Received command: {} (type: {}, operation: {})", command.CommandID,
               command.CommandType, command.Operation);

  auto response = dispatch(ctx, command);
  msg.Answering();
  if (!response) {
    runkit::Logf("Failed to handle command: {}", response.error().message());
    bool sent = sendErrorResponse(command, "handler_error", response.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, "handler_error");
    settle(msg, command.CommandID, sent);
    return;
  }

  std::string replyTo = runkit::nats::natsHeaderCarrier(msg.Headers()).Get("Reply-To");
  bool sent = respond(span.context(), *response, replyTo);
  span.End(command.Operation, response->Status, response->ErrorCode);
  settle(msg, command.CommandID, sent);
}

bool Consumer::respond(const Context& parent, const ServiceResponse& response,
                       const std::string& replyTo) {
  // Its own bound for the publish and its retries: the command's deadline may be all but spent
  // by now, and the two together stay well inside the acknowledgement wait.
  auto [ctx, cancel] = runkit::WithTimeout(parent, kResponseTimeout);
  runkit::CancelOnExit release(cancel);
  if (auto s = responder_.Respond(ctx, response, replyTo); !s) {
    ++publish_failures_;
    runkit::Logf("Failed to send {}response: {}", replyTo.empty() ? "" : "sync ",
                 s.error().message());
    return false;
  }
  return true;
}

bool Consumer::sendErrorResponse(const WorkflowCommand& command, std::string_view errorCode,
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
  // Always to the instance's response subject, never to a Reply-To.
  if (auto s = responder_.Respond(ctx, response, {}); !s) {
    ++publish_failures_;
    runkit::Logf("Failed to send error response: {}", s.error().message());
    return false;
  }
  return true;
}

}  // namespace keystrel::nats
