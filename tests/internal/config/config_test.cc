#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace keystrel::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Every variable the configuration reads, written out here independently of the code.
const char* const kVariables[] = {
    "CONFIG_PATH",           "SERVER_HOST",
    "SERVER_PORT",           "NATS_URL",
    "NATS_TIMEOUT",          "NATS_SUBJECT_PREFIX",
    "NATS_QUEUE_GROUP",      "NATS_MAX_IN_FLIGHT",
    "NATS_MAX_DELIVERIES",   "VAULT_STORAGE_BACKEND",
    "VAULT_STORAGE_PATH",    "VAULT_POSTGRES_URL",
    "VAULT_ENCRYPTION_KEY",  "VAULT_SECRET_PREFIX",
    "VAULT_SECRET_MOUNT",    "VAULT_ADDRESS",
    "VAULT_AUTH_METHOD",     "VAULT_NAMESPACE",
    "VAULT_APPROLE_ROLE_ID", "VAULT_APPROLE_SECRET_ID",
    "VAULT_K8S_ROLE",        "VAULT_K8S_JWT_PATH",
    "VAULT_TOKEN",           "VAULT_RENEW_INTERVAL",
    "VAULT_MAX_RETRIES",     "ENGINE_URL",
    "HEARTBEAT_INTERVAL",    "REGISTRY_TIMEOUT",
    "SERVICE_NAME",          "SERVICE_TYPE",
    "SERVICE_ENDPOINT",      "NATS_REPLY_PREFIXES",
};

// Each test starts with none of the variables set, in a working directory of its own, and
// leaves the environment and the working directory as it found them.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a test sees just the variables it sets itself. A variable
  // missing from kVariables would leak in from the caller's shell.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      // The value is copied into a string before unsetenv, since the pointer getenv returns need
      // not stay valid once the environment changes.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    old_cwd_ = fs::current_path();
    // The process id and the test's name together keep test processes running at the same time,
    // and tests within one process, out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("keystrel-config-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a run that died could still hold a
    // config.yaml that Load would pick up.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With CONFIG_PATH unset, Load looks for config.yaml in the working directory; moving to an
    // empty one keeps a real file there out of the tests.
    fs::current_path(dir_);
  }
  // gtest runs this after a failed assertion in the test body too, so a failing test does not pass
  // its environment on to the next one.
  void TearDown() override {
    // Leaves the directory before it is deleted; otherwise the process would stand in a directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Writes `text` to a file in the test's directory and points CONFIG_PATH at it.
  void UseFile(const std::string& text, const std::string& name = "test.yaml") {
    // A second call with the same name replaces the earlier text, which lets the table-driven
    // tests reuse one file for case after case.
    Write(name, text);
    setenv("CONFIG_PATH", (dir_ / name).c_str(), 1);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when Load opens it. Binary mode writes the line ends exactly as given.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // The 1 makes setenv replace a value that is already there, which loops over several values of
  // one variable depend on.
  static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Load's result, failing the test when Load fails.
  Config MustLoad() {
    auto c = Load();
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns a Config. The error is read just when the check fails.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
  }
  // Load's error text, or "OK".
  std::string LoadError() {
    // Returning a word for success lets one EXPECT_EQ cover both outcomes: an unexpected success
    // shows up as "OK" against the wanted message.
    auto c = Load();
    return c ? "OK" : c.error().message();
  }
  // The record DecodeYAML makes from `text` on an empty one, failing on an error.
  static Config Decode(const std::string& text) {
    // Goes around Load, so what a test sees here comes from the YAML text alone, without the file
    // lookup, the variable overrides or Load's validation.
    Config c;
    auto st = DecodeYAML(text, c);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return c;
  }
  static std::string DecodeError(const std::string& text) {
    Config c;
    auto st = DecodeYAML(text, c);
    return st ? "OK" : st.error().message();
  }

  // The test's working directory for the length of the test, as an absolute path, so that
  // CONFIG_PATH can name files in it.
  fs::path dir_;

 private:
  // nullopt stands for a variable that was not set, as distinct from one set to an empty value;
  // TearDown needs the difference to restore both correctly.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path old_cwd_;
};

constexpr const char* kFullFile = R"(
server:
  host: 0.0.0.0
  port: 8080
nats:
  url: nats://localhost:4222
  timeout: 5s
  subscriber:
    subject_prefix: wf.cmd.keystrel
    queue_group: keystrel-workers
    reply_prefixes: [wf.reply, wf.sync]
    max_in_flight: 8
    max_deliveries: 0x7
vault:
  storage_backend: vault
  storage_path: /var/lib/x
  postgres_url: postgres://db
  encryption_key: 0123456789abcdef0123456789abcdef
  secret_prefix: app/
  secret_mount: secret
  address: http://vault:8200
  auth_method: approle
  namespace: team-a
  approle_role_id: role-1
  approle_secret_id: sid-1
  k8s_role: k8s-role
  k8s_jwt_path: /var/run/token
  static_token: tok-1
  renew_interval: 1m30s
  max_retries: 3
  request_retries: 4
registry:
  engine_url: http://engine:8080
  heartbeat_interval: 30s
  timeout: 10s
service:
  name: keystrel
  type: vault
  endpoint: http://keystrel:8080
  metadata:
    team: platform
    tier: "1"
)";

Config FullRecord() {
  Config c;
  c.Server = {"0.0.0.0", 8080};
  c.NATS.URL = "nats://localhost:4222";
  c.NATS.Timeout = seconds(5);
  c.NATS.Subscriber = {"wf.cmd.keystrel", "keystrel-workers", {"wf.reply", "wf.sync"}, 8, 7};
  c.Vault.StorageBackend = "vault";
  c.Vault.StoragePath = "/var/lib/x";
  c.Vault.PostgresURL = "postgres://db";
  c.Vault.EncryptionKey = "0123456789abcdef0123456789abcdef";
  c.Vault.SecretPrefix = "app/";
  c.Vault.SecretMount = "secret";
  c.Vault.Address = "http://vault:8200";
  c.Vault.AuthMethod = "approle";
  c.Vault.Namespace = "team-a";
  c.Vault.AppRoleRoleID = "role-1";
  c.Vault.AppRoleSecretID = "sid-1";
  c.Vault.K8sRole = "k8s-role";
  c.Vault.K8sJWTPath = "/var/run/token";
  c.Vault.StaticToken = "tok-1";
  c.Vault.RenewInterval = seconds(90);
  c.Vault.MaxRetries = 3;
  c.Vault.RequestRetries = 4;
  c.Registry = {"http://engine:8080", seconds(30), seconds(10)};
  c.Service.Name = "keystrel";
  c.Service.Type = "vault";
  c.Service.Endpoint = "http://keystrel:8080";
  c.Service.Metadata = Metadata{{"team", "platform"}, {"tier", "1"}};
  return c;
}

TEST_F(ConfigTest, NothingConfiguredGivesAnEmptyRecord) {
  Config c = MustLoad();
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.Server.Host, "");
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_EQ(c.Vault.RequestRetries, -1) << "unset, which is not 0 (no retries)";
  EXPECT_EQ(c.Registry.HeartbeatInterval, nanoseconds(0));
  EXPECT_FALSE(c.Service.Metadata.has_value());
}

TEST_F(ConfigTest, ReadsEveryKeyOfTheFile) {
  UseFile(kFullFile);
  EXPECT_EQ(MustLoad(), FullRecord());
}

// An empty CONFIG_PATH counts as unset here, unlike the other string variables, where an empty
// value is taken as the value.
TEST_F(ConfigTest, ConfigPathUnsetOrEmptyReadsConfigYamlInWorkingDirectory) {
  Write("config.yaml", "server:\n  host: from-default-file\n");
  EXPECT_EQ(MustLoad().Server.Host, "from-default-file");
  Set("CONFIG_PATH", "");
  EXPECT_EQ(MustLoad().Server.Host, "from-default-file");
  // config.yaml stays in place, so reading from-other shows that the named file is used instead of
  // the default one.
  Write("other.yaml", "server:\n  host: from-other\n");
  Set("CONFIG_PATH", "other.yaml");  // relative to the working directory
  EXPECT_EQ(MustLoad().Server.Host, "from-other");
}

// A file that cannot be read is treated as no file, while one that is read but malformed fails
// Load, as MalformedYamlFailsLoad shows.
TEST_F(ConfigTest, UnreadableFileIsNotAnError) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"absent", [&] { Set("CONFIG_PATH", (dir_ / "missing.yaml").string()); }},
      {"a directory", [&] { Set("CONFIG_PATH", dir_.string()); }},
      {"unreadable",
       [&] {
         // The text is deliberately broken YAML: if the file were read after all, Load would
         // return an error and the case would fail.
         UseFile("server: [broken\n", "locked.yaml");
         fs::permissions(dir_ / "locked.yaml", fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // File permissions do not stop root, so the broken text would be read and Load would rightly
    // fail.
    if (std::string(c.name) == "unreadable" && geteuid() == 0) continue;  // root reads anything
    // Shows that the variables are still applied when the file is passed over.
    Set("SERVER_HOST", "from-env");
    Config got = MustLoad();
    Config want;
    want.Server.Host = "from-env";
    EXPECT_EQ(got, want);
  }
}

TEST_F(ConfigTest, EmptyOrNullDocumentIsLikeNoFile) {
  for (const char* text : {"", "~\n", "null\n", "# only a comment\n", "---\n", "\n\n"}) {
    SCOPED_TRACE(text);
    UseFile(text);
    EXPECT_EQ(MustLoad(), Config{});
  }
}

// The text is kept as written, whatever type YAML would give it: 1.50 does not become 1.5 and 0x1F
// does not become 31. Quotes and escapes are still processed.
TEST_F(ConfigTest, StringKeysTakeAnyScalarAsItsText) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"8080", "8080"},
      {"yes", "yes"},
      {"true", "true"},
      {"1.50", "1.50"},
      {"0x1F", "0x1F"},
      {"'quoted: text'", "quoted: text"},
      {"\"with \\t escape\"", "with \t escape"},
      {"''", ""},
      {"30s", "30s"},
      {"|\n    line one\n    line two", "line one\nline two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The value follows a key indented by two blanks, which is why the block text in the table is
    // indented by four: its lines must lie deeper than the key.
    Config got = Decode(std::string("service:\n  name: ") + c.yaml + "\n");
    EXPECT_EQ(got.Service.Name, c.want);
  }
}

// Hexadecimal and 0o octal are converted: 0x1F is 16 + 15 = 31, and 0o17 is 8 + 7 = 15. Both ends
// of the 64-bit range fit, and decoding puts no range on a port, so -1 is accepted.
TEST_F(ConfigTest, IntegerKeysTakeYamlIntegers) {
  struct Case {
    const char* yaml;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"0x1F", 31},
      {"0o17", 15},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"!!int 42", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The same value goes to two keys in different sections, so both integer fields are covered by
    // one table.
    Config got = Decode(std::string("server:\n  port: ") + c.yaml +
                        "\nvault:\n  max_retries: " + c.yaml + "\n");
    EXPECT_EQ(got.Server.Port, c.want);
    EXPECT_EQ(got.Vault.MaxRetries, c.want);
  }
}

TEST_F(ConfigTest, IntegerKeysRejectOtherValues) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"\"8080\"", "yaml: line 2: cannot unmarshal !!str `8080` into integer"},
      {"abc", "yaml: line 2: cannot unmarshal !!str `abc` into integer"},
      {"80.5", "yaml: line 2: cannot unmarshal !!float `80.5` into integer"},
      {"true", "yaml: line 2: cannot unmarshal !!bool `true` into integer"},
      {"[1]", "yaml: line 2: cannot unmarshal !!seq into integer"},
      {"{a: 1}", "yaml: line 2: cannot unmarshal !!map into integer"},
      {"9223372036854775808",
       "yaml: line 2: cannot unmarshal !!int `9223372036854775808` into integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(DecodeError(std::string("server:\n  port: ") + c.yaml + "\n"), c.want);
  }
}

// A quoted 0 is text and needs no unit, while a bare 0 is a YAML integer and is refused in the
// next test. Fractions work: 1.5h is 90 minutes.
TEST_F(ConfigTest, DurationKeysTakeDurationText) {
  struct Case {
    const char* yaml;
    nanoseconds want;
  } cases[] = {
      {"30s", seconds(30)},   {"\"30s\"", seconds(30)},  {"'30s'", seconds(30)},
      {"1m30s", seconds(90)}, {"1.5h", minutes(90)},     {"300ms", milliseconds(300)},
      {"-2m", -minutes(2)},   {"\"0\"", nanoseconds(0)}, {"0s", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string v = c.yaml;
    // One value goes to all four duration keys of the file at once, so a key wired to a different
    // parser would show.
    Config got = Decode("nats:\n  timeout: " + v + "\nvault:\n  renew_interval: " + v +
                        "\nregistry:\n  heartbeat_interval: " + v + "\n  timeout: " + v + "\n");
    EXPECT_EQ(got.NATS.Timeout, c.want);
    EXPECT_EQ(got.Vault.RenewInterval, c.want);
    EXPECT_EQ(got.Registry.HeartbeatInterval, c.want);
    EXPECT_EQ(got.Registry.Timeout, c.want);
  }
}

// A bare number has no unit and is refused by its YAML type, before its text is parsed as a
// duration. Text that fails to parse gives a longer message, with the duration parser's reason
// after the colon.
TEST_F(ConfigTest, DurationKeysRejectNumbersAndBadText) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"30", "yaml: line 2: cannot unmarshal !!int `30` into duration"},
      {"0", "yaml: line 2: cannot unmarshal !!int `0` into duration"},
      {"1.5", "yaml: line 2: cannot unmarshal !!float `1.5` into duration"},
      {"true", "yaml: line 2: cannot unmarshal !!bool `true` into duration"},
      {"\"30\"",
       "yaml: line 2: cannot unmarshal !!str `30` into duration: "
       "time: missing unit in duration \"30\""},
      {"1d",
       "yaml: line 2: cannot unmarshal !!str `1d` into duration: "
       "time: unknown unit \"d\" in duration \"1d\""},
      {"[30s]", "yaml: line 2: cannot unmarshal !!seq into duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(DecodeError(std::string("registry:\n  heartbeat_interval: ") + c.yaml + "\n"),
              c.want);
  }
  // Through Load the decoding error is returned unchanged.
  UseFile("registry:\n  heartbeat_interval: 30\n");
  EXPECT_EQ(LoadError(), "yaml: line 2: cannot unmarshal !!int `30` into duration");
}

// Three states are kept apart: a missing or null key leaves the optional empty, {} gives a map
// without entries, and entries give a filled map. A null entry inside the map, such as d, becomes
// empty text.
TEST_F(ConfigTest, MetadataIsAbsentUnlessTheFileGivesIt) {
  EXPECT_FALSE(Decode("service:\n  name: x\n").Service.Metadata.has_value());
  EXPECT_FALSE(Decode("service:\n  metadata:\n").Service.Metadata.has_value());
  EXPECT_EQ(Decode("service:\n  metadata: {}\n").Service.Metadata, Metadata{});
  EXPECT_EQ(
      Decode("service:\n  metadata:\n    a: 1\n    b: yes\n    c: ''\n    d:\n").Service.Metadata,
      (Metadata{{"a", "1"}, {"b", "yes"}, {"c", ""}, {"d", ""}}));
  EXPECT_EQ(DecodeError("service:\n  metadata: [a, b]\n"),
            "yaml: line 2: cannot unmarshal !!seq into map of strings");
  EXPECT_EQ(DecodeError("service:\n  metadata:\n    a: {b: c}\n"),
            "yaml: line 3: cannot unmarshal !!map into string");
}

// DecodeYAML merges into the record it is given. The fields start with values other than their
// defaults, so a null that reset a field to zero would be caught; a null section is skipped in the
// same way.
TEST_F(ConfigTest, NullValuesLeaveFieldsAlone) {
  Config c;
  c.Server.Port = 7;
  c.Server.Host = "kept";
  c.Registry.HeartbeatInterval = seconds(3);
  ASSERT_TRUE(
      DecodeYAML("server:\n  host:\n  port: ~\nregistry:\n  heartbeat_interval: null\n"
                 "nats:\n",
                 c));
  EXPECT_EQ(c.Server.Host, "kept");
  EXPECT_EQ(c.Server.Port, 7);
  EXPECT_EQ(c.Registry.HeartbeatInterval, seconds(3));
}

// Covers unknown names at the top level, in a section and in a nested section, with lists and maps
// as values. The port set between them shows that decoding carries on past what it does not know.
TEST_F(ConfigTest, UnknownKeysAreIgnored) {
  Config got = Decode(
      "sevrer:\n  host: misspelt\nserver:\n  hots: x\n  port: 1\n  extra: [1, 2]\n"
      "nats:\n  subscriber:\n    unknown: {a: b}\nlogging: debug\n");
  Config want;
  want.Server.Port = 1;
  EXPECT_EQ(got, want);
}

// A key names one part of a path: dotted keys, and keys of one section put under another, are
// unknown keys.
TEST_F(ConfigTest, KeysAreMatchedOnePartAtATime) {
  for (const char* text : {
           "server.host: x\n",
           "nats:\n  subscriber.queue_group: q\n",
           "vault:\n  server:\n    host: x\n",
           "subscriber:\n  queue_group: q\n",
           "queue_group: q\nport: 1\n",
           "service:\n  metadata.team: platform\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Decode(text), Config{});
  }
}

// Each unknown key is one warning with its line and path; the hint names the known key it most
// likely meant, when one is close.
TEST_F(ConfigTest, UnknownKeysAreNamedWithTheNearestKnownKey) {
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  } cases[] = {
      {kFullFile, {}},
      {"natz: 1\n", {"line 1: ignoring unknown key natz (did you mean nats?)"}},
      {"nast: {}\n", {"line 1: ignoring unknown key nast (did you mean nats?)"}},
      {"Server: {}\n", {"line 1: ignoring unknown key Server (did you mean server?)"}},
      {"server:\n  hots: x\n  prot: 1\n",
       {"line 2: ignoring unknown key server.hots (did you mean server.host?)",
        "line 3: ignoring unknown key server.prot (did you mean server.port?)"}},
      {"vault:\n  max-retries: 3\n  MaxRetries: 3\n",
       {"line 2: ignoring unknown key vault.max-retries (did you mean vault.max_retries?)",
        "line 3: ignoring unknown key vault.MaxRetries (did you mean vault.max_retries?)"}},
      {"nats:\n  subscriber:\n    max_inflight: 4\n",
       {"line 3: ignoring unknown key nats.subscriber.max_inflight (did you mean "
        "nats.subscriber.max_in_flight?)"}},
      // One slip is close for a short name, up to three for a long one, never more.
      {"service:\n  tipe: x\n  tp: x\n",
       {"line 2: ignoring unknown key service.tipe (did you mean service.type?)",
        "line 3: ignoring unknown key service.tp"}},
      {"vault:\n  storag_bakend: x\n  addr: x\n",
       {"line 2: ignoring unknown key vault.storag_bakend (did you mean vault.storage_backend?)",
        "line 3: ignoring unknown key vault.addr"}},
      {"nats:\n  url: x\n  urls: y\n",
       {"line 3: ignoring unknown key nats.urls (did you mean nats.url?)"}},
      // A level left out: the one setting or section of that name further down.
      {"port: 1\nsubscriber:\n  queue_group: q\n",
       {"line 1: ignoring unknown key port (did you mean server.port?)",
        "line 2: ignoring unknown key subscriber (did you mean nats.subscriber?)"}},
      {"timeout: 1s\nvault:\n  url: x\n  server:\n    host: x\n",
       {"line 1: ignoring unknown key timeout", "line 3: ignoring unknown key vault.url",
        "line 4: ignoring unknown key vault.server"}},
      // A key that is no plain part of a path is shown quoted.
      {"nats:\n  subscriber.queue_group: q\nservice:\n  metadata.team: x\n",
       {"line 2: ignoring unknown key nats.\"subscriber.queue_group\" (did you mean queue_group "
        "under nats.subscriber?)",
        "line 4: ignoring unknown key service.\"metadata.team\""}},
      {"\"nats \": {}\n~: 1\n\"a\\tb\": 2\n",
       {"line 1: ignoring unknown key \"nats \" (did you mean nats?)",
        "line 2: ignoring unknown key \"\"", "line 3: ignoring unknown key \"a\\x09b\""}},
      {"service:\n  metadata:\n    natz: 1\nnats:\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config warned, silent;
    Warnings warnings;
    auto st = DecodeYAML(c.text, warned, &warnings);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(warnings, c.warnings);
    ASSERT_TRUE(DecodeYAML(c.text, silent).has_value());
    EXPECT_EQ(warned, silent) << "warnings change nothing in the record";
  }
}

TEST_F(ConfigTest, LoadWarnsOfAFileItCannotReadButNotOfAnAbsentDefault) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no config.yaml", [] {}, {}},
      {"CONFIG_PATH empty, no config.yaml", [] { Set("CONFIG_PATH", ""); }, {}},
      {"config.yaml a directory",
       [&] { fs::create_directory(dir_ / "config.yaml"); },
       {"ignoring config.yaml in the working directory: read config.yaml: is a directory"}},
      {"config.yaml a dangling link",
       [&] { fs::create_symlink(dir_ / "gone.yaml", dir_ / "config.yaml"); },
       {"ignoring config.yaml in the working directory: open config.yaml: no such file or "
        "directory"}},
      {"CONFIG_PATH names no file",
       [] { Set("CONFIG_PATH", "absent.yaml"); },
       {"ignoring the configuration file that CONFIG_PATH names: open absent.yaml: no such file "
        "or directory"}},
      {"unknown keys after the file's path",
       [&] { UseFile("natz: 1\n", "named.yaml"); },
       {(dir_ / "named.yaml").string() +
        ": line 1: ignoring unknown key natz (did you mean nats?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("CONFIG_PATH");
    fs::remove(dir_ / "config.yaml");
    c.prepare();
    Warnings warnings;
    auto loaded = Load(&warnings);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(ConfigTest, LoadWarnsOfEachSetSettingThatNothingReads) {
  UseFile("nats:\n  timeout: 0s\nvault:\n  storage_path: /var/x\n  postgres_url: \"\"\n");
  Set("REGISTRY_TIMEOUT", "10s");
  Warnings warnings;
  ASSERT_TRUE(Load(&warnings).has_value());
  EXPECT_EQ(warnings,
            (Warnings{"ignoring vault.storage_path (VAULT_STORAGE_PATH): it is set, but nothing "
                      "reads it",
                      "ignoring registry.timeout (REGISTRY_TIMEOUT): it is set, but nothing "
                      "reads it"}));

  // A variable that empties the value leaves nothing to ignore; the warnings come before a
  // validation failure too.
  Set("VAULT_STORAGE_PATH", "");
  Set("VAULT_ENCRYPTION_KEY", "short");
  warnings.clear();
  EXPECT_FALSE(Load(&warnings).has_value());
  EXPECT_EQ(warnings, (Warnings{"ignoring registry.timeout (REGISTRY_TIMEOUT): it is set, but "
                                "nothing reads it"}));
}

TEST_F(ConfigTest, MalformedYamlFailsLoad) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"server:\n  host: [unclosed\n", "yaml: line 3: end of sequence flow not found"},
      {"server: just-a-word\n",
       "yaml: line 1: cannot unmarshal !!str `just-a-word` into server section"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into configuration"},
      {"plain text\n", "yaml: line 1: cannot unmarshal !!str `plain text` into configuration"},
      {"nats:\n  subscriber: 5\n",
       "yaml: line 2: cannot unmarshal !!int `5` into subscriber section"},
      {"server:\n  host: a\n  host: b\n", "yaml: line 3: mapping key \"host\" already defined"},
      {"server:\n  host: [a]\n", "yaml: line 2: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UseFile(c.text);
    // A good variable for the very field does not help: a decoding error ends Load with that
    // error.
    Set("SERVER_HOST", "env-does-not-rescue-a-bad-file");
    EXPECT_EQ(LoadError(), c.want);
  }
}

// A YAML list is taken item by item, with 5 kept as text; a plain scalar is split at commas and
// trimmed. Empty text gives an empty list, not a list holding one empty prefix.
TEST_F(ConfigTest, ReplyPrefixesTakeAListOrCommaSeparatedText) {
  using List = std::vector<std::string>;
  struct Case {
    const char* yaml;
    List want;
  } cases[] = {
      {"[wf.reply, \"wf.sync.>\"]", {"wf.reply", "wf.sync.>"}},
      {"\n      - wf.reply\n      - 5", {"wf.reply", "5"}},
      {"wf.reply, wf.sync", {"wf.reply", "wf.sync"}},
      {"\"\"", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Decode(std::string("nats:\n  subscriber:\n    reply_prefixes: ") + c.yaml + "\n")
                  .NATS.Subscriber.ReplyPrefixes,
              c.want);
  }
  EXPECT_EQ(DecodeError("nats:\n  subscriber:\n    reply_prefixes: {a: b}\n"),
            "yaml: line 3: cannot unmarshal !!map into list of strings");
  EXPECT_EQ(DecodeError("nats:\n  subscriber:\n    reply_prefixes: [[a]]\n"),
            "yaml: line 3: cannot unmarshal !!seq into string");

  // The variable replaces the file's list; set but empty, it opens reply subjects again.
  UseFile("nats:\n  subscriber:\n    reply_prefixes: [wf.reply]\n");
  Set("NATS_REPLY_PREFIXES", "");
  EXPECT_EQ(MustLoad().NATS.Subscriber.ReplyPrefixes, List{});
}

// The good host comes before the bad port, so a decoder that wrote straight into the caller's
// record would already have stored "after" when it failed.
TEST_F(ConfigTest, FailedDecodeLeavesRecordUnchanged) {
  Config c;
  c.Server.Host = "before";
  EXPECT_FALSE(DecodeYAML("server:\n  host: after\n  port: nope\n", c));
  EXPECT_EQ(c.Server.Host, "before");
}

// Each variable overrides its own field, and only that one.
TEST_F(ConfigTest, EveryVariableOverridesItsField) {
  struct Case {
    const char* name;
    const char* value;
    std::function<void(Config&)> expect;  // applies the expected change to FullRecord()
  } cases[] = {
      {"SERVER_HOST", "h", [](Config& c) { c.Server.Host = "h"; }},
      {"SERVER_PORT", "9090", [](Config& c) { c.Server.Port = 9090; }},
      {"NATS_URL", "nats://n", [](Config& c) { c.NATS.URL = "nats://n"; }},
      {"NATS_TIMEOUT", "7s", [](Config& c) { c.NATS.Timeout = seconds(7); }},
      {"NATS_SUBJECT_PREFIX", "p", [](Config& c) { c.NATS.Subscriber.SubjectPrefix = "p"; }},
      {"NATS_QUEUE_GROUP", "q", [](Config& c) { c.NATS.Subscriber.QueueGroup = "q"; }},
      {"NATS_REPLY_PREFIXES", " a.b , ,c ",
       [](Config& c) {
         c.NATS.Subscriber.ReplyPrefixes = {"a.b", "c"};
       }},
      {"NATS_MAX_IN_FLIGHT", "16", [](Config& c) { c.NATS.Subscriber.MaxInFlight = 16; }},
      {"NATS_MAX_DELIVERIES", "+3", [](Config& c) { c.NATS.Subscriber.MaxDeliveries = 3; }},
      {"VAULT_STORAGE_BACKEND", "memory", [](Config& c) { c.Vault.StorageBackend = "memory"; }},
      {"VAULT_STORAGE_PATH", "sp", [](Config& c) { c.Vault.StoragePath = "sp"; }},
      {"VAULT_POSTGRES_URL", "pg", [](Config& c) { c.Vault.PostgresURL = "pg"; }},
      {"VAULT_ENCRYPTION_KEY", "ffffffffffffffffffffffffffffffffff",
       [](Config& c) { c.Vault.EncryptionKey = "ffffffffffffffffffffffffffffffffff"; }},
      {"VAULT_SECRET_PREFIX", "pre/", [](Config& c) { c.Vault.SecretPrefix = "pre/"; }},
      {"VAULT_SECRET_MOUNT", "kv", [](Config& c) { c.Vault.SecretMount = "kv"; }},
      {"VAULT_ADDRESS", "http://v", [](Config& c) { c.Vault.Address = "http://v"; }},
      {"VAULT_AUTH_METHOD", "token", [](Config& c) { c.Vault.AuthMethod = "token"; }},
      {"VAULT_NAMESPACE", "ns", [](Config& c) { c.Vault.Namespace = "ns"; }},
      {"VAULT_APPROLE_ROLE_ID", "r", [](Config& c) { c.Vault.AppRoleRoleID = "r"; }},
      {"VAULT_APPROLE_SECRET_ID", "s", [](Config& c) { c.Vault.AppRoleSecretID = "s"; }},
      {"VAULT_K8S_ROLE", "k", [](Config& c) { c.Vault.K8sRole = "k"; }},
      {"VAULT_K8S_JWT_PATH", "/j", [](Config& c) { c.Vault.K8sJWTPath = "/j"; }},
      {"VAULT_TOKEN", "t", [](Config& c) { c.Vault.StaticToken = "t"; }},
      {"VAULT_RENEW_INTERVAL", "2h", [](Config& c) { c.Vault.RenewInterval = hours(2); }},
      {"VAULT_MAX_RETRIES", "-4", [](Config& c) { c.Vault.MaxRetries = -4; }},
      {"VAULT_REQUEST_RETRIES", "0", [](Config& c) { c.Vault.RequestRetries = 0; }},
      {"ENGINE_URL", "http://e", [](Config& c) { c.Registry.EngineURL = "http://e"; }},
      {"HEARTBEAT_INTERVAL", "1m30s",
       [](Config& c) { c.Registry.HeartbeatInterval = seconds(90); }},
      {"REGISTRY_TIMEOUT", "3s", [](Config& c) { c.Registry.Timeout = seconds(3); }},
      {"SERVICE_NAME", "n", [](Config& c) { c.Service.Name = "n"; }},
      {"SERVICE_TYPE", "t", [](Config& c) { c.Service.Type = "t"; }},
      {"SERVICE_ENDPOINT", "http://s", [](Config& c) { c.Service.Endpoint = "http://s"; }},
  };
  ASSERT_EQ(std::size(cases), 32u);
  UseFile(kFullFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.name, c.value);
    Config want = FullRecord();
    c.expect(want);
    EXPECT_EQ(MustLoad(), want);
    unsetenv(c.name);
  }
}

// For text, being set is what counts, so an empty variable clears the file's value. Numbers and
// durations differ: there an empty variable keeps what the file gave.
TEST_F(ConfigTest, StringVariableSetToEmptyEmptiesTheFileValue) {
  UseFile(kFullFile);
  Set("SERVER_HOST", "");
  Set("VAULT_TOKEN", "");
  Config c = MustLoad();
  EXPECT_EQ(c.Server.Host, "");
  EXPECT_EQ(c.Vault.StaticToken, "");
  EXPECT_EQ(c.NATS.URL, "nats://localhost:4222");
}

// Metadata stays absent because none of the variables fills it.
TEST_F(ConfigTest, VariablesWorkWithoutAFile) {
  Set("SERVER_PORT", "8080");
  Set("HEARTBEAT_INTERVAL", "10s");
  Set("SERVICE_NAME", "svc");
  Config c = MustLoad();
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Registry.HeartbeatInterval, seconds(10));
  EXPECT_EQ(c.Service.Name, "svc");
  EXPECT_FALSE(c.Service.Metadata.has_value());
}

// Stricter than the YAML integers: one optional sign and ASCII decimal digits, nothing else, so
// 0x10 is good in the file but ignored here. Numbers beyond 64 bits fall back to the current value
// and are not clamped. None of the valid cases yields 1234, so that result means the text was
// refused.
TEST_F(ConfigTest, GetEnvAsIntKeepsCurrentOnBadText) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    int64_t want;
  } cases[] = {
      {std::nullopt, 1234},
      {"8080", 8080},
      {"+8080", 8080},
      {"-17", -17},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 1234},
      {"-9223372036854775809", 1234},
      {"99999999999999999999", 1234},
      {"", 1234},
      {"abc", 1234},
      {"8080 ", 1234},
      {" 8080", 1234},
      {"+", 1234},
      {"-", 1234},
      {"+-1", 1234},
      {"0x10", 1234},
      {"1_000", 1234},
      {"1e3", 1234},
      {"12.0", 1234},
      {"\xd9\xa3", 1234},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      Set("SERVER_PORT", *c.value);
    } else {
      unsetenv("SERVER_PORT");
    }
    EXPECT_EQ(getEnvAsInt("SERVER_PORT", 1234), c.want);
  }
}

// Durations are held in 64-bit nanoseconds. 9223372036854775808ns is one too many, and 3000000h is
// about 1.08e19 ns against a limit of about 9.22e18, so both keep the current value. A plain 0
// needs no unit, but 30 does.
TEST_F(ConfigTest, GetEnvAsDurationKeepsCurrentOnBadText) {
  const nanoseconds current = seconds(42);
  struct Case {
    std::optional<std::string> value;
    nanoseconds want;
  } cases[] = {
      {std::nullopt, current}, {"0", nanoseconds(0)},
      {"1m30s", seconds(90)},  {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},   {"-5s", -seconds(5)},
      {"+5s", seconds(5)},     {"2\u00b5s", nanoseconds(2000)},
      {"30", current},         {"", current},
      {"1d", current},         {"5 s", current},
      {" 5s", current},        {"9223372036854775808ns", current},
      {"3000000h", current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      Set("HEARTBEAT_INTERVAL", *c.value);
    } else {
      unsetenv("HEARTBEAT_INTERVAL");
    }
    // Comparing the counts lets gtest print plain integers when a case fails.
    EXPECT_EQ(getEnvAsDuration("HEARTBEAT_INTERVAL", current).count(), c.want.count());
  }
}

// The second argument is returned just when the variable is unset. Blanks around a value are kept,
// since text is not trimmed.
TEST_F(ConfigTest, GetEnvReturnsSetValueEvenWhenEmpty) {
  EXPECT_EQ(getEnv("SERVICE_NAME", "cur"), "cur");
  Set("SERVICE_NAME", "");
  EXPECT_EQ(getEnv("SERVICE_NAME", "cur"), "");
  Set("SERVICE_NAME", " spaced value ");
  EXPECT_EQ(getEnv("SERVICE_NAME", "cur"), " spaced value ");
}

// Runs all 16 pairs of bad values, so one bad variable cannot hide how the other is handled. A bad
// number is not an error for Load; the file's value stays.
TEST_F(ConfigTest, FileValuesSurviveBadVariables) {
  UseFile("server:\n  port: 8080\nregistry:\n  heartbeat_interval: 45s\n");
  for (const char* port : {"abc", "", "8080 ", "0x50"}) {
    for (const char* interval : {"30", "", "1d", "abc"}) {
      SCOPED_TRACE(std::string(port) + " / " + interval);
      Set("SERVER_PORT", port);
      Set("HEARTBEAT_INTERVAL", interval);
      Config c = MustLoad();
      EXPECT_EQ(c.Server.Port, 8080);
      EXPECT_EQ(c.Registry.HeartbeatInterval, seconds(45));
    }
  }
  // Good values do replace the file's, which shows that the variables above were read and refused,
  // not just ignored. A duration of 0 counts as a real value.
  Set("SERVER_PORT", "+8081");
  Set("HEARTBEAT_INTERVAL", "0");
  Config c = MustLoad();
  EXPECT_EQ(c.Server.Port, 8081);
  EXPECT_EQ(c.Registry.HeartbeatInterval, nanoseconds(0));
}

// Compared word for word with the error of Validate and of Load, so a change to that message has
// to be made here too.
constexpr const char* kKeyError =
    "encryption_key must be at least 32 characters for secure encryption";

// The limit lies between 31 and 32, and an empty key passes as no key at all. The two euro-sign
// cases tell bytes from characters: a check that counted characters would refuse both, 11 as well
// as 10.
TEST_F(ConfigTest, ValidateChecksEncryptionKeyLengthInBytes) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string(1, 'k'), false},
      {std::string(31, 'k'), false},
      {std::string(32, 'k'), true},
      {std::string(100, 'k'), true},
      // 11 three-byte characters are 33 bytes: long enough.
      {[] {
         std::string s;
         for (int i = 0; i < 11; ++i) s += "\u20ac";
         return s;
       }(),
       true},
      // 10 of them are 30 bytes: too short.
      {[] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "\u20ac";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    // Traces the length and not the key, as the length is what decides the case.
    SCOPED_TRACE(c.key.size());
    Config cfg;
    cfg.Vault.EncryptionKey = c.key;
    auto st = cfg.Validate();
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), kKeyError);
    }
  }
}

// Only the final key is judged. The 31-byte key in the file fails alone, but passes once a
// variable replaces it.
TEST_F(ConfigTest, LoadValidatesAfterOverrides) {
  const std::string short_key(31, 's');
  const std::string long_key(32, 'l');
  UseFile("vault:\n  encryption_key: " + short_key + "\n");
  EXPECT_EQ(LoadError(), kKeyError);

  Set("VAULT_ENCRYPTION_KEY", long_key);
  EXPECT_EQ(MustLoad().Vault.EncryptionKey, long_key);

  // The empty variable clears the file's short key, and an empty key is valid, so Load succeeds
  // although the file alone would fail.
  Set("VAULT_ENCRYPTION_KEY", "");
  EXPECT_EQ(MustLoad().Vault.EncryptionKey, "");

  // The reverse case: a good key in the file does not help when the variable puts a short one in
  // its place, since validation runs after the override.
  UseFile("vault:\n  encryption_key: " + long_key + "\n");
  Set("VAULT_ENCRYPTION_KEY", short_key);
  EXPECT_EQ(LoadError(), kKeyError);
}

}  // namespace
}  // namespace keystrel::config
