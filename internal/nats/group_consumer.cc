#include "internal/nats/group_consumer.h"

#include <memory>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Fail;
using runkit::Ok;

constexpr std::chrono::milliseconds kQuietPoll{100};

struct InfoDeleter {
  void operator()(jsConsumerInfo* ci) const { jsConsumerInfo_Destroy(ci); }
};
using InfoPtr = std::unique_ptr<jsConsumerInfo, InfoDeleter>;

// The consumer's configuration as the server reported it, ready to send back as an update. The
// name goes: with it the library asks for an API that a 2.9 server answers with "consumer name
// already in use"; the durable name identifies the consumer alone.
jsConsumerConfig UpdatableConfig(const jsConsumerInfo& ci) {
  jsConsumerConfig cc = *ci.Config;
  cc.Name = nullptr;
  return cc;
}

bool IsPull(const jsConsumerInfo& ci) {
  return ci.Config == nullptr || ci.Config->DeliverSubject == nullptr ||
         ci.Config->DeliverSubject[0] == '\0';
}

// The consumer's information; null with `*missing` set when the server says it does not exist,
// null with an error in `*error` when the lookup failed otherwise.
InfoPtr LookUp(jsCtx* js, const std::string& stream, const std::string& consumer, bool* missing,
               std::string* error) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  InfoPtr info(ci);
  *missing = s != NATS_OK && (jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr);
  if (s != NATS_OK) {
    if (!*missing && error != nullptr) *error = NatsErrorText(s);
    return nullptr;
  }
  return info;
}

// Creates the pull consumer `pull` describes starting at stream sequence `startSeq` (1 or less:
// with every message); returns its name.
runkit::Result<std::string> AddPull(jsCtx* js, const PullConsumerSettings& pull,
                                    uint64_t startSeq) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  if (!pull.durable.empty()) cc.Durable = pull.durable.c_str();
  cc.FilterSubject = pull.subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = pull.ackWait.count();
  if (pull.maxAckPending > 0) cc.MaxAckPending = pull.maxAckPending;
  if (startSeq > 1) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = startSeq;
  } else {
    cc.DeliverPolicy = js_DeliverAll;
  }
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(&ci, js, pull.stream.c_str(), &cc, nullptr, &jerr);
  InfoPtr info(ci);
  if (s == NATS_OK && info && info->Name != nullptr) return std::string(info->Name);
  std::string error = s == NATS_OK ? "no consumer name in the answer" : NatsErrorText(s);
  if (pull.durable.empty()) return Fail(error);
  // Another process of the group created it first (perhaps from another start sequence): its
  // consumer is the group's.
  bool missing = false;
  InfoPtr other = LookUp(js, pull.stream, pull.durable, &missing, nullptr);
  if (other && IsPull(*other)) return pull.durable;
  return Fail(error);
}

void RaiseAckPendingLimit(jsCtx* js, const PullConsumerSettings& pull, const jsConsumerInfo& ci) {
  if (pull.maxAckPending <= 0 || ci.Config == nullptr ||
      ci.Config->MaxAckPending >= pull.maxAckPending) {
    return;
  }
  jsConsumerConfig cc = UpdatableConfig(ci);
  cc.MaxAckPending = pull.maxAckPending;
  jsConsumerInfo* updated = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_UpdateConsumer(&updated, js, pull.stream.c_str(), &cc, nullptr, &jerr);
  InfoPtr release(updated);
  if (s != NATS_OK) {
    // The consumer still works, only with room for fewer commands in flight across the group.
    runkit::Logf("Warning: could not raise the unacknowledged limit of consumer {} to {}: {}",
                 pull.durable, pull.maxAckPending, NatsErrorText(s));
  }
}

// Holds back the push consumer's deliveries while its processes finish: at most one message
// unacknowledged at a time, and a rate limit of one bit per second, which lets through at most
// the one message its burst allows. The server refuses to move the deliver subject of a push
// consumer that processes are bound to, but it takes these two changes.
runkit::Status HoldBackDeliveries(jsCtx* js, const PullConsumerSettings& pull,
                                  const jsConsumerInfo& ci) {
  jsConsumerConfig cc = UpdatableConfig(ci);
  cc.MaxAckPending = 1;
  cc.RateLimit = 1;
  jsConsumerInfo* updated = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_UpdateConsumer(&updated, js, pull.stream.c_str(), &cc, nullptr, &jerr);
  InfoPtr release(updated);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  return Ok();
}

// Waits while the push consumer's processes acknowledge what they hold (see quietWait).
runkit::Status WaitQuiet(jsCtx* js, const PullConsumerSettings& pull, int64_t pending,
                         const runkit::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  while (pending > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - progress >= pull.quietWait || now - start >= pull.ackWait) break;
    if (ctx.WaitFor(kQuietPoll)) return Fail(*ctx.Err());
    bool missing = false;
    InfoPtr ci = LookUp(js, pull.stream, pull.durable, &missing, nullptr);
    if (!ci) break;             // gone (another process replaced it) or unreadable: go on and see
    if (!ci->PushBound) break;  // its processes are gone: nobody can acknowledge any more
    if (ci->NumAckPending < pending) progress = std::chrono::steady_clock::now();
    pending = ci->NumAckPending;
  }
  return Ok();
}

runkit::Result<std::string> ReplacePush(jsCtx* js, const PullConsumerSettings& pull, InfoPtr push,
                                        const runkit::Context& ctx) {
  if (push->PushBound && push->NumAckPending > 0) {
    if (auto st = HoldBackDeliveries(js, pull, *push); !st) return Fail(st.error());
    runkit::Logf(
        "Replacing push consumer {} of stream {} by a pull consumer: its deliveries are held "
        "back; waiting for its running processes to acknowledge {} commands",
        pull.durable, pull.stream, push->NumAckPending);
    if (auto st = WaitQuiet(js, pull, push->NumAckPending, ctx); !st) return Fail(st.error());
  }
  bool missing = false;
  InfoPtr now = LookUp(js, pull.stream, pull.durable, &missing, nullptr);
  if (now && IsPull(*now)) return pull.durable;  // another process replaced it meanwhile
  if (now) push = std::move(now);
  const uint64_t floor = push->AckFloor.Stream;
  const int64_t unacknowledged = push->NumAckPending;
  if (!missing) {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteConsumer(js, pull.stream.c_str(), pull.durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK && jerr != JSConsumerNotFoundErr) return Fail(NatsErrorText(s));
  }
  auto made = AddPull(js, pull, floor + 1);
  if (!made) return made;
  runkit::Logf(
      "Replaced push consumer {} of stream {} by a pull consumer starting after stream "
      "sequence {}; {} unacknowledged commands are delivered again",
      pull.durable, pull.stream, floor, unacknowledged);
  return made;
}

}  // namespace

runkit::Result<std::string> FindStream(const JetStreamContext& context,
                                       const std::string& subject) {
  jsCtx* js = context.js;
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* list = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_StreamNames(&list, js, &o, &jerr);
  if (s == NATS_NOT_FOUND || (s == NATS_OK && (list == nullptr || list->Count == 0))) {
    jsStreamNamesList_Destroy(list);
    return Fail("no stream matches subject");
  }
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  std::string name = list->List[0];
  jsStreamNamesList_Destroy(list);
  return name;
}

runkit::Status EnsureGroupConsumer(const JetStreamContext& context, const std::string& stream,
                                   const std::string& subject, const std::string& queueGroup,
                                   const std::string& durable, std::chrono::nanoseconds ackWait) {
  jsCtx* js = context.js;
  bool missing = false;
  std::string lookup_error;
  if (LookUp(js, stream, durable, &missing, &lookup_error)) return Ok();
  if (!lookup_error.empty()) return Fail(lookup_error);
  natsInbox* raw = nullptr;
  natsStatus s = natsInbox_Create(&raw);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  InboxPtr inbox(raw);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.DeliverSubject = inbox.get();
  cc.DeliverGroup = queueGroup.c_str();
  cc.FilterSubject = subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckWait = ackWait.count();
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
  InfoPtr release(ci);
  if (s == NATS_OK) return Ok();
  std::string add_error = NatsErrorText(s);
  if (LookUp(js, stream, durable, &missing, nullptr)) return Ok();
  return Fail(add_error);
}

runkit::Result<std::string> EnsurePullConsumer(const JetStreamContext& context,
                                               const PullConsumerSettings& pull,
                                               const runkit::Context& ctx) {
  jsCtx* js = context.js;
  if (pull.durable.empty()) return AddPull(js, pull, pull.startAfter + 1);
  bool missing = false;
  std::string error;
  InfoPtr ci = LookUp(js, pull.stream, pull.durable, &missing, &error);
  if (!ci && !missing) return Fail(error);
  if (!ci) return AddPull(js, pull, 0);
  if (!IsPull(*ci)) return ReplacePush(js, pull, std::move(ci), ctx);
  RaiseAckPendingLimit(js, pull, *ci);
  return pull.durable;
}

bool ConsumerGone(const JetStreamContext& context, const std::string& stream,
                  const std::string& consumer) {
  jsCtx* js = context.js;
  bool missing = false;
  InfoPtr ci = LookUp(js, stream, consumer, &missing, nullptr);
  return missing;
}

runkit::Status DeleteConsumer(const JetStreamContext& context, const std::string& stream,
                              const std::string& consumer) {
  jsCtx* js = context.js;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  if (s == NATS_OK || jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr) return Ok();
  return Fail(NatsErrorText(s));
}

}  // namespace keystrel::nats
