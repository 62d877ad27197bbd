// What the configuration gives and keystrel ignores, over the real process: each unknown key
// (with the nearest known one when it is close), a configuration file that cannot be read and
// each set setting that nothing reads is one warning on the plain line log, and start-up goes
// on; without a NATS server to take commands from, start-up ends with its own line and status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

constexpr char kNoNatsURL[] =
    "NATS_URL is not set: keystrel needs the NATS server to take commands from";
constexpr char kStarting[] = "Starting keystrel...";

class ConfigWarningsTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    char tmpl[] = "/tmp/keystrel-e2e-warnings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // `text` with "{dir}" replaced by the test's directory and "{file}" by the file in it.
  std::string Fill(std::string text) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{file}", File()},
                                   std::pair<std::string, std::string>{"{dir}", dir_}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    }
    return text;
  }
  std::string File() const { return dir_ + "/config.yaml"; }
  std::string dir_;
};

struct Case {
  const char* name;
  std::string config;  // the file's text; none when empty
  Env env;             // the whole environment: NATS_URL is unset unless given
  // The plain log between "Starting keystrel..." and the last line, each after "Warning: ".
  std::vector<std::string> warnings;
  std::string last = kNoNatsURL;
};

TEST_F(ConfigWarningsTest, EachIgnoredThingIsOneWarningBeforeTheLastLine) {
  const std::string kLoadFailed =
      "Failed to load configuration: yaml: line 3: cannot unmarshal !!int `30` into duration";
  const Case cases[] = {
      {"nothing configured", "", {}, {}},
      {"NATS_URL set but empty", "", {{"NATS_URL", ""}}, {}},
      {"nats.url empty in the file", "nats:\n  url: \"\"\n", {}, {}},
      {"nothing to ignore",
       "server:\n  port: 8080\nnats:\n  subscriber:\n    queue_group: q\n",
       {{"NATS_TIMEOUT", "0s"}, {"VAULT_STORAGE_PATH", ""}, {"REGISTRY_TIMEOUT", "30"}},
       {}},
      {"the Vault store is not reached first", "", {{"VAULT_STORAGE_BACKEND", "vault"}}, {}},
      {"a misspelt section",
       "natz:\n  url: nats://127.0.0.1:4222\n",
       {},
       {"{file}: line 1: ignoring unknown key natz (did you mean nats?)"}},
      {"letter case",
       "NATS:\n  url: nats://127.0.0.1:4222\n",
       {},
       {"{file}: line 1: ignoring unknown key NATS (did you mean nats?)"}},
      {"a misspelt key, its secret value unshown",
       "vault:\n  adress: http://vault:8200\n  static_tokn: s.t0ken-value\n",
       {},
       {"{file}: line 2: ignoring unknown key vault.adress (did you mean vault.address?)",
        "{file}: line 3: ignoring unknown key vault.static_tokn (did you mean "
        "vault.static_token?)"}},
      {"a level left out",
       "nats:\n  queue_group: workers\n",
       {},
       {"{file}: line 2: ignoring unknown key nats.queue_group (did you mean "
        "nats.subscriber.queue_group?)"}},
      {"a path written as one key",
       "server.port: 8080\n",
       {},
       {"{file}: line 1: ignoring unknown key \"server.port\" (did you mean port under server?)"}},
      {"nothing close, and nothing named below an unknown key",
       "colour: blue\nlogging:\n  level: debug\n",
       {},
       {"{file}: line 1: ignoring unknown key colour",
        "{file}: line 2: ignoring unknown key logging"}},
      {"the keys of service.metadata are free", "service:\n  metadata:\n    natz: x\n", {}, {}},
      {"an unknown key before a load error",
       "natz: x\nregistry:\n  heartbeat_interval: 30\n",
       {},
       {"{file}: line 1: ignoring unknown key natz (did you mean nats?)"},
       kLoadFailed},
      {"CONFIG_PATH names no file",
       "",
       {{"CONFIG_PATH", "{dir}/absent.yaml"}},
       {"ignoring the configuration file that CONFIG_PATH names: open {dir}/absent.yaml: no such "
        "file or directory"}},
      {"CONFIG_PATH names a directory",
       "",
       {{"CONFIG_PATH", "{dir}"}},
       {"ignoring the configuration file that CONFIG_PATH names: read {dir}: is a directory"}},
      {"settings nothing reads, from the file and the environment, in their declared order",
       "registry:\n  timeout: 10s\nvault:\n  storage_path: /var/lib/keystrel\n",
       {{"VAULT_POSTGRES_URL", "postgres://keystrel:pa55word@db/keystrel"}, {"NATS_TIMEOUT", "5s"}},
       {"ignoring nats.timeout (NATS_TIMEOUT): it is set, but nothing reads it",
        "ignoring vault.storage_path (VAULT_STORAGE_PATH): it is set, but nothing reads it",
        "ignoring vault.postgres_url (VAULT_POSTGRES_URL): it is set, but nothing reads it",
        "ignoring registry.timeout (REGISTRY_TIMEOUT): it is set, but nothing reads it"}},
      {"the file's warnings come before the settings'",
       "vault:\n  storage_path: /var/lib/keystrel\nnatz: x\n",
       {},
       {"{file}: line 3: ignoring unknown key natz (did you mean nats?)",
        "ignoring vault.storage_path (VAULT_STORAGE_PATH): it is set, but nothing reads it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    for (const auto& [k, v] : c.env) env[k] = Fill(v);
    if (!c.config.empty()) {
      std::ofstream(File()) << c.config;
      env["CONFIG_PATH"] = File();
    }
    auto ks = Launch(env);
    ASSERT_TRUE(ks);
    auto code = ks->Wait();
    ASSERT_TRUE(code.has_value()) << ks->Stderr();
    EXPECT_EQ(*code, 1) << ks->Stderr();
    std::vector<std::string> want = {kStarting};
    for (const auto& w : c.warnings) want.push_back("Warning: " + Fill(w));
    want.push_back(c.last);
    EXPECT_EQ(ks->PlainLog(), want);
    EXPECT_TRUE(ks->StructuredLog().empty());
    EXPECT_EQ(ks->Stdout(), "");
    std::filesystem::remove(File());
  }
}

TEST_F(ConfigWarningsTest, StartUpGoesOnAfterTheWarnings) {
  std::ofstream(File()) << "natz:\n  url: nats://elsewhere:4222\n";
  Env env = BaseEnv();
  env["CONFIG_PATH"] = File();
  env["REGISTRY_TIMEOUT"] = "10s";
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  StopWith(*ks, SIGTERM);
  const auto plain = ks->PlainLog();
  ASSERT_GE(plain.size(), 4u) << ks->Stderr();
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 4),
            (std::vector<std::string>{
                kStarting,
                "Warning: " + File() + ": line 1: ignoring unknown key natz (did you mean nats?)",
                "Warning: ignoring registry.timeout (REGISTRY_TIMEOUT): it is set, but nothing "
                "reads it",
                "Using in-memory storage (secrets will be lost on restart)"}));
  EXPECT_EQ(registry_.Count(RegistryFake::kRegister), 1u) << "it registered and served";
}

}  // namespace
}  // namespace keystrel::testing
