#include "tests/support/vault/standin_faults.h"

#include <fmt/format.h>

#include <algorithm>

namespace keystrel::testing::standin {
namespace {

using NodeState = VaultStandin::NodeState;

bool Expired(const std::optional<NodeFaults::Clock::time_point>& until,
             NodeFaults::Clock::time_point now) {
  return until && now >= *until;
}

std::optional<NodeFaults::Clock::time_point> Until(std::chrono::milliseconds window) {
  if (window.count() <= 0) return std::nullopt;
  return NodeFaults::Clock::now() + window;
}

// Go's int(d.Seconds()): whole seconds, the fraction cut off.
std::string WholeSeconds(NodeFaults::Clock::duration d) {
  return std::to_string(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

NodeAnswer Errors(int status, std::string message) {
  return NodeAnswer{status, {}, std::vector<std::string>{std::move(message)}};
}

}  // namespace

void NodeFaults::SetState(NodeState state, std::string leader, std::chrono::milliseconds window) {
  std::lock_guard lock(mu_);
  state_ = state;
  leader_ = std::move(leader);
  while (!leader_.empty() && leader_.back() == '/') leader_.pop_back();
  stateUntil_ = state == NodeState::kActive ? std::nullopt : Until(window);
}

void NodeFaults::SetQuota(std::optional<VaultStandin::RateLimitQuota> quota,
                          std::chrono::milliseconds window) {
  std::lock_guard lock(mu_);
  quota_ = quota;
  quotaUntil_ = quota ? Until(window) : std::nullopt;
  windowStart_.reset();
  blockedAt_.reset();
}

void NodeFaults::Clear() {
  SetState(NodeState::kActive, "", {});
  SetQuota(std::nullopt, {});
}

std::optional<NodeAnswer> NodeFaults::Intercept(
    const std::string& target, const std::string& path,
    std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (Expired(stateUntil_, now)) {
    state_ = NodeState::kActive;
    stateUntil_.reset();
  }
  if (Expired(quotaUntil_, now)) {
    quota_.reset();
    quotaUntil_.reset();
  }
  // A sealed node has no quota configuration loaded: the seal answers first.
  if (state_ == NodeState::kSealed) return Errors(503, "Vault is sealed");
  if (std::optional<NodeAnswer> refused = applyQuota(path, now, headers)) return refused;
  switch (state_) {
    case NodeState::kStandby: {
      if (leader_.empty()) return Errors(503, "no active Vault instance found");
      NodeAnswer redirect{307, {{"Location", leader_ + target}}, std::nullopt};
      return redirect;
    }
    case NodeState::kNoActiveNode:
      return Errors(500, "local node not active but active cluster node not found");
    default:
      return std::nullopt;
  }
}

// The real server keeps a bucket of `rate` tokens per client that is filled again at the end
// of each interval since its first use; a denied client may also be blocked for a while.
std::optional<NodeAnswer> NodeFaults::applyQuota(
    const std::string& path, Clock::time_point now,
    std::vector<std::pair<std::string, std::string>>& headers) {
  if (!quota_) return std::nullopt;
  const VaultStandin::RateLimitQuota& q = *quota_;
  auto refused = [&](const std::string& retry_after) {
    NodeAnswer a = Errors(429, fmt::format("request path \"{}\": rate limit quota exceeded", path));
    if (q.response_headers) {
      a.headers = headers;
      a.headers.emplace_back("Retry-After", retry_after);
    }
    return a;
  };
  if (blockedAt_) {
    const Clock::time_point end = *blockedAt_ + q.block_interval;
    if (now < end) {
      headers.clear();  // a blocked client is told only when to come back
      return refused(WholeSeconds(end - now));
    }
    blockedAt_.reset();
  }
  const Clock::duration interval = q.interval.count() > 0
                                       ? Clock::duration(q.interval)
                                       : Clock::duration(std::chrono::seconds(1));
  if (!windowStart_ || now >= *windowStart_ + interval) {
    Clock::time_point start = windowStart_.value_or(now);
    while (now >= start + interval) start += interval;
    windowStart_ = start;
    tokens_ = q.rate;
  }
  const bool allowed = tokens_ > 0;
  if (allowed) --tokens_;
  // Read after the take, as the server does: a fresh bucket tells 59 of 60 seconds.
  const std::string reset = WholeSeconds(*windowStart_ + interval - Clock::now());
  if (q.response_headers) {
    headers = {{"X-Ratelimit-Limit", std::to_string(q.rate)},
               {"X-Ratelimit-Remaining", std::to_string(tokens_)},
               {"X-Ratelimit-Reset", reset}};
  }
  if (allowed) return std::nullopt;
  if (q.block_interval.count() > 0) {
    blockedAt_ = now;
    return refused(WholeSeconds(now + q.block_interval - Clock::now()));
  }
  return refused(reset);
}

namespace {

std::chrono::milliseconds Millis(const runkit::Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(it->get<int64_t>());
}

std::optional<NodeState> StateNamed(const std::string& name) {
  if (name == "active") return NodeState::kActive;
  if (name == "sealed") return NodeState::kSealed;
  if (name == "standby") return NodeState::kStandby;
  if (name == "no_active_node") return NodeState::kNoActiveNode;
  return std::nullopt;
}

}  // namespace

std::pair<int, std::string> AdminRequest(VaultStandin& standin, const std::string& method,
                                         const std::string& what, const runkit::Json& body) {
  const runkit::Json b = body.is_object() ? body : runkit::Json::object();
  if (what == "faults" && method == "DELETE") {
    standin.ClearFaults();
    return {204, ""};
  }
  if (what == "node" && method == "PUT") {
    std::optional<NodeState> state = StateNamed(b.value("state", ""));
    if (!state) return {400, "state must be active, sealed, standby or no_active_node"};
    standin.SetNodeState(*state, b.value("leader", ""), Millis(b, "window_ms"));
    return {204, ""};
  }
  if (what == "rate-limit" && method == "DELETE") {
    standin.SetRateLimitQuota(std::nullopt);
    return {204, ""};
  }
  if (what == "rate-limit" && method == "PUT") {
    VaultStandin::RateLimitQuota q;
    q.rate = b.value("rate", 1);
    q.interval = std::chrono::seconds(b.value("interval_s", 1));
    q.block_interval = std::chrono::seconds(b.value("block_interval_s", 0));
    q.response_headers = b.value("response_headers", true);
    if (q.rate < 1 || q.interval.count() < 1) return {400, "rate and interval_s must be 1 or more"};
    standin.SetRateLimitQuota(q, Millis(b, "window_ms"));
    return {204, ""};
  }
  if (what == "refuse" && method == "PUT") {
    if (!standin.RefuseConnectionsFor(Millis(b, "window_ms"))) return {409, "an outage is running"};
    return {204, ""};
  }
  if (what == "restart" && method == "PUT") {
    if (!standin.Restart(Millis(b, "down_ms"), Millis(b, "sealed_ms"))) {
      return {409, "an outage is running"};
    }
    return {204, ""};
  }
  return {404, fmt::format("no admin action {} {}", method, what)};
}

}  // namespace keystrel::testing::standin
