// keystrel's start-up as a process: every fatal error ends it with status 1 and its one line,
// before anything is registered or served; the storage back end is chosen by its name in any
// letter case; an HTTP listen failure is reported on standard output and the service runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public E2ETest {
 protected:
  // A file in a directory of its own that lives as long as the test.
  std::string WriteConfig(const std::string& text) {
    std::string path = configDir_ + "/config.yaml";
    std::ofstream(path) << text;
    return path;
  }
  void SetUp() override {
    E2ETest::SetUp();
    char tmpl[] = "/tmp/keystrel-e2e-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    configDir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(configDir_, ec);
  }
  std::string configDir_;
};

struct FatalCase {
  const char* name;
  Env overrides;            // applied over BaseEnv
  std::string config;       // config file text, or "" for none
  std::string line;         // the fatal line, exactly (after the date prefix)
  bool prefixOnly = false;  // `line` is a prefix of the fatal line
  std::vector<std::string> before = {"Starting keystrel..."};
};

TEST_F(StartupTest, FatalErrorsExitOneWithTheirLine) {
  const std::string kMemory = "Using in-memory storage (secrets will be lost on restart)";
  ClosedPort noNats;
  const FatalCase cases[] = {
      {"duration given as a bare number",
       {},
       "registry:\n  heartbeat_interval: 30\n",
       "Failed to load configuration: ",
       true},
      {"malformed YAML", {}, "server: [\n", "Failed to load configuration: ", true},
      {"short encryption key",
       {{"VAULT_ENCRYPTION_KEY", std::string(31, 'k')}},
       "",
       "Failed to load configuration: encryption_key must be at least 32 characters for secure "
       "encryption"},
      {"vault with a leading space",
       {{"VAULT_STORAGE_BACKEND", " vault"}},
       "",
       "Unsupported vault storage backend:  vault"},
      {"file backend",
       {{"VAULT_STORAGE_BACKEND", "file"}},
       "",
       "Unsupported vault storage backend: file"},
      {"vault without address",
       {{"VAULT_STORAGE_BACKEND", "vault"}},
       "",
       "VAULT_ADDRESS is required when storage_backend=vault"},
      {"HashiCorp without address",
       {{"VAULT_STORAGE_BACKEND", "HashiCorp"}},
       "",
       "VAULT_ADDRESS is required when storage_backend=vault"},
      {"adapter cannot be built",
       {{"VAULT_STORAGE_BACKEND", "vault"},
        {"VAULT_ADDRESS", "http://127.0.0.1:1"},
        {"VAULT_CLIENT_CERT", "/nonexistent/cert.pem"}},
       "",
       "Failed to create Vault API client: create vault client: ",
       true},
      {"vault login impossible",
       {{"VAULT_STORAGE_BACKEND", "VAULT"},
        {"VAULT_ADDRESS", "http://127.0.0.1:1"},
        {"VAULT_AUTH_METHOD", "token"}},
       "",
       "Failed to initialize Vault storage: initial vault authentication: VAULT_TOKEN is "
       "required for token auth method"},
      {"NATS unreachable",
       {{"NATS_URL", noNats.Url("nats")}},
       "",
       "Failed to create NATS consumer: failed to connect to NATS: ",
       true,
       {"Starting keystrel...", kMemory}},
  };
  // The test holds the service port for the whole loop: no other process can take it between
  // cases, and a keystrel that tried to serve before failing would report the listen failure on
  // standard output, which must stay empty.
  int holder = ListenOn(port_);
  ASSERT_GE(holder, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.Clear();
    Env env = BaseEnv();
    for (const auto& [k, v] : c.overrides) env[k] = v;
    if (!c.config.empty()) env["CONFIG_PATH"] = WriteConfig(c.config);
    auto ks = Launch(env);
    ASSERT_TRUE(ks);
    auto code = ks->Wait();
    ASSERT_TRUE(code.has_value()) << ks->Stderr();
    EXPECT_EQ(*code, 1) << ks->Stderr();
    auto plain = ks->PlainLog();
    ASSERT_EQ(plain.size(), c.before.size() + 1) << ks->Stderr();
    for (size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(plain[i], c.before[i]);
    if (c.prefixOnly) {
      EXPECT_EQ(plain.back().rfind(c.line, 0), 0u) << plain.back();
      EXPECT_GT(plain.back().size(), c.line.size()) << "the cause follows";
    } else {
      EXPECT_EQ(plain.back(), c.line);
    }
    EXPECT_TRUE(ks->StructuredLog().empty()) << "the runner never started";
    EXPECT_EQ(ks->Stdout(), "") << "nothing served, nor tried";
    EXPECT_EQ(registry_.Requests().size(), 0u) << "nothing registered";
  }
  ::close(holder);
}

// keystrel does not wait for Vault: a login that finds it unreachable is sent again
// (vault.request_retries, default 2), then start-up fails with the address and the cause.
TEST_F(StartupTest, AnUnreachableVaultEndsTheStartWithItsAddressAndCause) {
  ClosedPort noVault;
  const std::string url = noVault.Url("http");
  const std::string fatal =
      "Failed to initialize Vault storage: initial vault authentication: "
      "vault login approle: Put \"" +
      url + "/v1/auth/approle/login\": ";
  struct Case {
    const char* retries;  // VAULT_REQUEST_RETRIES, or nullptr for unset
    size_t lines;         // of the plain log
  } cases[] = {{nullptr, 3}, {"0", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries ? c.retries : "unset");
    Env env = BaseEnv();
    env["VAULT_STORAGE_BACKEND"] = "vault";
    env["VAULT_ADDRESS"] = url;
    env["VAULT_AUTH_METHOD"] = "approle";
    env["VAULT_APPROLE_ROLE_ID"] = "role";
    env["VAULT_APPROLE_SECRET_ID"] = "secret-id-must-not-leak";
    if (c.retries) env["VAULT_REQUEST_RETRIES"] = c.retries;
    auto ks = Launch(env);
    ASSERT_TRUE(ks);
    auto code = ks->Wait();
    ASSERT_TRUE(code.has_value()) << ks->Stderr();
    EXPECT_EQ(*code, 1) << ks->Stderr();
    auto plain = ks->PlainLog();
    ASSERT_EQ(plain.size(), c.lines) << ks->Stderr();
    EXPECT_EQ(plain.back().rfind(fatal, 0), 0u) << plain.back();
    EXPECT_NE(plain.back().find("Couldn't connect to server"), std::string::npos) << plain.back();
    if (c.lines == 3) {
      EXPECT_EQ(plain[1].rfind("Vault request retried: PUT " + url +
                                   "/v1/auth/approle/login: "
                                   "attempt 1: ",
                               0),
                0u)
          << plain[1];
      EXPECT_NE(plain[1].find("; attempt 3: "), std::string::npos) << plain[1];
    }
    EXPECT_EQ(ks->Stderr().find("secret-id-must-not-leak"), std::string::npos);
  }
}

TEST_F(StartupTest, SecretsStayOutOfFatalLines) {
  // A configuration with secrets that fails later on: none of them reaches the log.
  Env env = BaseEnv();
  env["VAULT_STORAGE_BACKEND"] = "vault";
  ClosedPort vault;
  env["VAULT_ADDRESS"] = vault.Url("http");
  env["VAULT_AUTH_METHOD"] = "approle";
  env["VAULT_APPROLE_ROLE_ID"] = "role-id-1";
  env["VAULT_APPROLE_SECRET_ID"] = "secret-id-s3cr3t";
  env["VAULT_TOKEN"] = "s.static-t0ken";
  env["VAULT_ENCRYPTION_KEY"] = std::string(40, 'E');
  auto ks = Launch(env);
  ASSERT_TRUE(ks);
  auto code = ks->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string err = ks->Stderr();
  EXPECT_NE(err.find("Failed to initialize Vault storage: "), std::string::npos) << err;
  for (const char* secret : {"secret-id-s3cr3t", "s.static-t0ken", "EEEEEEEEEE"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(StartupTest, MemoryBackendInAnyLetterCase) {
  for (std::optional<std::string> backend :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("memory"), std::optional<std::string>("Memory"),
        std::optional<std::string>("MEMORY")}) {
    SCOPED_TRACE(backend.value_or("<unset>"));
    Env env = BaseEnv();
    if (backend) env["VAULT_STORAGE_BACKEND"] = *backend;
    auto ks = LaunchRunning(env);
    ASSERT_TRUE(ks);
    StopWith(*ks, SIGTERM);
    auto plain = ks->PlainLog();
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(plain[1], "Using in-memory storage (secrets will be lost on restart)");
  }
}

TEST_F(StartupTest, ConfigurationFileAndEnvironmentOverride) {
  // The file names one port, the environment another; the environment wins.
  Env env = BaseEnv();
  env["CONFIG_PATH"] =
      WriteConfig("server:\n  host: 127.0.0.1\n  port: 1\nservice:\n  name: from-file\n");
  env.erase("SERVICE_NAME");
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  EXPECT_EQ(registry_.Requests(RegistryFake::kRegister)[0].Json()["name"], "from-file");
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(ks->StructuredMessages().front(), "Starting from-file...");
  EXPECT_EQ(registry_.Requests(RegistryFake::kUnregister)[0].path,
            "/api/v1/registry/services/from-file");
}

TEST_F(StartupTest, HttpListenFailureIsReportedAndTheServiceRuns) {
  int holder = ListenOn(port_);  // something else holds the port
  ASSERT_GE(holder, 0);

  auto ks = Launch(BaseEnv());
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->WaitCatchingSignals()) << ks->Stderr();
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 1)) << "the service runs on";
  EXPECT_EQ(ks->Stdout(), "Failed to start HTTP server: listen tcp 127.0.0.1:" +
                              std::to_string(port_) + ": Address already in use\n");
  StopWith(*ks, SIGTERM);
  EXPECT_FALSE(ks->StructuredMessages().empty());
  EXPECT_EQ(ks->StructuredMessages().back(), "Shutting down...") << ks->Stderr();
  ::close(holder);
}

TEST_F(StartupTest, EmptyHostListensOnEveryInterface) {
  Env env = BaseEnv();
  env["SERVER_HOST"] = "";
  auto ks = LaunchRunning(env);  // reached through 127.0.0.1
  ASSERT_TRUE(ks);
  StopWith(*ks, SIGINT);
}

TEST_F(StartupTest, NonPositiveHeartbeatIntervalRunsWithoutHeartbeats) {
  Env env = BaseEnv();
  env["HEARTBEAT_INTERVAL"] = "0";
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  ASSERT_TRUE(ks->WaitForStderr("Heartbeats disabled"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(registry_.Count(RegistryFake::kHeartbeat), 0u);
  StopWith(*ks, SIGTERM);
  EXPECT_EQ(registry_.Count(RegistryFake::kUnregister), 1u);
}

}  // namespace
}  // namespace keystrel::testing
