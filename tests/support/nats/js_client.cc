#include "tests/support/nats/js_client.h"

#include <fmt/format.h>
#include <nats/nats.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "runkit/nats/nats_error.h"

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Json;
using runkit::Ok;
using runkit::Result;
using runkit::Status;
using runkit::nats::NatsErrorText;

constexpr std::chrono::milliseconds kPoll{20};

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

NatsHeaders HeadersOf(natsMsg* msg) {
  NatsHeaders out;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK) return out;
  for (int i = 0; i < count; ++i) {
    const char** values = nullptr;
    int n = 0;
    if (natsMsgHeader_Values(msg, keys[i], &values, &n) == NATS_OK) {
      for (int j = 0; j < n; ++j) out.emplace_back(keys[i], values[j]);
      free(static_cast<void*>(values));
    }
  }
  free(static_cast<void*>(keys));
  return out;
}

StoredMessage StoredOf(natsMsg* msg) {
  StoredMessage m;
  m.subject = natsMsg_GetSubject(msg);
  m.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  m.headers = HeadersOf(msg);
  return m;
}

}  // namespace

struct JetStreamClient::Handles {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ~Handles() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

JetStreamClient::JetStreamClient(std::unique_ptr<Handles> h, std::string stream)
    : h_(std::move(h)), stream_(std::move(stream)) {}

JetStreamClient::~JetStreamClient() = default;

Result<std::unique_ptr<JetStreamClient>> JetStreamClient::Connect(std::string_view url,
                                                                  std::string stream,
                                                                  const NatsClientAuth& auth) {
  auto h = std::make_unique<Handles>();
  std::string u(url);
  auto nc = ConnectClient(u, auth);
  if (!nc) return Fail("test client: connect " + u + ": " + nc.error().message());
  h->nc = *nc;
  natsStatus s = natsConnection_JetStream(&h->js, h->nc, nullptr);
  if (s != NATS_OK) return Fail("test client: JetStream context: " + NatsErrorText(s));
  return std::unique_ptr<JetStreamClient>(new JetStreamClient(std::move(h), std::move(stream)));
}

Status JetStreamClient::Publish(std::string_view subject, std::string_view data,
                                const NatsHeaders& headers) {
  std::string subj(subject);
  natsMsg* raw = nullptr;
  natsStatus s =
      natsMsg_Create(&raw, subj.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return Fail("test client: message: " + NatsErrorText(s));
  MsgPtr msg(raw);
  for (const auto& [k, v] : headers) {
    s = natsMsgHeader_Add(msg.get(), k.c_str(), v.c_str());
    if (s != NATS_OK) return Fail("test client: header " + k + ": " + NatsErrorText(s));
  }
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_PublishMsg(&ack, h_->js, msg.get(), nullptr, &jerr);
  jsPubAck_Destroy(ack);
  if (s != NATS_OK) {
    return Fail(fmt::format("test client: publish to {}: {} ({})", subj, NatsErrorText(s),
                            static_cast<int>(jerr)));
  }
  return Ok();
}

Status JetStreamClient::PublishPlain(std::string_view subject, std::string_view data) {
  std::string subj(subject);
  natsStatus s =
      natsConnection_Publish(h_->nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s == NATS_OK) s = natsConnection_FlushTimeout(h_->nc, kNatsWait.count());
  if (s != NATS_OK) return Fail("test client: plain publish: " + NatsErrorText(s));
  return Ok();
}

Result<StoredMessage> JetStreamClient::WaitForMessage(std::string_view subject,
                                                      std::chrono::milliseconds timeout) {
  std::string subj(subject);
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string last = "none yet";
  do {
    natsMsg* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetLastMsg(&raw, h_->js, stream_.c_str(), subj.c_str(), nullptr, &jerr);
    if (s == NATS_OK) {
      MsgPtr msg(raw);
      return StoredOf(msg.get());
    }
    if (s != NATS_NOT_FOUND) last = NatsErrorText(s);
    std::this_thread::sleep_for(kPoll);
  } while (std::chrono::steady_clock::now() < until);
  return Fail(fmt::format("test client: no message on {} within {} ms (last error: {})", subj,
                          timeout.count(), last));
}

Result<Json> JetStreamClient::WaitForJSON(std::string_view subject,
                                          std::chrono::milliseconds timeout) {
  auto msg = WaitForMessage(subject, timeout);
  if (!msg) return Fail(msg.error());
  auto doc = runkit::ParseJSON(msg->data);
  if (!doc) return Fail("test client: message on " + msg->subject + " is not JSON: " + msg->data);
  return doc;
}

namespace {

// What the stream holds on a subject filter: how many messages, on which subjects, and the
// stream's first and last sequence.
struct SubjectState {
  uint64_t count = 0;
  std::set<std::string> subjects;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
};

Result<SubjectState> StateOf(jsCtx* js, const std::string& stream, const std::string& subject) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, stream.c_str(), &o, &jerr);
  if (s != NATS_OK) return Fail("test client: stream info: " + NatsErrorText(s));
  SubjectState st;
  st.first_seq = si->State.FirstSeq;
  st.last_seq = si->State.LastSeq;
  if (si->State.Subjects != nullptr) {
    for (int i = 0; i < si->State.Subjects->Count; ++i) {
      st.count += si->State.Subjects->List[i].Msgs;
      st.subjects.insert(si->State.Subjects->List[i].Subject);
    }
  }
  jsStreamInfo_Destroy(si);
  return st;
}

// Reads up to `st.count` messages on `subject` through an ephemeral consumer; fails when no
// consumer can be made.
Result<std::vector<StoredMessage>> ReadThroughConsumer(jsCtx* js, const std::string& stream,
                                                       const std::string& subject,
                                                       const SubjectState& st) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Config.FilterSubject = subject.c_str();
  so.Config.DeliverPolicy = js_DeliverAll;
  so.Config.AckPolicy = js_AckNone;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) return Fail("test client: read subscription: " + NatsErrorText(s));
  std::vector<StoredMessage> out;
  auto until = std::chrono::steady_clock::now() + kNatsWait;
  while (out.size() < st.count && std::chrono::steady_clock::now() < until) {
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(&raw, sub, 200) != NATS_OK) continue;
    MsgPtr msg(raw);
    out.push_back(StoredOf(msg.get()));
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return out;
}

// Reads the messages on `st.subjects` one sequence at a time from the stream's leader: slower
// than a consumer, but it needs none. Right after a cluster lost a node, the server may place a
// new consumer on the node it has not yet noticed is gone, and every creation times out.
Result<std::vector<StoredMessage>> ReadBySequence(jsCtx* js, const std::string& stream,
                                                  const SubjectState& st) {
  std::vector<StoredMessage> out;
  for (uint64_t seq = st.first_seq; seq != 0 && seq <= st.last_seq; ++seq) {
    natsMsg* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&raw, js, stream.c_str(), seq, nullptr, &jerr);
    if (s == NATS_NOT_FOUND) continue;  // deleted from the stream
    if (s != NATS_OK) {
      return Fail(fmt::format("test client: message {}: {}", seq, NatsErrorText(s)));
    }
    MsgPtr msg(raw);
    if (st.subjects.contains(natsMsg_GetSubject(msg.get()))) out.push_back(StoredOf(msg.get()));
  }
  return out;
}

}  // namespace

Result<uint64_t> JetStreamClient::CountMessages(std::string_view subject) {
  auto st = StateOf(h_->js, stream_, std::string(subject));
  if (!st) return Fail(st.error());
  return st->count;
}

Result<std::vector<StoredMessage>> JetStreamClient::Messages(std::string_view subject) {
  std::string subj(subject);
  auto st = StateOf(h_->js, stream_, subj);
  if (!st) return Fail(st.error());
  if (st->count == 0) return std::vector<StoredMessage>{};
  auto out = ReadThroughConsumer(h_->js, stream_, subj, *st);
  if (!out) out = ReadBySequence(h_->js, stream_, *st);
  if (!out) return out;
  if (out->size() < st->count) {
    return Fail(
        fmt::format("test client: read {} of {} messages on {}", out->size(), st->count, subj));
  }
  return out;
}

Result<ConsumerCounters> JetStreamClient::Counters(std::string_view durable) {
  std::string name(durable);
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, h_->js, stream_.c_str(), name.c_str(), nullptr, &jerr);
  if (s != NATS_OK) {
    return Fail(fmt::format("test client: consumer {}: {} ({})", name, NatsErrorText(s),
                            static_cast<int>(jerr)));
  }
  ConsumerCounters c;
  c.num_pending = ci->NumPending;
  c.num_ack_pending = ci->NumAckPending;
  c.num_redelivered = ci->NumRedelivered;
  c.delivered = ci->Delivered.Consumer;
  c.delivered_stream = ci->Delivered.Stream;
  c.ack_floor = ci->AckFloor.Consumer;
  c.push_bound = ci->PushBound;
  jsConsumerInfo_Destroy(ci);
  return c;
}

Result<ConsumerCounters> JetStreamClient::WaitSettled(std::string_view durable, uint64_t delivered,
                                                      std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  Result<ConsumerCounters> c = Fail("not read");
  do {
    c = Counters(durable);
    if (c && c->delivered >= delivered && c->num_pending == 0 && c->num_ack_pending == 0) {
      return c;
    }
    std::this_thread::sleep_for(kPoll);
  } while (std::chrono::steady_clock::now() < until);
  if (!c) return c;
  return Fail(fmt::format(
      "test client: consumer {} did not settle: delivered={} (want >= {}) num_pending={} "
      "num_ack_pending={} num_redelivered={}",
      durable, c->delivered, delivered, c->num_pending, c->num_ack_pending, c->num_redelivered));
}

Status JetStreamClient::DeleteConsumer(std::string_view durable) {
  std::string name(durable);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(h_->js, stream_.c_str(), name.c_str(), nullptr, &jerr);
  if (s == NATS_OK || jerr == JSConsumerNotFoundErr) return Ok();
  return Fail("test client: delete consumer " + name + ": " + NatsErrorText(s));
}

}  // namespace keystrel::testing
