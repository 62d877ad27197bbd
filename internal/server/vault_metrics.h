// VaultMetrics: what keystrel's requests to Vault and its Vault token look like from outside.
//
//   keystrel_vault_request_duration_seconds{method,path,status_class}
//       every request to Vault (each attempt of a request tried again counts on its own), from
//       sending to the end of the answer; method "GET", "LIST", "PUT", "POST", "DELETE" or
//       "other"; path the request's path template (VaultPathTemplate); status_class "2xx" to
//       "5xx", or "error" when no answer came
//   keystrel_vault_request_failures_total{cause}
//       failed requests by cause: "connection" (no answer: refused, reset, TLS, name lookup),
//       "timeout" (the request's own limit or the command's deadline ran out), "4xx", "5xx".
//       A 404 to a read or a list is no failure: it is how Vault says "nothing there"
//   keystrel_vault_token_expiry_timestamp_seconds
//       when the token expires, as Unix time; 0 before the first login or renewal and for a
//       token that never expires
//   keystrel_vault_token_last_renewal_timestamp_seconds
//       when the last login or renewal succeeded, as Unix time; 0 before the first
//
// Requests that keystrel itself abandoned (cancelled at shutdown) are not counted. Every label
// comes from a fixed set, so the number of series is bounded whatever the commands name.
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/vault/token_watcher.h"
#include "runkit/base/clock.h"
#include "runkit/http/client.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace keystrel::server {

// The template of Vault API path `path` (what follows "/v1/", without the query; empty segments
// are ignored): the first of the path shapes keystrel calls that fits it, with every name in it
// replaced by a placeholder ("auth/{mount}/role/{name}", never a role's or a secret's name), or
// "other" for a path of no known shape. {mount} and {path} stand for one or more segments, any
// other placeholder for exactly one.
std::string_view VaultPathTemplate(std::string_view path);

// Every value VaultPathTemplate gives, "other" last.
std::span<const std::string_view> VaultPathTemplates();

class VaultMetrics final : public runkit::http::RequestObserver, public vault::TokenWatcher {
 public:
  // Registers the metrics above in `registry` (which must outlive this). Observes the requests
  // to `address` ("http(s)://host:port" as the adapter sends to it): those whose URL starts
  // with `address` + "/v1/". Times of the token gauges come from `clock`.
  VaultMetrics(prometheus::Registry& registry, std::string address,
               runkit::Clock& clock = runkit::SystemClock());
  ~VaultMetrics() override;
  VaultMetrics(const VaultMetrics&) = delete;
  VaultMetrics& operator=(const VaultMetrics&) = delete;

  // For runkit::http (install with ObserverSlot::kMetrics); nullptr for requests elsewhere.
  std::unique_ptr<runkit::http::RequestScope> Start(const runkit::Context& ctx,
                                                    runkit::http::Request& req) override;

  void TokenRenewed(std::chrono::nanoseconds ttl) override;

  // The label sets, fixed.
  static constexpr std::array<std::string_view, 6> kMethods = {"GET",  "LIST",   "PUT",
                                                               "POST", "DELETE", "other"};
  static constexpr std::array<std::string_view, 6> kStatusClasses = {"1xx", "2xx", "3xx",
                                                                     "4xx", "5xx", "error"};
  enum Cause { kConnection, kTimeout, k4xx, k5xx, kCauses };
  static constexpr std::array<std::string_view, kCauses> kCauseNames = {"connection", "timeout",
                                                                        "4xx", "5xx"};

 private:
  class Scope;
  // The histogram of one method, template and status class (indices), made on first use.
  prometheus::Histogram& series(size_t method, size_t path, size_t statusClass);
  void failed(Cause cause);

  const std::string prefix_;  // address + "/v1/"
  runkit::Clock& clock_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::array<prometheus::Counter*, kCauses> failures_{};
  prometheus::Gauge& expiry_;
  prometheus::Gauge& lastRenewal_;

  std::mutex mu_;  // serialises making series; reading them is lock-free
  std::unique_ptr<std::atomic<prometheus::Histogram*>[]> series_;
};

}  // namespace keystrel::server
