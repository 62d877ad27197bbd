// TLS on kept connections: every request is verified by its own settings, whatever the
// connections and sessions that earlier requests to the same server with other settings left
// behind; and a new connection resumes the session of an earlier one, from another handle too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/http/client.h"
#include "tests/runkit/http/recording_server.h"
#include "tests/runkit/http/test_certificates.h"
#include "tests/support/wait.h"

namespace runkit::http {
namespace {

using namespace std::chrono_literals;

using keystrel::testing::kWait;

class TlsOnKeptConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCertificates; }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    ASSERT_TRUE(certs_->ok());
    // Client certificates are asked for, not required, and checked against the test CA.
    Status started = server_.StartTls({File("server.pem"), File("server.key"), File("ca.pem")});
    ASSERT_TRUE(started) << started.error().message();
  }

  static std::string File(const std::string& name) { return certs_->File(name); }
  Result<Response> Get(const TlsSettings& tls) {
    Request req;
    req.url = server_.URL("/secret");
    req.tls = tls;
    req.timeout = kWait;
    return Send(Context::Background(), req);
  }

  static TestCertificates* certs_;
  RecordingServer server_;
};
TestCertificates* TlsOnKeptConnections::certs_ = nullptr;

TEST_F(TlsOnKeptConnections, EachRequestIsVerifiedByItsOwnSettings) {
  TlsSettings trusted{.caFile = File("ca.pem")};
  TlsSettings with_client = trusted;
  with_client.clientCert = File("client.pem");
  with_client.clientKey = File("client.key");
  TlsSettings named = trusted;
  named.serverName = "vault.test";
  TlsSettings misnamed = trusted;
  misnamed.serverName = "other.test";
  struct Step {
    const char* what;
    TlsSettings tls;
    bool reaches_server;
    std::string client_subject;  // as the server saw it
  };
  const std::string client = "/CN=keystrel client";
  const Step steps[] = {
      {"trusted CA file", trusted, true, ""},
      {"the system's CAs do not know the test CA", {}, false, ""},
      {"insecure accepts it", {.insecure = true}, true, ""},
      {"the system's CAs after an insecure request", {}, false, ""},
      {"another CA's file", {.caFile = File("other-ca.pem")}, false, ""},
      {"trusted CA folder", {.caPath = File("hashed")}, true, ""},
      {"another CA's folder", {.caPath = File("other-hashed")}, false, ""},
      {"client certificate", with_client, true, client},
      {"no client certificate after one", trusted, true, ""},
      {"server name that the certificate holds", named, true, ""},
      {"server name that it does not hold", misnamed, false, ""},
      {"client certificate again", with_client, true, client},
      {"insecure with a client certificate",
       {.clientCert = File("client.pem"), .clientKey = File("client.key"), .insecure = true},
       true,
       client},
      {"trusted CA file, no client certificate", trusted, true, ""},
  };
  // Twice over: the second round meets every connection and session the first one left.
  for (int round = 1; round <= 2; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
      size_t before = server_.Requests().size();
      Result<Response> resp = Get(s.tls);
      std::vector<HttpRequest> seen = server_.Requests();
      if (!s.reaches_server) {
        EXPECT_FALSE(resp);
        EXPECT_EQ(seen.size(), before);
        continue;
      }
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().client_subject, s.client_subject);
      EXPECT_EQ(seen.back().headers["host"],
                "127.0.0.1:" + std::to_string(server_.listener().Port()));
    }
  }
}

TEST_F(TlsOnKeptConnections, NewHandleResumesTheSessionOfAnEarlierConnection) {
  TlsSettings trusted{.caFile = File("ca.pem")};
  ASSERT_TRUE(Get(trusted));
  // The client closes every kept handle with its connection: the next request connects anew
  // on a new handle, which finds the session in the cache that all handles share.
  CloseIdleConnections();
  ASSERT_TRUE(Get(trusted));

  EXPECT_EQ(server_.listener().ConnectionsAccepted(), 2);
  EXPECT_EQ(server_.listener().TlsSessionsResumed(), 1);
}

}  // namespace
}  // namespace runkit::http
