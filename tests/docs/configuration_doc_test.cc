// docs/configuration.md and config.example.yaml against the configuration loader: every
// environment variable the code reads is documented; the key table lists the declared settings,
// each row's key is one the loader knows, and its variable overrides exactly that key, and its
// "When empty or zero" cell begins with the declared words that --help prints; the example file
// loads with keystrel's own Load without a warning and describes a configuration keystrel can
// run with.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <variant>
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
  std::string whenEmpty;  // the cell "When empty or zero", as written
  std::string effect;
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
    rows.push_back({key[0], env.empty() ? "" : env[0], cells[2], cells.size() > 3 ? cells[3] : "",
                    cells.size() > 4 ? cells[4] : ""});
  }
  return rows;
}

// The variables of the configuration, from its declaration.
std::set<std::string> ConfigurationVariables() {
  std::set<std::string> names = {config::kConfigPathVariable};
  for (const auto& s : config::kSettings) {
    if (!s.env.empty()) names.emplace(s.env);
  }
  return names;
}

// Every environment variable keystrel reads: the configuration's, and those the Vault client
// and the tracing read where they use them, found in their code (cmd/, internal/, runkit/ but
// internal/config) as the all-capital literals with an underscore and whatever an accessor whose
// name mentions "env" reads.
std::set<std::string> VariablesInTheCode() {
  std::set<std::string> names = ConfigurationVariables();
  const std::regex upper(R"re("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)")re");
  const std::regex accessor(R"re([A-Za-z_]*[Ee]nv[A-Za-z_]*\(\s*"([A-Z][A-Z0-9_]*)")re");
  for (const char* dir : {"cmd", "internal", "runkit"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceDir() / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".cc" && ext != ".h") continue;
      const auto relative = entry.path().lexically_relative(SourceDir());
      if (relative.parent_path() == "internal/config") continue;
      const std::string text = ReadSourceFile(relative);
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
    for (const auto& name : ConfigurationVariables()) unsetenv(name.c_str());
  }
  ~CleanEnvironment() { unsetenv(config::kConfigPathVariable); }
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

// The word of the key table's "Type" column for a setting's kind.
struct TypeWord {
  std::string operator()(config::FieldOf<std::string>) const { return "string"; }
  std::string operator()(config::FieldOf<int64_t>) const { return "integer"; }
  std::string operator()(config::FieldOf<std::chrono::nanoseconds>) const { return "duration"; }
  std::string operator()(config::FieldOf<std::vector<std::string>>) const { return "list"; }
  std::string operator()(config::FieldOf<std::optional<config::Metadata>>) const {
    return "mapping of strings";
  }
};

TEST(ConfigurationDoc, KeyTableIsTheDeclaration) {
  std::vector<std::string> documented, declared;
  for (const auto& row : KeyTable()) {
    documented.push_back(row.key + " " + (row.env.empty() ? "none" : row.env) + " " + row.type);
  }
  for (const auto& s : config::kSettings) {
    std::string type = std::visit(TypeWord{}, s.field) + (s.secret ? " (secret)" : "");
    declared.push_back(std::string(s.path) + " " + (s.env.empty() ? "none" : std::string(s.env)) +
                       " " + type);
  }
  EXPECT_EQ(documented, declared) << "the table must list the settings of config.h in order";
}

TEST(ConfigurationDoc, KeyTableIsTheLoadersKeysAndVariables) {
  CleanEnvironment clean;
  const auto rows = KeyTable();
  ASSERT_FALSE(rows.empty());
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

// A cell's text without its Markdown marks (code and bold).
std::string Plain(std::string cell) {
  for (const char* mark : {"`", "**"}) {
    for (size_t at; (at = cell.find(mark)) != std::string::npos;) cell.erase(at, strlen(mark));
  }
  return cell;
}

// The words `keystrel --help` gives for each setting are the beginning of its row's "When empty
// or zero" cell; a setting that nothing reads has "—" there and "**no effect**" as its effect.
TEST(ConfigurationDoc, WhenEmptyCellsBeginWithTheDeclaredUnsetText) {
  const auto rows = KeyTable();
  ASSERT_EQ(rows.size(), std::size(config::kSettings));
  for (size_t i = 0; i < rows.size(); ++i) {
    const config::Setting& s = config::kSettings[i];
    SCOPED_TRACE(std::string(s.path));
    ASSERT_EQ(rows[i].key, s.path);
    EXPECT_EQ(s.unset.find_first_of("`*|"), std::string_view::npos) << "plain words only";
    if (s.ignored()) {
      EXPECT_EQ(rows[i].whenEmpty, "—");
      EXPECT_TRUE(rows[i].effect.starts_with("**no effect**")) << rows[i].effect;
    } else {
      EXPECT_TRUE(Plain(rows[i].whenEmpty).starts_with(s.unset))
          << "declared: " << s.unset << "\ndocumented: " << rows[i].whenEmpty;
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
  setenv(config::kConfigPathVariable, path.c_str(), 1);
  config::Warnings warnings;
  auto loaded = config::Load(&warnings);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const config::Config& c = *loaded;
  EXPECT_TRUE(c.Validate().has_value());
  EXPECT_EQ(warnings, config::Warnings{}) << "the example keystrel starts with warns of nothing";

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
