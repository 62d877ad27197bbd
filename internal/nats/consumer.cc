#include "internal/nats/consumer.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "internal/nats/error_codes.h"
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
      if (meta->Stream != nullptr) stream_ = meta->Stream;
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
  std::string_view Stream() const override { return stream_; }
  uint64_t Sequence() const override { return sequence_; }
  void Answering() override {
    if (auto* f = std::exchange(answering_, nullptr)) f(closure_);
  }
  // May be called from another thread than the one that settles the message; a progress note
  // that crosses the acknowledgement is ignored by the server.
  void InProgress() override {
    if (!settled_) nats::InProgress(conn_, msg_);
  }
  void Ack() override {
    if (settled_.exchange(true)) return;
    nats::Ack(conn_, msg_);
  }
  void HandBack(std::chrono::milliseconds delay) override {
    if (settled_.exchange(true)) return;
    nats::HandBack(conn_, msg_, delay);
  }
  bool Settled() const { return settled_; }

 private:
  natsConnection* conn_;
  natsMsg* msg_;
  NatsHeaders headers_;
  void (*answering_)(void*);
  void* closure_;
  uint64_t deliveries_ = 1;
  uint64_t sequence_ = 0;
  std::string stream_;
  std::atomic<bool> settled_{false};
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

// How long an answer is kept: every delivery the limit allows may each take an acknowledgement
// wait (a process that died with it), its answer's retries and the hand-back delay.
std::chrono::seconds KeptAnswerTTL(uint64_t maxDeliveries) {
  constexpr auto kPerDelivery = kAckWait + kResponseTimeout + kHandBackDelay;
  constexpr uint64_t kMostDeliveries = 24 * 3600 / kPerDelivery.count();  // at most a day
  return kPerDelivery * static_cast<int64_t>(std::min(maxDeliveries, kMostDeliveries));
}

// A name that tells this process from the others of its group.
std::string NewInstanceName() {
  natsInbox* raw = nullptr;
  if (natsInbox_Create(&raw) != NATS_OK) return "p";
  InboxPtr inbox(raw);
  std::string name(inbox.get());
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The acknowledgement wait the server applies to `consumer` of `stream`; `fallback` when it
// cannot be read.
std::chrono::nanoseconds ConsumerAckWait(jsCtx* js, const std::string& stream,
                                         const std::string& consumer,
                                         std::chrono::nanoseconds fallback) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  std::chrono::nanoseconds wait = fallback;
  if (s == NATS_OK && ci != nullptr && ci->Config != nullptr && ci->Config->AckWait > 0) {
    wait = std::chrono::nanoseconds(ci->Config->AckWait);
  }
  jsConsumerInfo_Destroy(ci);
  return wait;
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
  std::chrono::nanoseconds ackWait = kAckWait;  // as the server applies it
};

// The deliveries the lines are handling, and a thread that tells the server of their progress
// every third of the acknowledgement wait. A delivery handled within that third never hears of
// it: the common command costs no message and no wake-up.
class Consumer::InHand {
 public:
  explicit InHand(std::chrono::nanoseconds ackWait)
      : every_(std::max<std::chrono::nanoseconds>(ackWait / 3, std::chrono::milliseconds(20))),
        ticker_([this](std::stop_token stop) { run(stop); }) {}
  ~InHand() {
    ticker_.request_stop();
    cv_.notify_all();
  }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

  // Holds `msg` in the set while it lives.
  class Held {
   public:
    Held(InHand& set, Delivery& msg) : set_(set), msg_(msg) {
      std::lock_guard lock(set_.mu_);
      set_.held_.push_back({&msg_, std::chrono::steady_clock::now() + set_.every_});
    }
    ~Held() {
      std::lock_guard lock(set_.mu_);
      auto& v = set_.held_;
      v.erase(std::find_if(v.begin(), v.end(), [&](const Entry& e) { return e.msg == &msg_; }));
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    InHand& set_;
    Delivery& msg_;
  };

 private:
  struct Entry {
    Delivery* msg;
    std::chrono::steady_clock::time_point due;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // Half the interval: a delivery is noted between one and one and a half intervals apart.
      cv_.wait_for(lock, stop, every_ / 2, [] { return false; });
      const auto now = std::chrono::steady_clock::now();
      for (Entry& e : held_) {
        if (now < e.due) continue;
        e.msg->InProgress();
        e.due = now + every_;
      }
    }
  }

  const std::chrono::nanoseconds every_;
  std::mutex mu_;  // guards held_
  std::condition_variable_any cv_;
  std::vector<Entry> held_;
  std::jthread ticker_;  // last: it uses the fields above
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
                                               : uint64_t(kDefaultMaxDeliveries)),
      kept_(&h_->js, KeptAnswers::BucketName(queueGroup_), KeptAnswerTTL(maxDeliveries_)),
      instance_(NewInstanceName()) {}

Consumer::~Consumer() {
  std::lock_guard lock(readyMu_);
  for (auto& t : readyTasks_) t.request_stop();
  readyTasks_.clear();  // joins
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
    pull.startAfter = lastSequence_.load();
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
  // An existing durable may wait longer (or shorter) than keystrel would set it up with; the
  // progress notes follow what the server applies.
  target.ackWait = ConsumerAckWait(js.js, target.stream, target.consumer, kAckWait);
  // The bucket for answers that cannot be published is made now, while the servers are well:
  // it is needed when they are not. Without it answers are only handed back.
  if (auto st = kept_.Ensure(target.stream); !st) {
    runkit::Logf("Warning: no key-value bucket {} for answers that cannot be published: {}",
                 kept_.Bucket(), st.error().message());
  }
  return target;
}

std::optional<Consumer::Target> Consumer::subscribe(const Context& run) {
  std::chrono::nanoseconds retry = kSubscribeRetryFirst;
  while (!run.Done()) {
    auto target = subscribeOnce(run);
    if (target) {
      std::lock_guard lock(reportMu_);
      reported_.clear();
      return *target;
    }
    if (run.Done()) break;
    runkit::Logf("Failed to subscribe (retrying in {}): {}", runkit::FormatDuration(retry),
                 target.error().message());
    reportSubscribeFailure(target.error());
    if (run.WaitFor(retry)) break;
    retry = std::min<std::chrono::nanoseconds>(retry * 2, kSubscribeRetryMax);
  }
  return std::nullopt;
}

void Consumer::ReportErrorsTo(std::function<void(const Error&)> report) {
  std::lock_guard lock(reportMu_);
  report_ = std::move(report);
}

void Consumer::reportSubscribeFailure(const Error& error) {
  std::function<void(const Error&)> report;
  {
    std::lock_guard lock(reportMu_);
    if (!report_ || reported_ == error.message()) return;
    reported_ = error.message();
    report = report_;
  }
  report(error);
}

bool Consumer::targetGone(const Target& target) {
  int64_t now = SteadyNanos();
  int64_t last = lastCheck_.load();
  if (now - last < std::chrono::nanoseconds(kGoneCheckInterval).count()) return false;
  if (!lastCheck_.compare_exchange_strong(last, now)) return false;  // another line checks
  return ConsumerGone(h_->js, target.stream, target.consumer);
}

void Consumer::work(const Target& target, const Context& run, Puller& puller, Loss& loss,
                    InHand& inHand) {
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
        uint64_t seen = lastSequence_.load();
        while (msg.Sequence() > seen &&
               !lastSequence_.compare_exchange_weak(seen, msg.Sequence())) {
        }
        InHand::Held held(inHand, msg);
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
          ++handBacks_;
          msg.HandBack(kHandBackDelay);
        }
        ask();
        break;
      }
      case Puller::What::kEnded:
        if (ev.status == kPullRefused) run.WaitFor(kRefusedRetry);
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
    InHand inHand(target.ackWait);
    std::vector<std::jthread> lines;
    for (size_t i = 1; i < pullers.size(); ++i) {
      lines.emplace_back([&, p = pullers[i].get()] { work(target, run, *p, loss, inHand); });
    }
    work(target, run, *pullers[0], loss, inHand);
  }  // joins the other lines, then the progress notes
  subscribed_ = false;
  pullers.clear();
  if (!loss.lost) return std::nullopt;
  std::lock_guard lock(loss.mu);
  return loss.reason;
}

Status Consumer::Start(const Context& ctx) {
  auto [run, stop] = runkit::WithCancel(ctx);
  {
    std::lock_guard lock(runMu_);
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
    std::lock_guard lock(runMu_);
    running_ = false;
  }
  runCv_.notify_all();
  return Ok();
}

runkit::SignalPtr Consumer::Ready() {
  auto signal = std::make_shared<runkit::Signal>();
  std::lock_guard lock(readyMu_);
  readyTasks_.emplace_back([this, signal](std::stop_token stop) {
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
    std::unique_lock lock(runMu_);
    closing_ = true;
    stop_();
    if (!runCv_.wait_for(lock, kCloseWait, [this] { return !running_; })) {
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

std::string Consumer::keptKey(const Delivery& msg) const {
  // With a group every process reads the one durable: the sequence names the command. Without
  // one each process answers every command with a consumer of its own.
  if (queueGroup_.empty()) return fmt::format("{}.{}", instance_, msg.Sequence());
  return std::to_string(msg.Sequence());
}

void Consumer::handBack(Delivery& msg, std::string_view commandID) {
  ++handBacks_;
  runkit::Logf("Handing command {} back for redelivery in {}", runkit::Shortened(commandID),
               runkit::FormatDuration(kHandBackDelay));
  msg.HandBack(kHandBackDelay);
}

void Consumer::ackUnanswerable(Delivery& msg, std::string_view commandID) {
  // No later delivery could publish the answer either: carrying the command out again would
  // only repeat what it did.
  ++permanentFailures_;
  runkit::Logf("Acknowledging command {} without an answer: no later delivery could send it",
               runkit::Shortened(commandID));
  msg.Ack();
}

bool Consumer::keep(Delivery& msg, std::string_view commandID, const Answer& answer) {
  const std::string id = runkit::Shortened(commandID);
  if (msg.Sequence() == 0 || msg.Stream().empty()) return false;
  auto [ctx, cancel] = runkit::WithTimeout(Context::Background(), kKeepTimeout);
  runkit::CancelOnExit release(cancel);
  auto kept = kept_.Keep(ctx, std::string(msg.Stream()), keptKey(msg),
                         KeptAnswers::Digest(msg.Data()), answer);
  if (!kept) {
    runkit::Logf("Warning: {} of command {}; its next delivery carries it out again",
                 kept.error().message(), id);
    return false;
  }
  ++answersKept_;
  runkit::Logf("Kept the answer of command {} in bucket {} for its next delivery", id,
               kept_.Bucket());
  return true;
}

void Consumer::answer(Delivery& msg, const Context& ctx, std::string_view commandID,
                      const ServiceResponse& response, std::string_view replyTo,
                      std::string_view what) {
  auto prepared = responder_.Prepare(response, replyTo);
  Outcome out;
  if (prepared) {
    out = responder_.Publish(ctx, *prepared);
  } else {
    out.error = prepared.error();
  }
  if (out.Sent()) {
    msg.Ack();
    return;
  }
  ++publishFailures_;
  runkit::Logf("Failed to send {}response: {}", what, out.error->message());
  if (!out.transient) {
    ackUnanswerable(msg, commandID);
    return;
  }
  ++transientFailures_;
  (void)keep(msg, commandID, *prepared);
  handBack(msg, commandID);
}

bool Consumer::answerFromKept(Delivery& msg, const WorkflowCommand& command) {
  const std::string id = runkit::Shortened(command.CommandID);
  const bool overLimit = msg.Deliveries() > maxDeliveries_;
  if (msg.Sequence() == 0 || msg.Stream().empty()) return false;
  auto [ctx, cancel] = runkit::WithTimeout(Context::Background(), kKeepTimeout);
  runkit::CancelOnExit release(cancel);
  auto found = kept_.Find(ctx, keptKey(msg), KeptAnswers::Digest(msg.Data()));
  if (!found) {
    if (overLimit) return false;
    // Carried out now, it could be carried out twice; a later delivery may read the bucket.
    runkit::Logf("Warning: {} for command {} (delivery {}); not carrying it out for now",
                 found.error().message(), id, msg.Deliveries());
    msg.Answering();
    handBack(msg, command.CommandID);
    return true;
  }
  if (!*found) return false;
  KeptAnswer& kept = **found;
  runkit::Logf("Command {} (delivery {}) was carried out before: sending its kept answer", id,
               msg.Deliveries());
  msg.Answering();
  kept.answer.commandID = command.CommandID;
  kept.answer.toReply = kept.answer.subject != Responder::ResponseSubject(command.InstanceID);
  auto [pubCtx, pubCancel] = runkit::WithTimeout(Context::Background(), kResponseTimeout);
  runkit::CancelOnExit pubRelease(pubCancel);
  Outcome out = responder_.Publish(pubCtx, kept.answer);
  if (out.Sent()) {
    ++keptSent_;
    kept_.Remove(kept);
    msg.Ack();
    return true;
  }
  ++publishFailures_;
  runkit::Logf("Failed to send kept response: {}", out.error->message());
  if (out.transient) {
    ++transientFailures_;
    if (overLimit) return false;
    handBack(msg, command.CommandID);
    return true;
  }
  kept_.Remove(kept);
  ackUnanswerable(msg, command.CommandID);
  return true;
}

void Consumer::refuseOverDelivered(Delivery& msg, const WorkflowCommand& command) {
  runkit::Logf(
      "Command {} was delivered {} times, over the limit of {}: answered without being "
      "carried out",
      runkit::Shortened(command.CommandID), msg.Deliveries(), maxDeliveries_);
  msg.Answering();
  ServiceResponse response = ErrorResponse(
      command, kDeliveryLimitExceeded,
      fmt::format("command delivered {} times, over the limit of {}; it was not carried out "
                  "again",
                  msg.Deliveries(), maxDeliveries_),
      runkit::SystemClock().Now());
  auto [ctx, cancel] = runkit::WithTimeout(Context::Background(), kErrorResponseTimeout);
  runkit::CancelOnExit release(cancel);
  // Always to the instance's response subject, never to a Reply-To.
  if (auto s = responder_.Respond(ctx, response, {}); !s) {
    ++publishFailures_;
    ++permanentFailures_;  // nothing else may end its circling
    runkit::Logf("Failed to send error response: {}", s.error().message());
  }
  // Acknowledged whatever became of the answer: nothing else may end its circling.
  msg.Ack();
}

void Consumer::answerError(Delivery& msg, const WorkflowCommand& command,
                           std::string_view errorCode, std::string_view errorMessage) {
  auto [ctx, cancel] = runkit::WithTimeout(Context::Background(), kErrorResponseTimeout);
  runkit::CancelOnExit release(cancel);
  // Always to the instance's response subject, never to a Reply-To.
  ServiceResponse response =
      ErrorResponse(command, errorCode, std::string(errorMessage), runkit::SystemClock().Now());
  answer(msg, ctx, command.CommandID, response, {}, "error ");
}

void Consumer::handleMessage(Delivery& msg) {
  Context traced = runkit::nats::ExtractNatsTraceContext(Context::Background(), msg.Headers());
  runkit::otel::CommandSpan span(traced, msg.Subject(), queueGroup_);
  auto [ctx, cancel] = runkit::WithTimeout(span.context(), kCommandTimeout);
  runkit::CancelOnExit release(cancel);

  WorkflowCommand command;
  Status decoded = runkit::nats::DecodeCommand(msg.Data(), command);
  if (msg.Deliveries() > 1 && answerFromKept(msg, command)) {
    span.End(command.Operation, runkit::nats::kStatusSuccess, {});
    return;
  }
  if (msg.Deliveries() > maxDeliveries_) {
    ++overDelivered_;
    refuseOverDelivered(msg, command);
    span.End(command.Operation, runkit::nats::kStatusError, kDeliveryLimitExceeded);
    return;
  }
  if (!decoded) {
    runkit::Logf("Failed to unmarshal command: {}", decoded.error().message());
    msg.Answering();
    answerError(msg, command, kInvalidCommand, decoded.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, kInvalidCommand);
    return;
  }
  runkit::Logf("Received command: {} (type: {}, operation: {})",
               runkit::Shortened(command.CommandID), runkit::Shortened(command.CommandType),
               runkit::Shortened(command.Operation));

  auto response = dispatch(ctx, command);
  msg.Answering();
  if (!response) {
    runkit::Logf("Failed to handle command: {}", response.error().message());
    answerError(msg, command, kHandlerError, response.error().message());
    span.End(command.Operation, runkit::nats::kStatusError, kHandlerError);
    return;
  }

  std::string replyTo = runkit::nats::natsHeaderCarrier(msg.Headers()).Get("Reply-To");
  // Its own bound for the publish and its retries: the command's deadline may be all but spent
  // by now.
  auto [respCtx, respCancel] = runkit::WithTimeout(span.context(), kResponseTimeout);
  runkit::CancelOnExit respRelease(respCancel);
  answer(msg, respCtx, command.CommandID, *response, replyTo, replyTo.empty() ? "" : "sync ");
  span.End(command.Operation, response->Status, response->ErrorCode);
}

}  // namespace keystrel::nats
