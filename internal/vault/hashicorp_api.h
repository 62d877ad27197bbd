// HashiCorpVaultAPI: the VaultAPI adapter over Vault's published HTTP API, sent through the one
// HTTP client of runkit/http.
//
// Requests: a path P becomes "<address>/v1/P". The token travels in "X-Vault-Token" (left out
// while no token is set), the namespace in "X-Vault-Namespace" (left out when empty), and every
// request says "X-Vault-Request: true" as Vault's own clients do. Read is a GET, List a GET
// with the query "list=true", Write a PUT of the JSON payload (an absent payload is the body
// "null"), Delete a DELETE.
//
// Paths are checked before anything is sent, because parts of them come from commands: a path
// that holds a "." or ".." segment, or that names nothing (empty, or only "/"), is refused with
// the error `vault path "<path>" ...` and no request is made. Empty segments (a leading "/",
// "//" inside) are dropped and one trailing "/" is kept, as the server cleans every path it
// receives: "auth/approle//role" is sent as "auth/approle/role". Every byte a URL path cannot
// hold is percent-encoded ("%", "?", "#", blanks, control and non-ASCII bytes among them; "/"
// is kept), so a path can never carry a query or step outside the path its operation names.
//
// Answers: a status of 400 or more is an error whose text is that of Vault's Go client:
//   "Error making API request.\n\n[Namespace: <ns>\n]URL: <METHOD> <url>\nCode: <status>.
//    Errors:\n\n* <first error>* <second error>..."
// ("Raw Message:\n\n<body>" in place of the list when the body is not Vault's error JSON).
// Read and List treat a 404 whose body holds neither data nor warnings as "nothing there"
// (nullopt, no error), and an empty body as nullopt too. A redirect that is not followed (see
// below) is an error in the same form, since nothing was done. A transport failure reads
// `<Method> "<url>": <cause>` (cause: the HTTP client's text, or the context's error, which
// stays reachable through Error::Is).
//
// Failures that pass by themselves are tried again (retry.h says which, for which requests):
// up to RetrySettings::retries more sends, after jittered waits that double from
// RetrySettings::wait, or after what the answer's Retry-After asks when that is longer. No wait
// reaches past the request context's deadline: when the next send could not start before it,
// the last failure is given back as it is, and so it is after the last send. A request sent
// again carries the failure that caused it to its trace span ("retry" event), the count in
// RequestRetries() grows by one per send, and one log line names the method, the URL, each
// failed attempt and the outcome (never a token or a body). Logins are writes that make
// something new; so are the writes made under WithoutWriteReplays. A 307 (a standby Vault that
// does not forward) is followed once to its Location with the same method, body and headers.
//
// Settings read once, in NewHashiCorpVaultAPI, from the environment as Vault's own clients read
// them:
//   VAULT_ADDR             server address when the address argument is empty
//                          (default "https://127.0.0.1:8200")
//   VAULT_CACERT           PEM file of CA certificates to trust (wins over VAULT_CAPATH)
//   VAULT_CAPATH           folder of CA certificates to trust
//   VAULT_CLIENT_CERT      PEM client certificate for TLS client authentication
//   VAULT_CLIENT_KEY       PEM key of that certificate (both or neither must be set)
//   VAULT_CLIENT_TIMEOUT   limit of each request: whole seconds ("30") or a duration ("1m30s");
//                          default 60 seconds; the request context's deadline applies as well
//   VAULT_TLS_SERVER_NAME  name to send (SNI) and to verify in the server's certificate
//   VAULT_SKIP_VERIFY      "true"/"1"/"t" etc. turns TLS verification off; verified otherwise
// A value that cannot be used fails the construction.
//
// Thread-safe: any thread may call any method; the token may change (setToken, Login,
// RenewToken, RevokeToken) while other threads' requests are in flight, and each request
// carries the token that was current when it was built. Tokens never appear in error texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/vault/retry.h"
#include "internal/vault/token_watcher.h"
#include "internal/vault/vault_api.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "runkit/http/client.h"

namespace keystrel::vault {

// The settings of the Vault HTTP client behind the adapter.
struct VaultHTTPSettings {
  std::string address;  // "http(s)://host:port", no trailing "/v1"
  std::string namespaceName;
  runkit::http::TlsSettings tls;
  std::chrono::milliseconds timeout{60'000};
  RetrySettings retry;
};

class HashiCorpVaultAPI : public VaultAPI {
 public:
  // Prefer NewHashiCorpVaultAPI; this takes settings already checked. The waits between
  // sends run on `clock`, which must outlive the adapter.
  explicit HashiCorpVaultAPI(VaultHTTPSettings settings,
                             runkit::Clock& clock = runkit::SystemClock());
  HashiCorpVaultAPI(const HashiCorpVaultAPI&) = delete;
  HashiCorpVaultAPI& operator=(const HashiCorpVaultAPI&) = delete;

  runkit::Status Delete(const runkit::Context& ctx, const std::string& path) override;
  runkit::Result<std::optional<VaultSecret>> List(const runkit::Context& ctx,
                                                  const std::string& path) override;
  // PUT auth/<method>/login with `parameters`; on success the client holds the new token.
  // Errors: "vault login <method>: <cause>", "vault login <method>: no auth info returned"
  // (the token is then unchanged).
  runkit::Result<LoginResult> Login(const runkit::Context& ctx, const std::string& method,
                                    const runkit::Json& parameters) override;
  runkit::Result<std::optional<VaultSecret>> Read(const runkit::Context& ctx,
                                                  const std::string& path) override;
  // Sets `token`, then PUT auth/token/renew-self {"increment": <whole seconds>} with that token,
  // which Vault's default policy allows every token; on success the client holds the answer's
  // token and the lease duration is returned.
  // Errors: "vault renew token: <cause>", "vault renew token: no auth info returned".
  runkit::Result<std::chrono::nanoseconds> RenewToken(const runkit::Context& ctx,
                                                      const std::string& token,
                                                      std::chrono::nanoseconds increment) override;
  // Sets `token`, then PUT auth/token/revoke-self (no body) with that token. The client keeps
  // the revoked token afterwards.
  runkit::Status RevokeToken(const runkit::Context& ctx, const std::string& token) override;
  runkit::Result<std::optional<VaultSecret>> Write(const runkit::Context& ctx,
                                                   const std::string& path,
                                                   const runkit::Json& data) override;

  // Replaces the token that later requests carry.
  void setToken(const std::string& token);
  // The current token (for the store and for tests).
  std::string token() const;
  // Tells `watcher` (not owned; nullptr: nobody) of every later successful Login and RenewToken.
  void setTokenWatcher(TokenWatcher* watcher) { watcher_.store(watcher); }

  const VaultHTTPSettings& settings() const { return settings_; }

  // How many requests were sent again after a failure that may pass, since construction.
  uint64_t RequestRetries() const { return retries_.load(std::memory_order_relaxed); }

 private:
  // The answer's JSON body (nullopt when it has none, or for "nothing there"), or the failure.
  // `replayable`: whether a failure that may have been carried out allows another send.
  runkit::Result<std::optional<runkit::Json>> send(const runkit::Context& ctx,
                                                   const std::string& method,
                                                   const std::string& path, bool list,
                                                   const runkit::Json* body,
                                                   bool replayable = true);
  runkit::Result<std::optional<VaultSecret>> readLike(const runkit::Context& ctx,
                                                      const std::string& path, bool list);

  const VaultHTTPSettings settings_;
  runkit::Clock& clock_;
  std::atomic<uint64_t> retries_{0};
  mutable std::mutex mu_;  // guards token_
  std::string token_;
  std::atomic<TokenWatcher*> watcher_{nullptr};
};

// Builds the adapter from Vault's default client settings and the environment variables
// above, then `address` (when not empty) and `namespace_name` (when not empty), with `retry`
// for the failures that pass. No token is set. Errors: "create vault client: <cause>".
runkit::Result<std::unique_ptr<HashiCorpVaultAPI>> NewHashiCorpVaultAPI(
    const std::string& address, const std::string& namespaceName, RetrySettings retry = {},
    runkit::Clock& clock = runkit::SystemClock());

// The URL path for API path `path` ("/v1/" + the cleaned, percent-encoded path), or the refusal
// of an unsafe path. Exposed for tests.
runkit::Result<std::string> VaultURLPath(const std::string& path);

}  // namespace keystrel::vault
