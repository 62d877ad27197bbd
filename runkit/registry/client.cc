#include "runkit/registry/client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "runkit/base/duration.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/http/client.h"
#include "runkit/registry/request_url.h"
#include "runkit/registry/uuid.h"

namespace runkit::registry {
namespace {

constexpr std::string_view kServicesPath = "/api/v1/registry/services";
constexpr long kFirstFailingStatus = 400;
// The heartbeat loop never sleeps longer than this in one go, so that huge intervals never
// overflow a wait and a clock step is noticed within the hour.
constexpr std::chrono::nanoseconds kMaxSleep = std::chrono::hours(1);

// Writes the comma first, so the object must already hold a member; ServiceJSON therefore writes
// "id" by hand.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  AppendJSONString(out, key);
  out += ':';
  AppendJSONString(out, value);
}

// start + k * step, saturated at the largest time.
int64_t TickTime(int64_t start, int64_t k, int64_t step) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing tests for overflow without causing it, and the max keeps the subtraction in range for
  // a negative start. If the largest value were 127, start 10, k 3 and step 40 would give (127 -
  // 10) / 3 = 39, and as 40 is more than 39 the result is 127 instead of 130.
  if (k > 0 && step > (kMax - std::max<int64_t>(start, 0)) / k) return kMax;
  return start + k * step;
}

}  // namespace

std::string ServiceJSON(const Service& s) {
  std::string out = "{\"id\":";
  AppendJSONString(out, s.ID);
  AppendMember(out, "name", s.Name);
  AppendMember(out, "type", s.Type);
  AppendMember(out, "endpoint", s.Endpoint);
  out += ",\"metadata\":";
  if (!s.Metadata) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *s.Metadata) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      AppendJSONString(out, v);
    }
    out += '}';
  }
  AppendMember(out, "status", s.Status);
  AppendMember(out, "heartbeat_at", FormatRFC3339NanoLocal(s.HeartbeatAt));
  AppendMember(out, "registered_at", FormatRFC3339NanoLocal(s.RegisteredAt));
  out += '}';
  return out;
}

Client::Client(std::string engineURL, std::string serviceName, std::string serviceType,
               std::string endpoint, std::optional<Metadata> metadata, Clock& clock,
               std::chrono::milliseconds requestTimeout)
    : engineURL_(std::move(engineURL)),
      serviceName_(std::move(serviceName)),
      serviceType_(std::move(serviceType)),
      endpoint_(std::move(endpoint)),
      metadata_(std::move(metadata)),
      clock_(clock),
      requestTimeout_(requestTimeout) {}

std::unique_ptr<Client> NewClient(std::string engineURL, std::string serviceName,
                                  std::string serviceType, std::string endpoint,
                                  std::optional<Metadata> metadata, Clock& clock,
                                  std::chrono::milliseconds requestTimeout) {
  return std::make_unique<Client>(std::move(engineURL), std::move(serviceName),
                                  std::move(serviceType), std::move(endpoint), std::move(metadata),
                                  clock, requestTimeout);
}

Result<long> Client::send(const Context& ctx, const std::string& method, const std::string& url,
                          const std::string* body, const char* createError, const char* sendError) {
  auto parsed = ParseRequestURL(url);
  if (!parsed) return Fail(Wrap(createError, parsed.error()));
  if (auto st = CheckSendable(*parsed); !st) return Fail(Wrap(sendError, st.error()));

  http::Request req;
  req.method = method;
  req.url = parsed->wire;
  req.followRedirects = true;
  req.pathAsIs = true;  // the URL is plain text: dot segments in a name stay as they are
  req.timeout = requestTimeout_;
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
    req.hasBody = true;
  } else if (method == "POST") {
    // An empty POST still says "Content-Length: 0", and carries no content type.
    req.hasBody = true;
    req.headers.emplace_back("Content-Type", "");
  }
  // The limit covers the whole exchange, redirects included, and shows as the context's
  // deadline error when it strikes.
  auto [limited, cancel] = WithTimeout(ctx, requestTimeout_);
  CancelOnExit release(cancel);
  auto resp = http::Send(limited, req);
  if (!resp) return Fail(Wrap(sendError, resp.error()));
  return resp->status;
}

Status Client::Register(const Context& ctx) {
  auto id = NewUUID();
  if (!id) return Fail(Wrap("failed to create service id", id.error()));
  Service service;
  service.ID = *id;
  service.Name = serviceName_;
  service.Type = serviceType_;
  service.Endpoint = endpoint_;
  service.Metadata = metadata_;
  service.Status = "active";
  service.RegisteredAt = clock_.Now();
  service.HeartbeatAt = clock_.Now();
  const std::string body = ServiceJSON(service);

  auto status = send(ctx, "POST", engineURL_ + std::string(kServicesPath), &body,
                     "failed to create request", "failed to register service");
  if (!status) return Fail(status.error());
  if (*status >= kFirstFailingStatus) {
    return Fail(Errorf("registration failed with status: {}", *status));
  }
  Logf("Service {} registered successfully at {}", serviceName_, endpoint_);
  return Ok();
}

Status Client::Heartbeat(const Context& ctx) {
  const std::string url =
      engineURL_ + std::string(kServicesPath) + "/" + serviceName_ + "/heartbeat";
  auto status = send(ctx, "POST", url, nullptr, "failed to create heartbeat request",
                     "failed to send heartbeat");
  if (!status) return Fail(status.error());
  if (*status >= kFirstFailingStatus) {
    Logf("Heartbeat failed with status: {} (service may need re-registration)", *status);
  }
  return Ok();
}

Status Client::Unregister(const Context& ctx) {
  const std::string url = engineURL_ + std::string(kServicesPath) + "/" + serviceName_;
  auto status = send(ctx, "DELETE", url, nullptr, "failed to create unregister request",
                     "failed to unregister service");
  if (!status) return Fail(status.error());
  return Ok();
}

void Client::Stop() {
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  // The cancelers run with stopMu_ held, which is not recursive, so they must not lead back on
  // this thread into a method that takes it.
  for (const auto& [id, cancel] : loops_) cancel();
}

bool Client::stopped() {
  std::lock_guard lock(stopMu_);
  return stopped_;
}

// Checks the flag and inserts under one lock. With two separate locks, Stop could run in between
// and the new loop would never be cancelled.
bool Client::addLoop(uint64_t id, const Canceler& cancel) {
  std::lock_guard lock(stopMu_);
  if (stopped_) return false;
  loops_.emplace(id, cancel);
  return true;
}

void Client::removeLoop(uint64_t id) {
  std::lock_guard lock(stopMu_);
  loops_.erase(id);
}

void Client::StartHeartbeat(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds(0)) {
    Logf("Heartbeats disabled: heartbeat interval {} is not positive", FormatDuration(interval));
    return;
  }
  auto [loopCtx, cancel] = WithCancel(ctx);
  CancelOnExit release(cancel);
  uint64_t id;
  {
    std::lock_guard lock(stopMu_);
    id = nextLoop_++;
  }
  if (!addLoop(id, cancel)) return;
  // Destroyed before release, as it is declared later, so the canceler leaves loops_ before the
  // context is cancelled on return.
  struct Remove {
    Client* client;
    uint64_t id;
    ~Remove() { client->removeLoop(id); }
  } remove{this, id};

  // Ticks fall at start + k * step. After each heartbeat the next tick is the first one after
  // the moment the last was taken, so ticks missed during a slow heartbeat collapse into one.
  const int64_t step = interval.count();
  int64_t start = clock_.Now().UnixNano();
  int64_t k = 1;
  while (!loopCtx.Done()) {
    int64_t now = clock_.Now().UnixNano();
    int64_t due = TickTime(start, k, step);
    int64_t taken = now;
    while (now < due) {
      // With start 100, step 10 and k 3 the tick is due at 130; a clock reading 115 leaves 15,
      // more than one step, so the schedule restarts at 115 with its next tick at 125.
      if (due - now > step) {  // the clock went back: begin a fresh schedule from now
        start = now;
        k = 1;
        due = TickTime(start, k, step);
      }
      const auto wait = std::min(std::chrono::nanoseconds(due - now), kMaxSleep);
      if (!clock_.Sleep(loopCtx, wait)) return;
      now = clock_.Now().UnixNano();
      // Records the due time, not the wake-up time, so a late wake-up does not skip a tick.
      taken = due;
    }
    if (loopCtx.Done()) return;
    if (Status st = Heartbeat(loopCtx); !st) {
      // Stop cancels the request in flight, so its failure is expected here and goes unlogged.
      if (stopped()) return;
      Logf("Heartbeat error: {}", st.error().message());
    }
    // With start 0 and step 10, a wake-up at 12 for tick 10 has taken 10, and k becomes 2. If that
    // heartbeat ends at 47, tick 20 has passed, so one goes out at once with taken 47, and k
    // becomes 5: the next is due at 50.
    k = (std::max(taken, start) - start) / step + 1;
  }
}

}  // namespace runkit::registry
