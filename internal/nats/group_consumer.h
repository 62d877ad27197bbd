// The server-side consumer a queue group of keystrel processes shares: one durable push
// consumer per group on the stream that captures the command subjects, created by whichever
// process starts first. The Consumer sets it up so; the benchmarks' baseline worker and the
// reliability tests set it up the same way through these functions.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <string>

#include "runkit/base/error.h"

namespace keystrel::nats {

// The name of the stream that captures `subject`; "no stream matches subject" when none does.
runkit::Result<std::string> FindStream(jsCtx* js, const std::string& subject);

// Makes sure `stream` has the durable push consumer `durable`: when it is missing, creates it
// with deliver group `queueGroup`, filter `subject`, explicit acknowledgement, delivery of all
// messages and `ackWait`. Losing the creation race to another process of the group counts as
// success: its consumer is the same.
runkit::Status EnsureGroupConsumer(jsCtx* js, const std::string& stream, const std::string& subject,
                                   const std::string& queueGroup, const std::string& durable,
                                   std::chrono::nanoseconds ackWait);

}  // namespace keystrel::nats
