// Consumer: keystrel's only inbound command path. It takes commands from a JetStream pull
// consumer, decodes each into a WorkflowCommand, dispatches it to the CommandHandler, publishes
// the response through its Responder and acknowledges the message.
//
// The server-side consumer (group_consumer.h):
// - With a queue group, the durable pull consumer named after the group (DurableName), shared
//   by every keystrel process of the group: explicit acknowledgement, an acknowledgement wait of
//   kAckWait (above a command's deadline plus its answer's, so a command still being worked on
//   is never handed to a second process), filter `subject`, and every message the stream holds
//   when it is created. Start creates it when missing, and replaces a push consumer of that name
//   left by an earlier release (see EnsurePullConsumer). It outlives the processes: commands
//   published while none runs wait in the stream, and a restart goes on after the last
//   acknowledged command.
// - With an empty queue group there is no group to share with: a consumer of this process alone,
//   which starts with every message the stream holds and is deleted when Start returns.
//
// Taking commands: each of MaxInFlight lines (one per command handled at once) asks the server
// for one message, handles it, and asks for the next once the command is done and only its
// answer is left to publish, so that the next message travels while the answer does. A process
// therefore holds at most the commands it is handling plus, while their answers are published,
// the next ones; everything else stays in the stream for the other processes of the group.
// With MaxInFlight 1 all of this happens on the thread that runs Start; with more, each line
// has a thread of its own.
//
// While a command is in hand (carried out, its answer published), the server is told every
// third of the consumer's acknowledgement wait that it is still being worked on ("+WPI"), so the
// wait can be short: a command the server sent toward a connection that died is delivered again
// within kAckWait, and one still being worked on is never handed to a second process. Commands
// that end within that third cost no such message.
//
// Every message is settled exactly once:
// - acknowledged once its answer was published;
// - acknowledged unanswered when no delivery could ever publish its answer (a permanent
//   failure, see Responder: the answer cannot go, so carrying the command out again would only
//   repeat it);
// - when its answer still could not be published after the retries for a reason that may pass
//   (a transient failure), the answer is kept (KeptAnswers, in the group's key-value bucket) and
//   the message handed back for redelivery after kHandBackDelay. Each later delivery (this or
//   another process) looks for a kept answer first and publishes it, without carrying the command
//   out again; the entry is deleted once sent. When the answer cannot be kept either (the bucket
//   is unreachable too), the message is handed back all the same, and its next delivery carries
//   the command out again (at least once). A command whose process died while carrying it out
//   is carried out again as well;
// - a delivery whose kept answers cannot be read is handed back without being carried out;
// - handed back as well when the handling failed outside the handler;
// - answered with "delivery_limit_exceeded" and acknowledged, without being carried out, when
//   it has been delivered more than MaxDeliveries times and has no kept answer that can be sent.
//
// Thread-safe: Start runs on a thread of its own; Ready, Close, IsConnected and the counters may
// be called from any thread at any time. The destructor requires that Start has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/nats/command_handler.h"
#include "internal/nats/kept_answers.h"
#include "internal/nats/responder.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/signal.h"
#include "runkit/nats/connection_settings.h"
#include "runkit/nats/header_carrier.h"
#include "runkit/nats/records.h"
#include "runkit/server/command_source.h"

namespace keystrel::nats {

class Puller;

// How long the server waits for an acknowledgement, or a sign of progress, before it redelivers
// a command: a command lost on the way to a process comes back this long after it was sent.
inline constexpr std::chrono::seconds kAckWait{30};
// The deadline of one command, and of the publication of an error response.
inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr std::chrono::seconds kErrorResponseTimeout{10};
// The bound of publishing a command's response, retries included. With the command's deadline
// it stays well inside kAckWait.
inline constexpr std::chrono::seconds kResponseTimeout{10};
// How long a command whose answer could not be published waits before it is delivered again.
inline constexpr std::chrono::seconds kHandBackDelay{5};
// The bound of keeping an answer that could not be published, and of reading a kept one.
inline constexpr std::chrono::seconds kKeepTimeout{10};
// How often a Ready signal's task checks the connection.
inline constexpr std::chrono::milliseconds kReadyPollInterval{100};

inline constexpr int64_t kMaxInFlightLimit = 256;
inline constexpr int64_t kDefaultMaxDeliveries = 5;

// The consumer's settings. Out-of-range values fall back as noted.
struct ConsumerOptions {
  // Commands handled at once: 1 (the default, also for values below 1) handles them strictly
  // one after another; at most kMaxInFlightLimit.
  int64_t MaxInFlight = 1;
  // Deliveries of one message that are carried out; a message delivered more often is answered
  // with "delivery_limit_exceeded" instead. Values below 1 give kDefaultMaxDeliveries.
  int64_t MaxDeliveries = kDefaultMaxDeliveries;
  // Where answers may go (see Responder).
  ResponderSettings Responder;
  // TLS, credentials, reconnection, name and JetStream domain of the connection (its URL is
  // NewConsumer's `url`).
  runkit::nats::ConnectionSettings Connection;
};

// One delivered message as handleMessage sees it.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual std::string_view Data() const = 0;
  // The message's headers (empty when it has none).
  virtual runkit::nats::NatsHeaders& Headers() = 0;
  // The subject the message was published on ("" when unknown).
  virtual std::string_view Subject() const { return {}; }
  // How many times the server has delivered the message, this time included.
  virtual uint64_t Deliveries() const { return 1; }
  // The stream the message is stored in and its sequence there ("" and 0 when unknown: such a
  // message has no kept answer).
  virtual std::string_view Stream() const { return {}; }
  virtual uint64_t Sequence() const { return 0; }
  // Called once the command is done and only its answer is left to publish.
  virtual void Answering() {}
  // Tells the server that the message is still being worked on, without waiting.
  virtual void InProgress() {}
  // A plain acknowledgement that does not wait for the server.
  virtual void Ack() = 0;
  // Asks the server to deliver the message again after `delay`, without waiting.
  virtual void HandBack(std::chrono::milliseconds delay) = 0;
};

class Consumer final : public runkit::server::CommandSource {
 public:
  ~Consumer() override;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Sets up the server-side consumer and takes commands until `ctx` ends or Close is called,
  // then returns no error. Setting up is retried, logged as "Failed to subscribe (retrying in
  // %s): failed to subscribe: %v" with a back-off from 250 milliseconds to 5 seconds, until it
  // succeeds or `ctx` ends (a stream created later is picked up); success logs "Subscribed to %s
  // with queue group %s". A consumer that disappears while taken from (deleted, or its stream
  // deleted) is noticed within seconds and set up again.
  runkit::Status Start(const runkit::Context& ctx) override;

  // A new signal, closed once the consumer can take commands (IsConnected): checked at once and
  // then every kReadyPollInterval by a task the consumer owns (stopped and joined by the
  // destructor).
  runkit::SignalPtr Ready() override;

  // Stops taking commands: no more are asked for; the commands in hand are finished within their
  // deadlines (at most kCommandTimeout and kResponseTimeout) and settled; messages that arrive
  // meanwhile, while the last requests end (within kPullExpiry), are handed back at once (with
  // several lines, to be delivered after kPullExpiry, so that the other lines' last requests do
  // not take them). Then the connection is closed (pending acknowledgements are flushed first,
  // briefly). Always succeeds; any number of calls.
  runkit::Status Close() override;

  // True while the consumer can take commands: the connection is up and the server-side
  // consumer is set up and being taken from. False before Start has subscribed, while the
  // connection is down, after a loss until it is set up again, and after Close.
  bool IsConnected() override;

  // True once the client library has closed the connection for good on its own: it gave up
  // reconnecting (ConnectionSettings::MaxReconnects), or the server refused the credentials
  // twice in a row. Nothing takes commands again until the process is restarted. False after
  // Close.
  bool ConnectionClosedForGood() const;

  // A failed subscription is reported to `report` (besides its plain log line) the first time,
  // and again whenever its cause changes, not at every retry; a success ends the run of
  // failures. Call before Start.
  void ReportErrorsTo(std::function<void(const runkit::Error&)> report) override;

  // How many responses (including error responses) failed to publish.
  uint64_t PublishFailures() const { return publishFailures_.load(); }
  // Of those, how many failed for good (their commands were acknowledged unanswered) and how
  // many for a reason that may pass (their commands were kept for a later delivery).
  uint64_t PermanentFailures() const { return permanentFailures_.load(); }
  uint64_t TransientFailures() const { return transientFailures_.load(); }
  // How many answers were kept for a later delivery, and how many kept answers were sent.
  uint64_t AnswersKept() const { return answersKept_.load(); }
  uint64_t KeptAnswersSent() const { return keptSent_.load(); }
  // How many commands were handed back for redelivery because they could not be answered.
  uint64_t HandBacks() const { return handBacks_.load(); }
  // How many commands were answered "delivery_limit_exceeded" instead of being carried out.
  uint64_t OverDelivered() const { return overDelivered_.load(); }
  // How many times a response's publish was tried again after a failure.
  uint64_t PublishRetries() const { return responder_.Retries(); }
  // How many commands are handled at once (MaxInFlight as it was taken).
  int MaxInFlight() const { return maxInFlight_; }
  // The connection's JetStream context, for lookups beside the command path (BacklogPoller).
  const JetStreamContext& jetStream() const;

  // The work for one message: trace context, decoding, the delivery limit, dispatch, response,
  // settlement.
  void handleMessage(Delivery& msg);

  // The name of the durable consumer shared by `queueGroup`: the group's name with every
  // character a consumer name cannot hold ('.', '*', '>', white space, control bytes)
  // replaced by '_'.
  static std::string DurableName(std::string_view queueGroup);

 private:
  struct Handles;
  struct Target;
  struct Loss;
  class InHand;
  friend runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view, std::string_view,
                                                               std::string_view, CommandHandler&,
                                                               ConsumerOptions);
  Consumer(std::unique_ptr<Handles> handles, std::string subject, std::string queueGroup,
           CommandHandler& handler, ConsumerOptions options);

  // Sets up the server-side consumer, retrying until it works; none when `run` ended first.
  std::optional<Target> subscribe(const runkit::Context& run);
  runkit::Result<Target> subscribeOnce(const runkit::Context& run);
  // Takes commands from `target` until `run` ends (none) or the consumer is lost (the reason).
  std::optional<std::string> consume(const Target& target, const runkit::Context& run);
  // One line of taking commands: asks `puller` for one message at a time until `run` ends or
  // `loss` is set, then waits for its last request and hands back what that brings.
  void work(const Target& target, const runkit::Context& run, Puller& puller, Loss& loss,
            InHand& inHand);
  // Whether `target` is gone; asks the server at most every few seconds.
  bool targetGone(const Target& target);
  // Reports a failed subscription to the error reporter, when its cause is new.
  void reportSubscribeFailure(const runkit::Error& error);

  // Publishes `response` for `msg` and settles it by the outcome (see the header comment).
  // `what` names the response in the failure's log line ("", "sync " or "error ").
  void answer(Delivery& msg, const runkit::Context& ctx, std::string_view commandID,
              const runkit::nats::ServiceResponse& response, std::string_view replyTo,
              std::string_view what);
  void answerError(Delivery& msg, const runkit::nats::WorkflowCommand& command,
                   std::string_view errorCode, std::string_view errorMessage);
  // For a delivery after the first: publishes the answer an earlier delivery kept and settles
  // the message; false when there is none (or it cannot be sent and the delivery limit is
  // passed), and the command is to be handled as usual.
  bool answerFromKept(Delivery& msg, const runkit::nats::WorkflowCommand& command);
  // Acknowledges `msg`, whose answer failed for good, counting and logging it.
  void ackUnanswerable(Delivery& msg, std::string_view commandID);
  // Keeps `answer` of `msg` for its next delivery; false when it could not.
  bool keep(Delivery& msg, std::string_view commandID, const Answer& answer);
  std::string keptKey(const Delivery& msg) const;
  void handBack(Delivery& msg, std::string_view commandID);
  void refuseOverDelivered(Delivery& msg, const runkit::nats::WorkflowCommand& command);
  runkit::Result<runkit::nats::ServiceResponse> dispatch(
      const runkit::Context& ctx, const runkit::nats::WorkflowCommand& command);

  std::unique_ptr<Handles> h_;
  const std::string subject_;
  const std::string queueGroup_;
  CommandHandler* const handler_;
  Responder responder_;
  const int maxInFlight_;
  const uint64_t maxDeliveries_;
  KeptAnswers kept_;
  // Tells the keys of this process's kept answers from another's when there is no group (each
  // process then reads the stream with a consumer of its own).
  const std::string instance_;
  std::atomic<uint64_t> publishFailures_{0};
  std::atomic<uint64_t> permanentFailures_{0};
  std::atomic<uint64_t> transientFailures_{0};
  std::atomic<uint64_t> answersKept_{0};
  std::atomic<uint64_t> keptSent_{0};
  std::atomic<uint64_t> handBacks_{0};
  std::atomic<uint64_t> overDelivered_{0};
  std::atomic<bool> subscribed_{false};
  // The highest stream sequence taken, where a consumer of this process alone resumes.
  std::atomic<uint64_t> lastSequence_{0};
  std::atomic<int64_t> lastCheck_{0};  // steady-clock nanoseconds of the last targetGone lookup

  std::mutex runMu_;  // guards the fields below
  std::condition_variable runCv_;
  bool running_ = false;   // Start is past its beginning and has not returned
  bool closing_ = false;   // Close was called
  runkit::Canceler stop_;  // ends Start's taking of commands

  std::mutex readyMu_;
  std::vector<std::jthread> readyTasks_;

  std::mutex reportMu_;  // guards the two fields below
  std::function<void(const runkit::Error&)> report_;
  std::string reported_;  // the cause reported last in the current run of failures
};

// Connects to the NATS server(s) at `url` (several separated by commas) with
// `options.Connection` (runkit/nats/connection.h: reconnecting for ever unless it limits the
// attempts), obtains a JetStream context for its domain and builds the consumer (not yet
// subscribed). A lost connection is logged as "NATS connection to %s lost, reconnecting", its
// return as "NATS connection restored: reconnected to %s", and the client closing it for good
// as "NATS connection closed: reconnecting gave up (%s); /live now fails" (server URLs without
// user information). Errors: "failed to connect to NATS: %w" (the connection's own error text,
// which names the setting to fix); "failed to get JetStream context: %w" (the connection is
// closed first). `handler` is not owned and must outlive the consumer.
// `options.Responder` goes to its Responder; an empty command prefix there is taken from
// `subject`.
runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view url,
                                                      std::string_view subject,
                                                      std::string_view queueGroup,
                                                      CommandHandler& handler,
                                                      ConsumerOptions options = {});

}  // namespace keystrel::nats
