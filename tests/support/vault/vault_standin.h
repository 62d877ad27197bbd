// A stand-in for a HashiCorp Vault server, for tests and local runs: an HTTP server on a free
// loopback port that answers Vault's published HTTP API for every path keystrel uses, as the
// real server answers it (token checks, status codes, bodies, KV version 2, sys/mounts,
// sys/auth, policies with HCL parsing, AppRole, Kubernetes, JWT/OIDC, identity groups, the "ad"
// engine, token renew/revoke). It records every request, and can be told to fail or delay paths,
// to answer as a sealed, standby or rate-limited node does, and to refuse connections for a
// while or restart. These faults can be switched from the process too, over its admin path
// (main.cc).
//
// What a fresh stand-in holds, as a "vault server -dev" does: the secrets mounts "sys/",
// "cubbyhole/", "identity/" and "secret/" (KV version 2), the auth mount "token/", the policies
// "default" (Vault's built-in token self-service rules) and "root", and the root token. Every
// other mount (approle, kubernetes, jwt/oidc, ad, ...) must be enabled through sys/auth or
// sys/mounts first, as on a real server.
//
// Tokens are checked on every request except logins: a missing token, an unknown, revoked or
// expired one, and a token whose policies do not grant the path are refused with the real
// server's 403 answers. Policies are evaluated as Vault does for plain paths: exact rules first,
// then "*" and "+" rules by Vault's priority order, "deny" wins, a write needs "create" for a
// new object and "update" for an existing one on the paths that have an existence check
// (roles, key-value entries) and "update" elsewhere, sys/auth/<path> needs "sudo"; templated
// rules ("{{...}}") never match. Tokens from
// CreateToken and auth/token/create get "default" added unless they hold "root".
//
// Creates of what exists, updates that keep or reset fields, error texts and statuses follow the
// server's and plugins' own handlers; RULES.md beside this file lists each rule with its source.
// A path that is not clean ("//", ".", "..") is answered with the server's 301 to the cleaned
// path, as its HTTP layer does, before any token check.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/error.h"
#include "runkit/base/json.h"

namespace keystrel::testing {

struct RecordedRequest {
  std::string method;                          // "GET", "PUT", "POST", "DELETE", "LIST"
  std::string path;                            // the URL path as received, e.g. "/v1/sys/mounts/kv"
  std::string query;                           // raw query text without "?", e.g. "list=true"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // raw body
  int status = 0;  // the status answered; 0 while the request is still being handled

  // The body parsed as JSON (null when empty or not JSON).
  runkit::Json Json() const;
};

struct StandinResponse {
  int status = 0;
  runkit::Json body;  // null when the answer had no body
};

class VaultStandin {
 public:
  // A stand-in whose root token is `root_token`. Not started.
  explicit VaultStandin(std::string root_token = "root-token");
  // The same, with token lifetimes and KV times read from `clock` (e.g. a FakeClock), which
  // must outlive the stand-in.
  VaultStandin(std::string root_token, runkit::Clock& clock);
  ~VaultStandin();
  VaultStandin(const VaultStandin&) = delete;
  VaultStandin& operator=(const VaultStandin&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port) and serves on threads of its own. State
  // survives Stop and a later Start.
  runkit::Status Start(int port = 0);
  // Stops listening, closes every connection and joins every server thread. Idempotent.
  void Stop();

  int Port() const;
  std::string Address() const;  // "http://127.0.0.1:<port>"
  const std::string& RootToken() const;

  // Every request received since the last ClearRequests, in order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // Makes requests whose method matches `method` ("" for any; "LIST" also matches a GET with
  // list=true) and whose decoded path (after "/v1/") starts with `path_prefix` answer `status`
  // with {"errors":[message]} (an empty message gives {"errors":[]}), `times` times (-1: until
  // ClearFaults). Faulted requests are still recorded and change no state.
  void FailPath(std::string method, std::string path_prefix, int status, std::string message,
                int times = -1);
  // Delays answers to paths starting with `path_prefix` by `delay` (real time). Stop cuts a
  // delay short; the request then gets a 503 without body.
  void DelayPath(std::string path_prefix, std::chrono::milliseconds delay);
  // Ends every fault above and below (an outage of RefuseConnectionsFor runs to its end).
  void ClearFaults();

  // ---- A node that does not serve (RULES.md, "Unavailable, standby and rate-limited nodes").
  // Each holds for `window` (zero: until changed or ClearFaults), answers every API request
  // before the token check and routing, as the real server's HTTP layer and core do, and
  // changes no state; the requests are recorded with the status answered.
  enum class NodeState {
    kActive,
    kSealed,        // 503 {"errors":["Vault is sealed"]}
    kStandby,       // request forwarding off: 307 without a body, Location `leader` followed by the
                    // path and query; no leader: 503 {"errors":["no active Vault instance found"]}
    kNoActiveNode,  // a forwarding standby that knows no active node: 500 {"errors":["local
                    // node not active but active cluster node not found"]}
  };
  void SetNodeState(NodeState state, std::string leader = "",
                    std::chrono::milliseconds window = {});
  // A rate-limit quota on every path, checked before everything but the seal: `rate` requests
  // per `interval` (one bucket, since every client comes from 127.0.0.1, renewed every interval
  // from its first use), beyond which requests are answered 429 {"errors":["request path
  // \"<path>\": rate limit quota exceeded"]}; a client that broke it is refused for
  // `block_interval` when that is set. With `response_headers` (the server's
  // enable_rate_limit_response_headers) every answer carries X-Ratelimit-Limit, -Remaining and
  // -Reset, and a refusal Retry-After, in whole seconds as the server truncates them.
  struct RateLimitQuota {
    int rate = 1;
    std::chrono::seconds interval{1};
    std::chrono::seconds block_interval{0};
    bool response_headers = true;
  };
  void SetRateLimitQuota(std::optional<RateLimitQuota> quota,
                         std::chrono::milliseconds window = {});
  // Stops listening and closes every connection (requests being answered finish first), so
  // that clients are refused, for `window`, then listens on the same port again; the state
  // survives. Returns once connections are refused (over the admin path: at once); false, and
  // nothing happens, while an outage is still running.
  bool RefuseConnectionsFor(std::chrono::milliseconds window);
  // A restart as the real server's with auto-unseal: connections refused for `down`, then
  // sealed for `sealed`, then active, the state kept. As RefuseConnectionsFor otherwise.
  bool Restart(std::chrono::milliseconds down, std::chrono::milliseconds sealed);

  // Runs one request against the stand-in's state as if sent over HTTP with the root token
  // (path without "/v1/", e.g. "sys/mounts/kv"), without recording it and without faults.
  // For setting up and inspecting state in tests.
  StandinResponse Call(const std::string& method, const std::string& path,
                       const runkit::Json& body = nullptr, const std::string& query = "");

  // Creates a token with `policies` and `ttl` (renewable), as "auth/token/create" would.
  std::string CreateToken(std::vector<std::string> policies, std::chrono::seconds ttl);

  // Makes Kubernetes logins (on any Kubernetes auth mount) accept `jwt` as the token of the
  // service account `service_account` in `namespace_name`. The stand-in has no cluster to ask,
  // so every other JWT is refused as the cluster's token review would refuse it.
  void AddKubernetesToken(std::string jwt, std::string service_account, std::string namespace_name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keystrel::testing
