// VaultStorage: the secret store over a key-value engine of version 2 in Vault, and the owner of
// keystrel's Vault login (authentication, background token renewal, and at Close revocation of
// a token that keystrel's own login obtained).
//
// Renewal never gives up: when a renewal fails, the store logs in again after 2, 4, 6, ...
// seconds (MaxRetries attempts), reports when those failed, and then goes on logging in after
// waits that double up to five minutes (each between half and all of its length), until a
// login succeeds and renewal goes on with the new token.
//
// Layout (M = SecretMount or "secret", P = SecretPrefix or "bpmn"): the secret with key K is
// read, written and deleted at "M/data/P/K"; a listing of folder F reads "M/metadata/F".
// A write sends {"data":{"value":V},"metadata":{...}} to the data path and then the same
// metadata as the secret's custom_metadata to "M/metadata/P/K", because the engine keeps
// annotations only there (it ignores a "metadata" member beside "data"). The engine holds at
// most 64 entries of 1 to 128 byte keys and 1 to 512 byte printable values: entries it cannot
// hold are left out ("created_at" and "updated_at" first in line), and one log line names their
// keys, never their values.
//
// Tokens, the AppRole secret ID and the Kubernetes token never reach a log or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/vault/hashicorp_api.h"
#include "internal/vault/storage.h"
#include "runkit/base/bounded_queue.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace keystrel::vault {

// The store's settings: the "vault" section of the configuration as start-up loaded it, read
// where the store uses them (each setting's meaning is docs/configuration.md's). The store reads
// AuthMethod ("token", "approle" or "kubernetes", exact), the credentials of that method
// (StaticToken; AppRoleRoleID and AppRoleSecretID; K8sRole and K8sJWTPath), SecretMount (empty:
// "secret"), SecretPrefix (empty: "bpmn"), RenewInterval (zero: half the token's time to live;
// never below 10 seconds) and MaxRetries (re-authentication attempts after a failed renewal;
// below 1 or past a million: 3). Address and Namespace are the adapter's.
using VaultClientConfig = config::VaultConfig;

// Where the renewal task reports the failures that end the login (see Errors()).
using ErrorQueue = runkit::BoundedQueue<runkit::Error>;

class VaultStorage : public Storage {
 public:
  // Prefer NewVaultStorage, which authenticates and starts renewal. `client` and `clock` must
  // outlive the store.
  VaultStorage(HashiCorpVaultAPI& client, VaultClientConfig config, runkit::Clock& clock);
  // Stops the renewal task if Close was not called (without revoking the token).
  ~VaultStorage() override;
  VaultStorage(const VaultStorage&) = delete;
  VaultStorage& operator=(const VaultStorage&) = delete;

  // Errors: "vault delete <key>: <cause>". The key need not exist.
  runkit::Status Delete(const runkit::Context& ctx, const std::string& key) override;
  // Errors: "vault read <key>: <cause>", "secret not found: <key>",
  // "secret data not found: <key>". Metadata: the text members of the answer's "metadata"
  // object and the secret's custom metadata; CreatedAt/UpdatedAt from "created_at" and
  // "updated_at", or from the engine's "created_time" where those are missing.
  runkit::Result<Secret> Get(const runkit::Context& ctx, const std::string& key) override;
  // The names of folder P/<prefix> (P alone for an empty prefix), relative to it, folders
  // ending in "/"; values empty, metadata absent, times zero. Nothing there: an empty list.
  // Errors: "vault list <prefix>: <cause>".
  runkit::Result<std::vector<Secret>> List(const runkit::Context& ctx,
                                           const std::string& prefix) override;
  // Writes the value with the metadata plus "updated_at" (now) and "created_at" (now, unless
  // the caller passed one), as RFC 3339 local time to the second.
  // Errors: "vault write <key>: <cause>".
  runkit::Status Set(const runkit::Context& ctx, const std::string& key, const std::string& value,
                     const std::optional<vault::Metadata>& metadata) override;

  // The receiving end of the token errors ("token renew failed: ...",
  // "re-authentication failed after retries: ...", and, while logins keep failing after that,
  // "re-authentication failed, next attempt in <wait>: ..."); room for one. Start-up drains it
  // on a thread of its own; Receive ends (nullopt) once Close has run.
  ErrorQueue& Errors() { return errCh_; }

  // Ends the renewal task (a renewal cycle in progress is abandoned), closes the errors
  // queue, then, when the token came from keystrel's own login ("approle", "kubernetes"),
  // revokes it within 10 seconds, dropping the result; the adapter keeps the revoked token.
  // The static token of the method "token" is the operator's and stays valid. Later calls do
  // nothing.
  void Close();

  // Whether the store holds a token that Vault should still take: one was obtained, its lease
  // has not run out by the clock since it was granted or last renewed, and no renewal was
  // refused because Vault no longer knows the token ("invalid token"; a login that hands out
  // the same token again, as the method "token" does, leaves that so). The dependency check
  // of /health and /ready. Any thread.
  bool HasValidToken() const;

  // The current token and its time to live (for tests).
  std::string currentToken() const;
  std::chrono::nanoseconds currentTTL() const;

 private:
  friend runkit::Result<std::unique_ptr<VaultStorage>> NewVaultStorage(HashiCorpVaultAPI&,
                                                                       VaultClientConfig,
                                                                       runkit::Clock&);
  runkit::Result<LoginResult> authenticate(const runkit::Context& ctx);
  runkit::Result<std::string> readK8sJWT();
  bool ownsToken() const;
  void start(LoginResult login);
  void tokenRenewer(runkit::Time started);
  std::optional<std::chrono::nanoseconds> renewCycle();
  // One login within 30 seconds; on success the store holds its token.
  runkit::Result<LoginResult> logIn();
  void holdLogin(const LoginResult& login);
  void holdLease(std::chrono::nanoseconds ttl);  // REQUIRES: mu_ held
  void stopRenewer();
  runkit::Status writeCustomMetadata(const runkit::Context& ctx, const std::string& key,
                                     const Metadata& metadata);
  std::string secretPath(const std::string& key) const;
  std::string metadataPath(const std::string& folder) const;
  std::string mount() const;
  std::string prefix() const;
  int retries() const;

  HashiCorpVaultAPI& client_;
  const VaultClientConfig config_;
  runkit::Clock& clock_;

  mutable std::mutex mu_;  // guards the four below
  std::string token_;
  std::chrono::nanoseconds tokenTTL_{0};
  runkit::Time tokenExpires_;  // zero: no end known (a lease of 0)
  bool tokenRefused_ = false;

  runkit::Context renewDone_;  // ends when Close (or the destructor) stops renewal
  runkit::Canceler stopRenewal_;
  ErrorQueue errCh_{1};
  std::thread renewer_;
  std::once_flag closeOnce_;
};

// Copies the settings, authenticates within 30 seconds and starts the renewal task, whose
// timings run on `clock`. Errors: "initial vault authentication: <cause>", where the cause is
// "VAULT_TOKEN is required for token auth method", "unsupported auth method: <method>",
// "read k8s jwt: K8S_JWT_PATH not configured", "read k8s jwt: read jwt from <path>: <cause>"
// or the adapter's login error. `client` and `clock` must outlive the store.
runkit::Result<std::unique_ptr<VaultStorage>> NewVaultStorage(
    HashiCorpVaultAPI& client, VaultClientConfig config,
    runkit::Clock& clock = runkit::SystemClock());

}  // namespace keystrel::vault
