#include "tests/support/vault/vault_standin.h"

#include <gtest/gtest.h>

#include "runkit/base/context.h"
#include "runkit/http/client.h"

namespace keystrel::testing {
namespace {

using runkit::Json;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vault_.Start().has_value()); }

  // Sends one request over HTTP; the body is parsed when it is JSON.
  StandinResponse Send(const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& token = "root-token") {
    runkit::http::Request req;
    req.method = method;
    req.url = vault_.Address() + "/v1/" + path;
    if (!token.empty()) req.headers.emplace_back("X-Vault-Token", token);
    req.body = body;
    req.has_body = !body.empty();
    req.timeout = std::chrono::seconds(10);
    auto resp = runkit::http::Send(runkit::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    StandinResponse out;
    if (!resp) return out;
    out.status = static_cast<int>(resp->status);
    if (!resp->body.empty()) {
      auto parsed = runkit::ParseJSON(resp->body);
      out.body = parsed ? *parsed : Json(resp->body);
    }
    return out;
  }

  VaultStandin vault_;
};

TEST_F(StandinTest, SmokeKvRoundTrip) {
  auto w = Send("PUT", "secret/data/app/db", R"({"data":{"user":"x"}})");
  EXPECT_EQ(w.status, 200) << w.body.dump();
  auto r = Send("GET", "secret/data/app/db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["data"]["user"], "x");
}

}  // namespace
}  // namespace keystrel::testing
