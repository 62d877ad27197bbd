// docs/configuration.md and config.example.yaml against the configuration loader: every
// environment variable the code reads is documented; every row of the key table is a key the
// loader knows, and its variable overrides exactly that key; the example file loads with
// keystrel's own Load and describes a configuration keystrel can run with.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "tests/docs/doc_files.h"

namespace keystrel::testing {
namespace {

constexpr char kDoc[] = "docs/configuration.md";
constexpr char kExample[] = "config.example.yaml";

// One row of the table "Keys and variables".
struct KeyRow {
  std::string key;  // dotted YAML key
  std::string env;  // empty for "none"
  std::string type;
};

std::vector<KeyRow> KeyTable() {
  std::vector<KeyRow> rows;
  bool inTable = false;
  for (const auto& line : Lines(ReadSourceFile(kDoc))) {
    auto cells = TableCells(line);
    if (cells.empty()) {
      inTable = false;
      continue;
    }
    if (cells[0] == "YAML key") {
      inTable = true;
      continue;
    }
    if (!inTable || cells[0].starts_with("---")) continue;
    EXPECT_GE(cells.size(), 5u) << line;
    if (cells.size() < 3) continue;
    auto key = BacktickedWords(cells[0]);
    auto env = BacktickedWords(cells[1]);
    EXPECT_EQ(key.size(), 1u) << line;
    if (key.empty()) continue;
    rows.push_back({key[0], env.empty() ? "" : env[0], cells[2]});
  }
  return rows;
}

// The environment variables named in the code of keystrel itself (cmd/, internal/, runkit/):
// the all-capital literals with an underscore, and whatever an accessor whose name mentions
// "env" reads.
std::set<std::string> VariablesInTheCode() {
  std::set<std::string> names;
  const std::regex upper(R"re("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)")re");
  const std::regex accessor(R"re([A-Za-z_]*[Ee]nv[A-Za-z_]*\(\s*"([A-Z][A-Z0-9_]*)")re");
  for (const char* dir : {"cmd", "internal", "runkit"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceDir() / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".cc" && ext != ".h") continue;
      const std::string text = ReadSourceFile(entry.path().lexically_relative(SourceDir()));
      for (const auto* re : {&upper, &accessor}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
          names.insert((*it)[1]);
        }
      }
    }
  }
  return names;
}

// Clears every variable the configuration reads, for the life of the object.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const auto& row : KeyTable()) {
      if (!row.env.empty()) unsetenv(row.env.c_str());
    }
    unsetenv("CONFIG_PATH");
  }
  ~CleanEnvironment() { unsetenv("CONFIG_PATH"); }
};

TEST(ConfigurationDoc, DocumentsEveryVariableTheCodeReads) {
  const std::string doc = ReadSourceFile(kDoc);
  const auto names = VariablesInTheCode();
  ASSERT_GT(names.size(), 40u) << "the code scan found too little; has the layout changed?";
  for (const auto& name : names) {
    EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name << " is not documented";
  }
}

TEST(ConfigurationDoc, DocumentsNoVariableThatNothingReads) {
  std::set<std::string> read = VariablesInTheCode();
  const std::string tools =
      ReadSourceFile("tools/keystrelctl.cc") + ReadSourceFile("scripts/run.sh");
  const std::regex shellOrLiteral(R"re(\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)\b)re");
  for (std::sregex_iterator it(tools.begin(), tools.end(), shellOrLiteral), end; it != end; ++it) {
    read.insert((*it)[1]);
  }
  const std::regex name("^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$");
  for (const auto& line : Lines(ReadSourceFile(kDoc))) {
    for (const auto& word : BacktickedWords(line)) {
      std::string w = word;
      if (auto eq = w.find('='); eq != std::string::npos) w = w.substr(0, eq);  // `X=true`
      if (!std::regex_match(w, name)) continue;
      EXPECT_TRUE(read.contains(w)) << kDoc << " documents " << w << ", which nothing reads";
    }
  }
}

// `dotted` ("a.b.c") as a YAML document holding `value` there.
std::string YamlAt(const std::string& dotted, const std::string& value) {
  std::string out;
  std::string indent;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string part =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      out += indent + part + ": " + value + "\n";
      return out;
    }
    out += indent + part + ":\n";
    indent += "  ";
    start = dot + 1;
  }
}

TEST(ConfigurationDoc, KeyTableIsTheLoadersKeysAndVariables) {
  CleanEnvironment clean;
  const auto rows = KeyTable();
  ASSERT_EQ(rows.size(), 32u) << "31 keys with a variable and service.metadata";
  std::set<std::string> envs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    std::string yamlValue, envValue;
    if (row.type.starts_with("string") || row.type == "list") {
      yamlValue = envValue = "sample-1";
    } else if (row.type == "integer") {
      yamlValue = envValue = "7";
    } else if (row.type == "duration") {
      yamlValue = envValue = "7s";
    } else if (row.type.starts_with("mapping")) {
      yamlValue = "{a: b}";
    } else {
      ADD_FAILURE() << "unknown type " << row.type;
      continue;
    }
    config::Config fromFile;
    auto st = config::DecodeYAML(YamlAt(row.key, yamlValue), fromFile);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_NE(fromFile, config::Config{}) << "the loader does not know this key";

    if (row.env.empty()) {
      EXPECT_TRUE(row.type.starts_with("mapping")) << "only service.metadata has no variable";
      continue;
    }
    EXPECT_TRUE(envs.insert(row.env).second) << row.env << " documented twice";
    setenv(row.env.c_str(), envValue.c_str(), 1);
    config::Config fromEnv;
    config::applyEnvOverrides(fromEnv);
    unsetenv(row.env.c_str());
    EXPECT_EQ(fromEnv, fromFile) << row.env << " does not override " << row.key;
  }

  // The variables of the table are exactly those applyEnvOverrides reads.
  const std::string loader = ReadSourceFile("internal/config/config.cc");
  const std::regex getter(R"re(getEnv(?:AsInt|AsDuration|AsList)?\("([A-Z0-9_]+)")re");
  std::set<std::string> read;
  for (std::sregex_iterator it(loader.begin(), loader.end(), getter), end; it != end; ++it) {
    read.insert((*it)[1]);
  }
  EXPECT_EQ(envs, read);
}

TEST(ConfigurationDoc, NoEffectKeysAreSaidToHaveNone) {
  for (const auto& line : Lines(ReadSourceFile(kDoc))) {
    auto cells = TableCells(line);
    if (cells.size() < 5) continue;
    for (const char* key : {"`nats.timeout`", "`vault.storage_path`", "`vault.postgres_url`",
                            "`registry.timeout`", "`vault.encryption_key`"}) {
      if (cells[0] == key) {
        EXPECT_NE(cells[4].find("**no effect"), std::string::npos) << key;
      }
    }
  }
}

YAML::Node At(const YAML::Node& root, const std::string& dotted) {
  // Node::operator= would write into the document; reset() only moves the handle.
  YAML::Node node;
  node.reset(root);
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string part =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const YAML::Node& current = node;
    if (!current.IsMap() || !current[part]) return YAML::Node(YAML::NodeType::Undefined);
    node.reset(current[part]);
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

TEST(ConfigurationDoc, ExampleFileLoadsAndRuns) {
  CleanEnvironment clean;
  const std::string path = (SourceDir() / kExample).string();
  setenv("CONFIG_PATH", path.c_str(), 1);
  auto loaded = config::Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const config::Config& c = *loaded;
  EXPECT_TRUE(c.Validate().has_value());

  // What keystrel needs to serve: a port the orchestrator can probe, a NATS server, a subject
  // prefix and a queue group, a store it knows, heartbeats.
  EXPECT_GT(c.Server.Port, 0);
  EXPECT_LT(c.Server.Port, 65536);
  EXPECT_FALSE(c.NATS.URL.empty());
  EXPECT_FALSE(c.NATS.Subscriber.SubjectPrefix.empty());
  EXPECT_FALSE(c.NATS.Subscriber.QueueGroup.empty());
  EXPECT_EQ(c.Vault.StorageBackend, "memory");
  EXPECT_GT(c.Registry.HeartbeatInterval.count(), 0);
  EXPECT_FALSE(c.Service.Name.empty());
  EXPECT_TRUE(c.Vault.StaticToken.empty() && c.Vault.AppRoleSecretID.empty() &&
              c.Vault.EncryptionKey.empty())
      << "the example must not hold secrets";

  // It shows every key of the documentation.
  YAML::Node root = YAML::LoadFile(path);
  for (const auto& row : KeyTable()) {
    EXPECT_TRUE(At(root, row.key).IsDefined()) << row.key << " is missing from " << kExample;
  }
}

}  // namespace
}  // namespace keystrel::testing
