// JetStreamClient: the engine's side of the command path, for tests and benchmarks.
//
// It publishes commands through JetStream (waiting for the stream's acknowledgement), reads
// responses back from the stream (so a response published before the test started waiting is
// not missed), and reads a durable consumer's counters so a test can prove that every command
// was acknowledged exactly once and none was redelivered. Every wait is bounded.
//
//   auto client = server->Client();
//   ASSERT_TRUE((*client)->Publish(server->CommandSubject(), R"({"instance_id":"i1"})"));
//   auto resp = (*client)->WaitForJSON(NatsServer::ResponseSubject("i1"));
//   EXPECT_EQ((*resp)["status"], "success");
//
// Thread-safe for concurrent calls (the NATS connection is).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::testing {

// Header name and value pairs, in order; a name may repeat.
using NatsHeaders = std::vector<std::pair<std::string, std::string>>;

// The server-side state of a JetStream consumer.
struct ConsumerCounters {
  uint64_t num_pending = 0;       // messages of the stream not yet delivered
  int64_t num_ack_pending = 0;    // delivered, not yet acknowledged
  int64_t num_redelivered = 0;    // delivered more than once
  uint64_t delivered = 0;         // deliveries so far (consumer sequence)
  uint64_t delivered_stream = 0;  // stream sequence of the last delivery
  uint64_t ack_floor = 0;         // consumer sequence up to which all are acknowledged
  bool push_bound = false;        // a subscriber is bound to the consumer right now
};

// One message as read back from the stream.
struct StoredMessage {
  std::string subject;
  std::string data;
  NatsHeaders headers;
};

class JetStreamClient {
 public:
  // Connects to `url` (with `auth` for a secured server); `stream` is the stream responses are
  // read from.
  static runkit::Result<std::unique_ptr<JetStreamClient>> Connect(std::string_view url,
                                                                  std::string stream,
                                                                  const NatsClientAuth& auth = {});
  ~JetStreamClient();
  JetStreamClient(const JetStreamClient&) = delete;
  JetStreamClient& operator=(const JetStreamClient&) = delete;

  // Publishes `data` through JetStream to `subject` and waits for the stream's acknowledgement.
  runkit::Status Publish(std::string_view subject, std::string_view data,
                         const NatsHeaders& headers = {});
  // The same without JetStream (plain NATS publish, flushed).
  runkit::Status PublishPlain(std::string_view subject, std::string_view data);

  // The last message the stream holds on `subject`, waiting up to `timeout` for one to arrive.
  runkit::Result<StoredMessage> WaitForMessage(std::string_view subject,
                                               std::chrono::milliseconds timeout = kNatsWait);
  // WaitForMessage, with the data parsed as JSON.
  runkit::Result<runkit::Json> WaitForJSON(std::string_view subject,
                                           std::chrono::milliseconds timeout = kNatsWait);
  // Every message the stream holds on `subject` (wildcards allowed), oldest first. Read through
  // an ephemeral consumer, or message by message from the stream's leader when no consumer can
  // be made.
  runkit::Result<std::vector<StoredMessage>> Messages(std::string_view subject);
  // How many messages the stream holds on `subject` (wildcards allowed).
  runkit::Result<uint64_t> CountMessages(std::string_view subject);

  // The counters of consumer `durable` of the stream.
  runkit::Result<ConsumerCounters> Counters(std::string_view durable);
  // Polls the counters (bounded by `timeout`) until at least `delivered` messages were delivered
  // and nothing is pending or unacknowledged; returns the counters seen last, or an error naming
  // them when they never settled.
  runkit::Result<ConsumerCounters> WaitSettled(std::string_view durable, uint64_t delivered,
                                               std::chrono::milliseconds timeout = kNatsWait);

  // Deletes consumer `durable` of the stream (an absent one is no error).
  runkit::Status DeleteConsumer(std::string_view durable);

  const std::string& Stream() const { return stream_; }

 private:
  struct Handles;
  JetStreamClient(std::unique_ptr<Handles> h, std::string stream);
  std::unique_ptr<Handles> h_;
  std::string stream_;
};

}  // namespace keystrel::testing
