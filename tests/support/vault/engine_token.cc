// The "auth/token/" mount: creating, looking up, renewing and revoking tokens.
#include <fmt/format.h>

#include <algorithm>

#include "tests/support/vault/standin_core.h"

namespace keystrel::testing::standin {
namespace {

const Schema kCreateSchema = {{"policies", FieldType::kCommaStrings},
                              {"meta", FieldType::kStringMap},
                              {"no_parent", FieldType::kBool},
                              {"no_default_policy", FieldType::kBool},
                              {"renewable", FieldType::kBool},
                              {"ttl", FieldType::kDuration},
                              {"explicit_max_ttl", FieldType::kDuration},
                              {"period", FieldType::kDuration},
                              {"display_name", FieldType::kString},
                              {"num_uses", FieldType::kInt},
                              {"type", FieldType::kString},
                              {"id", FieldType::kString},
                              {"lease", FieldType::kString},
                              {"entity_alias", FieldType::kString}};
// Lookup, renewal and revocation share this list, each reading just the fields it needs.
const Schema kTargetSchema = {{"token", FieldType::kString}, {"increment", FieldType::kDuration}};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Json LookupData(State& state, const Token& t) {
  // A token with ttl 0 does not expire, so its expire_time is null, and a token without a period
  // shows null rather than 0. "ttl" is the time remaining now, while "creation_ttl" comes from the
  // token's own field.
  return Json{
      {"accessor", t.accessor},
      {"creation_time", t.issue_time.sec},
      {"creation_ttl", t.creation_ttl},
      {"display_name", t.display_name},
      {"entity_id", t.entity_id},
      {"expire_time", t.ttl > 0 ? Json(runkit::FormatRFC3339Nano(t.expire_time, 0)) : Json()},
      {"explicit_max_ttl", t.explicit_max_ttl},
      {"id", t.id},
      {"issue_time", runkit::FormatRFC3339Nano(t.issue_time, 0)},
      {"meta", t.meta},
      {"num_uses", t.num_uses},
      {"orphan", t.orphan},
      {"path", t.path},
      {"period", t.period > 0 ? Json(t.period) : Json()},
      {"policies", t.policies},
      {"renewable", t.renewable},
      {"ttl", state.RemainingTTL(t)},
      {"type", t.type},
  };
}

Reply Create(State& state, const Request& req, bool orphan_path) {
  Fields f;
  if (auto bad = ReadFields(req, kCreateSchema, f)) return *bad;
  Token* parent = state.LiveToken(req.client_token);
  if (!parent) return PermissionDenied();
  bool parent_root = Contains(parent->policies, "root");
  Token t;
  t.policies = f.Has("policies") ? f.Strings("policies") : parent->policies;
  if (f.Has("policies") && !parent_root) {
    for (const auto& p : t.policies) {
      if (p != "default" && !Contains(parent->policies, p)) {
        return Err(400, "child policies must be subset of parent");
      }
    }
  }
  if (t.policies.empty() && !f.Has("policies")) t.policies = parent->policies;
  if (!f.Bool("no_default_policy", false) && !Contains(t.policies, "root")) {
    t.policies.push_back("default");
  } else if (f.Bool("no_default_policy", false)) {
    t.policies.erase(std::remove(t.policies.begin(), t.policies.end(), "default"),
                     t.policies.end());
  }
  std::string display = f.Str("display_name");
  t.display_name = display.empty() ? "token" : "token-" + display;
  t.path = orphan_path ? "auth/token/create-orphan" : "auth/token/create";
  t.meta = f.Has("meta") && !f.Raw("meta").empty() ? f.Raw("meta") : Json();
  t.renewable = f.Bool("renewable", true);
  t.explicit_max_ttl = f.Int("explicit_max_ttl", 0);
  t.period = f.Int("period", 0);
  t.num_uses = f.Int("num_uses", 0);
  t.orphan = orphan_path || (parent_root && f.Bool("no_parent", false));
  t.parent = t.orphan ? "" : parent->id;
  std::string type = f.Str("type", "service");
  if (type != "service" && type != "batch") {
    return Err(400, fmt::format("invalid 'token_type' value \"{}\"", type));
  }
  t.type = type;
  if (type == "batch") t.renewable = false;
  int64_t ttl = f.Int("ttl", 0);
  if (ttl == 0 && !parent_root && parent->ttl > 0) ttl = state.RemainingTTL(*parent);
  Token& issued = state.IssueToken(t, ttl, 0);
  Reply r = OkAuth(state.AuthBlock(issued, issued.meta));
  WarnIgnored(r, f);
  return r;
}

// The checks of the expiration manager's RenewToken, in its order: a token without a lease
// entry (the root token made at initialisation has none), a lease without an end (a root
// token created without a TTL), an ended one, one that is not renewable; then the lease's
// maximum. An ended lease cannot be seen here: the stand-in drops a token when its lease ends,
// as the expiration manager revokes it then, and the token check answers first.
Reply Renew(State& state, Token& t, int64_t increment) {
  if (t.type == "batch") return Err(400, "batch tokens cannot be renewed");
  if (t.path == "auth/token/root") return Err(400, "invalid lease ID");
  if (t.ttl == 0) return Err(400, "lease is not renewable");
  runkit::Time now = state.Now();
  if (now >= t.expire_time) return Err(400, "lease expired");
  if (!t.renewable) return Err(400, "lease is not renewable");
  int64_t want = t.period > 0 ? t.period : (increment > 0 ? increment : t.creation_ttl);
  int64_t ttl = want;
  std::vector<std::string> warnings;
  if (!t.max_expire.IsZero() && t.period == 0) {
    int64_t cap = t.max_expire.sec - now.sec;
    // A plain error of the framework's TTL calculation, so a 500.
    if (cap <= 0) return CodedErr(500, "past the max TTL, cannot renew");
    if (ttl > cap) {
      warnings.push_back(fmt::format(
          "TTL of \"{}\" exceeded the effective max_ttl of \"{}\"; TTL value is capped accordingly",
          GoDurationText(want), GoDurationText(cap)));
      ttl = cap;
    }
  }
  t.ttl = ttl;
  t.expire_time = runkit::Time::FromUnix(now.sec + ttl, now.nsec);
  Reply r = OkAuth(state.AuthBlock(t, t.meta));
  r.warnings = warnings;
  return r;
}

// revokeCommon: an unknown token is no error, a batch token cannot be revoked (it is not
// stored, so nothing could be removed), any other goes with its children.
Reply Revoke(State& state, const std::string& id) {
  if (Token* t = state.LiveToken(id)) {
    if (t->type == "batch") return Err(400, "batch tokens cannot be revoked");
    state.RevokeToken(id);
  }
  return NoContent();
}

class TokenEngine : public Engine {
 public:
  Reply Handle(State& state, Mount&, Request& req, const std::string& rest) override {
    const std::string& op = req.operation;
    if (rest == "create" || rest == "create-orphan") {
      if (op != "update") return UnsupportedOperation();
      return Create(state, req, rest == "create-orphan");
    }
    if (rest == "lookup-self") {
      if (op != "read" && op != "update") return UnsupportedOperation();
      Token* self = state.LiveToken(req.client_token);
      if (!self) return PermissionDenied();
      return Ok(LookupData(state, *self));
    }
    if (rest == "lookup") {
      if (op != "read" && op != "update") return UnsupportedOperation();
      Fields f;
      if (auto bad = ReadFields(req, kTargetSchema, f)) return *bad;
      if (f.Str("token").empty()) return Err(400, "missing token ID");
      Token* t = state.LiveToken(f.Str("token"));
      if (!t) return Err(403, "bad token");
      return Ok(LookupData(state, *t));
    }
    if (rest == "renew-self") {
      if (op != "update") return UnsupportedOperation();
      Fields f;
      if (auto bad = ReadFields(req, kTargetSchema, f)) return *bad;
      Token* self = state.LiveToken(req.client_token);
      if (!self) return PermissionDenied();
      return Renew(state, *self, f.Int("increment", 0));
    }
    if (rest == "renew" || HasPrefix(rest, "renew/")) {
      if (op != "update") return UnsupportedOperation();
      Fields f;
      if (auto bad = ReadFields(req, kTargetSchema, f)) return *bad;
      std::string id = rest == "renew" ? f.Str("token") : rest.substr(6);
      if (id.empty()) return Err(400, "missing token ID");
      Token* t = state.LiveToken(id);
      if (!t) return Err(400, "token not found");
      Reply r = Renew(state, *t, f.Int("increment", 0));
      if (rest != "renew" && r.envelope) {
        r.warnings.push_back(
            "Using a token in the path is unsafe as the token can be logged in many places. "
            "Please use POST or PUT with the token passed in via the \"token\" parameter.");
      }
      return r;
    }
    if (rest == "revoke" || rest == "revoke-orphan") {
      if (op != "update") return UnsupportedOperation();
      Fields f;
      if (auto bad = ReadFields(req, kTargetSchema, f)) return *bad;
      std::string id = f.Str("token");
      if (id.empty()) return Err(400, "missing token ID");
      return Revoke(state, id);
    }
    if (rest == "revoke-self") {
      if (op != "update") return UnsupportedOperation();
      return Revoke(state, req.client_token);
    }
    return UnsupportedPath();
  }
};

}  // namespace

// The class is local to this unit, so callers obtain it only through this factory and see it as an
// Engine.
std::shared_ptr<Engine> NewTokenEngine() { return std::make_shared<TokenEngine>(); }

}  // namespace keystrel::testing::standin
