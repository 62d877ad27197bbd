// The server-side JetStream consumers keystrel reads commands from, and the set-up that finds or
// makes them.
//
// A queue group of keystrel processes shares one durable pull consumer on the stream that
// captures the command subjects, named after the group and created by whichever process starts
// first. Each process asks it for as many messages as it can handle at that moment, so a
// stopping or dying process holds at most those few. Earlier releases used a durable push
// consumer of the same name instead; EnsurePullConsumer replaces such a consumer in place (see
// there). The benchmarks' baseline worker and the tests of that replacement still set up the
// push layout through EnsureGroupConsumer.
//
// Every function here makes blocking JetStream API requests under the client library's own time
// limit; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace keystrel::nats {

// libnats's connection and JetStream context (libnats.h); the functions here use its `js`.
struct JetStreamContext;

// The name of the stream that captures `subject`; "no stream matches subject" when none does.
runkit::Result<std::string> FindStream(const JetStreamContext& js, const std::string& subject);

// The push layout of earlier releases: makes sure `stream` has the durable push consumer
// `durable` with deliver group `queueGroup`, filter `subject`, explicit acknowledgement,
// delivery of all messages and `ackWait`, creating it when missing. Losing the creation race to
// another process counts as success: its consumer is the same.
runkit::Status EnsureGroupConsumer(const JetStreamContext& js, const std::string& stream,
                                   const std::string& subject, const std::string& queueGroup,
                                   const std::string& durable, std::chrono::nanoseconds ackWait);

// The pull consumer EnsurePullConsumer finds or makes.
struct PullConsumerSettings {
  std::string stream;
  std::string subject;  // the filter subject
  // The durable's name; empty for an ephemeral consumer that only this process uses (the server
  // removes it a few seconds after its last request).
  std::string durable;
  std::chrono::nanoseconds ackWait{0};
  // The least number of unacknowledged messages the consumer must allow (0: the server's
  // default). An existing durable with a lower limit is raised to it.
  int64_t maxAckPending = 0;
  // An ephemeral consumer starts after this stream sequence (0: with every message the stream
  // holds). Not used for a durable, which always starts with every message when it is new.
  uint64_t startAfter = 0;
  // Replacing a push durable: how long to wait for its processes to acknowledge what they hold
  // while the count of their unacknowledged messages does not go down.
  std::chrono::nanoseconds quietWait{0};
};

// Makes sure the pull consumer `pull` describes exists and returns its name. A missing durable is
// created with explicit acknowledgement, filter `subject`, `ackWait`, `maxAckPending` and
// delivery of every message the stream holds; losing the creation race to another process
// counts as success.
//
// A durable push consumer of that name (from an earlier release) is replaced without losing a
// command and without replaying what its processes acknowledged in order:
//  1. When processes are still bound to it and hold unacknowledged messages, its deliveries are
//     held back (at most one unacknowledged message, and a rate limit that lets through at most
//     one more; their acknowledgements keep working), and the call waits until they have
//     acknowledged everything, until none is bound any more, or until the count has not gone
//     down for `quietWait` (or `ackWait` in all has passed).
//  2. The push consumer's acknowledgement floor (the stream sequence up to which everything was
//     acknowledged) is read, the push consumer deleted and the pull consumer created to start
//     right after that floor.
// Messages above the floor that were never acknowledged are delivered again and answered (at
// least once); any above it that were acknowledged out of order (a process died holding older
// ones while others went on) are delivered a second time. Each step is logged.
//
// Fails with the JetStream error, or with the context's error when `ctx` ends while waiting.
runkit::Result<std::string> EnsurePullConsumer(const JetStreamContext& js,
                                               const PullConsumerSettings& pull,
                                               const runkit::Context& ctx);

// True when the server says that `consumer` of `stream` (or the stream itself) does not exist; a
// failed lookup (for example while disconnected) is not taken as proof and gives false.
bool ConsumerGone(const JetStreamContext& js, const std::string& stream,
                  const std::string& consumer);

// Deletes `consumer` of `stream`; an absent one is no error.
runkit::Status DeleteConsumer(const JetStreamContext& js, const std::string& stream,
                              const std::string& consumer);

}  // namespace keystrel::nats
