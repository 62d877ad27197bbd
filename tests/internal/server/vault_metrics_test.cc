// The Vault metrics: path templates that never carry a name, requests of the real adapter
// against the Vault stand-in counted by method, template, status class and failure cause, and
// the token gauges fed by the adapter's logins and renewals.
#include "internal/server/vault_metrics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include "internal/server/metrics.h"
#include "internal/vault/hashicorp_api.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "tests/support/vault/vault_standin.h"

namespace keystrel::server {
namespace {

using namespace std::chrono_literals;
using runkit::Json;
using testing::VaultStandin;

TEST(VaultPathTemplate, ReplacesEveryNameAndFitsNoNameIntoALiteral) {
  struct Case {
    const char* path;
    const char* want;
  };
  constexpr Case kCases[] = {
      // keystrel's own login, renewal and secret store
      {"auth/approle/login", "auth/{mount}/login"},
      {"auth/kubernetes/login", "auth/{mount}/login"},
      {"auth/token/renew", "auth/token/renew"},
      {"auth/token/revoke", "auth/token/revoke"},
      {"secret/data/bpmn/db", "{mount}/data/{path}"},
      {"secret/data/bpmn/app/nested/db", "{mount}/data/{path}"},
      {"team/kv/data/x", "{mount}/data/{path}"},
      {"secret/metadata/bpmn", "{mount}/metadata/{path}"},
      {"secret/metadata/bpmn/app/", "{mount}/metadata/{path}"},
      // the operations' paths
      {"auth/approle/role", "auth/{mount}/role"},
      {"auth/approle/role/ansible", "auth/{mount}/role/{name}"},
      {"auth/approle/role/ansible/role-id", "auth/{mount}/role/{name}/role-id"},
      {"auth/approle/role/ansible/secret-id", "auth/{mount}/role/{name}/secret-id"},
      {"auth/prod-a/config", "auth/{mount}/config"},
      {"auth/teams/prod/role/dev", "auth/{mount}/role/{name}"},
      {"sys/auth", "sys/auth"},
      {"sys/auth/prod-a", "sys/auth/{path}"},
      {"sys/mounts/cicd/gitlab", "sys/mounts/{path}"},
      {"sys/policies/acl/ci-reader", "sys/policies/acl/{name}"},
      {"identity/group/name/vault-team", "identity/group/name/{name}"},
      {"identity/group-alias", "identity/group-alias"},
      {"identity/group-alias/id/0f3c", "identity/group-alias/id/{id}"},
      {"ad/creds/svc", "ad/creds/{name}"},
      {"ad/rotate-role/svc", "ad/rotate-role/{name}"},
      // names that read like the shapes' own words
      {"auth/approle/role/login", "auth/{mount}/role/{name}"},
      {"auth/approle/role/config", "auth/{mount}/role/{name}"},
      {"auth/approle/role/role", "auth/{mount}/role/{name}"},
      {"auth/approle/role/data/secret-id", "auth/{mount}/role/{name}/secret-id"},
      {"identity/group/name/data", "identity/group/name/{name}"},
      // cleaned as Vault cleans: empty segments and a trailing "/" do not count
      {"/auth//approle/role/", "auth/{mount}/role"},
      // no shape of keystrel's
      {"", "other"},
      {"/", "other"},
      {"cubbyhole/x", "other"},
      {"sys/policies/acl/a/b", "other"},
      {"ad/creds/a/b", "other"},
      {"auth/approle", "other"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VaultPathTemplate(c.path), c.want);
  }
}

TEST(VaultPathTemplate, AnswersEveryPathFromTheFixedSet) {
  const auto all = VaultPathTemplates();
  const std::set<std::string_view> fixed(all.begin(), all.end());
  EXPECT_EQ(all.back(), "other");
  // A path built from a command's names, however long or odd, gives one of the fixed values,
  // and quickly: a path of many "data" segments is the worst case of the matching.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "data/";
  const std::string paths[] = {many, "secret/" + many + "x", "auth/" + many + "role/x",
                               "x/data/" + std::string(5000, 'a'), "auth/%2F/role/%3F"};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p.substr(0, 40));
    EXPECT_TRUE(fixed.contains(VaultPathTemplate(p)));
  }
  EXPECT_EQ(VaultPathTemplate(many), "other") << "longer than any shape keystrel calls";
}

// A loopback port bound and never listened on: connections to it are refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The value of the sample `series` (name and labels exactly as exposed) in `text`, if any.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  const std::string line = "\n" + series + " ";
  const size_t at = ("\n" + text).find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + line.size() - 1));
}

std::string Duration(const std::string& method, const std::string& path,
                     const std::string& statusClass) {
  return "keystrel_vault_request_duration_seconds_count{method=\"" + method + "\",path=\"" + path +
         "\",status_class=\"" + statusClass + "\"}";
}

std::string Failures(const std::string& cause) {
  return "keystrel_vault_request_failures_total{cause=\"" + cause + "\"}";
}

class VaultMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    observe(standin_.Address());
    api_ = adapter(standin_.Address(), 60s);
  }
  void TearDown() override {
    runkit::http::SetRequestObserver(nullptr, runkit::http::ObserverSlot::kMetrics);
    standin_.Stop();
  }

  // Observes the requests to `address` from now on, in metrics of their own.
  void observe(const std::string& address) {
    runkit::http::SetRequestObserver(nullptr, runkit::http::ObserverSlot::kMetrics);
    vault_.reset();
    metrics_ = std::make_unique<Metrics>(std::vector<std::string>{});
    vault_ = std::make_unique<VaultMetrics>(metrics_->Registry(), address, clock_);
    runkit::http::SetRequestObserver(vault_.get(), runkit::http::ObserverSlot::kMetrics);
  }

  std::unique_ptr<vault::HashiCorpVaultAPI> adapter(const std::string& address,
                                                    std::chrono::milliseconds limit) {
    vault::VaultHTTPSettings settings;
    settings.address = address;
    settings.timeout = limit;
    settings.retry.retries = 0;  // one send per call, so one sample per call
    auto api = std::make_unique<vault::HashiCorpVaultAPI>(settings);
    api->setToken(standin_.RootToken());
    return api;
  }

  std::string scrape() { return metrics_->Scrape(true); }

  runkit::FakeClock clock_;
  std::unique_ptr<Metrics> metrics_;
  VaultStandin standin_;
  std::unique_ptr<VaultMetrics> vault_;
  std::unique_ptr<vault::HashiCorpVaultAPI> api_;
};

TEST_F(VaultMetricsTest, EveryFailureCauseStartsAtZero) {
  const std::string text = scrape();
  for (const char* cause : {"connection", "timeout", "4xx", "5xx"}) {
    EXPECT_EQ(Sample(text, Failures(cause)), 0.0) << cause << "\n" << text;
  }
  EXPECT_EQ(Sample(text, "keystrel_vault_token_expiry_timestamp_seconds"), 0.0);
  EXPECT_EQ(Sample(text, "keystrel_vault_token_last_renewal_timestamp_seconds"), 0.0);
  EXPECT_EQ(text.find("keystrel_vault_request_duration_seconds_count"), std::string::npos)
      << "request series appear with the first request";
}

TEST_F(VaultMetricsTest, RequestsByMethodTemplateStatusClassAndCause) {
  const auto ctx = runkit::Context::Background();
  ASSERT_TRUE(api_->Write(ctx, "secret/data/bpmn/k-1", Json{{"data", {{"value", "v"}}}}));
  ASSERT_TRUE(api_->Write(ctx, "secret/data/bpmn/k-2", Json{{"data", {{"value", "v"}}}}));
  ASSERT_TRUE(api_->Read(ctx, "secret/data/bpmn/k-1"));
  ASSERT_TRUE(api_->Read(ctx, "secret/data/bpmn/missing"));  // 404: nothing there
  ASSERT_TRUE(api_->List(ctx, "secret/metadata/bpmn"));
  standin_.FailPath("PUT", "sys/policies/acl/", 403, "permission denied");
  EXPECT_FALSE(api_->Write(ctx, "sys/policies/acl/ci-reader", Json{{"policy", "x"}}));
  standin_.FailPath("DELETE", "auth/approle/role/", 503, "Vault is sealed");
  EXPECT_FALSE(api_->Delete(ctx, "auth/approle/role/ansible"));
  standin_.FailPath("GET", "sys/auth", 404, "");  // a 404 to a read is an answer, not a failure
  EXPECT_TRUE(api_->Read(ctx, "sys/auth"));

  const std::string text = scrape();
  struct Want {
    std::string series;
    double value;
  };
  const Want wants[] = {
      {Duration("PUT", "{mount}/data/{path}", "2xx"), 2},
      {Duration("GET", "{mount}/data/{path}", "2xx"), 1},
      {Duration("GET", "{mount}/data/{path}", "4xx"), 1},
      {Duration("LIST", "{mount}/metadata/{path}", "2xx"), 1},
      {Duration("PUT", "sys/policies/acl/{name}", "4xx"), 1},
      {Duration("DELETE", "auth/{mount}/role/{name}", "5xx"), 1},
      {Duration("GET", "sys/auth", "4xx"), 1},
      {Failures("4xx"), 1},
      {Failures("5xx"), 1},
      {Failures("connection"), 0},
      {Failures("timeout"), 0},
  };
  for (const Want& w : wants)
    EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_EQ(text.find("k-1"), std::string::npos) << "no key becomes a label";
  EXPECT_EQ(text.find("ansible"), std::string::npos) << "no role name becomes a label";
}

TEST_F(VaultMetricsTest, NoAnswerCountsAsConnectionOrTimeout) {
  standin_.DelayPath("secret/data/slow", 2s);
  RefusingPort refusing;
  struct Case {
    const char* name;
    std::string address;
    std::chrono::milliseconds limit;     // the adapter's own limit (VAULT_CLIENT_TIMEOUT)
    std::chrono::milliseconds deadline;  // the command's; zero: none
    const char* cause;
  };
  const Case cases[] = {
      {"refused", refusing.Address(), 60s, 0ms, "connection"},
      {"the adapter's own limit", standin_.Address(), 200ms, 0ms, "timeout"},
      {"the command's deadline", standin_.Address(), 60s, 200ms, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observe(c.address);
    auto api = adapter(c.address, c.limit);
    auto [ctx, cancel] = c.deadline.count() > 0
                             ? runkit::WithTimeout(runkit::Context::Background(), c.deadline)
                             : runkit::WithCancel(runkit::Context::Background());
    EXPECT_FALSE(api->Read(ctx, "secret/data/slow"));
    cancel();
    const std::string text = scrape();
    EXPECT_EQ(Sample(text, Duration("GET", "{mount}/data/{path}", "error")), 1) << text;
    for (const char* cause : {"connection", "timeout", "4xx", "5xx"}) {
      EXPECT_EQ(Sample(text, Failures(cause)), std::string(cause) == c.cause ? 1 : 0) << cause;
    }
  }
}

TEST_F(VaultMetricsTest, RequestsThatKeystrelAbandonsAndRequestsElsewhereAreNotCounted) {
  standin_.DelayPath("secret/data/slow", 2s);
  auto [ctx, cancel] = runkit::WithCancel(runkit::Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_FALSE(api_->Read(ctx, "secret/data/slow"));
  canceller.join();

  // A request to the same server outside "/v1/" (a registry's path, say) is none of Vault's.
  runkit::http::Request req;
  req.url = standin_.Address() + "/api/v1/registry/services";
  ASSERT_TRUE(runkit::http::Send(runkit::Context::Background(), req));

  const std::string text = scrape();
  EXPECT_EQ(text.find("keystrel_vault_request_duration_seconds_count"), std::string::npos) << text;
  for (const char* cause : {"connection", "timeout", "4xx", "5xx"}) {
    EXPECT_EQ(Sample(text, Failures(cause)), 0.0) << cause;
  }
}

TEST_F(VaultMetricsTest, TokenGaugesFollowLoginsAndRenewals) {
  ASSERT_LT(standin_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 300);
  ASSERT_LT(standin_
                .Call("PUT", "sys/policies/acl/renewer",
                      {{"policy", R"(path "auth/token/renew" { capabilities = ["update"] })"}})
                .status,
            300);
  ASSERT_LT(standin_
                .Call("POST", "auth/approle/role/keystrel",
                      {{"token_ttl", "1h"}, {"token_policies", "renewer"}})
                .status,
            300);
  const std::string roleID =
      standin_.Call("GET", "auth/approle/role/keystrel/role-id").body["data"]["role_id"];
  const std::string secretID =
      standin_.Call("POST", "auth/approle/role/keystrel/secret-id").body["data"]["secret_id"];
  api_->setTokenWatcher(vault_.get());
  const auto ctx = runkit::Context::Background();
  const double start = double(clock_.Now().sec);

  // A failed login changes nothing.
  EXPECT_FALSE(api_->Login(ctx, "approle", Json{{"role_id", roleID}, {"secret_id", "wrong"}}));
  EXPECT_EQ(Sample(scrape(), "keystrel_vault_token_last_renewal_timestamp_seconds"), 0.0);

  auto login = api_->Login(ctx, "approle", Json{{"role_id", roleID}, {"secret_id", secretID}});
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_EQ(login->ttl, 1h);
  std::string text = scrape();
  EXPECT_EQ(Sample(text, "keystrel_vault_token_last_renewal_timestamp_seconds"), start);
  EXPECT_EQ(Sample(text, "keystrel_vault_token_expiry_timestamp_seconds"), start + 3600);

  clock_.Advance(30min);
  auto renewed = api_->RenewToken(ctx, login->token, 1h);
  ASSERT_TRUE(renewed) << renewed.error().message();
  text = scrape();
  EXPECT_EQ(Sample(text, "keystrel_vault_token_last_renewal_timestamp_seconds"), start + 1800);
  EXPECT_EQ(Sample(text, "keystrel_vault_token_expiry_timestamp_seconds"),
            start + 1800 + std::chrono::duration<double>(*renewed).count());
  EXPECT_EQ(Sample(text, Duration("PUT", "auth/{mount}/login", "2xx")), 1);
  EXPECT_EQ(Sample(text, Duration("PUT", "auth/{mount}/login", "4xx")), 1);
  EXPECT_EQ(Sample(text, Duration("PUT", "auth/token/renew-self", "2xx")), 1);

  // A token that never expires (a lease of zero) has no expiry time.
  vault_->TokenRenewed(0s);
  EXPECT_EQ(Sample(scrape(), "keystrel_vault_token_expiry_timestamp_seconds"), 0.0);
}

}  // namespace
}  // namespace keystrel::server
