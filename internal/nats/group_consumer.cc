#include "internal/nats/group_consumer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "internal/nats/libnats.h"
#include "runkit/base/duration.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Fail;
using runkit::Ok;

constexpr std::chrono::milliseconds kQuietPoll{100};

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
ConsumerInfoPtr LookUp(jsCtx* js, const std::string& stream, const std::string& consumer,
                       bool* missing, std::string* error) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  ConsumerInfoPtr info(ci);
  *missing = s != NATS_OK && (jerr == JSConsumerNotFoundErr || jerr == JSStreamNotFoundErr);
  if (s != NATS_OK) {
    if (!*missing && error != nullptr) *error = NatsErrorText(s);
    return nullptr;
  }
  return info;
}

// Where a consumer starts: its first stream sequence for delivery of every message (1) or from
// a sequence; 0 for the other policies, which name no sequence.
uint64_t StartOf(const jsConsumerInfo& ci) {
  if (ci.Config == nullptr) return 0;
  if (ci.Config->DeliverPolicy == js_DeliverAll) return 1;
  if (ci.Config->DeliverPolicy == js_DeliverByStartSequence) return ci.Config->OptStartSeq;
  return 0;
}

std::string_view DescriptionOf(const jsConsumerInfo& ci) {
  if (ci.Config == nullptr || ci.Config->Description == nullptr) return {};
  return ci.Config->Description;
}

// A new consumer's configuration: pull, explicit acknowledgement, filter `pull.subject`,
// starting at stream sequence `startSeq` (1 or less: with every message).
jsConsumerConfig PullConfig(const PullConsumerSettings& pull, uint64_t startSeq) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.FilterSubject = pull.subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  if (startSeq > 1) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = startSeq;
  } else {
    cc.DeliverPolicy = js_DeliverAll;
  }
  return cc;
}

// Creates the consumer `cc` describes; its name, or the server's error with its code in
// `*code`.
runkit::Result<std::string> Create(jsCtx* js, const std::string& stream, jsConsumerConfig cc,
                                   jsErrCode* code = nullptr) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &jerr);
  ConsumerInfoPtr info(ci);
  if (code != nullptr) *code = jerr;
  if (s == NATS_OK && info && info->Name != nullptr) return std::string(info->Name);
  return Fail(s == NATS_OK ? "no consumer name in the answer" : NatsErrorText(s));
}

// Creates the pull consumer `pull` describes starting at stream sequence `startSeq` (1 or less:
// with every message); returns its name.
runkit::Result<std::string> AddPull(jsCtx* js, const PullConsumerSettings& pull,
                                    uint64_t startSeq) {
  jsConsumerConfig cc = PullConfig(pull, startSeq);
  if (!pull.durable.empty()) cc.Durable = pull.durable.c_str();
  cc.AckWait = pull.ackWait.count();
  if (pull.maxAckPending > 0) cc.MaxAckPending = pull.maxAckPending;
  if (pull.maxWaiting > 0) cc.MaxWaiting = pull.maxWaiting;
  return Create(js, pull.stream, cc);
}

runkit::Status Update(jsCtx* js, const std::string& stream, jsConsumerConfig cc) {
  jsConsumerInfo* updated = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_UpdateConsumer(&updated, js, stream.c_str(), &cc, nullptr, &jerr);
  ConsumerInfoPtr release(updated);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  return Ok();
}

// Deletes `consumer`; true when this request deleted it, false when it was gone already.
runkit::Result<bool> Delete(jsCtx* js, const std::string& stream, const std::string& consumer) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  if (s == NATS_OK) return true;
  if (jerr == JSConsumerNotFoundErr) return false;
  return Fail(NatsErrorText(s));
}

// Gives an existing durable the settings `pull` asks for, where the server allows it. A
// failure leaves a working consumer, so it is only logged.
void AlignSettings(jsCtx* js, const PullConsumerSettings& pull, const jsConsumerInfo& ci) {
  if (ci.Config == nullptr) return;
  jsConsumerConfig cc = UpdatableConfig(ci);
  std::vector<std::string> changes;
  // A longer wait would hold a command lost with a dead connection back for longer than this
  // release promises; a shorter one was chosen on purpose (tests see redeliveries in seconds).
  if (pull.ackWait.count() > 0 && cc.AckWait > pull.ackWait.count()) {
    cc.AckWait = pull.ackWait.count();
    changes.push_back("acknowledgement wait " + runkit::FormatDuration(pull.ackWait));
  }
  if (pull.maxAckPending > 0 && cc.MaxAckPending < pull.maxAckPending) {
    cc.MaxAckPending = pull.maxAckPending;
    changes.push_back(fmt::format("unacknowledged limit {}", pull.maxAckPending));
  }
  if (!changes.empty()) {
    const std::string what = fmt::format("{}", fmt::join(changes, ", "));
    if (auto st = Update(js, pull.stream, cc); !st) {
      runkit::Logf("Warning: could not give consumer {} of stream {} the {}: {}", pull.durable,
                   pull.stream, what, st.error().message());
    } else {
      runkit::Logf("Consumer {} of stream {} now has the {}", pull.durable, pull.stream, what);
    }
  }
  if (pull.maxWaiting > 0 && ci.Config->MaxWaiting < pull.maxWaiting) {
    runkit::Logf(
        "Warning: consumer {} of stream {} keeps at most {} pull requests waiting, fewer than "
        "{}; the server cannot raise this limit of an existing consumer",
        pull.durable, pull.stream, ci.Config->MaxWaiting, pull.maxWaiting);
  }
}

// The hold-back's record of the push consumer's earlier limits, kept in its description.
constexpr std::string_view kHoldTag =
    "keystrel: held back while a pull consumer replaces it; it had max_ack_pending ";
constexpr std::string_view kHoldRate = ", rate_limit ";
constexpr std::string_view kHoldRest = "; ";
// How the description of a replacement's record begins.
constexpr std::string_view kRecordTag = "keystrel: pull consumer ";

struct Limits {
  int64_t maxAckPending = 0;  // 0: the server's default
  uint64_t rateLimit = 0;     // 0: none
  std::string description;
};

std::string HoldDescription(const Limits& was) {
  std::string d = fmt::format("{}{}{}{}", kHoldTag, was.maxAckPending, kHoldRate, was.rateLimit);
  if (!was.description.empty()) d += std::string(kHoldRest) + was.description;
  return d;
}

// The limits a hold-back recorded in `description`; none when it holds no such record.
std::optional<Limits> ParseHold(std::string_view description) {
  if (!description.starts_with(kHoldTag)) return std::nullopt;
  std::string_view rest = description.substr(kHoldTag.size());
  Limits was;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), was.maxAckPending);
  rest.remove_prefix(static_cast<size_t>(p - rest.data()));
  if (ec != std::errc() || !rest.starts_with(kHoldRate)) return Limits{};
  rest.remove_prefix(kHoldRate.size());
  auto [q, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), was.rateLimit);
  rest.remove_prefix(static_cast<size_t>(q - rest.data()));
  if (ec2 != std::errc()) return Limits{};
  if (rest.starts_with(kHoldRest)) was.description = rest.substr(kHoldRest.size());
  return was;
}

// Held back: the two limits of a hold-back, and its record of what they were.
bool IsHeld(const jsConsumerInfo& push) {
  return push.Config != nullptr && push.Config->MaxAckPending == 1 && push.Config->RateLimit == 1 &&
         ParseHold(DescriptionOf(push));
}

// What to restore once the hold-back is undone: the limits the consumer has now, or those a
// hold-back recorded. Limits of exactly one message and one bit per second without a record
// were left by the hold-back of an earlier build, which recorded nothing; the earlier releases
// ran with the server's defaults, which are restored then.
Limits EarlierLimits(const jsConsumerInfo& push) {
  Limits was;
  std::optional<Limits> recorded = ParseHold(DescriptionOf(push));
  was.description = recorded ? recorded->description : std::string(DescriptionOf(push));
  if (push.Config != nullptr && !(push.Config->MaxAckPending == 1 && push.Config->RateLimit == 1)) {
    was.maxAckPending = push.Config->MaxAckPending;
    was.rateLimit = push.Config->RateLimit;
  } else if (recorded) {
    was.maxAckPending = recorded->maxAckPending;
    was.rateLimit = recorded->rateLimit;
  }
  return was;
}

const char* StepName(ReplacementStep step) {
  switch (step) {
    case ReplacementStep::kHoldBack:
      return "holding back";
    case ReplacementStep::kWait:
      return "waiting";
    case ReplacementStep::kRecordStart:
      return "recording the start";
    case ReplacementStep::kDeletePush:
      return "deleting the push consumer";
    case ReplacementStep::kCreatePull:
      return "creating the pull consumer";
    case ReplacementStep::kDropRecord:
      return "deleting the record";
  }
  return "?";
}

// What a round saw of the group's durable and the record: enough to tell whether anything
// changed between two looks.
struct Seen {
  enum class Durable { kAbsent, kPush, kPull } durable = Durable::kAbsent;
  int64_t recordToken = 0;  // the record's token; 0 without a record
  bool operator==(const Seen&) const = default;
};

// One call's replacement of the push durable (see EnsurePullConsumer): each round looks at the
// durable and the record, and takes the one step that what it sees calls for.
//
// The process that made the record owns the replacement from there: only it deletes the push
// consumer and creates the pull consumer, for a 2.9 server that deletes a consumer while
// another request creates one of the same name can lose the new one's files (it is gone after
// the server's next restart). The record's max_waiting, a setting the server cannot change,
// holds the owner's token, so that of several processes recording at once exactly one succeeds.
// The others wait for it, and take over when it makes no progress for `takeOverWait`.
class Replacement {
 public:
  Replacement(jsCtx* js, const PullConsumerSettings& pull, const runkit::Context& ctx)
      : js_(js),
        pull_(pull),
        ctx_(ctx),
        record_(ReplacementRecordName(pull.durable)),
        token_(newToken()) {}

  runkit::Result<std::string> Run();

 private:
  // What a round does next.
  enum class Next { kLookAgain, kDone };
  using Step = runkit::Result<Next>;

  static int64_t newToken();
  Step round();
  Step stepPush(const jsConsumerInfo& push, const jsConsumerInfo* record, bool mine);
  Step stepAbsent(const jsConsumerInfo* record);
  Step stepPull(const jsConsumerInfo& durable, const jsConsumerInfo* record);
  // Creates the pull consumer starting at `start` (0: with every message).
  Step createPull(uint64_t start);
  // Called before each step: false when the test seam abandons the call there.
  bool before(ReplacementStep step);
  Step hold(const jsConsumerInfo& push);
  Step recordStart(const jsConsumerInfo& push);
  // Deletes a record that a push consumer no longer held back left behind.
  Step dropStaleRecord();
  // Waits while another process's replacement goes on (see the class comment).
  Step waitForOwner(const Seen& seen);
  // Waits as step 2 says; false when `ctx_` ended meanwhile.
  bool waitQuiet(int64_t pending);
  // `ctx_` ended before the floor was recorded: restores the push consumer's limits.
  void undo();
  void logDone(const jsConsumerInfo& durable);
  // The consumer `name`; null when it does not exist.
  runkit::Result<ConsumerInfoPtr> look(const std::string& name);
  // The record; null when there is none (a consumer of its name that keystrel did not make is
  // none).
  runkit::Result<ConsumerInfoPtr> lookRecord();
  runkit::Result<Seen> lookBoth();

  jsCtx* const js_;
  const PullConsumerSettings& pull_;
  const runkit::Context& ctx_;
  const std::string record_;
  const int64_t token_;
  std::optional<ReplacementStep> abandoned_;
  bool stopped_ = false;        // ctx_ ended; the call ends as soon as nothing is left undone
  bool tookPart_ = false;       // this call saw the push consumer or a record
  bool waited_ = false;         // this call waited since it last held the push consumer back
  bool workQueue_ = false;      // the stream refused the record: a work-queue stream
  int64_t takeOver_ = 0;        // the token of a record whose owner made no progress
  bool deletedPush_ = false;    // this call's request deleted the push consumer
  int64_t unacknowledged_ = 0;  // the push consumer's unacknowledged messages when deleted
  // Where the pull consumer starts, once this call deleted the push consumer.
  std::optional<uint64_t> knownStart_;
};

int64_t Replacement::newToken() {
  // The server keeps an array of max_waiting entries for each consumer, so the range is small;
  // a clash of two processes' tokens only makes both owners.
  constexpr int64_t kTokens = 65'536;
  std::random_device device;
  return std::uniform_int_distribution<int64_t>(1, kTokens)(device);
}

runkit::Result<ConsumerInfoPtr> Replacement::look(const std::string& name) {
  bool missing = false;
  std::string error;
  ConsumerInfoPtr ci = LookUp(js_, pull_.stream, name, &missing, &error);
  if (!ci && !missing) return Fail(error);
  // A 2.9 server answers with an empty configuration while it deletes and creates a consumer
  // of that name at once.
  if (ci && (ci->Config == nullptr || ci->Config->Durable == nullptr)) {
    return Fail(fmt::format("incomplete information about consumer {}", name));
  }
  return ci;
}

runkit::Result<ConsumerInfoPtr> Replacement::lookRecord() {
  auto found = look(record_);
  if (!found) return found;
  if (*found && !(IsPull(**found) && DescriptionOf(**found).starts_with(kRecordTag))) {
    return ConsumerInfoPtr();
  }
  return found;
}

runkit::Result<Seen> Replacement::lookBoth() {
  auto durable = look(pull_.durable);
  if (!durable) return Fail(durable.error());
  auto record = lookRecord();
  if (!record) return Fail(record.error());
  Seen seen;
  if (*durable) seen.durable = IsPull(**durable) ? Seen::Durable::kPull : Seen::Durable::kPush;
  if (*record) seen.recordToken = (*record)->Config->MaxWaiting;
  return seen;
}

bool Replacement::before(ReplacementStep step) {
  if (!pull_.beforeStep || pull_.beforeStep(step)) return true;
  abandoned_ = step;
  return false;
}

runkit::Result<std::string> Replacement::Run() {
  // A replacement takes about seven rounds; other processes' steps add some.
  constexpr int kMaxRounds = 40;
  // The server can fail a request for a moment while another process changes the same
  // consumer: the next round looks again, a few times in a row before the failure counts.
  constexpr int kMaxFailures = 5;
  int failures = 0;
  for (int n = 0; n < kMaxRounds; ++n) {
    Step step = round();
    if (abandoned_) return Fail(fmt::format("abandoned before {}", StepName(*abandoned_)));
    if (!step) {
      if (++failures >= kMaxFailures) return Fail(step.error());
      (void)ctx_.WaitFor(kQuietPoll);  // a stopped call goes on to the round that undoes
      continue;
    }
    failures = 0;
    if (*step == Next::kDone) {
      if (stopped_) return Fail(*ctx_.Err());
      return pull_.durable;
    }
  }
  return Fail(fmt::format("replacing push consumer {} did not settle", pull_.durable));
}

Replacement::Step Replacement::round() {
  // The durable first: once it is gone, the record that was made before is there (see
  // StepAbsent).
  auto durable = look(pull_.durable);
  if (!durable) return Fail(durable.error());
  auto found = lookRecord();
  if (!found) return Fail(found.error());
  const jsConsumerInfo* record = found->get();
  const jsConsumerInfo* d = durable->get();
  const bool mine = record != nullptr && record->Config->MaxWaiting == token_;
  if (record != nullptr || (d != nullptr && !IsPull(*d))) tookPart_ = true;
  if (ctx_.Done() && !mine && !knownStart_) {
    // Stopped before this call recorded the floor. Without a record, nothing is lost by
    // leaving the push consumer as it was, which an earlier release taking over again needs;
    // another process's record is its owner's to finish.
    if (record == nullptr && d != nullptr && !IsPull(*d)) undo();
    stopped_ = true;
    return Next::kDone;
  }
  if (d != nullptr && !IsPull(*d) && !IsHeld(*d) && record != nullptr) return dropStaleRecord();
  if (record != nullptr && !mine && record->Config->MaxWaiting != takeOver_) {
    Seen seen;
    if (d != nullptr) seen.durable = IsPull(*d) ? Seen::Durable::kPull : Seen::Durable::kPush;
    seen.recordToken = record->Config->MaxWaiting;
    return waitForOwner(seen);
  }
  if (d == nullptr) return stepAbsent(record);
  if (IsPull(*d)) return stepPull(*d, record);
  return stepPush(*d, record, mine);
}

Replacement::Step Replacement::waitForOwner(const Seen& seen) {
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < pull_.takeOverWait) {
    if (ctx_.WaitFor(kQuietPoll)) return Next::kLookAgain;
    auto now = lookBoth();
    if (now && !(*now == seen)) return Next::kLookAgain;
  }
  takeOver_ = seen.recordToken;
  runkit::Logf(
      "Taking over the replacement of push consumer {} of stream {}: the process that recorded "
      "its floor made no progress for {}",
      pull_.durable, pull_.stream, runkit::FormatDuration(pull_.takeOverWait));
  return Next::kLookAgain;
}

Replacement::Step Replacement::dropStaleRecord() {
  // The push consumer was looked at before the record: it may have been held back and the
  // record made in between. Still not held back now, after the record was seen, the
  // replacement was given up after its record was made, and the earlier release went on: the
  // record's floor is out of date.
  auto now = look(pull_.durable);
  if (!now) return Fail(now.error());
  if (!*now || IsPull(**now) || IsHeld(**now)) return Next::kLookAgain;
  auto gone = Delete(js_, pull_.stream, record_);
  if (!gone) return Fail(gone.error());
  if (*gone) {
    runkit::Logf(
        "Deleted record {} of stream {}: push consumer {} is no longer held back, so it is out "
        "of date",
        record_, pull_.stream, pull_.durable);
  }
  return Next::kLookAgain;
}

Replacement::Step Replacement::stepPush(const jsConsumerInfo& push, const jsConsumerInfo* record,
                                        bool mine) {
  if (!IsHeld(push)) {
    if (!before(ReplacementStep::kHoldBack)) return Next::kDone;
    return hold(push);
  }
  if (record != nullptr && !mine) {
    // Its owner made no progress: a new owner records the floor again, which the held-back
    // push consumer still shows.
    auto gone = Delete(js_, pull_.stream, record_);
    if (!gone) return Fail(gone.error());
    return Next::kLookAgain;
  }
  if (mine || workQueue_) {
    const uint64_t start = mine ? StartOf(*record) : 1;
    if (!before(ReplacementStep::kDeletePush)) return Next::kDone;
    auto deleted = Delete(js_, pull_.stream, pull_.durable);
    if (!deleted) return Fail(deleted.error());
    knownStart_ = start;
    if (*deleted) {
      deletedPush_ = true;
      unacknowledged_ = push.NumAckPending;
    }
    return createPull(start);
  }
  if (push.PushBound && push.NumAckPending > 0 && !waited_) {
    if (!before(ReplacementStep::kWait)) return Next::kDone;
    runkit::Logf(
        "Replacing push consumer {} of stream {} by a pull consumer: its deliveries are held "
        "back; waiting for its running processes to acknowledge {} commands",
        pull_.durable, pull_.stream, push.NumAckPending);
    waited_ = true;
    if (!waitQuiet(push.NumAckPending)) stopped_ = true;  // the next round undoes the hold-back
    return Next::kLookAgain;
  }
  if (!before(ReplacementStep::kRecordStart)) return Next::kDone;
  return recordStart(push);
}

Replacement::Step Replacement::hold(const jsConsumerInfo& push) {
  // At most one message unacknowledged at a time, and a rate limit of one bit per second, which
  // lets through at most the one message its burst allows. The server refuses to move the
  // deliver subject of a push consumer that processes are bound to, but it takes these changes.
  const std::string description = HoldDescription(EarlierLimits(push));
  jsConsumerConfig cc = UpdatableConfig(push);
  cc.MaxAckPending = 1;
  cc.RateLimit = 1;
  cc.Description = description.c_str();
  if (auto st = Update(js_, pull_.stream, cc); !st) return Fail(st.error());
  waited_ = false;
  return Next::kLookAgain;
}

Replacement::Step Replacement::recordStart(const jsConsumerInfo& push) {
  const uint64_t start = push.AckFloor.Stream + 1;
  const std::string description = fmt::format(
      "{}{} starts at stream sequence {} when it replaces the push consumer of that name; "
      "deleted once it does",
      kRecordTag, pull_.durable, start);
  jsConsumerConfig cc = PullConfig(pull_, 0);
  cc.Durable = record_.c_str();
  cc.Description = description.c_str();
  // Always from a sequence, also the first: the record is where it starts.
  cc.DeliverPolicy = js_DeliverByStartSequence;
  cc.OptStartSeq = start;
  cc.MaxWaiting = token_;
  jsErrCode code = static_cast<jsErrCode>(0);
  auto made = Create(js_, pull_.stream, cc, &code);
  if (made) {
    runkit::Logf(
        "Replacing push consumer {} of stream {} by a pull consumer: recorded its "
        "acknowledgement floor, stream sequence {}, in {}",
        pull_.durable, pull_.stream, start - 1, record_);
    return Next::kLookAgain;
  }
  if (code == JSConsumerWQMultipleUnfilteredErr || code == JSConsumerWQConsumerNotUniqueErr) {
    // A work-queue stream deletes each message once it is acknowledged: the pull consumer,
    // starting with every message left, starts right after the floor without a record.
    workQueue_ = true;
    return Next::kLookAgain;
  }
  // Another process recorded the floor first: the next round finds its record.
  auto record = lookRecord();
  if (record && *record) return Next::kLookAgain;
  return Fail(made.error());
}

Replacement::Step Replacement::stepAbsent(const jsConsumerInfo* record) {
  return createPull(record != nullptr ? StartOf(*record) : knownStart_.value_or(0));
}

Replacement::Step Replacement::createPull(uint64_t start) {
  if (!before(ReplacementStep::kCreatePull)) return Next::kDone;
  auto made = AddPull(js_, pull_, start);
  if (made) return Next::kLookAgain;
  // Another process may have created it first (perhaps differently): the next round looks at
  // it. Nothing there means the failure was real.
  auto durable = look(pull_.durable);
  if (durable && *durable) return Next::kLookAgain;
  return Fail(made.error());
}

Replacement::Step Replacement::stepPull(const jsConsumerInfo& durable,
                                        const jsConsumerInfo* record) {
  if (record == nullptr) {
    logDone(durable);
    AlignSettings(js_, pull_, durable);
    return Next::kDone;
  }
  const uint64_t start = StartOf(*record);
  const uint64_t own = StartOf(durable);
  if (own != 0 && own < start && durable.AckFloor.Stream + 1 < start) {
    // It would deliver again what the push consumer's processes acknowledged.
    if (!before(ReplacementStep::kCreatePull)) return Next::kDone;
    runkit::Logf(
        "Warning: pull consumer {} of stream {} starts at stream sequence {}, before sequence {} "
        "where push consumer {} left off; creating it again from there",
        pull_.durable, pull_.stream, own, start, pull_.durable);
    auto deleted = Delete(js_, pull_.stream, pull_.durable);
    if (!deleted) return Fail(deleted.error());
    auto made = AddPull(js_, pull_, start);
    if (!made) return Fail(made.error());
    return Next::kLookAgain;
  }
  if (!before(ReplacementStep::kDropRecord)) return Next::kDone;
  auto dropped = Delete(js_, pull_.stream, record_);
  if (!dropped) return Fail(dropped.error());
  return Next::kLookAgain;
}

bool Replacement::waitQuiet(int64_t pending) {
  const auto start = std::chrono::steady_clock::now();
  auto progress = start;
  while (pending > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - progress >= pull_.quietWait || now - start >= pull_.ackWait) break;
    if (ctx_.WaitFor(kQuietPoll)) return false;
    auto ci = look(pull_.durable);
    // Gone (another process replaced it), unreadable, no longer held back (a stopping process
    // undid it) or without processes that could acknowledge: the next round looks.
    if (!ci || !*ci || IsPull(**ci) || !IsHeld(**ci) || !(*ci)->PushBound) break;
    if ((*ci)->NumAckPending < pending) progress = std::chrono::steady_clock::now();
    pending = (*ci)->NumAckPending;
  }
  return true;
}

void Replacement::undo() {
  auto push = look(pull_.durable);
  if (!push || !*push || IsPull(**push) || !ParseHold(DescriptionOf(**push))) return;
  const Limits was = EarlierLimits(**push);
  jsConsumerConfig cc = UpdatableConfig(**push);
  cc.MaxAckPending = was.maxAckPending;
  cc.RateLimit = was.rateLimit;
  cc.Description = was.description.empty() ? nullptr : was.description.c_str();
  if (auto st = Update(js_, pull_.stream, cc); !st) {
    runkit::Logf(
        "Warning: stopped replacing push consumer {} of stream {}, but could not undo the "
        "hold-back of its deliveries: {}",
        pull_.durable, pull_.stream, st.error().message());
    return;
  }
  // Another process may have recorded the floor since the record was looked for: it goes on
  // with the replacement, which needs the push consumer held back.
  auto record = lookRecord();
  if (record && *record) {
    (void)hold(**push);
    return;
  }
  runkit::Logf(
      "Stopped replacing push consumer {} of stream {}: its deliveries are no longer held back",
      pull_.durable, pull_.stream);
}

void Replacement::logDone(const jsConsumerInfo& durable) {
  if (!tookPart_) return;
  const uint64_t start = StartOf(durable);
  std::string from = workQueue_   ? "with the first unacknowledged command"
                     : start == 0 ? "where it was made to start"
                                  : fmt::format("after stream sequence {}", start - 1);
  if (deletedPush_) {
    runkit::Logf(
        "Replaced push consumer {} of stream {} by a pull consumer starting {}; {} "
        "unacknowledged commands are delivered again",
        pull_.durable, pull_.stream, from, unacknowledged_);
  } else {
    runkit::Logf("Push consumer {} of stream {} is replaced by a pull consumer starting {}",
                 pull_.durable, pull_.stream, from);
  }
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
  std::string lookupError;
  if (LookUp(js, stream, durable, &missing, &lookupError)) return Ok();
  if (!lookupError.empty()) return Fail(lookupError);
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
  ConsumerInfoPtr release(ci);
  if (s == NATS_OK) return Ok();
  std::string addError = NatsErrorText(s);
  if (LookUp(js, stream, durable, &missing, nullptr)) return Ok();
  return Fail(addError);
}

std::string ReplacementRecordName(const std::string& durable) {
  return durable + "_push_replacement";
}

runkit::Result<std::string> EnsurePullConsumer(const JetStreamContext& context,
                                               const PullConsumerSettings& pull,
                                               const runkit::Context& ctx) {
  if (pull.durable.empty()) return AddPull(context.js, pull, pull.startAfter + 1);
  return Replacement(context.js, pull, ctx).Run();
}

bool ConsumerGone(const JetStreamContext& context, const std::string& stream,
                  const std::string& consumer) {
  jsCtx* js = context.js;
  bool missing = false;
  ConsumerInfoPtr ci = LookUp(js, stream, consumer, &missing, nullptr);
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
