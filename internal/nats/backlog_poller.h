// BacklogPoller: reads the queue group's durable consumer from the NATS server every few
// seconds, on a thread of its own, so that the commands waiting for the group show in the
// metrics at no cost to the command path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace keystrel::nats {

struct JetStreamContext;  // libnats's connection and JetStream context (libnats.h)

// How often the poller keystrel runs reads its consumer.
inline constexpr std::chrono::seconds kBacklogPollInterval{5};
// After a failed reading the next comes sooner, so that the first one after start-up (while the
// consumer is being set up) is not a whole interval late.
inline constexpr std::chrono::seconds kBacklogRetryInterval{1};
// The longest one reading waits for the server.
inline constexpr std::chrono::seconds kBacklogLookupWait{2};

// What the server says of a consumer.
struct ConsumerBacklog {
  uint64_t pending = 0;      // messages of the stream it has not delivered yet
  uint64_t ackPending = 0;   // delivered and not acknowledged yet
  uint64_t redelivered = 0;  // delivered more than once and not acknowledged yet
  uint64_t waiting = 0;      // pull requests waiting for messages

  bool operator==(const ConsumerBacklog&) const = default;
};

// One reading of consumer `durable` of `stream`, waiting at most kBacklogLookupWait. Errors: the
// client library's text ("consumer not found" among them).
runkit::Result<ConsumerBacklog> ReadBacklog(const JetStreamContext& js, const std::string& stream,
                                            const std::string& durable);

class BacklogPoller {
 public:
  // Starts the thread. It finds the stream that captures `subject` (again after a reading that
  // failed) and reads `durable` at once, then every `interval` (after a failure, every
  // kBacklogRetryInterval or `interval` when that is shorter), and hands each reading to
  // `report`. Once readings succeeded, the first failure after them is logged as
  // "Reading consumer %s failed, its backlog metrics keep their last values: %v". `js` must
  // outlive the poller.
  BacklogPoller(const JetStreamContext& js, std::string subject, std::string durable,
                std::chrono::milliseconds interval,
                std::function<void(const ConsumerBacklog&)> report);
  // Stops the thread and joins it (a reading under way ends within kBacklogLookupWait).
  ~BacklogPoller();
  BacklogPoller(const BacklogPoller&) = delete;
  BacklogPoller& operator=(const BacklogPoller&) = delete;

 private:
  void run();
  // One reading; false when it failed.
  bool readOnce(std::string& stream);

  const JetStreamContext& js_;
  const std::string subject_;
  const std::string durable_;
  const std::chrono::milliseconds interval_;
  const std::function<void(const ConsumerBacklog&)> report_;
  runkit::Context done_;
  runkit::Canceler stop_;
  bool reported_ = false;  // a reading succeeded once (the thread's own)
  bool failing_ = false;   // the last reading failed (the thread's own)
  std::thread thread_;
};

}  // namespace keystrel::nats
