#include "bench/load/load_driver.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "runkit/nats/nats_error.h"

namespace keystrel::bench {
namespace {

using runkit::Fail;
using runkit::Ok;
using runkit::Result;
using runkit::Status;
using runkit::nats::NatsErrorText;
using Clock = std::chrono::steady_clock;

// Serves two purposes: JetStream drops a repeated message with the same value within its duplicate
// window, and OnPublishAck reads the command number back from it.
constexpr char kMsgIdHeader[] = "Nats-Msg-Id";
// The longest the publishing loop sleeps before it looks again for expired places and stalled
// publications, even when no callback wakes it.
constexpr std::chrono::milliseconds kTick{50};
constexpr uint64_t kSecretKeys = 1024;

// Parses the decimal number after the last '-' of `id` ("<run>-<n>"); false when there is none.
bool CommandNumber(std::string_view id, std::string_view runId, uint64_t* n) {
  if (id.size() <= runId.size() + 1 || id.substr(0, runId.size()) != runId ||
      id[runId.size()] != '-') {
    return false;
  }
  uint64_t v = 0;
  for (char c : id.substr(runId.size() + 1)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *n = v;
  return true;
}

}  // namespace

Result<Workload> ParseWorkload(std::string_view name) {
  if (name == "echo") return Workload::kEcho;
  if (name == "secrets") return Workload::kSecrets;
  if (name == "get") return Workload::kGet;
  if (name == "set") return Workload::kSet;
  if (name == "rotate") return Workload::kRotate;
  return Fail(fmt::format("unknown workload \"{}\" (echo, secrets, get, set, rotate)", name));
}

double LoadReport::Quantile(double q) const {
  if (latenciesUs.empty()) return 0;
  double pos = q * double(latenciesUs.size() - 1);
  return latenciesUs[size_t(std::llround(pos))];
}

std::string LoadReport::Summary() const {
  return fmt::format(
      "sent={} answered={} cmd/s={:.0f} p50={:.3f}ms p90={:.3f}ms p99={:.3f}ms max={:.3f}ms "
      "duplicates={} not_success={} missing={} republished={}",
      sent, answered, Throughput(), Quantile(0.5) / 1000, Quantile(0.9) / 1000,
      Quantile(0.99) / 1000, latenciesUs.empty() ? 0.0 : latenciesUs.back() / 1000, duplicates,
      notSuccess, missing.size(), republished);
}

// Everything the NATS callbacks and the publishing loop share. Command numbers run from 0:
// first the set-up command (kGet only), then the warm-up, then the measured commands.
struct LoadDriver::State {
  LoadDriver* owner = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;

  uint64_t setup = 0;  // commands before the warm-up
  uint64_t firstMeasured = 0;
  uint64_t total = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> sentAt;  // first publication
  std::vector<Clock::time_point> answerAt;
  std::vector<uint32_t> answers;
  std::vector<bool> stored;    // the stream acknowledged the publication
  std::vector<bool> released;  // no longer holds an in-flight place
  std::vector<bool> success;
  int inFlight = 0;
  uint64_t answeredTotal = 0;  // distinct commands answered, any phase
  uint64_t storedTotal = 0;
  uint64_t republished = 0;
  Clock::time_point lastStoreProgress = Clock::now();
  std::vector<uint64_t> retry;  // publications the library gave back as failed

  ~State() {
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }

  std::string InstanceID(uint64_t n) const {
    return fmt::format("{}-{}", owner->options_.runId, n);
  }

  std::string Command(uint64_t n, std::string* operation) const {
    const std::string id = InstanceID(n);
    std::string inputs;
    const Workload w = owner->options_.workload;
    if (w == Workload::kEcho) {
      *operation = "echo";
      inputs = R"({"message":"bench"})";
    } else if (w == Workload::kGet) {
      *operation = n < setup ? "set_secret" : "get_secret";
      inputs = n < setup ? R"({"key":"bench","value":"bench-value"})" : R"({"key":"bench"})";
    } else if (w == Workload::kSet) {
      *operation = "set_secret";
      inputs = fmt::format(R"({{"key":"k{}","value":"value-{}"}})", n % kSecretKeys, n);
    } else if (w == Workload::kRotate) {
      *operation = "rotate_approle_secret_id";
      inputs = fmt::format(R"({{"role_name":"load","metadata":{{"command":"{}"}}}})", id);
    } else {
      // A set and the get of the same key are neighbours, the set first.
      const bool set = n % 2 == 0;
      *operation = set ? "set_secret" : "get_secret";
      const uint64_t key = (n / 2) % kSecretKeys;
      inputs = set ? fmt::format(R"({{"key":"k{}","value":"value-{}"}})", key, n)
                   : fmt::format(R"({{"key":"k{}"}})", key);
    }
    return fmt::format(
        R"({{"command_id":"{0}","command_type":"service_task","instance_id":"{0}",)"
        R"("token_id":"t-{0}","node_id":"n1","service_name":"keystrel","operation":"{1}",)"
        R"("input_variables":{2},"created_at":"2024-05-01T10:00:00Z",)"
        R"("expires_at":"2024-05-01T10:05:00Z","retry_count":0,"max_retries":3}})",
        id, *operation, inputs);
  }

  // REQUIRES: mu held.
  void Release(uint64_t n) {
    if (!released[n]) {
      released[n] = true;
      --inFlight;
    }
  }

  void OnResponse(natsMsg* msg) {
    const auto now = Clock::now();
    std::string_view subject = natsMsg_GetSubject(msg);
    const std::string& prefix = owner->options_.responsePrefix;
    uint64_t n = 0;
    if (subject.size() <= prefix.size() + 1 ||
        !CommandNumber(subject.substr(prefix.size() + 1), owner->options_.runId, &n) ||
        n >= total) {
      return;
    }
    std::string_view data(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)));
    std::lock_guard lock(mu);
    if (answers[n]++ == 0) {
      answerAt[n] = now;
      success[n] = data.find(R"("status":"success")") != std::string_view::npos;
      ++answeredTotal;
      if (n >= firstMeasured) owner->answered_.fetch_add(1);
      Release(n);
      cv.notify_all();
    }
  }

  void OnPublishAck(natsMsg* msg, jsPubAck* pa) {
    const char* id = nullptr;
    uint64_t n = 0;
    if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) != NATS_OK ||
        !CommandNumber(id, owner->options_.runId, &n) || n >= total) {
      return;
    }
    std::lock_guard lock(mu);
    if (pa != nullptr) {
      lastStoreProgress = Clock::now();
      if (!stored[n]) {
        stored[n] = true;
        ++storedTotal;
        if (n >= firstMeasured) owner->sent_.fetch_add(1);
      }
    } else {
      retry.push_back(n);
    }
    cv.notify_all();
  }

  Status Publish(uint64_t n) {
    std::string operation;
    const std::string data = Command(n, &operation);
    const std::string subject = owner->options_.subjectPrefix + "." + operation;
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), int(data.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMsgIdHeader, InstanceID(n).c_str());
    if (s == NATS_OK) s = js_PublishMsgAsync(js, &msg, nullptr);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) return Fail("publish: " + NatsErrorText(s));
    return Ok();
  }

  // Re-publishes what failed or went unacknowledged too long. REQUIRES: mu not held.
  void RepublishStalled() {
    std::vector<uint64_t> again;
    {
      std::lock_guard lock(mu);
      again.swap(retry);
      const bool stalled = storedTotal < Published() &&
                           Clock::now() - lastStoreProgress > owner->options_.republishAfter;
      if (stalled) {
        for (uint64_t n = 0; n < published; ++n) {
          if (!stored[n]) again.push_back(n);
        }
        lastStoreProgress = Clock::now();
      }
    }
    if (again.empty()) return;
    // The library's own queue of unacknowledged publications is replaced by the new ones.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    for (uint64_t n : again) {
      if (Publish(n)) {
        std::lock_guard lock(mu);
        ++republished;
      }
    }
  }

  uint64_t Published() const { return published; }

  // Expires in-flight places held too long. REQUIRES: mu held.
  void ExpireSlots() {
    const auto limit = Clock::now() - owner->options_.slotTimeout;
    for (uint64_t n = 0; n < published; ++n) {
      if (!released[n] && sentAt[n] < limit) Release(n);
    }
  }

  // Publishes commands [from, to) with the in-flight bound, then waits until all of them are
  // answered or `wait` has passed since the last publication.
  void RunPhase(uint64_t from, uint64_t to, std::chrono::milliseconds wait) {
    const auto start = Clock::now();
    const double rate = owner->options_.rate;
    for (uint64_t n = from; n < to; ++n) {
      if (rate > 0) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(double(n - from) / rate)));
      }
      {
        std::unique_lock lock(mu);
        while (inFlight >= owner->options_.inFlight) {
          if (!cv.wait_for(lock, kTick, [&] { return inFlight < owner->options_.inFlight; })) {
            ExpireSlots();
            lock.unlock();
            RepublishStalled();
            lock.lock();
          }
        }
        ++inFlight;
        sentAt[n] = Clock::now();
        published = n + 1;
      }
      if (!Publish(n)) {
        std::lock_guard lock(mu);
        retry.push_back(n);
      }
      RepublishStalled();
    }
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      {
        std::unique_lock lock(mu);
        if (AllAnswered(from, to)) return;
        cv.wait_for(lock, kTick);
      }
      RepublishStalled();
    }
  }

  // REQUIRES: mu held.
  bool AllAnswered(uint64_t from, uint64_t to) const {
    for (uint64_t n = from; n < to; ++n) {
      if (answers[n] == 0) return false;
    }
    return true;
  }

  uint64_t published = 0;  // guarded by mu
};

namespace {

void OnResponseMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<LoadDriver::State*>(closure)->OnResponse(msg);
  natsMsg_Destroy(msg);
}

void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr*, void* closure) {
  static_cast<LoadDriver::State*>(closure)->OnPublishAck(msg, pa);
  natsMsg_Destroy(msg);
}

}  // namespace

LoadDriver::LoadDriver(LoadOptions options) : options_(std::move(options)) {}
// Defined here because unique_ptr needs the complete State to delete it.
LoadDriver::~LoadDriver() = default;

Result<LoadReport> LoadDriver::Run() {
  state_ = std::make_unique<State>();
  State& st = *state_;
  st.owner = this;
  st.setup = options_.workload == Workload::kGet ? 1 : 0;
  st.firstMeasured = st.setup + options_.warmup;
  st.total = st.firstMeasured + options_.count;
  st.sentAt.assign(st.total, Clock::time_point{});
  st.answerAt.assign(st.total, Clock::time_point{});
  st.answers.assign(st.total, 0);
  st.stored.assign(st.total, false);
  st.released.assign(st.total, false);
  st.success.assign(st.total, false);

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // A comma-separated list names the servers of a cluster.
  std::vector<std::string> urls;
  for (size_t at = 0; at <= options_.url.size();) {
    size_t comma = std::min(options_.url.find(',', at), options_.url.size());
    urls.push_back(options_.url.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
  // The driver outlives a restarting server: keep trying, quickly.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  if (s == NATS_OK) s = natsConnection_Connect(&st.nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return Fail("load driver: connect " + options_.url + ": " + NatsErrorText(s));

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = OnAck;
  jo.PublishAsync.AckHandlerClosure = &st;
  jo.PublishAsync.MaxPending = std::max(options_.inFlight * 2, 256);
  s = natsConnection_JetStream(&st.js, st.nc, &jo);
  if (s != NATS_OK) return Fail("load driver: JetStream context: " + NatsErrorText(s));

  const std::string responses = options_.responsePrefix + ".*";
  s = natsConnection_Subscribe(&st.sub, st.nc, responses.c_str(), OnResponseMsg, &st);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(st.sub, -1, -1);
  if (s == NATS_OK) s = natsConnection_Flush(st.nc);
  if (s != NATS_OK) return Fail("load driver: subscribe " + responses + ": " + NatsErrorText(s));

  if (st.firstMeasured > 0) {
    st.RunPhase(0, st.setup, options_.answerWait);
    st.RunPhase(st.setup, st.firstMeasured, options_.answerWait);
  }
  const auto start = Clock::now();
  st.RunPhase(st.firstMeasured, st.total, options_.answerWait);

  LoadReport r;
  std::lock_guard lock(st.mu);
  auto last = start;
  for (uint64_t n = st.firstMeasured; n < st.total; ++n) {
    if (st.stored[n]) ++r.sent;
    if (st.answers[n] == 0) {
      r.missing.push_back(st.InstanceID(n));
      continue;
    }
    ++r.answered;
    r.duplicates += st.answers[n] - 1;
    if (!st.success[n]) ++r.notSuccess;
    last = std::max(last, st.answerAt[n]);
    r.latenciesUs.push_back(
        std::chrono::duration<double, std::micro>(st.answerAt[n] - st.sentAt[n]).count());
  }
  std::sort(r.latenciesUs.begin(), r.latenciesUs.end());
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.republished = st.republished;
  return r;
}

Status PrepareStream(const std::string& url, const std::string& stream,
                     const std::string& subjectPrefix, const std::string& responsePrefix) {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK) return Fail("connect " + url + ": " + NatsErrorText(s));
  std::unique_ptr<natsConnection, decltype(&natsConnection_Destroy)> conn(nc,
                                                                          natsConnection_Destroy);
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) return Fail("JetStream context: " + NatsErrorText(s));
  std::unique_ptr<jsCtx, decltype(&jsCtx_Destroy)> ctx(js, jsCtx_Destroy);

  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &jerr);
  jsStreamInfo_Destroy(si);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    const std::string commands = subjectPrefix + ".>";
    const std::string answers = responsePrefix + ".>";
    const char* subjects[] = {commands.c_str(), answers.c_str(), "wf.reply.>"};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 3;
    cfg.Storage = js_FileStorage;
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    if (s != NATS_OK) return Fail("create stream " + stream + ": " + NatsErrorText(s));
    return Ok();
  }
  if (s != NATS_OK) return Fail("stream " + stream + ": " + NatsErrorText(s));

  jsConsumerNamesList* names = nullptr;
  s = js_ConsumerNames(&names, js, stream.c_str(), nullptr, &jerr);
  if (s == NATS_OK && names != nullptr) {
    for (int i = 0; i < names->Count; ++i) {
      (void)js_DeleteConsumer(js, stream.c_str(), names->List[i], nullptr, &jerr);
    }
  }
  jsConsumerNamesList_Destroy(names);
  s = js_PurgeStream(js, stream.c_str(), nullptr, &jerr);
  if (s != NATS_OK) return Fail("purge stream " + stream + ": " + NatsErrorText(s));
  return Ok();
}

}  // namespace keystrel::bench
