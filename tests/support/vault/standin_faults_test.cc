// The stand-in as a node that cannot serve (sealed, a standby, without an active node, under a
// rate-limit quota, away or restarting), switched in process and over its admin path, and its
// rules for a token's own renewal and revocation: each against the real server's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/json.h"
#include "runkit/http/client.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;
using runkit::Json;
using NodeState = VaultStandin::NodeState;

constexpr const char* kRoot = "root-token";

struct Answer {
  int status = 0;  // 0: no connection
  Json body;       // null when empty
  runkit::http::Headers headers;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
};

Answer Send(const std::string& address, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& token = kRoot) {
  runkit::http::Request req;
  req.method = method;
  req.url = address + target;
  if (!token.empty()) req.headers.emplace_back("X-Vault-Token", token);
  req.body = body;
  req.hasBody = !body.empty();
  req.timeout = 10s;
  auto resp = runkit::http::Send(runkit::Context::Background(), req);
  Answer a;
  if (!resp) return a;
  a.status = int(resp->status);
  a.headers = resp->headers;
  if (!resp->body.empty()) {
    auto parsed = runkit::ParseJSON(resp->body);
    a.body = parsed ? *parsed : Json(resp->body);
  }
  return a;
}

Json Errors(const std::string& message) { return Json{{"errors", {message}}}; }

class StandinFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vault_.Start().has_value());
    ASSERT_EQ(vault_.Call("PUT", "secret/data/app", {{"data", {{"v", "1"}}}}).status, 200);
  }
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = kRoot) {
    return Send(vault_.Address(), method, "/v1/" + path, body, token);
  }
  Answer Admin(const std::string& method, const std::string& what, const Json& body,
               const std::string& token = kRoot) {
    return Send(vault_.Address(), method, "/_standin/" + what, body.is_null() ? "" : body.dump(),
                token);
  }
  // The current value of secret/data/app, read past every fault.
  Json Stored() { return vault_.Call("GET", "secret/data/app").body["data"]["data"]; }

  VaultStandin vault_{kRoot};
};

TEST_F(StandinFaultsTest, NodeStatesAnswerBeforeTokenChecksAndRoutingAndChangeNothing) {
  struct Case {
    const char* name;
    NodeState state;
    std::string leader;
    int status;
    Json body;  // null: no body
  };
  const std::string leader = "https://vault-1.example:8200";
  const Case cases[] = {
      {"sealed", NodeState::kSealed, "", 503, Errors("Vault is sealed")},
      {"standby without forwarding", NodeState::kStandby, leader, 307, nullptr},
      {"standby that knows no leader", NodeState::kStandby, "", 503,
       Errors("no active Vault instance found")},
      {"standby without an active node", NodeState::kNoActiveNode, "", 500,
       Errors("local node not active but active cluster node not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault_.ClearRequests();
    vault_.SetNodeState(c.state, c.leader);
    for (const auto& [method, target, token] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/v1/secret/data/app", kRoot},
             {"GET", "/v1/secret/metadata/?list=true", kRoot},
             {"PUT", "/v1/auth/approle/login", ""},
             {"GET", "/v1/no/such/mount", "not-a-token"}}) {
      SCOPED_TRACE(method + " " + target);
      Answer a = Send(vault_.Address(), method, target, R"({"data":{"v":"2"}})", token);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.Header("cache-control"), "no-store");
      if (c.body.is_null()) {
        EXPECT_EQ(a.Header("location"), leader + target);
        EXPECT_EQ(a.Header("content-type"), "<absent>");
      } else {
        EXPECT_EQ(a.Header("content-type"), "application/json");
      }
    }
    EXPECT_EQ(Stored(), Json({{"v", "1"}}));
    auto recorded = vault_.Requests();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].status, c.status);
  }
  vault_.SetNodeState(NodeState::kActive);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
}

TEST_F(StandinFaultsTest, AStateWithAWindowEndsByItselfAndClearFaultsEndsEveryState) {
  vault_.SetNodeState(NodeState::kSealed, "", 300ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 503);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);

  vault_.SetNodeState(NodeState::kNoActiveNode);
  vault_.SetRateLimitQuota(VaultStandin::RateLimitQuota{.rate = 1, .interval = 60s});
  vault_.ClearFaults();
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
}

TEST_F(StandinFaultsTest, ARateLimitQuotaRefusesWithItsHeadersBeforeTheTokenCheck) {
  vault_.SetRateLimitQuota(VaultStandin::RateLimitQuota{.rate = 2, .interval = 60s});
  Answer first = Api("GET", "secret/data/app");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("x-ratelimit-limit"), "2");
  EXPECT_EQ(first.Header("x-ratelimit-remaining"), "1");
  EXPECT_EQ(first.Header("x-ratelimit-reset"), "59");  // the fraction cut off
  EXPECT_EQ(first.Header("retry-after"), "<absent>");
  Answer second = Api("GET", "secret/data/app", "", "");  // no token: a 403 but for the quota
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.Header("x-ratelimit-remaining"), "0");
  Answer refused = Api("GET", "secret/metadata/?list=true", "", "");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, Errors("request path \"secret/metadata/\": rate limit quota exceeded"));
  EXPECT_EQ(refused.Header("retry-after"), "59");
  EXPECT_EQ(refused.Header("x-ratelimit-limit"), "2");
  EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");

  // A block interval: the client is refused that long, told only when to come back.
  vault_.SetRateLimitQuota(
      VaultStandin::RateLimitQuota{.rate = 1, .interval = 60s, .block_interval = 30s});
  EXPECT_EQ(Api("PUT", "secret/data/app", R"({"data":{"v":"2"}})").status, 200);
  Answer blocked = Api("PUT", "secret/data/app", R"({"data":{"v":"3"}})");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.Header("retry-after"), "29");  // read just after the block began
  Answer still = Api("GET", "secret/data/app");
  EXPECT_EQ(still.status, 429);
  EXPECT_EQ(still.Header("retry-after"), "29");
  EXPECT_EQ(still.Header("x-ratelimit-limit"), "<absent>");
  EXPECT_EQ(Stored(), Json({{"v", "2"}}));

  // Without the response headers the refusal alone; a sealed node applies no quota.
  vault_.SetRateLimitQuota(
      VaultStandin::RateLimitQuota{.rate = 1, .interval = 60s, .response_headers = false});
  EXPECT_EQ(Api("GET", "secret/data/app").Header("x-ratelimit-limit"), "<absent>");
  Answer bare = Api("GET", "secret/data/app");
  EXPECT_EQ(bare.status, 429);
  EXPECT_EQ(bare.Header("retry-after"), "<absent>");
  vault_.SetNodeState(NodeState::kSealed);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 503);
}

TEST_F(StandinFaultsTest, ConnectionsAreRefusedForAWindowAndARestartComesBackSealedWithItsState) {
  const std::string address = vault_.Address();
  ASSERT_TRUE(vault_.RefuseConnectionsFor(300ms));
  EXPECT_FALSE(vault_.RefuseConnectionsFor(300ms)) << "one outage at a time";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
  EXPECT_EQ(vault_.Address(), address);

  ASSERT_TRUE(vault_.Restart(300ms, 300ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 503);
  std::this_thread::sleep_for(400ms);
  Answer back = Api("GET", "secret/data/app");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body["data"]["data"], Json({{"v", "1"}}));

  // Stop during an outage: it stays stopped.
  ASSERT_TRUE(vault_.RefuseConnectionsFor(10s));
  auto started = std::chrono::steady_clock::now();
  vault_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 0);
}

TEST_F(StandinFaultsTest, TheAdminPathSwitchesFaultsWithTheRootToken) {
  EXPECT_EQ(Admin("PUT", "node", {{"state", "sealed"}}, "").status, 403);
  EXPECT_EQ(Admin("PUT", "node", {{"state", "sealed"}}, "hvs.other").status, 403);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);

  Answer bad = Admin("PUT", "node", {{"state", "asleep"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Errors("state must be active, sealed, standby or no_active_node"));
  EXPECT_EQ(Admin("PUT", "nowhere", Json::object()).status, 404);
  EXPECT_EQ(Admin("PUT", "rate-limit", {{"rate", "many"}}).status, 400);

  EXPECT_EQ(Admin("PUT", "node", {{"state", "standby"}, {"leader", "http://leader:8200/"}}).status,
            204);
  Answer redirected = Api("GET", "secret/data/app");
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(redirected.Header("location"), "http://leader:8200/v1/secret/data/app");
  EXPECT_EQ(Admin("PUT", "node", {{"state", "sealed"}, {"window_ms", 200}}).status, 204);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 503);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);

  EXPECT_EQ(Admin("PUT", "rate-limit", {{"rate", 1}, {"interval_s", 60}}).status, 204);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 429);
  EXPECT_EQ(Admin("DELETE", "rate-limit", nullptr).status, 204);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);

  EXPECT_EQ(Admin("PUT", "restart", {{"down_ms", 200}, {"sealed_ms", 200}}).status, 204);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 503);
  EXPECT_EQ(Admin("DELETE", "faults", nullptr).status, 204);
  EXPECT_EQ(Api("GET", "secret/data/app").status, 200);
  // The admin requests are not Vault's: none of them was recorded.
  for (const auto& r : vault_.Requests()) {
    EXPECT_EQ(r.path.rfind("/_standin/", 0), std::string::npos) << r.path;
  }
}

// A token's own renewal and revocation, with the expiration manager's texts.
TEST(StandinSelfTokenTest, RenewSelfAndRevokeSelfFollowTheServersRules) {
  runkit::FakeClock clock;
  VaultStandin vault(kRoot, clock);
  ASSERT_TRUE(vault.Start().has_value());
  auto create = [&](const Json& body) {
    auto r = vault.Call("POST", "auth/token/create", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["auth"].value("client_token", "");
  };
  const std::string plain = create({{"policies", {"app"}}, {"ttl", "1h"}});
  const std::string fixed = create({{"policies", {"app"}}, {"ttl", "1h"}, {"renewable", false}});
  const std::string forever = create({{"policies", {"root"}}});
  const std::string batch = create({{"policies", {"app"}}, {"ttl", "1h"}, {"type", "batch"}});
  struct Case {
    const char* what;
    std::string path;
    std::string token;
    int status;
    Json body;  // null: only the status
  } cases[] = {
      {"renew-self of a token with the default policy only", "auth/token/renew-self", plain, 200,
       nullptr},
      {"the root token has no lease entry", "auth/token/renew-self", kRoot, 400,
       Errors("invalid lease ID")},
      {"a root token without a TTL has a lease without end", "auth/token/renew-self", forever, 400,
       Errors("lease is not renewable")},
      {"not renewable", "auth/token/renew-self", fixed, 400, Errors("lease is not renewable")},
      {"batch", "auth/token/renew-self", batch, 400, Errors("batch tokens cannot be renewed")},
      {"revoke-self of a batch token", "auth/token/revoke-self", batch, 400,
       Errors("batch tokens cannot be revoked")},
      {"revoke-self", "auth/token/revoke-self", plain, 204, nullptr},
      {"revoke-self of a revoked token fails the token check", "auth/token/revoke-self", plain, 403,
       Errors("2 errors occurred:\n\t* permission denied\n\t* invalid token\n\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Send(vault.Address(), "PUT", "/v1/" + c.path, "", c.token);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (!c.body.is_null()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // The batch token still works: it was not revoked.
  EXPECT_EQ(Send(vault.Address(), "GET", "/v1/auth/token/lookup-self", "", batch).status, 200);
}

}  // namespace
}  // namespace keystrel::testing
