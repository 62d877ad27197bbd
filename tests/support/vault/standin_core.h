// The inside of the Vault stand-in: the request and answer model, the field rules of Vault's
// request framework, and the server state (tokens, mounts, policies) that the engines share.
// Everything here runs under the stand-in's one state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/error.h"
#include "runkit/base/json.h"
#include "runkit/base/time.h"
#include "tests/support/vault/policy_text.h"

namespace keystrel::testing::standin {

using runkit::Json;

// One logical request, as Vault's router sees it.
struct Request {
  std::string operation;  // "read", "list", "update", "delete", "patch"
  std::string path;       // after "/v1/", decoded; a list path ends in "/"
  Json fields = Json::object();
  std::string client_token;  // as sent (may be empty)
  std::string remote_addr = "127.0.0.1";
};

// One answer. Success answers carry the envelope; errors carry "errors".
struct Reply {
  int status = 204;
  bool envelope = false;  // the success envelope (also for the plugins' raw 404 answers)
  Json data;              // envelope "data"
  Json auth;              // envelope "auth"
  std::vector<std::string> warnings;
  std::optional<std::vector<std::string>> errors;  // {"errors":[...]} when set
  bool inject = false;  // members of data are repeated at the top level (sys/mounts, sys/auth)
  bool empty_body = false;
  std::string location;  // for 301
  // A body that is not JSON (the HTTP layer's redirect page), with its content type; a redirect
  // of a method other than GET and HEAD has neither.
  std::optional<std::string> raw_body;
  std::optional<std::string> content_type;
};

Reply NoContent();
Reply Ok(Json data);
Reply OkAuth(Json auth);
Reply Err(int status, std::string message);
Reply ErrNone(int status);                               // {"errors":[]}
std::string MultiError(const std::string& message);      // "1 error occurred:\n\t* <m>\n\n"
Reply CodedErr(int status, const std::string& message);  // status with MultiError(message)
Reply NotFound();                                        // 404 {"errors":[]}
Reply UnsupportedPath();                                 // 404 "unsupported path"
Reply UnsupportedOperation();                            // 405 "unsupported operation"
Reply PermissionDenied();  // 403 "permission denied" (multi-error form)

// ---------------------------------------------------------------------------------------------
// Field rules. Each endpoint names its fields and their types; values are converted as Vault's
// framework converts them, and fields outside the schema are reported back as ignored.

enum class FieldType {
  kString,
  kBool,
  kInt,
  kDuration,
  kCommaStrings,
  kStrings,
  kMap,
  kStringMap,
  kAny,
  kLowerString
};

struct FieldRule {
  std::string name;
  FieldType type;
};
using Schema = std::vector<FieldRule>;

// The fields of `req` converted by `schema`, or the 400 answer
// "Field validation failed: error converting input ... for field ...".
struct Fields {
  Json values = Json::object();       // converted values of the fields that were sent
  std::vector<std::string> ignored;   // names outside the schema, sorted
  std::vector<std::string> replaced;  // body fields that a path capture overrode
  bool Has(const std::string& name) const { return values.contains(name); }
  std::string Str(const std::string& name, const std::string& def = "") const;
  bool Bool(const std::string& name, bool def) const;
  int64_t Int(const std::string& name, int64_t def) const;
  std::vector<std::string> Strings(const std::string& name) const;
  Json Raw(const std::string& name) const;
};
// `captures` are the values that the path itself names (a role name, a group name): they win
// over body fields of the same name, which are then reported in `replaced`.
using Captures = std::vector<std::pair<std::string, std::string>>;
std::optional<Reply> ReadFields(const Request& req, const Schema& schema, Fields& out,
                                const Captures& captures = {});
// The same conversion without keeping the values: the reason text "error converting input ...
// for field ..." of the first field that does not convert, or nullopt.
std::optional<std::string> ConversionError(const Request& req, const Schema& schema,
                                           const Captures& captures = {});

// The "Endpoint ignored these unrecognized parameters" and "Endpoint replaced the value of these
// parameters" warnings, added when `reply` has a body.
void WarnIgnored(Reply& reply, const Fields& fields);

// Seconds in Vault's duration forms (integer seconds, "90", "1h30m", "2d"); nullopt if invalid.
std::optional<int64_t> ParseDurationSeconds(const Json& v);

// Go's %v rendering of a JSON value (map[a:b], [a b], true), used in Vault's messages.
std::string GoValue(const Json& v);

// ---------------------------------------------------------------------------------------------
// State.

struct Token {
  std::string id;
  std::string accessor;
  std::vector<std::string> policies;  // sorted, as Vault keeps them
  std::string display_name;
  std::string path;  // e.g. "auth/token/create", "auth/approle/login"
  Json meta;         // object or null
  runkit::Time issue_time;
  int64_t ttl = 0;  // seconds of the current lease; 0: never expires
  int64_t creation_ttl = 0;
  int64_t explicit_max_ttl = 0;
  int64_t period = 0;
  runkit::Time expire_time;  // zero when ttl is 0
  runkit::Time max_expire;   // zero: no cap
  bool renewable = true;
  bool orphan = false;
  int64_t num_uses = 0;  // 0: unlimited
  std::string parent;
  std::string entity_id;
  std::string type = "service";
  bool revoked = false;
};

class Engine;

struct Mount {
  std::string path;  // with trailing "/", e.g. "secret/" or "auth/approle/"
  bool is_auth = false;
  std::string type;
  std::string description;
  std::string accessor;
  std::string uuid;
  Json options;  // object or null
  Json config;   // object
  bool local = false;
  bool seal_wrap = false;
  std::shared_ptr<Engine> engine;
  // The entry as sys/mounts and sys/auth show it.
  Json Describe() const;
};

struct StoredPolicy {
  std::string name;
  std::string text;
  ParsedPolicy parsed;
};

class State {
 public:
  State(std::string root_token, runkit::Clock& clock);

  runkit::Time Now() { return clock_.Now(); }
  std::string NowText();  // RFC 3339 with nanoseconds, UTC
  std::string Uuid();
  std::string RandomHex(int n);
  std::string RandomBase62(int n);

  // ---- tokens
  // Issues a token. `ttl` 0 uses the default (768h); the lease is capped by `max_ttl`
  // (0: the system maximum, 768h) and by `explicit_max_ttl`.
  Token& IssueToken(Token proto, int64_t ttl, int64_t max_ttl);
  // The live token with `id`, or nullptr (unknown, revoked, expired). Expired tokens are dropped.
  Token* LiveToken(const std::string& id);
  Token* TokenByAccessor(const std::string& accessor);
  void RevokeToken(const std::string& id);  // with its children
  // The "auth" block of a login or renewal answer.
  Json AuthBlock(const Token& t, const Json& metadata);
  int64_t RemainingTTL(const Token& t);

  // ---- policies
  std::map<std::string, StoredPolicy> policies;  // by name, "default" included, "root" implicit
  // True when `token` may perform `operation` on `path`. A write is "create" or "update", as
  // the existence check below decides; each needs its own capability.
  bool Allowed(const Token& token, const std::string& operation, const std::string& path);
  // The server's check of a request with a live token, before it is routed: a write to a path
  // with an existence check is a "create" when the object is missing and an "update" when it
  // exists (a field that does not convert fails the check itself: 400 with the reason), any
  // other write an "update"; then the token's policies. The refusal, or nullopt.
  std::optional<Reply> CheckAccess(const Token& token, const Request& req);

  // ---- mounts
  std::map<std::string, Mount> mounts;  // secrets engines, by path with "/"
  std::map<std::string, Mount> auths;   // auth methods, by path with "/" (without "auth/")
  // The mount that serves `path` (longest prefix), with its own path ("auth/x/" for auths).
  Mount* Route(const std::string& path, std::string* mount_path);
  Mount* AuthByAccessor(const std::string& accessor);
  // The secrets or auth mount with `accessor`, or nullptr; `path` gets the path that the
  // identity store reports for it ("secret/", "auth/oidc/").
  Mount* MountByAccessor(const std::string& accessor, std::string* path);
  // Builds the engine of a mount type, or nullptr for a type Vault does not know.
  std::shared_ptr<Engine> NewEngine(const std::string& type, bool is_auth, const Json& options);

  // Kubernetes service-account tokens that logins accept: jwt -> {namespace, name}.
  std::map<std::string, std::pair<std::string, std::string>> k8s_tokens;

  const std::string root_token;
  int64_t default_ttl = 768 * 3600;
  int64_t max_ttl = 768 * 3600;
  // The largest lease of a mount: its tuned max_lease_ttl, else the system's.
  int64_t MountMaxTTL(const Mount& mount) const;

 private:
  runkit::Clock& clock_;
  std::mt19937_64 rng_;
  std::map<std::string, Token> tokens_;  // by id
};

// What an existence check found: whether the object of a write exists, or the reason a field
// of the write does not convert (the check converts the fields before it looks).
struct Existence {
  bool exists = false;
  std::optional<std::string> invalid;
};
// The check's answer for a path whose fields follow `schema`.
Existence CheckedExistence(const Request& req, const Schema& schema, const Captures& captures,
                           bool exists);

// A secrets engine or auth method: answers the requests below its mount.
class Engine {
 public:
  virtual ~Engine() = default;
  // `rest` is the path inside the mount (without the mount path).
  virtual Reply Handle(State& state, Mount& mount, Request& req, const std::string& rest) = 0;
  // Paths (inside the mount) that need no token: logins.
  virtual bool Unauthenticated(const std::string& /*rest*/) const { return false; }
  // The existence check of a write to `rest`, for the paths that have one (role paths, key-value
  // entries); nullopt for the others, whose writes are updates.
  virtual std::optional<Existence> Exists(const Request& /*req*/, const std::string& /*rest*/) {
    return std::nullopt;
  }
};

std::shared_ptr<Engine> NewSystemEngine();
std::shared_ptr<Engine> NewTokenEngine();
std::shared_ptr<Engine> NewKvEngine(int version);
std::shared_ptr<Engine> NewCubbyholeEngine();
std::shared_ptr<Engine> NewIdentityEngine();
std::shared_ptr<Engine> NewAppRoleEngine();
std::shared_ptr<Engine> NewKubernetesEngine();
std::shared_ptr<Engine> NewJwtEngine();
std::shared_ptr<Engine> NewAdEngine();
// Any other known type: every path is "unsupported path".
std::shared_ptr<Engine> NewGenericEngine();

// The token settings that auth-method roles share (Vault's tokenutil), and the legacy names
// that the plugins still accept ("policies", "ttl", "max_ttl", "period", "num_uses",
// "bound_cidrs"); a legacy value is kept only while a write sends it.
struct TokenParams {
  std::vector<std::string> token_policies;
  std::vector<std::string> token_bound_cidrs;
  int64_t token_ttl = 0;
  int64_t token_max_ttl = 0;
  int64_t token_period = 0;
  int64_t token_num_uses = 0;
  int64_t token_explicit_max_ttl = 0;
  bool token_no_default_policy = false;
  std::string token_type = "default";  // "default", "service" or "batch"

  std::vector<std::string> policies;
  std::vector<std::string> bound_cidrs;
  int64_t ttl = 0;
  int64_t max_ttl = 0;
  int64_t period = 0;
  int64_t num_uses = 0;

  // The token_* fields, and the legacy names given in `legacy`.
  static void AddSchema(Schema& schema, const std::vector<std::string>& legacy);
  // The token_* fields that were sent, with tokenutil's checks and texts (answered 400).
  std::optional<Reply> Parse(const Fields& f);
  // Each legacy field in `legacy`: sent alone it sets the token_* value too ("policies" as a
  // sanitised policy list); sent with its token_* field it takes that value; not sent, it is
  // cleared.
  void Upgrade(const Fields& f, const std::vector<std::string>& legacy);
  // The token_* members of a role read, and the legacy ones that are set.
  void Describe(Json& data) const;
  // Issues the login token of a role.
  Token& Issue(State& state, Token proto) const;
};

// The legacy token names of the Kubernetes and JWT plugins.
extern const std::vector<std::string> kLegacyTokenFields;

// Vault's sanitised policy list: trimmed, lower case, no blanks, sorted, once each; "root"
// alone when it is among them.
std::vector<std::string> SanitizePolicies(const std::vector<std::string>& policies);

// Go's time.Duration text of whole seconds: "768h0m0s", "30m0s", "45s", "0s".
std::string GoDurationText(int64_t secs);

// Helpers shared by the engines.
bool HasPrefix(const std::string& s, const std::string& prefix);
std::vector<std::string> SplitPath(const std::string& path);  // on "/", empty parts kept
// Vault's name pattern for roles: \w(([\w-.]+)?\w)?
bool ValidName(const std::string& name);
std::string Lower(std::string s);
// The listing answer: 200 {"keys":[...]} or 404 {"errors":[]} when there are none.
Reply ListReply(std::vector<std::string> keys);

}  // namespace keystrel::testing::standin
