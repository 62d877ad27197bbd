// The answers of a Vault node that does not serve a request itself, as the real server gives
// them (see RULES.md, "Unavailable, standby and rate-limited nodes"): sealed, a standby that
// does not forward, a standby that knows no active node, and a rate-limit quota. The stand-in
// asks NodeFaults before it routes a request. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runkit/base/json.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing::standin {

// An answer of the node itself: a status, headers, and the error texts ({"errors":[...]}), or
// no body at all.
struct NodeAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<std::string>> errors;  // nullopt: no body
};

class NodeFaults {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` zero: until changed.
  void SetState(VaultStandin::NodeState state, std::string leader,
                std::chrono::milliseconds window);
  void SetQuota(std::optional<VaultStandin::RateLimitQuota> quota,
                std::chrono::milliseconds window);
  void Clear();

  // The node's own answer to an API request, or nullopt when it is to be handled as usual.
  // `path` is the logical path (after "/v1/"; a listing's ends in "/"), `target` the request
  // target as sent (for a redirect's Location). `headers` receives the quota's headers, which
  // an allowed request's answer carries too.
  std::optional<NodeAnswer> Intercept(const std::string& target, const std::string& path,
                                      std::vector<std::pair<std::string, std::string>>& headers);

 private:
  std::optional<NodeAnswer> applyQuota(const std::string& path, Clock::time_point now,
                                       std::vector<std::pair<std::string, std::string>>& headers);

  std::mutex mu_;
  VaultStandin::NodeState state_ = VaultStandin::NodeState::kActive;
  std::string leader_;
  std::optional<Clock::time_point> stateUntil_;
  std::optional<VaultStandin::RateLimitQuota> quota_;
  std::optional<Clock::time_point> quotaUntil_;
  // The quota's one bucket (every client of the stand-in comes from 127.0.0.1).
  std::optional<Clock::time_point> windowStart_;
  int tokens_ = 0;
  std::optional<Clock::time_point> blockedAt_;
};

// Applies one admin request (PUT/DELETE "/_standin/<what>" with a JSON body) to `standin`;
// the status and error of the answer (204 and "" on success).
std::pair<int, std::string> AdminRequest(VaultStandin& standin, const std::string& method,
                                         const std::string& what, const runkit::Json& body);

}  // namespace keystrel::testing::standin
