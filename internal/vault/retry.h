// When the Vault adapter sends a request again: the failures that pass by themselves (a Vault
// restart, a leader change, a seal, a rate-limit quota), which requests may be sent again after
// which of them, and how long to wait in between.
//
// A failed attempt falls in one of three classes:
//   - not carried out: Vault surely did nothing with the request. No connection could be made;
//     or Vault's own refusals that come before any handler runs: 503 "Vault is sealed",
//     503 "no active Vault instance found" and "node is not active" (a standby that knows no
//     leader), 500 "local node not active but active cluster node not found" (a standby that
//     would forward but knows no active node), 429 (a rate-limit or lease-count quota), and a
//     307 of a standby that could not be followed (a second redirect).
//   - maybe carried out: the request may have been handled before the failure. The connection
//     broke before any byte of the answer, or 502, 504 or any other 503 (a proxy or load
//     balancer between keystrel and Vault).
//   - lasting: every other answer and failure (4xx, other 5xx, TLS, the request's own time
//     limit or the command's deadline). It is given back at once.
// Reads, lists, deletes and writes that replace a whole object are sent again after both
// transient classes. Writes that make something new each time they run (a secret ID, a
// rotated password, a login's token; vault_api.h's WithoutWriteReplays) are sent again only
// after "not carried out".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/time.h"
#include "runkit/http/client.h"

namespace keystrel::vault {

struct RetrySettings {
  int retries = 2;                           // sends after the first one; 0 sends each once
  std::chrono::milliseconds wait{1000};      // the wait before the first of them
  std::chrono::milliseconds maxWait{10000};  // no wait is longer (Retry-After aside)
};

enum class FailureClass { kLasting, kNotCarriedOut, kMaybeCarriedOut };

// The class of a transport failure of one attempt.
FailureClass ClassifyTransport(runkit::http::TransportFailure failure);
// The class of an answer with `status` whose Vault error texts are `errors`.
FailureClass ClassifyAnswer(long status, const std::vector<std::string>& errors);

// The wait before send number `n` + 1 (n = 1 before the first repeat): `wait` doubled n - 1
// times, at most `maxWait`, of which a random part in [half, all] is taken so that many
// clients do not come back at the same moment. `jitter` in [0, 1] picks the part.
std::chrono::milliseconds BackOff(const RetrySettings& settings, int n, double jitter);

// The wait a Retry-After header asks for: whole seconds ("3"), or an HTTP date
// ("Mon, 02 Jan 2006 15:04:05 GMT", as older Vault releases send it) less `now`, never
// negative. Nullopt for an absent or unreadable value.
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value, runkit::Time now);

}  // namespace keystrel::vault
