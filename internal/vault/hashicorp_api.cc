#include "internal/vault/hashicorp_api.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "runkit/base/ascii.h"
#include "runkit/base/duration.h"
#include "runkit/base/integer.h"
#include "runkit/base/log.h"
#include "runkit/base/percent.h"
#include "runkit/base/quote.h"

namespace keystrel::vault {
namespace {

using runkit::Error;
using runkit::Fail;
using runkit::Json;
using runkit::Result;
using runkit::Status;

constexpr std::string_view kDefaultAddress = "https://127.0.0.1:8200";
constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

// An unset variable and one set to an empty text look the same to callers, who treat both as "not
// configured".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Go's strconv.ParseBool, which Vault's clients use for VAULT_SKIP_VERIFY.
std::optional<bool> ParseGoBool(std::string_view s) {
  // The spelling must match exactly: "TrUe" gives nullopt, which ReadEnvironment reports as an
  // error instead of falling back to a default.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// VAULT_CLIENT_TIMEOUT: plain whole seconds ("30"), or duration text ("1m30s", "1.5s"), as
// Vault's clients accept it.
std::optional<std::chrono::nanoseconds> ParseClientTimeout(std::string_view s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (s.size() > 12) return std::nullopt;
    return std::chrono::seconds(*runkit::ParseUint64(s));
  }
  runkit::Result<std::chrono::nanoseconds> d = runkit::ParseDuration(s);
  if (!d || d->count() < 0) return std::nullopt;
  return *d;
}

bool Readable(const std::string& file) { return ::access(file.c_str(), R_OK) == 0; }

// stat follows symbolic links, so a link to a folder counts as one.
bool IsDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The TLS settings and time limit that Vault's clients take from the environment.
Status ReadEnvironment(VaultHTTPSettings& s) {
  s.tls.caFile = Env("VAULT_CACERT");
  if (s.tls.caFile.empty()) s.tls.caPath = Env("VAULT_CAPATH");
  s.tls.clientCert = Env("VAULT_CLIENT_CERT");
  s.tls.clientKey = Env("VAULT_CLIENT_KEY");
  s.tls.serverName = Env("VAULT_TLS_SERVER_NAME");
  if (std::string v = Env("VAULT_SKIP_VERIFY"); !v.empty()) {
    std::optional<bool> insecure = ParseGoBool(v);
    if (!insecure) return Fail("could not parse VAULT_SKIP_VERIFY");
    s.tls.insecure = *insecure;
  }
  if (std::string v = Env("VAULT_CLIENT_TIMEOUT"); !v.empty()) {
    std::optional<std::chrono::nanoseconds> t = ParseClientTimeout(v);
    if (!t) return Fail("could not parse \"VAULT_CLIENT_TIMEOUT\"");
    // Zero keeps the default, as in Vault's clients; below a millisecond rounds up to one.
    if (t->count() > 0) {
      s.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(*t));
    }
  }
  if (!s.tls.caFile.empty() && !Readable(s.tls.caFile)) {
    return Fail(fmt::format("Error loading CA File: cannot read {}", s.tls.caFile));
  }
  if (!s.tls.caPath.empty() && !IsDirectory(s.tls.caPath)) {
    return Fail(fmt::format("Error loading CA Path: {} is not a readable folder", s.tls.caPath));
  }
  if (s.tls.clientCert.empty() != s.tls.clientKey.empty()) {
    return Fail("both client cert and client key must be provided");
  }
  if (!s.tls.clientCert.empty()) {
    if (!Readable(s.tls.clientCert)) {
      return Fail(fmt::format("cannot read client certificate {}", s.tls.clientCert));
    }
    if (!Readable(s.tls.clientKey)) {
      return Fail(fmt::format("cannot read client key {}", s.tls.clientKey));
    }
  }
  return runkit::Ok();
}

Status CheckAddress(const std::string& address) {
  if (address.starts_with("http://") || address.starts_with("https://")) {
    std::string_view rest = std::string_view(address).substr(address.find("://") + 3);
    if (!rest.empty() && rest.front() != '/') return runkit::Ok();
  }
  return Fail(fmt::format("invalid vault address \"{}\": want http(s)://host[:port]", address));
}

// Go's url.Error operation name: "Get", "Put", "Delete".
std::string TitleMethod(std::string_view method) {
  // front() on an empty view is undefined, hence the early return.
  if (method.empty()) return "";
  return method.front() + runkit::AsciiLower(method.substr(1));
}

// The "errors" of Vault's error JSON; nullopt when the body is not that JSON (Vault's client
// then quotes the raw body).
std::optional<std::vector<std::string>> VaultErrors(const std::string& body) {
  std::vector<std::string> errors;
  Result<Json> parsed = runkit::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("errors");
  if (it == parsed->end() || it->is_null()) return errors;
  if (!it->is_array()) return std::nullopt;
  for (const Json& e : *it) {
    if (!e.is_string()) return std::nullopt;
    errors.push_back(e.get<std::string>());
  }
  return errors;
}

// Vault's Go client's text for an answer of status 400 or more.
Error ResponseError(const std::string& method, const std::string& url,
                    const runkit::http::Response& resp) {
  std::optional<std::vector<std::string>> errors = VaultErrors(resp.body);
  std::string ns = resp.Header("x-vault-namespace");
  std::string text = "Error making API request.\n\n";
  if (!ns.empty() && ns != "root/") text += "Namespace: " + ns + "\n";
  text += fmt::format("URL: {} {}\nCode: {}. {}:\n\n", method, url, resp.status,
                      errors ? "Errors" : "Raw Message");
  if (!errors) {
    text += resp.body;
  } else {
    for (const std::string& e : *errors) text += "* " + e;
  }
  return Error(std::move(text));
}

// A failure's text for a log line and a span event: one line, and short.
std::string OneLine(std::string_view text) {
  constexpr size_t kMax = 200;
  std::string out;
  for (char c : text) {
    const bool control = static_cast<unsigned char>(c) < 0x20;
    if (control && (out.empty() || out.back() == ' ')) continue;
    out.push_back(control ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kMax) out = out.substr(0, kMax) + "...";
  return out;
}

// Why an answer failed, for the log line and the span event: the status and Vault's first
// error text.
std::string AnswerReason(const runkit::http::Response& resp) {
  std::optional<std::vector<std::string>> errors = VaultErrors(resp.body);
  if (!errors || errors->empty()) return std::to_string(resp.status);
  return fmt::format("{} {}", resp.status, runkit::Quote(OneLine(errors->front())));
}

// Used to judge a 404: an empty data object does not count here, although SecretOf keeps one when
// it builds a result.
bool HasData(const Json& answer) {
  auto it = answer.find("data");
  return it != answer.end() && it->is_object() && !it->empty();
}

bool HasWarnings(const Json& answer) {
  auto it = answer.find("warnings");
  return it != answer.end() && it->is_array() && !it->empty();
}

// Data stays null unless the answer carries a data object (an empty one included).
VaultSecret SecretOf(const Json& answer) {
  VaultSecret secret;
  if (auto it = answer.find("data"); it != answer.end() && it->is_object()) secret.Data = *it;
  return secret;
}

// The "auth" block's token and lease duration, when the answer has a usable one.
std::optional<LoginResult> AuthOf(const Json& answer) {
  auto auth = answer.find("auth");
  if (auth == answer.end() || !auth->is_object()) return std::nullopt;
  auto token = auth->find("client_token");
  // An empty token counts as no login at all: once stored, it would make send leave out the token
  // header.
  if (token == auth->end() || !token->is_string() || token->get<std::string>().empty()) {
    return std::nullopt;
  }
  LoginResult result;
  result.token = token->get<std::string>();
  // Reading the lease as a double accepts both 3600 and 3600.0. Without a numeric lease the ttl
  // keeps its initial value, and the login still counts.
  if (auto lease = auth->find("lease_duration"); lease != auth->end() && lease->is_number()) {
    result.ttl = std::chrono::seconds(static_cast<int64_t>(lease->get<double>()));
  }
  return result;
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The body of an answer that counts: nullopt for an empty one and for "nothing there".
using Answer = std::optional<Json>;

// One exchange, a followed redirect included: its answer or transport failure, and the URL it
// ended at.
struct Attempt {
  Result<runkit::http::Response> response = Fail("not sent");
  runkit::http::TransportFailure failure = runkit::http::TransportFailure::kOther;
  std::string url;
};

// A standby Vault that does not forward answers 307 with the active node's address; Vault's
// own client follows it once, with the same method, body and headers, and so does keystrel.
Attempt Exchange(const runkit::Context& ctx, runkit::http::Request req) {
  Attempt a;
  a.url = req.url;
  a.response = runkit::http::Send(ctx, req, &a.failure);
  if (!a.response || a.response->status != 307) return a;
  const std::string location = a.response->Header("location");
  if (!location.starts_with("http://") && !location.starts_with("https://")) return a;
  req.url = location;
  a.url = location;
  a.response = runkit::http::Send(ctx, req, &a.failure);
  return a;
}

// The adapter's reading of one answer: Vault's error text for a failure, the 404 rules of
// reads and lists, the body otherwise.
Result<Answer> Interpret(const std::string& method, const std::string& url,
                         const runkit::http::Response& resp) {
  Answer answer;
  bool blank = resp.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (resp.status >= 400 && resp.status != 404) return Fail(ResponseError(method, url, resp));
  // A redirect that was not followed (a second one, or one without a usable Location) did
  // nothing: it must not read as success.
  if (resp.status >= 300 && resp.status < 400) return Fail(ResponseError(method, url, resp));
  if (!blank) {
    Result<Json> parsed = runkit::ParseJSON(resp.body);
    if (!parsed || !parsed->is_object()) {
      if (resp.status >= 400) return Fail(ResponseError(method, url, resp));
      return Fail(fmt::format("{} {}: unreadable answer: {}", method, url,
                              parsed ? "not a JSON object" : parsed.error().message()));
    }
    answer = std::move(*parsed);
  }
  if (resp.status == 404) {
    // Only reads and lists may take a 404 as "nothing there"; they look at the body first.
    if (method != "GET") return Fail(ResponseError(method, url, resp));
    if (answer && (HasData(*answer) || HasWarnings(*answer))) return answer;
    answer.reset();
  }
  return answer;
}

// What one attempt came to: the result the adapter gives for it and, for a failure, its class,
// why it failed (one line, no secret), and the wait its Retry-After asks for.
struct Verdict {
  Result<Answer> result;
  FailureClass failure = FailureClass::kLasting;
  std::string reason;
  std::optional<std::chrono::milliseconds> asked;
};

Verdict Judge(const std::string& method, const Attempt& a, runkit::Time now) {
  if (!a.response) {
    return {Fail(runkit::Wrap(fmt::format("{} \"{}\"", TitleMethod(method), a.url),
                              a.response.error())),
            ClassifyTransport(a.failure), OneLine(a.response.error().message()), std::nullopt};
  }
  Verdict v{Interpret(method, a.url, *a.response)};
  if (!v.result) {
    v.failure = ClassifyAnswer(a.response->status,
                               VaultErrors(a.response->body).value_or(std::vector<std::string>{}));
    v.reason = AnswerReason(*a.response);
    v.asked = RetryAfter(a.response->Header("retry-after"), now);
  }
  return v;
}

// A uniform number in [0, 1] for the jitter of the waits.
double Jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

// Turns a logical path into the URL path: "/sys//auth/" becomes "/v1/sys/auth/", and "team a/x"
// becomes "/v1/team%20a/x".
Result<std::string> VaultURLPath(const std::string& path) {
  if (path.empty()) return Fail("vault path \"\" is empty");
  // The server cleans every path before it routes it: an empty segment (a leading "/", a "//")
  // is dropped and one trailing "/" kept. Cleaning here sends the path the server would read,
  // so a mount path as "sys/auth" lists it ("approle/") serves where a bare name does.
  std::string cleaned;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Dot segments are refused and not resolved, since URL normalization along the way could make
    // the request name another path.
    if (segment == "." || segment == "..") {
      return Fail(fmt::format("vault path \"{}\" holds a \"{}\" segment", path, segment));
    }
    if (!segment.empty()) {
      if (!cleaned.empty()) cleaned += '/';
      cleaned += segment;
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the last segment would repeat forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Reached by paths made of slashes alone, such as "//".
  if (cleaned.empty()) return Fail(fmt::format("vault path \"{}\" names no path", path));
  if (path.back() == '/') cleaned += '/';
  return "/v1/" + runkit::PercentEncode(cleaned, "/$&+,:;=@");
}

HashiCorpVaultAPI::HashiCorpVaultAPI(VaultHTTPSettings settings, runkit::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

void HashiCorpVaultAPI::setToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

// Returns a copy made under the lock, so a request keeps one whole token even if another thread
// calls setToken meanwhile.
std::string HashiCorpVaultAPI::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

Result<std::optional<Json>> HashiCorpVaultAPI::send(const runkit::Context& ctx,
                                                    const std::string& method,
                                                    const std::string& path, bool list,
                                                    const Json* body, bool replayable) {
  Result<std::string> urlPath = VaultURLPath(path);
  if (!urlPath) return Fail(urlPath.error());

  runkit::http::Request req;
  req.method = method;
  req.url = settings_.address + *urlPath + (list ? "?list=true" : "");
  req.timeout = settings_.timeout;
  req.tls = settings_.tls;
  if (std::string token = this->token(); !token.empty()) {
    req.headers.emplace_back("X-Vault-Token", std::move(token));
  }
  if (!settings_.namespaceName.empty()) {
    req.headers.emplace_back("X-Vault-Namespace", settings_.namespaceName);
  }
  req.headers.emplace_back("X-Vault-Request", "true");
  if (body != nullptr) {
    req.body = runkit::ToJSON(*body);
    req.hasBody = true;
    req.headers.emplace_back("Content-Type", "application/json");
  }

  // What each failed attempt was, for the one log line of a request that was sent again.
  std::string attempts;
  int sent = 1;
  auto logged = [&](Result<Answer> result, std::string_view end) {
    if (sent > 1)
      runkit::Logf("Vault request retried: {} {}: {}{}", method, req.url, attempts, end);
    return result;
  };
  for (;; ++sent) {
    Attempt a = Exchange(ctx, req);
    auto [result, failure, reason, asked] = Judge(method, a, clock_.Now());
    if (result) return logged(std::move(result), fmt::format("attempt {}: answered", sent));
    attempts += fmt::format("attempt {}: {}; ", sent, reason);
    const bool transient = failure == FailureClass::kNotCarriedOut ||
                           (failure == FailureClass::kMaybeCarriedOut && replayable);
    if (!transient || sent > settings_.retry.retries) return logged(std::move(result), "gave up");
    const std::chrono::milliseconds wait =
        std::max(BackOff(settings_.retry, sent, Jitter()), asked.value_or(0ms));
    if (wait >= ctx.Remaining()) {
      return logged(std::move(result), "no time left for another attempt before the deadline");
    }
    if (!clock_.Sleep(ctx, wait)) {
      return logged(std::move(result), "the request's context ended while waiting");
    }
    retries_.fetch_add(1, std::memory_order_relaxed);
    req.resendCount = sent;
    req.resendReason = reason;
  }
}

Result<std::optional<VaultSecret>> HashiCorpVaultAPI::readLike(const runkit::Context& ctx,
                                                               const std::string& path, bool list) {
  Result<Answer> answer = send(ctx, "GET", path, list, nullptr);
  if (!answer) return Fail(answer.error());
  if (!*answer) return std::optional<VaultSecret>();
  return std::optional<VaultSecret>(SecretOf(**answer));
}

Result<std::optional<VaultSecret>> HashiCorpVaultAPI::Read(const runkit::Context& ctx,
                                                           const std::string& path) {
  return readLike(ctx, path, false);
}

Result<std::optional<VaultSecret>> HashiCorpVaultAPI::List(const runkit::Context& ctx,
                                                           const std::string& path) {
  return readLike(ctx, path, true);
}

Result<std::optional<VaultSecret>> HashiCorpVaultAPI::Write(const runkit::Context& ctx,
                                                            const std::string& path,
                                                            const Json& data) {
  Result<Answer> answer = send(ctx, "PUT", path, false, &data, WriteReplaysAllowed(ctx));
  if (!answer) return Fail(answer.error());
  if (!*answer) return std::optional<VaultSecret>();
  return std::optional<VaultSecret>(SecretOf(**answer));
}

// The answer's content is ignored. A 404 is an error here, because send accepts it for GET alone.
Status HashiCorpVaultAPI::Delete(const runkit::Context& ctx, const std::string& path) {
  Result<Answer> answer = send(ctx, "DELETE", path, false, nullptr);
  if (!answer) return Fail(answer.error());
  return runkit::Ok();
}

Result<LoginResult> HashiCorpVaultAPI::Login(const runkit::Context& ctx, const std::string& method,
                                             const Json& parameters) {
  const std::string context = fmt::format("vault login {}", method);
  // Each login makes a new token (and may use up a secret ID): sent again only when Vault
  // surely did not carry it out.
  Result<Answer> answer =
      send(ctx, "PUT", fmt::format("auth/{}/login", method), false, &parameters, false);
  if (!answer) return Fail(runkit::Wrap(context, answer.error()));
  std::optional<LoginResult> auth;
  if (*answer) auth = AuthOf(**answer);
  if (!auth) return Fail(context + ": no auth info returned");
  setToken(auth->token);
  if (TokenWatcher* w = watcher_.load()) w->TokenRenewed(auth->ttl);
  return *auth;
}

Result<std::chrono::nanoseconds> HashiCorpVaultAPI::RenewToken(const runkit::Context& ctx,
                                                               const std::string& token,
                                                               std::chrono::nanoseconds increment) {
  setToken(token);
  Json body = {{"increment", std::chrono::duration_cast<std::chrono::seconds>(increment).count()}};
  Result<Answer> answer = send(ctx, "PUT", "auth/token/renew-self", false, &body);
  if (!answer) return Fail(runkit::Wrap("vault renew token", answer.error()));
  std::optional<LoginResult> auth;
  if (*answer) auth = AuthOf(**answer);
  if (!auth) return Fail("vault renew token: no auth info returned");
  setToken(auth->token);
  if (TokenWatcher* w = watcher_.load()) w->TokenRenewed(auth->ttl);
  return auth->ttl;
}

Status HashiCorpVaultAPI::RevokeToken(const runkit::Context& ctx, const std::string& token) {
  setToken(token);
  Result<Answer> answer = send(ctx, "PUT", "auth/token/revoke-self", false, nullptr);
  if (!answer) return Fail(answer.error());
  return runkit::Ok();
}

Result<std::unique_ptr<HashiCorpVaultAPI>> NewHashiCorpVaultAPI(const std::string& address,
                                                                const std::string& namespaceName,
                                                                RetrySettings retry,
                                                                runkit::Clock& clock) {
  VaultHTTPSettings settings;
  settings.address = std::string(kDefaultAddress);
  settings.timeout = kDefaultTimeout;
  if (std::string env = Env("VAULT_ADDR"); !env.empty()) settings.address = env;
  if (!address.empty()) settings.address = address;
  while (settings.address.ends_with('/')) settings.address.pop_back();
  if (Status st = ReadEnvironment(settings); !st) {
    return Fail(runkit::Wrap("create vault client", st.error()));
  }
  if (Status st = CheckAddress(settings.address); !st) {
    return Fail(runkit::Wrap("create vault client", st.error()));
  }
  settings.namespaceName = namespaceName;
  settings.retry = retry;
  return std::make_unique<HashiCorpVaultAPI>(std::move(settings), clock);
}

}  // namespace keystrel::vault
