#include "internal/vault/vault_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <tuple>
#include <utility>

#include "runkit/base/duration.h"
#include "runkit/base/file.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/base/quote.h"
#include "runkit/base/time.h"
#include "runkit/base/utf8.h"

namespace keystrel::vault {
namespace {

using namespace std::chrono_literals;
using runkit::Error;
using runkit::Fail;
using runkit::Json;
using runkit::Quote;
using runkit::Result;
using runkit::Status;

constexpr auto kStaticTokenTTL = 24h;
constexpr auto kMinRenewPeriod = 10s;
constexpr auto kLoginTimeout = 30s;
constexpr auto kRenewTimeout = 15s;
constexpr auto kRevokeTimeout = 10s;
constexpr auto kRetryStep = 2s;
// After the stepped logins have failed, the waits between further logins double up to this,
// as Vault Agent's auto-auth does.
constexpr std::chrono::nanoseconds kMaxLoginWait = 5min;

// What the KV engine accepts as custom metadata.
constexpr size_t kMaxCustomKeys = 64;
constexpr size_t kMaxCustomKeyBytes = 128;
constexpr size_t kMaxCustomValueBytes = 512;

// The engine's "printable" test (Go's unicode.IsPrint) for the code points that matter:
// controls, format characters, separators other than the blank, private use, non-characters.
bool PrintableRune(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) {
    return false;
  }
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xF0000) {
    return false;
  }
  return (cp & 0xFFFE) != 0xFFFE;
}

bool Printable(std::string_view s) {
  while (!s.empty()) {
    const runkit::Rune r = runkit::DecodeRune(s);
    if (r.length == 0 || !PrintableRune(r.codePoint)) return false;
    s.remove_prefix(r.length);
  }
  return true;
}

bool FitsCustomMetadata(const std::string& key, const std::string& value) {
  return !key.empty() && key.size() <= kMaxCustomKeyBytes && Printable(key) && !value.empty() &&
         value.size() <= kMaxCustomValueBytes && Printable(value);
}

struct CustomMetadata {
  Json kept = Json::object();
  std::vector<std::string> leftOut;
};

// The entries the engine can hold, the two times first so that the 64-entry limit never
// drops them.
CustomMetadata SelectCustomMetadata(const Metadata& metadata) {
  CustomMetadata out;
  auto take = [&](const std::string& key, const std::string& value) {
    if (out.kept.size() < kMaxCustomKeys && FitsCustomMetadata(key, value)) {
      out.kept[key] = value;
    } else {
      out.leftOut.push_back(key);
    }
  };
  for (const char* first : {"created_at", "updated_at"}) {
    if (auto it = metadata.find(first); it != metadata.end()) take(it->first, it->second);
  }
  for (const auto& [key, value] : metadata) {
    if (key != "created_at" && key != "updated_at") take(key, value);
  }
  return out;
}

void CopyTextMembers(const Json& object, Metadata& into) {
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) into[name] = value.get<std::string>();
  }
}

// The time under `name`, else (when missing) the engine's "created_time"; zero when the text
// does not read as RFC 3339.
runkit::Time TimeOf(const Metadata& metadata, const std::string& name) {
  auto it = metadata.find(name);
  if (it == metadata.end()) it = metadata.find("created_time");
  if (it == metadata.end()) return runkit::Time();
  Result<runkit::Time> t = runkit::ParseRFC3339(it->second);
  return t ? *t : runkit::Time();
}

// Whether a refused renewal says that the token itself is no longer valid (revoked, expired,
// unknown): Vault adds "invalid token" to its permission-denied answer for such tokens.
bool TokenRefused(const Error& renewal) {
  return renewal.message().find("Code: 403.") != std::string::npos &&
         renewal.message().find("invalid token") != std::string::npos;
}

// A wait of `d` less a random part of at most half of it, in whole seconds, so that many
// instances that lost Vault together do not all log in again at the same moment.
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double part = std::uniform_real_distribution<double>(0.5, 1.0)(rng);
  return std::chrono::round<std::chrono::seconds>(
      std::chrono::nanoseconds(int64_t(double(d.count()) * part)));
}

}  // namespace

// ---- VaultStorage ----

VaultStorage::VaultStorage(HashiCorpVaultAPI& client, VaultClientConfig config,
                           runkit::Clock& clock)
    : client_(client),
      config_(std::move(config)),
      clock_(clock),
      renewDone_(runkit::Context::Background()) {
  // Replaces the placeholder set above by a cancellable context; calling stopRenewal_ cancels it,
  // which ends the renewer's sleeps and the requests derived from it.
  std::tie(renewDone_, stopRenewal_) = runkit::WithCancel(runkit::Context::Background());
}

// Joins the thread, as destroying a joinable std::thread ends the process. The token is not
// revoked here; that takes Close.
VaultStorage::~VaultStorage() { stopRenewer(); }

std::string VaultStorage::mount() const {
  return config_.SecretMount.empty() ? "secret" : config_.SecretMount;
}

std::string VaultStorage::prefix() const {
  return config_.SecretPrefix.empty() ? "bpmn" : config_.SecretPrefix;
}

// With the defaults, key "db" becomes "secret/data/bpmn/db"; its metadata lies at
// "secret/metadata/bpmn/db".
std::string VaultStorage::secretPath(const std::string& key) const {
  return fmt::format("{}/data/{}/{}", mount(), prefix(), key);
}

std::string VaultStorage::metadataPath(const std::string& folder) const {
  return fmt::format("{}/metadata/{}", mount(), folder);
}

int VaultStorage::retries() const {
  const int64_t n = config_.MaxRetries;
  return n >= 1 && n <= 1'000'000 ? int(n) : 3;
}

std::string VaultStorage::currentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::chrono::nanoseconds VaultStorage::currentTTL() const {
  std::lock_guard lock(mu_);
  return tokenTTL_;
}

bool VaultStorage::HasValidToken() const {
  std::lock_guard lock(mu_);
  if (token_.empty() || tokenRefused_) return false;
  return tokenExpires_.IsZero() || clock_.Now() < tokenExpires_;
}

void VaultStorage::holdLease(std::chrono::nanoseconds ttl) {
  // Called with mu_ held.
  tokenTTL_ = ttl;
  if (ttl.count() <= 0) {
    tokenExpires_ = runkit::Time();
    return;
  }
  const runkit::Time now = clock_.Now();
  const int64_t until = now.UnixNano() + ttl.count();
  tokenExpires_ = runkit::Time::FromUnix(until / 1'000'000'000, until % 1'000'000'000);
}

void VaultStorage::holdLogin(const LoginResult& login) {
  std::lock_guard lock(mu_);
  // A refused token stays refused when the login hands out the same one again (a static token).
  tokenRefused_ = tokenRefused_ && login.token == token_;
  token_ = login.token;
  holdLease(login.ttl);
}

Result<std::string> VaultStorage::readK8sJWT() {
  if (config_.K8sJWTPath.empty()) return Fail("K8S_JWT_PATH not configured");
  Result<std::string> jwt = runkit::ReadFile(config_.K8sJWTPath);
  if (!jwt) {
    return Fail(runkit::Wrap(fmt::format("read jwt from {}", config_.K8sJWTPath), jwt.error()));
  }
  return jwt;
}

// Logs in by the configured method and leaves client_ holding the token. token_ is not touched:
// start and renewCycle store the result under mu_. The method name must match exactly; an empty or
// other one is an error.
Result<LoginResult> VaultStorage::authenticate(const runkit::Context& ctx) {
  const std::string& method = config_.AuthMethod;
  if (method == "token") {
    if (config_.StaticToken.empty()) return Fail("VAULT_TOKEN is required for token auth method");
    client_.setToken(config_.StaticToken);
    return LoginResult{config_.StaticToken, kStaticTokenTTL};
  }
  if (method == "approle") {
    Json parameters = Json::object();
    parameters["role_id"] = config_.AppRoleRoleID;
    parameters["secret_id"] = config_.AppRoleSecretID;
    return client_.Login(ctx, "approle", parameters);
  }
  if (method == "kubernetes") {
    Result<std::string> jwt = readK8sJWT();
    if (!jwt) return Fail(runkit::Wrap("read k8s jwt", jwt.error()));
    Json parameters = Json::object();
    parameters["role"] = config_.K8sRole;
    parameters["jwt"] = *jwt;
    return client_.Login(ctx, "kubernetes", parameters);
  }
  return Fail(fmt::format("unsupported auth method: {}", method));
}

void VaultStorage::start(LoginResult login) {
  holdLogin(login);
  runkit::Time started = clock_.Now();
  renewer_ = std::thread([this, started] { tokenRenewer(started); });
}

// The ticker keeps Go's semantics: ticks lie on a grid of the period from its (re)start; a
// tick that falls while a cycle runs is delivered as soon as the cycle ends, and the ones
// after it are dropped.
void VaultStorage::tokenRenewer(runkit::Time started) {
  std::chrono::nanoseconds period = config_.RenewInterval;
  if (period.count() == 0) period = currentTTL() / 2;
  if (period < kMinRenewPeriod) period = kMinRenewPeriod;
  int64_t anchor = started.UnixNano();

  while (true) {
    const int64_t now = clock_.Now().UnixNano();
    const int64_t next = anchor + period.count();
    if (next > now) {
      if (!clock_.Sleep(renewDone_, std::chrono::nanoseconds(next - now))) return;
      anchor = next;
    } else {
      if (renewDone_.Done()) return;
      anchor += period.count() * ((now - anchor) / period.count());
    }

    std::optional<std::chrono::nanoseconds> ttl = renewCycle();
    if (!ttl) return;
    if (ttl->count() > 0) {
      {
        std::lock_guard lock(mu_);
        holdLease(*ttl);
      }
      if (*ttl / 2 > kMinRenewPeriod) {
        period = *ttl / 2;
        anchor = clock_.Now().UnixNano();
      }
    }
  }
}

// One renewal, or re-authentication after a failed one. The new time to live, or nullopt when
// renewal was stopped. Logins go on until one succeeds: first `retries()` of them after waits
// of 2, 4, 6, ... seconds, then, once that has been reported, after waits that double up to
// five minutes.
std::optional<std::chrono::nanoseconds> VaultStorage::renewCycle() {
  std::string token;
  std::chrono::nanoseconds ttl;
  {
    std::lock_guard lock(mu_);
    token = token_;
    ttl = tokenTTL_;
  }
  Result<std::chrono::nanoseconds> renewed = [&] {
    auto [ctx, cancel] = runkit::WithTimeout(renewDone_, kRenewTimeout);
    runkit::CancelOnExit release(cancel);
    return client_.RenewToken(ctx, token, ttl);
  }();
  if (renewed) {
    std::lock_guard lock(mu_);
    tokenRefused_ = false;
    return *renewed;
  }
  if (renewDone_.Done()) return std::nullopt;
  if (TokenRefused(renewed.error())) {
    std::lock_guard lock(mu_);
    tokenRefused_ = true;
  }
  errCh_.Send(runkit::Wrap("token renew failed", renewed.error()));

  for (int attempt = 1; attempt <= retries(); ++attempt) {
    if (!clock_.Sleep(renewDone_, attempt * kRetryStep)) return std::nullopt;
    if (Result<LoginResult> login = logIn()) return login->ttl;
    if (renewDone_.Done()) return std::nullopt;
  }
  errCh_.Send(runkit::Wrap("re-authentication failed after retries", renewed.error()));

  // keystrel cannot work without a token: it keeps trying for as long as it runs.
  std::chrono::nanoseconds wait =
      std::min<std::chrono::nanoseconds>(kMaxLoginWait, 2 * retries() * kRetryStep);
  std::chrono::nanoseconds next = Jittered(wait);
  for (int failed = retries();; ++failed) {
    if (!clock_.Sleep(renewDone_, next)) return std::nullopt;
    Result<LoginResult> login = logIn();
    if (login) {
      runkit::Logf("Vault re-authentication succeeded after {} failed attempts", failed);
      return login->ttl;
    }
    if (renewDone_.Done()) return std::nullopt;
    wait = std::min(kMaxLoginWait, 2 * wait);
    next = Jittered(wait);
    errCh_.Send(runkit::Wrap(
        fmt::format("re-authentication failed, next attempt in {}", runkit::FormatDuration(next)),
        login.error()));
  }
}

Result<LoginResult> VaultStorage::logIn() {
  auto [ctx, cancel] = runkit::WithTimeout(renewDone_, kLoginTimeout);
  runkit::CancelOnExit release(cancel);
  Result<LoginResult> login = authenticate(ctx);
  if (login) holdLogin(*login);
  return login;
}

void VaultStorage::stopRenewer() {
  stopRenewal_();
  // Closing the queue first frees a renewal task that waits to report on a full queue.
  errCh_.Close();
  if (renewer_.joinable()) renewer_.join();
}

// A static token belongs to the operator, who may start keystrel with it again (a restart, a
// rolling update, a development server's root token); only a token of keystrel's own login is
// keystrel's to revoke.
bool VaultStorage::ownsToken() const { return config_.AuthMethod != "token"; }

void VaultStorage::Close() {
  std::call_once(closeOnce_, [this] {
    // The thread must be gone before the token is read, or a login still running could replace it
    // and the wrong one would be revoked.
    stopRenewer();
    std::string token = currentToken();
    if (token.empty() || !ownsToken()) return;
    auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kRevokeTimeout);
    runkit::CancelOnExit release(cancel);
    (void)client_.RevokeToken(ctx, token);
  });
}

Result<Secret> VaultStorage::Get(const runkit::Context& ctx, const std::string& key) {
  Result<std::optional<VaultSecret>> read = client_.Read(ctx, secretPath(key));
  if (!read) return Fail(runkit::Wrap(fmt::format("vault read {}", key), read.error()));
  if (!read->has_value() || (*read)->Data.empty()) {
    return Fail(fmt::format("secret not found: {}", key));
  }
  const Json& data = (*read)->Data;
  // KV version 2 nests the secret: the answer's data holds an inner "data" and a "metadata". A
  // deleted version has a null inner data and ends here, while an answer without a secret ends
  // above as not found.
  auto inner = data.find("data");
  if (inner == data.end() || !inner->is_object()) {
    return Fail(fmt::format("secret data not found: {}", key));
  }

  Secret secret;
  secret.Key = key;
  if (auto v = inner->find("value"); v != inner->end() && v->is_string()) {
    secret.Value = v->get<std::string>();
  }
  Metadata& metadata = secret.Metadata.emplace();  // a read secret always has metadata
  if (auto meta = data.find("metadata"); meta != data.end() && meta->is_object()) {
    CopyTextMembers(*meta, metadata);
    // Custom metadata is copied last, so the annotations written by Set win over engine members of
    // the same name.
    if (auto custom = meta->find("custom_metadata"); custom != meta->end() && custom->is_object()) {
      CopyTextMembers(*custom, metadata);
    }
  }
  secret.CreatedAt = TimeOf(metadata, "created_at");
  secret.UpdatedAt = TimeOf(metadata, "updated_at");
  return secret;
}

Status VaultStorage::Set(const runkit::Context& ctx, const std::string& key,
                         const std::string& value, const std::optional<Metadata>& metadata) {
  const runkit::Time now = clock_.Now();
  // Building the time from now.sec alone drops the fraction, so 12:00:05.7 is stamped as 12:00:05
  // with the local offset.
  const std::string stamp =
      runkit::FormatRFC3339Nano(runkit::Time::FromUnix(now.sec), runkit::LocalOffsetSeconds(now));
  Metadata annotated = metadata.value_or(Metadata{});
  annotated["updated_at"] = stamp;
  annotated.try_emplace("created_at", stamp);

  Json body = Json::object();
  body["data"] = Json::object({{"value", value}});
  body["metadata"] = annotated;
  if (auto written = client_.Write(ctx, secretPath(key), body); !written) {
    return Fail(runkit::Wrap(fmt::format("vault write {}", key), written.error()));
  }
  // The value goes first and its annotations second, so an error from here comes back with the new
  // value already stored.
  if (Status st = writeCustomMetadata(ctx, key, annotated); !st) {
    return Fail(runkit::Wrap(fmt::format("vault write {}", key), st.error()));
  }
  return runkit::Ok();
}

// The engine drops a "metadata" member beside "data", so the annotations are kept as the
// secret's custom metadata, which is where a later read finds them.
Status VaultStorage::writeCustomMetadata(const runkit::Context& ctx, const std::string& key,
                                         const Metadata& metadata) {
  CustomMetadata custom = SelectCustomMetadata(metadata);
  if (!custom.leftOut.empty()) {
    std::string names;
    for (const std::string& name : custom.leftOut) {
      if (!names.empty()) names += ' ';
      names += Quote(name);
    }
    runkit::Logf(
        "vault write {}: metadata entries the secret store cannot hold were left out: [{}]",
        Quote(key), names);
  }
  Json body = Json::object();
  body["custom_metadata"] = std::move(custom.kept);
  auto written = client_.Write(ctx, metadataPath(prefix() + "/" + key), body);
  if (!written) return Fail(written.error());
  return runkit::Ok();
}

// On a KV version 2 engine a delete at the data path marks the latest version deleted and keeps
// the metadata, so List can still name the key.
Status VaultStorage::Delete(const runkit::Context& ctx, const std::string& key) {
  if (Status st = client_.Delete(ctx, secretPath(key)); !st) {
    return Fail(runkit::Wrap(fmt::format("vault delete {}", key), st.error()));
  }
  return runkit::Ok();
}

Result<std::vector<Secret>> VaultStorage::List(const runkit::Context& ctx,
                                               const std::string& prefixArg) {
  std::string folder = prefix();
  if (!prefixArg.empty()) folder += "/" + prefixArg;
  Result<std::optional<VaultSecret>> listed = client_.List(ctx, metadataPath(folder));
  if (!listed) return Fail(runkit::Wrap(fmt::format("vault list {}", prefixArg), listed.error()));

  std::vector<Secret> secrets;
  if (!listed->has_value()) return secrets;
  const Json& data = (*listed)->Data;
  auto keys = data.find("keys");
  if (keys == data.end() || !keys->is_array()) return secrets;
  for (const Json& name : *keys) {
    Secret secret;  // a listing carries names alone: no value, no metadata, no times
    if (name.is_string()) secret.Key = name.get<std::string>();
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

// Logs in on the caller's thread, with a 30-second limit, before the renewer starts. On failure
// the store is destroyed with no thread to join.
Result<std::unique_ptr<VaultStorage>> NewVaultStorage(HashiCorpVaultAPI& client,
                                                      VaultClientConfig config,
                                                      runkit::Clock& clock) {
  auto store = std::make_unique<VaultStorage>(client, std::move(config), clock);
  auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), kLoginTimeout);
  runkit::CancelOnExit release(cancel);
  Result<LoginResult> login = store->authenticate(ctx);
  if (!login) return Fail(runkit::Wrap("initial vault authentication", login.error()));
  store->start(std::move(*login));
  return store;
}

}  // namespace keystrel::vault
