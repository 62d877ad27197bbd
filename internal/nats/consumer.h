// Consumer: keystrel's only inbound command path. It joins a queue group on a JetStream
// subject, decodes each delivered message into a WorkflowCommand, dispatches it to the
// CommandHandler, publishes the response through its Responder and acknowledges the message.
//
// The server-side JetStream consumer is a durable push consumer shared by every keystrel
// process of a queue group, so that several processes share the commands, stopping one does not
// stop the others, a command published while none runs is answered by the next one to start,
// and a restart never replays what was acknowledged:
// - Start finds the stream that captures `subject` and looks up the durable consumer named
//   after the queue group (DurableName). If it is missing, Start creates it: deliver group =
//   queue group, a fresh inbox as deliver subject, filter = `subject`, explicit acknowledgement,
//   delivery of everything the stream holds at creation, and an acknowledgement wait of
//   kAckWait, well above the 30-second command deadline plus the 10 seconds an error response
//   may take, so a command still being worked on is never handed to a second process. When two
//   processes create it at once, the one that loses uses the winner's consumer.
// - Start then subscribes bound to that consumer (stream and consumer named, manual
//   acknowledgement). Because the client library did not create the consumer, unsubscribing at
//   shutdown leaves it in place for the rest of the group. (The library's own default for a
//   queue subscription creates the durable itself and deletes it on unsubscribe, which would cut
//   off every other process of the group.)
// - With an empty queue group there is no group to share with: Start subscribes with the
//   library's defaults (an ephemeral consumer that lives as long as the subscription).
//
// Messages arrive one at a time on the library's delivery thread; handleMessage does all of a
// message's work there. Every message is acknowledged exactly once, on every path, after its
// response was attempted; an exception escaping the handler is answered as a handler error
// ("handler_error") rather than ending the process or leaving the message unacknowledged.
//
// Thread-safe: Start runs on a thread of its own; Ready, Close, IsConnected and PublishFailures
// may be called from any thread at any time. The destructor requires that Start has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/nats/command_handler.h"
#include "internal/nats/responder.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/signal.h"
#include "runkit/nats/header_carrier.h"
#include "runkit/nats/records.h"
#include "runkit/server/consumer.h"

namespace keystrel::nats {

// How long the server waits for an acknowledgement before it redelivers a command.
inline constexpr std::chrono::seconds kAckWait{120};
// The deadline of one command, and of the publication of an error response.
inline constexpr std::chrono::seconds kCommandTimeout{30};
inline constexpr std::chrono::seconds kErrorResponseTimeout{10};
// How often a Ready signal's task checks the connection.
inline constexpr std::chrono::milliseconds kReadyPollInterval{100};

// One delivered message as handleMessage sees it.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual std::string_view Data() const = 0;
  // The message's headers (empty when it has none).
  virtual runkit::nats::NatsHeaders& Headers() = 0;
  // The subject the message was published on ("" when unknown).
  virtual std::string_view Subject() const { return {}; }
  // A plain acknowledgement that does not wait for the server; its result is ignored.
  virtual void Ack() = 0;
};

class Consumer final : public runkit::server::Consumer {
 public:
  ~Consumer() override;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Subscribes (see the set-up above), logs "Subscribed to %s with queue group %s", blocks until
  // `ctx` ends, unsubscribes (a failure is logged as "Warning: failed to unsubscribe: %v"), waits
  // for the message being handled, if any, and returns no error. Fails with
  // "failed to subscribe: %w" when the subscription cannot be made.
  runkit::Status Start(const runkit::Context& ctx) override;

  // A new signal, closed once the connection is up: checked at once and then every
  // kReadyPollInterval by a task the consumer owns (stopped and joined by the destructor).
  runkit::SignalPtr Ready() override;

  // Closes the connection (pending acknowledgements are flushed first, briefly). Always
  // succeeds; any number of calls.
  runkit::Status Close() override;

  // The connection exists and the client reports it connected; false after Close.
  bool IsConnected() override;

  // How many responses (including error responses) failed to publish.
  uint64_t PublishFailures() const { return publish_failures_.load(); }
  // How many times a response's publish was tried again after a failure.
  uint64_t PublishRetries() const { return responder_.Retries(); }

  // The subscription callback's work for one message: trace context, decoding, dispatch,
  // response, acknowledgement.
  void handleMessage(Delivery& msg);

  // The name of the durable consumer shared by `queueGroup`: the group's name with every
  // character a consumer name cannot hold ('.', '*', '>', white space, control bytes)
  // replaced by '_'.
  static std::string DurableName(std::string_view queueGroup);

 private:
  struct Handles;
  friend runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view,
                                                               std::string_view,
                                                               std::string_view,
                                                               CommandHandler&,
                                                               ResponderSettings);
  Consumer(std::unique_ptr<Handles> handles, std::string subject, std::string queueGroup,
           CommandHandler& handler, ResponderSettings responderSettings);

  void sendErrorResponse(const runkit::nats::WorkflowCommand& command, std::string_view errorCode,
                         std::string_view errorMessage);
  runkit::Result<runkit::nats::ServiceResponse> dispatch(const runkit::Context& ctx,
                                                         const runkit::nats::WorkflowCommand& command);
  runkit::Status subscribe(runkit::SignalPtr done);

  std::unique_ptr<Handles> h_;
  const std::string subject_;
  const std::string queueGroup_;
  CommandHandler* const handler_;
  Responder responder_;
  std::atomic<uint64_t> publish_failures_{0};

  std::mutex ready_mu_;
  std::vector<std::jthread> ready_tasks_;
};

// Connects to the NATS server at `url` with the client library's default settings, obtains a
// JetStream context and builds the consumer (not yet subscribed). Errors: "failed to connect to
// NATS: %w"; "failed to get JetStream context: %w" (the connection is closed first).
// `handler` is not owned and must outlive the consumer. `responderSettings` go to its Responder.
runkit::Result<std::unique_ptr<Consumer>> NewConsumer(std::string_view url, std::string_view subject,
                                                      std::string_view queueGroup,
                                                      CommandHandler& handler,
                                                      ResponderSettings responderSettings = {});

}  // namespace keystrel::nats
