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
#include <functional>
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

// The steps of replacing a push durable that change what the server holds, in their order
// (see EnsurePullConsumer).
enum class ReplacementStep {
  kHoldBack,     // hold back the push consumer's deliveries
  kWait,         // wait for its processes to acknowledge what they hold
  kRecordStart,  // create the record of where the pull consumer starts
  kDeletePush,   // delete the push consumer
  kCreatePull,   // create the pull consumer (or create it again, see EnsurePullConsumer)
  kDropRecord,   // delete the record
};

// The name of the record consumer that a replacement of the push durable `durable` keeps
// while it runs: `durable` followed by "_push_replacement".
std::string ReplacementRecordName(const std::string& durable);

// The pull consumer EnsurePullConsumer finds or makes.
struct PullConsumerSettings {
  std::string stream;
  std::string subject;  // the filter subject
  // The durable's name; empty for an ephemeral consumer that only this process uses (the server
  // removes it a few seconds after its last request).
  std::string durable;
  // The acknowledgement wait. An existing durable with a longer wait is brought down to it; a
  // shorter one stays.
  std::chrono::nanoseconds ackWait{0};
  // The least number of unacknowledged messages the consumer must allow (0: the server's
  // default). An existing durable with a lower limit is raised to it.
  int64_t maxAckPending = 0;
  // How many pull requests the consumer keeps waiting at once (0: the server's default, 512).
  // The server cannot change this of an existing consumer: one with fewer is used as it is,
  // with a warning.
  int64_t maxWaiting = 0;
  // An ephemeral consumer starts after this stream sequence (0: with every message the stream
  // holds). Not used for a durable (see EnsurePullConsumer for where a new one starts).
  uint64_t startAfter = 0;
  // Replacing a push durable: how long to wait for its processes to acknowledge what they hold
  // while the count of their unacknowledged messages does not go down.
  std::chrono::nanoseconds quietWait{0};
  // Replacing a push durable: how long another process's replacement may make no progress
  // before this one takes it over (its process is taken to have died). Above the time one
  // request to the server may take.
  std::chrono::nanoseconds takeOverWait{std::chrono::seconds(5)};
  // For tests: called before each replacement step with that step. Returning false abandons
  // the call right there, as if the process had been killed (nothing is undone); it fails with
  // "abandoned before <step>". A test stops the process instead by ending the context.
  std::function<bool(ReplacementStep)> beforeStep;
};

// Makes sure the pull consumer `pull` describes exists and returns its name. A missing durable is
// created with explicit acknowledgement, filter `subject`, `ackWait`, `maxAckPending`,
// `maxWaiting` and delivery of every message the stream holds (or, while a replacement's record
// exists, from the stream sequence it records); losing the creation race to another process
// counts as success. An existing durable gets `ackWait` and `maxAckPending` in place (see
// PullConsumerSettings).
//
// A durable push consumer of that name (from an earlier release) is replaced without losing a
// command and without replaying what its processes acknowledged in order. Any number of
// processes may do this at once, and any may stop or die at any point: each looks at what the
// server holds, takes the one step that state calls for, and looks again.
//  1. Hold back the push consumer's deliveries: at most one unacknowledged message, and a rate
//     limit that lets through at most one more; its processes' acknowledgements keep working.
//     Its description records its earlier limits.
//  2. When processes are still bound to it and hold unacknowledged messages, wait until they
//     have acknowledged everything, until none is bound any more, or until the count has not
//     gone down for `quietWait` (or `ackWait` in all has passed).
//  3. Record its acknowledgement floor (the stream sequence up to which everything was
//     acknowledged) in a second pull consumer, ReplacementRecordName(durable), that starts right
//     after it. No process reads from it; it is the group's memory of where the pull consumer
//     starts, should the push consumer be gone and the pull consumer not made yet. Of several
//     processes recording at once exactly one succeeds, and owns the remaining steps; the
//     others wait for it, and take over when it makes no progress for `takeOverWait`. On a
//     work-queue stream, which holds only unacknowledged messages and refuses a second
//     consumer, no record is made.
//  4. Delete the push consumer.
//  5. Create the pull consumer starting at the recorded sequence.
//  6. Delete the record, once the pull consumer starts there.
// A call stopped by `ctx` while steps 1 and 2 are under way restores the push consumer's
// recorded limits, unless a record exists; from step 3 on the owner finishes the few remaining
// steps, and another call leaves them to it.
// A call that finds the push consumer held back (by a call that died) carries on from there.
// A record left beside a push consumer that is no longer held back is out of date (the earlier
// release went on after the replacement was given up) and is deleted. A pull consumer that
// would start before the record's sequence without having acknowledged up to it (made by
// something that did not know the record) is created again from there, with a warning.
// Messages above the floor that were never acknowledged are delivered again (at least once);
// any above it that were acknowledged out of order (a process died holding older ones while
// others went on), or whose acknowledgement arrived while the floor was recorded, are delivered
// a second time. Each step is logged.
//
// Fails with the JetStream error, with "replacing push consumer <durable> did not settle" when
// the server's state kept changing under it, or with the context's error when `ctx` ends
// before the call recorded the floor.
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
