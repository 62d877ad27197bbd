// keystrel against secured NATS servers that the tests start and configure: TLS with a CA made
// at test time (server certificates verified, client certificates required), each way of
// authenticating (user and password, NKey, token, operator mode with a credentials file), a
// credentials file rotated while connected, the connection's name, a JetStream domain seen
// from a leaf node, and keystrelctl with the same settings. Wrong settings stop start-up with
// an error that says what to fix, and no secret (password, token, seed, JWT) shows in a log
// line, an HTTP answer or a span.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/e2e/secure_fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "canary-password-5e0b9a";
constexpr char kToken[] = "canary-token-c41d77";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The user JWT and the seed of a credentials file, as canaries.
std::vector<std::string> SecretsOf(const std::string& creds) {
  std::vector<std::string> out;
  std::stringstream lines(ReadText(creds));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("eyJ") || line.starts_with("SU")) out.push_back(line);
  }
  EXPECT_EQ(out.size(), 2u) << creds;
  return out;
}

std::string HostName() {
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  return host;
}

// Runs keystrelctl with `env` assignments before it; exit status and standard output.
std::pair<int, std::string> Keystrelctl(const std::string& env, const std::string& args) {
  const char* dir = std::getenv("KEYSTREL_BUILD_DIR");
  std::string cmd =
      env + " " + std::string(dir && *dir ? dir : "build") + "/keystrelctl " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class SecureNatsE2ETest : public SecureNatsTest {};

TEST_F(SecureNatsE2ETest, MutualTLSWithACAMadeAtTestTime) {
  auto pki = MakePki(dir_);
  ASSERT_TRUE(pki) << pki.error().message();
  NatsServerOptions options;
  options.config = fmt::format(
      "tls {{\n  cert_file: \"{}\"\n  key_file: \"{}\"\n  ca_file: \"{}\"\n  verify: true\n}}\n",
      pki->server_cert, pki->server_key, pki->ca);
  options.admin = {.ca_file = pki->ca, .cert_file = pki->client_cert, .key_file = pki->client_key};
  nats_ = StartServer(options);
  ASSERT_TRUE(nats_);
  const std::string tlsUrl = "tls://127.0.0.1:" + std::to_string(nats_->Port());
  const Env mutual = {
      {"NATS_CA", pki->ca}, {"NATS_CERT", pki->client_cert}, {"NATS_KEY", pki->client_key}};

  Answered ok = ExpectAnswers(EnvFor(tlsUrl, mutual), "tls-1");
  ASSERT_TRUE(ok.process);

  // keystrelctl takes the same variables (and options).
  auto [code, out] = Keystrelctl(fmt::format("NATS_CA={} NATS_CERT={} NATS_KEY={}", pki->ca,
                                             pki->client_cert, pki->client_key),
                                 "--nats " + tlsUrl + " --timeout 5 create-stream");
  EXPECT_EQ(code, 0) << out;

  const std::string server = "nats://127.0.0.1:" + std::to_string(nats_->Port());
  const std::string untrusted =
      "TLS: the server's certificate is not trusted (SSL handshake error: 20:unable to get "
      "local issuer certificate:depth=0:cert=/CN=server:issuer=/CN=ca test CA): "
      "nats.tls.ca_file (NATS_CA) " +
      pki->other_ca + " must hold the CA that signed it";
  const struct {
    const char* name;
    std::string url;
    Env env;
    std::string error;
  } failures[] = {
      {"a nats:// URL and no TLS setting",
       server,
       {},
       "the NATS server at " + server +
           " requires TLS, but nats.url (NATS_URL) is a nats:// URL and no TLS setting is set: "
           "use a tls:// URL and set nats.tls.ca_file (NATS_CA) to the CA that signed the "
           "server's certificate"},
      {"no client certificate",
       tlsUrl,
       {{"NATS_CA", pki->ca}},
       "the NATS server closed the connection after the TLS handshake (Expected 'PONG', got "
       "''): it may require a client certificate: set nats.tls.cert_file (NATS_CERT) and "
       "nats.tls.key_file (NATS_KEY)"},
      // The system's store (OpenSSL's default, here named by SSL_CERT_FILE) trusts the
      // server's CA; the CA file alone counts.
      {"another CA",
       tlsUrl,
       {{"NATS_CA", pki->other_ca},
        {"NATS_CERT", pki->client_cert},
        {"NATS_KEY", pki->client_key},
        {"SSL_CERT_FILE", pki->ca}},
       untrusted},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(StartUpFailure(EnvFor(f.url, f.env)),
              "Failed to create NATS consumer: failed to connect to NATS: " + f.error);
  }
}

TEST_F(SecureNatsE2ETest, TheServerNameIsVerified) {
  auto pki = MakePki(dir_);
  ASSERT_TRUE(pki) << pki.error().message();
  NatsServerOptions options;
  options.config = fmt::format("tls {{\n  cert_file: \"{}\"\n  key_file: \"{}\"\n}}\n",
                               pki->named_cert, pki->named_key);
  options.admin = {.ca_file = pki->ca, .server_name = "nats.test"};
  nats_ = StartServer(options);
  ASSERT_TRUE(nats_);
  const std::string url = "tls://127.0.0.1:" + std::to_string(nats_->Port());

  // The certificate names nats.test alone, not the address connected to.
  EXPECT_EQ(StartUpFailure(EnvFor(url, {{"NATS_CA", pki->ca}})),
            "Failed to create NATS consumer: failed to connect to NATS: TLS: the server's "
            "certificate does not name the host of nats.url (NATS_URL) (SSL handshake error: "
            "64:IP address mismatch:depth=0:cert=/CN=named:issuer=/CN=ca test CA): set "
            "nats.tls.server_name (NATS_TLS_SERVER_NAME) to a name the certificate holds");
  EXPECT_EQ(
      StartUpFailure(EnvFor(url, {{"NATS_CA", pki->ca}, {"NATS_TLS_SERVER_NAME", "other.test"}})),
      "Failed to create NATS consumer: failed to connect to NATS: TLS: the server's "
      "certificate does not name \"other.test\" (SSL handshake error: 62:hostname "
      "mismatch:expected=other.test:cert=/CN=named): correct nats.tls.server_name "
      "(NATS_TLS_SERVER_NAME)");
  Answered ok = ExpectAnswers(
      EnvFor(url, {{"NATS_CA", pki->ca}, {"NATS_TLS_SERVER_NAME", "nats.test"}}), "named-1");
  EXPECT_TRUE(ok.process);
}

TEST_F(SecureNatsE2ETest, EachWayOfAuthenticatingAndNoSecretShows) {
  auto nkey = MakeUserNKey(dir_, "keystrel");
  ASSERT_TRUE(nkey) << nkey.error().message();
  auto stranger = MakeUserNKey(dir_, "stranger");
  ASSERT_TRUE(stranger) << stranger.error().message();
  std::filesystem::create_directories(dir_ + "/op");
  auto op = OperatorMode::Make(dir_ + "/op", {"admin", "keystrel"});
  ASSERT_TRUE(op) << op.error().message();

  NatsServerOptions usersOptions;
  usersOptions.config = fmt::format(
      "authorization {{\n  users = [\n    {{ user: keystrel, password: \"{}\" }}\n"
      "    {{ nkey: {} }}\n  ]\n}}\n",
      kPassword, nkey->public_key);
  usersOptions.admin = {.user = "keystrel", .password = kPassword};
  usersOptions.monitoring = true;
  nats_ = StartServer(usersOptions);
  ASSERT_TRUE(nats_);
  NatsServer* users = nats_.get();
  NatsServerOptions tokenOptions;
  tokenOptions.config = fmt::format("authorization {{ token: \"{}\" }}\n", kToken);
  tokenOptions.admin = {.token = kToken};
  auto token = StartServer(tokenOptions);
  ASSERT_TRUE(token);
  NatsServerOptions operatorOptions;
  operatorOptions.config = op->ServerConfig();
  operatorOptions.admin = {.creds_file = op->CredsFile("admin")};
  auto operatorMode = StartServer(operatorOptions);
  ASSERT_TRUE(operatorMode);

  std::vector<std::string> secrets = SecretsOf(op->CredsFile("keystrel"));
  secrets.push_back(kPassword);
  secrets.push_back(kToken);
  secrets.push_back(ReadText(nkey->seed_file).substr(0, 58));
  const std::string wrong = "canary-wrong-0f3e21";
  secrets.push_back(wrong);

  const std::string usersUrl = users->Url();
  const std::string inUrl =
      "nats://keystrel:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(users->Port());
  const struct {
    const char* name;
    NatsServer* server;
    std::string url;
    Env env;
  } ways[] = {
      {"user and password",
       users,
       usersUrl,
       {{"NATS_USER", "keystrel"}, {"NATS_PASSWORD", kPassword}}},
      {"user and password in the URL", users, inUrl, {}},
      {"NKey", users, usersUrl, {{"NATS_NKEY", nkey->seed_file}}},
      {"token", token.get(), token->Url(), {{"NATS_TOKEN", kToken}}},
      {"credentials file",
       operatorMode.get(),
       operatorMode->Url(),
       {{"NATS_CREDS", op->CredsFile("keystrel")}}},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    std::string connections;
    Answered a =
        ExpectAnswers(EnvFor(w.url, w.env), "auth-" + std::to_string(&w - ways), w.server, [&] {
          if (w.server != users) return;
          auto connz = HttpGet(users->MonitoringPort(), "/connz");
          if (connz) connections = connz->body;
        });
    ASSERT_TRUE(a.process);
    ExpectNoSecret(a.shown, secrets);
    if (w.server == users) {
      // The server's connection list tells which process this is.
      EXPECT_NE(connections.find("\"name\": \"keystrel@" + HostName() + "\""), std::string::npos)
          << connections;
    }
  }

  const std::string prefix = "Failed to create NATS consumer: failed to connect to NATS: ";
  const struct {
    const char* name;
    std::string url;
    Env env;
    std::string error;
  } refused[] = {
      {"wrong password",
       usersUrl,
       {{"NATS_USER", "keystrel"}, {"NATS_PASSWORD", wrong}},
       "Authorization Violation: the NATS server refused the user \"keystrel\" of nats.user "
       "(NATS_USER) with the password of nats.password (NATS_PASSWORD); check them against the "
       "server's configuration"},
      {"no credentials",
       usersUrl,
       {},
       "Authorization Violation: the NATS server asks for credentials, and none is set: set one "
       "of nats.credentials_file (NATS_CREDS), nats.nkey_file (NATS_NKEY), nats.token "
       "(NATS_TOKEN), or nats.user (NATS_USER) with nats.password (NATS_PASSWORD)"},
      {"an NKey the server does not know",
       usersUrl,
       {{"NATS_NKEY", stranger->seed_file}},
       "Authorization Violation: the NATS server refused the NKey user of nats.nkey_file "
       "(NATS_NKEY) " +
           stranger->seed_file + "; check them against the server's configuration"},
      {"wrong token",
       token->Url(),
       {{"NATS_TOKEN", wrong}},
       "Authorization Violation: the NATS server refused the token of nats.token (NATS_TOKEN); "
       "check them against the server's configuration"},
      {"a missing credentials file",
       operatorMode->Url(),
       {{"NATS_CREDS", dir_ + "/none.creds"}},
       "nats.credentials_file (NATS_CREDS) " + dir_ + "/none.creds: open " + dir_ +
           "/none.creds: no such file or directory"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string line = StartUpFailure(EnvFor(r.url, r.env));
    EXPECT_EQ(line, prefix + r.error);
    ExpectNoSecret(line, secrets);
  }
}

TEST_F(SecureNatsE2ETest, ARotatedCredentialsFileTakesEffectAtTheNextReconnect) {
  auto op = OperatorMode::Make(dir_, {"admin", "first", "second"});
  ASSERT_TRUE(op) << op.error().message();
  NatsServerOptions options;
  options.config = op->ServerConfig();
  options.admin = {.creds_file = op->CredsFile("admin")};
  nats_ = StartServer(options);
  ASSERT_TRUE(nats_);
  const std::string creds = dir_ + "/keystrel.creds";
  std::filesystem::copy_file(op->CredsFile("first"), creds);
  auto ks = LaunchRunning(
      EnvFor(nats_->Url(), {{"NATS_CREDS", creds}, {"NATS_RECONNECT_WAIT", "100ms"}}));
  ASSERT_TRUE(ks);
  {
    auto client = nats_->Client();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(**client, *nats_, "before-rotation"));
  }

  // The file is replaced while keystrel is connected, and the server now refuses the first
  // user, so that the next connection works only with what the file holds now.
  std::filesystem::copy_file(op->CredsFile("second"), creds + ".new");
  std::filesystem::rename(creds + ".new", creds);
  ASSERT_TRUE(op->Revoke({"first"}));
  nats_->SetConfig(op->ServerConfig());
  auto restarted = nats_->Restart();
  ASSERT_TRUE(restarted) << restarted.error().message();
  auto first = ConnectClient(nats_->Url(), {.creds_file = op->CredsFile("first")});
  EXPECT_FALSE(first) << "the first user is still accepted";
  if (first) natsConnection_Destroy(*first);

  ASSERT_TRUE(ks->WaitForStderr("NATS connection restored")) << ks->Stderr();
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_NO_FATAL_FAILURE(ExpectEcho(**client, *nats_, "after-rotation"));
  StopWith(*ks, SIGTERM);
}

TEST_F(SecureNatsE2ETest, CredentialsRefusedWhileReconnectingEndInAFailingLiveProbe) {
  auto op = OperatorMode::Make(dir_, {"admin", "keystrel"});
  ASSERT_TRUE(op) << op.error().message();
  NatsServerOptions options;
  options.config = op->ServerConfig();
  options.admin = {.creds_file = op->CredsFile("admin")};
  nats_ = StartServer(options);
  ASSERT_TRUE(nats_);
  auto ks = LaunchRunning(EnvFor(
      nats_->Url(), {{"NATS_CREDS", op->CredsFile("keystrel")}, {"NATS_RECONNECT_WAIT", "100ms"}}));
  ASSERT_TRUE(ks);

  // The user is revoked and the file never replaced: the server refuses every reconnection,
  // and the client library stops trying after the second refusal, reconnecting for ever or not.
  ASSERT_TRUE(op->Revoke({"keystrel"}));
  nats_->SetConfig(op->ServerConfig());
  auto restarted = nats_->Restart();
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(
      ks->WaitForStderr("NATS error: Authorization Violation (the server refused the "
                        "credentials when reconnecting)\n"))
      << ks->Stderr();
  ASSERT_TRUE(ks->WaitForStderr(
      "NATS connection closed: reconnecting gave up (Authorization Violation); /live now fails\n"))
      << ks->Stderr();
  auto live = HttpGet(port_, "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 503);
  StopWith(*ks, SIGTERM);
}

TEST_F(SecureNatsE2ETest, AJetStreamDomainReachesTheHubsStreamFromALeafNode) {
  NatsServerOptions hubOptions;
  hubOptions.config = "jetstream { domain: hub }\nleafnodes { listen: \"127.0.0.1:-1\" }\n";
  auto hub = StartServer(hubOptions);
  ASSERT_TRUE(hub);
  ASSERT_GT(hub->LeafNodePort(), 0) << hub->Log();
  NatsServerOptions leafOptions;
  leafOptions.create_stream = false;  // the stream is the hub's
  leafOptions.config = fmt::format(
      "jetstream {{ domain: leaf }}\nleafnodes {{ remotes: [ {{ url: "
      "\"nats-leaf://127.0.0.1:{}\" }} ] }}\n",
      hub->LeafNodePort());
  nats_ = StartServer(leafOptions);
  ASSERT_TRUE(nats_);

  Answered ok =
      ExpectAnswers(EnvFor(nats_->Url(), {{"NATS_JS_DOMAIN", "hub"}}), "domain-1", hub.get());
  ASSERT_TRUE(ok.process);

  // Without it keystrel looks for its stream in the leaf node's own domain, which has none.
  auto local = Launch(EnvFor(nats_->Url(), {}));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->WaitForStderr("failed to subscribe: no stream matches subject"))
      << local->Stderr();
}

}  // namespace
}  // namespace keystrel::testing
