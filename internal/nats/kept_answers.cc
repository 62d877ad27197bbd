#include "internal/nats/kept_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/nats/libnats.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Context;
using runkit::Error;
using runkit::Fail;
using runkit::Ok;
using std::chrono::milliseconds;

constexpr std::string_view kBucketPrefix = "keystrel-answers";
constexpr const char* kSubjectHeader = "Keystrel-Subject";
constexpr const char* kStatusHeader = "Keystrel-Status";
constexpr const char* kDigestHeader = "Keystrel-Command-Digest";
// What the key-value layer marks a deleted entry with.
constexpr const char* kOperationHeader = "KV-Operation";
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{1000};
constexpr milliseconds kRemoveWait{2000};

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// Runs `attempt` (giving a status and the JetStream error code) until it succeeds, fails for
// good, or `ctx` ends; the last failure's text.
template <typename F>
runkit::Status Retrying(const Context& ctx, natsConnection* conn, F attempt) {
  milliseconds backoff = kFirstBackoff;
  while (true) {
    std::string error;
    bool again = true;
    if (!Connected(conn)) {
      error = "not connected to NATS";
    } else {
      jsErrCode jerr = static_cast<jsErrCode>(0);
      NatsErrorScope scope;
      natsStatus s = attempt(AttemptWait(ctx), &jerr);
      if (s == NATS_OK) return Ok();
      error = scope.Text(s);
      again = MayPass(s, jerr);
    }
    if (!again || ctx.WaitFor(backoff)) return Fail(error);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace

KeptAnswers::KeptAnswers(JetStreamContext* js, std::string bucket, std::chrono::seconds ttl)
    : js_(js), bucket_(std::move(bucket)), stream_("KV_" + bucket_), ttl_(ttl) {}

std::string KeptAnswers::BucketName(std::string_view queueGroup) {
  std::string name(kBucketPrefix);
  if (queueGroup.empty()) return name;
  name += '-';
  for (char c : queueGroup) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    name += ok ? c : '_';
  }
  return name;
}

uint64_t KeptAnswers::Digest(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string KeptAnswers::entrySubject(const std::string& key) const {
  return fmt::format("$KV.{}.{}", bucket_, key);
}

runkit::Status KeptAnswers::Ensure(const std::string& stream) {
  if (ensured_) return Ok();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_->js, stream_.c_str(), nullptr, &jerr);
  jsStreamInfo_Destroy(si);
  if (s == NATS_OK) {
    ensured_ = true;
    return Ok();
  }
  if (jerr != JSStreamNotFoundErr) return Fail(NatsErrorText(s));
  // The bucket holds what the response stream would: as safely as the command stream is held.
  si = nullptr;
  s = js_GetStreamInfo(&si, js_->js, stream.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = bucket_.c_str();
  cfg.Description = "answers keystrel could not publish, for the redelivery of their commands";
  cfg.History = 1;
  cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(ttl_).count();
  cfg.StorageType = si->Config != nullptr ? si->Config->Storage : js_FileStorage;
  cfg.Replicas = si->Config != nullptr ? static_cast<int>(si->Config->Replicas) : 1;
  jsStreamInfo_Destroy(si);
  kvStore* kv = nullptr;
  s = js_CreateKeyValue(&kv, js_->js, &cfg);
  kvStore_Destroy(kv);
  if (s != NATS_OK) {
    // Another process may have made it first, with settings of its own.
    std::string error = NatsErrorText(s);
    si = nullptr;
    natsStatus again = js_GetStreamInfo(&si, js_->js, stream_.c_str(), nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    if (again != NATS_OK) return Fail(error);
  } else {
    runkit::Logf("Created the key-value bucket {} for answers that could not be published",
                 bucket_);
  }
  ensured_ = true;
  return Ok();
}

runkit::Status KeptAnswers::Keep(const Context& ctx, const std::string& stream,
                                 const std::string& key, uint64_t digest, const Answer& answer) {
  const std::string subject = entrySubject(key);
  const std::string digestText = fmt::format("{:016x}", digest);
  std::string ensureError;
  auto st = Retrying(ctx, js_->conn, [&](milliseconds wait, jsErrCode* jerr) {
    if (!ensured_) {
      auto made = Ensure(stream);
      if (!made) {
        ensureError = made.error().message();
        return NATS_TIMEOUT;  // perhaps an election: tried again within the bound
      }
      ensureError.clear();
    }
    natsMsg* raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, answer.data.data(),
                                  static_cast<int>(answer.data.size()));
    MsgPtr msg(raw);
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, kSubjectHeader, answer.subject.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, kStatusHeader, answer.status.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(raw, kDigestHeader, digestText.c_str());
    if (s != NATS_OK) return s;
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    opts.MaxWait = wait.count();
    jsPubAck* ack = nullptr;
    s = js_PublishMsg(&ack, js_->js, raw, &opts, jerr);
    jsPubAck_Destroy(ack);
    // No responders: the bucket was deleted meanwhile; make it again.
    if (s == NATS_NO_RESPONDERS) ensured_ = false;
    return s;
  });
  if (!st) {
    return Fail(runkit::Wrap("failed to keep the answer",
                             ensureError.empty() ? st.error() : Error(ensureError)));
  }
  return Ok();
}

runkit::Result<std::optional<KeptAnswer>> KeptAnswers::Find(const Context& ctx,
                                                            const std::string& key,
                                                            uint64_t digest) {
  const std::string subject = entrySubject(key);
  MsgPtr found;
  bool absent = false;
  auto st = Retrying(ctx, js_->conn, [&](milliseconds wait, jsErrCode* jerr) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait.count();
    natsMsg* raw = nullptr;
    natsStatus s = js_GetLastMsg(&raw, js_->js, stream_.c_str(), subject.c_str(), &o, jerr);
    found.reset(raw);
    if (s != NATS_OK && (*jerr == JSNoMessageFoundErr || *jerr == JSStreamNotFoundErr)) {
      absent = true;
      return NATS_OK;
    }
    return s;
  });
  if (!st) return Fail(runkit::Wrap("failed to read the kept answers", st.error()));
  if (absent || !found) return std::optional<KeptAnswer>();
  natsMsg* m = found.get();
  if (!Header(m, kOperationHeader).empty()) return std::optional<KeptAnswer>();  // deleted
  if (Header(m, kDigestHeader) != fmt::format("{:016x}", digest)) {
    return std::optional<KeptAnswer>();  // kept for another command of the same sequence
  }
  KeptAnswer kept;
  kept.key = key;
  kept.answer.subject = std::string(Header(m, kSubjectHeader));
  kept.answer.status = std::string(Header(m, kStatusHeader));
  const char* data = natsMsg_GetData(m);
  int len = natsMsg_GetDataLength(m);
  if (data != nullptr && len > 0) kept.answer.data.assign(data, static_cast<size_t>(len));
  return std::optional<KeptAnswer>(std::move(kept));
}

void KeptAnswers::Remove(const KeptAnswer& kept) {
  // A purge marker replaces the entry (and is itself gone with the bucket's age limit): the
  // way the key-value layer deletes, which the bucket's settings allow.
  const std::string subject = entrySubject(kept.key);
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, nullptr, 0);
  MsgPtr msg(raw);
  if (s == NATS_OK) s = natsMsgHeader_Set(raw, kOperationHeader, "PURGE");
  if (s == NATS_OK) s = natsMsgHeader_Set(raw, "Nats-Rollup", "sub");
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = kRemoveWait.count();
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_PublishMsg(&ack, js_->js, raw, &opts, &jerr);
  jsPubAck_Destroy(ack);
  if (s != NATS_OK) {
    runkit::Logf("Warning: could not delete the kept answer {} of bucket {}: {}", kept.key, bucket_,
                 NatsErrorText(s));
  }
}

}  // namespace keystrel::nats
