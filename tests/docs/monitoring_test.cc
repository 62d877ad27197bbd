// deploy/prometheus and deploy/grafana against Prometheus's own checker and the operations
// guide: the alert rules pass `promtool check rules`, their unit tests (`promtool test rules`)
// fire every alert, every alert points at the guide's table of what to check, which names it;
// the dashboard has the panels operators look for, every query of it parses as PromQL, and
// every metric the rules and the dashboard use is documented in the guide. (That keystrel
// serves each of them is tested end to end, tests/e2e/metrics_test.cc.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/server/vault_metrics.h"
#include "runkit/base/json.h"
#include "tests/docs/doc_files.h"
#include "tests/docs/monitoring_files.h"

namespace keystrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kGuide[] = "docs/operations-guide.md";
constexpr char kWhatToCheck[] = "docs/operations-guide.md#alerts-what-to-check";

struct ShellRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell.
ShellRun Shell(const std::string& command) {
  ShellRun run;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) run.output.append(buf, n);
  run.status = pclose(pipe.release());
  return run;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A directory of its own for the files a test writes, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "keystrel-monitoring-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Alert {
  std::string name;
  YAML::Node rule;
};

std::vector<Alert> Alerts() {
  std::vector<Alert> out;
  const YAML::Node doc = YAML::Load(ReadSourceFile(kRulesFile));
  for (const auto& group : doc["groups"]) {
    for (const auto& rule : group["rules"]) {
      if (rule["alert"]) out.push_back({rule["alert"].as<std::string>(), rule});
    }
  }
  return out;
}

runkit::Json Dashboard() {
  auto parsed = runkit::ParseJSON(ReadSourceFile(kDashboardFile));
  EXPECT_TRUE(parsed.has_value()) << kDashboardFile << " is not JSON";
  return parsed ? *parsed : runkit::Json::object();
}

// The anchor a Markdown renderer gives a heading (as links_test reads them).
std::string Slug(std::string_view heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c)) out += char(std::tolower(c));
    if (c == ' ' || c == '-') out += '-';
    if (c == '_') out += '_';
  }
  return out;
}

// The lines of the guide's section whose heading has the anchor `slug`, up to the next heading
// of the same or a higher level.
std::vector<std::string> GuideSection(const std::string& slug) {
  std::vector<std::string> out;
  size_t level = 0;
  for (const auto& line : Lines(ReadSourceFile(kGuide))) {
    const size_t hashes = line.find_first_not_of('#');
    const bool heading = hashes != 0 && hashes != std::string::npos && line[hashes] == ' ';
    if (heading && level > 0 && hashes <= level) break;
    if (level > 0) out.push_back(line);
    if (heading && level == 0 && Slug(line.substr(hashes + 1)) == slug) level = hashes;
  }
  return out;
}

TEST(Monitoring, RulesPassPromtoolCheck) {
  const ShellRun run = Shell("promtool check rules " + Quoted(SourceDir() / kRulesFile));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("SUCCESS"), std::string::npos) << run.output;
}

TEST(Monitoring, RulesUnitTestsFireEveryAlert) {
  const ShellRun run = Shell("promtool test rules " + Quoted(SourceDir() / kRulesTestFile));
  EXPECT_EQ(run.status, 0) << run.output;

  // Each alert is expected to fire at least once in those tests.
  const YAML::Node tests = YAML::Load(ReadSourceFile(kRulesTestFile));
  std::set<std::string> fired;
  for (const auto& test : tests["tests"]) {
    for (const auto& check : test["alert_rule_test"]) {
      if (check["exp_alerts"].size() > 0) fired.insert(check["alertname"].as<std::string>());
    }
  }
  const auto alerts = Alerts();
  ASSERT_GE(alerts.size(), 6u);
  for (const auto& a : alerts) EXPECT_TRUE(fired.contains(a.name)) << a.name << " never fires";
}

TEST(Monitoring, EveryAlertSaysWhatToCheckAndTheGuidesTableNamesIt) {
  const std::vector<std::string> table = GuideSection("alerts-what-to-check");
  ASSERT_FALSE(table.empty()) << kGuide << " has no heading \"Alerts: what to check\"";
  std::set<std::string> rows;
  for (const auto& line : table) {
    auto cells = TableCells(line);
    if (cells.empty()) continue;
    for (const auto& word : BacktickedWords(cells[0])) rows.insert(word);
  }
  for (const auto& a : Alerts()) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(a.rule["labels"]["severity"].as<std::string>("").empty());
    EXPECT_FALSE(a.rule["annotations"]["summary"].as<std::string>("").empty());
    EXPECT_FALSE(a.rule["annotations"]["description"].as<std::string>("").empty());
    EXPECT_EQ(a.rule["annotations"]["runbook_url"].as<std::string>(""), kWhatToCheck);
    EXPECT_TRUE(rows.contains(a.name)) << "no row of the guide's table names it";
  }
}

TEST(Monitoring, DashboardHasThePanelsOperatorsLookFor) {
  const runkit::Json dash = Dashboard();
  std::set<std::string> titles;
  std::set<int64_t> ids;
  for (const auto& panel : dash.value("panels", runkit::Json::array())) {
    const std::string title = panel.value("title", "");
    SCOPED_TRACE(title);
    titles.insert(title);
    EXPECT_TRUE(ids.insert(panel.value("id", int64_t{0})).second) << "panel ids repeat";
    EXPECT_EQ(panel["datasource"].value("uid", ""), "${datasource}");
    ASSERT_TRUE(panel.contains("targets"));
    EXPECT_FALSE(panel["targets"].empty());
    for (const auto& target : panel["targets"]) EXPECT_FALSE(target.value("expr", "").empty());
    const auto& pos = panel["gridPos"];
    EXPECT_LE(pos.value("x", 0) + pos.value("w", 0), 24);
  }
  for (const char* wanted : {
           "Commands per second by operation and status",
           "Command duration p50 and p99",
           "Vault latency by path template (p99)",
           "Vault failures by cause",
           "Publish failures and hand-backs",
           "Pending commands",
           "Vault token time left",
           "Instances connected",
       }) {
    EXPECT_TRUE(titles.contains(wanted)) << "no panel " << wanted;
  }
  std::set<std::string> variables;
  for (const auto& v : dash["templating"]["list"]) variables.insert(v.value("name", ""));
  EXPECT_TRUE(variables.contains("datasource"));
  EXPECT_TRUE(variables.contains("job"));
}

// Each query of the dashboard, with Grafana's variables given values, becomes a recording rule
// of a file that promtool checks: a query that does not parse fails the check.
TEST(Monitoring, DashboardQueriesParse) {
  const runkit::Json dash = Dashboard();
  YAML::Emitter rules;
  rules << YAML::BeginMap << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq;
  rules << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "dashboard";
  rules << YAML::Key << "rules" << YAML::Value << YAML::BeginSeq;
  int queries = 0;
  auto add = [&](std::string expr) {
    expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval|\$__interval)"), "5m");
    expr = std::regex_replace(expr, std::regex(R"(\$\{?job\}?)"), ".*");
    rules << YAML::BeginMap << YAML::Key << "record" << YAML::Value
          << "dashboard:query_" + std::to_string(++queries) << YAML::Key << "expr" << YAML::Value
          << expr << YAML::EndMap;
  };
  for (const auto& panel : dash["panels"]) {
    for (const auto& target : panel["targets"]) add(target.value("expr", ""));
  }
  // A variable's label_values(<metric>, <label>) reads that metric.
  for (const auto& v : dash["templating"]["list"]) {
    if (v.value("type", "") != "query") continue;
    std::smatch m;
    const std::string q = v["query"].is_object() ? v["query"].value("query", "") : "";
    ASSERT_TRUE(std::regex_match(q, m, std::regex(R"(label_values\((\w+), *(\w+)\))"))) << q;
    add("count by (" + m[2].str() + ") (" + m[1].str() + ")");
  }
  rules << YAML::EndSeq << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  ASSERT_GE(queries, 9);

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "dashboard-rules.yaml";
  std::ofstream(file) << rules.c_str() << "\n";
  const ShellRun run = Shell("promtool check rules " + Quoted(file));
  EXPECT_EQ(run.status, 0) << run.output << "\n" << rules.c_str();
}

TEST(Monitoring, EveryMetricTheyUseIsDocumentedInTheGuide) {
  std::set<std::string> documented;
  for (const auto& line : GuideSection("metrics")) {
    auto cells = TableCells(line);
    if (cells.empty()) continue;
    for (const auto& word : BacktickedWords(cells[0])) documented.insert(word);
  }
  const std::set<std::string> used = MonitoredMetricNames();
  ASSERT_GE(used.size(), 10u);
  for (std::string name : used) {
    SCOPED_TRACE(name);
    for (const char* suffix : {"_bucket", "_count", "_sum"}) {
      if (name.ends_with(suffix) && !documented.contains(name)) {
        name.resize(name.size() - std::string_view(suffix).size());
      }
    }
    EXPECT_TRUE(documented.contains(name)) << "not in the table of " << kGuide << ", Metrics";
  }
}

TEST(Monitoring, TheGuideListsEveryVaultPathTemplate) {
  std::string text;
  for (const auto& line : GuideSection("metrics")) text += line + "\n";
  const size_t start = text.find("**Path templates.**");
  ASSERT_NE(start, std::string::npos);
  const std::string paragraph = text.substr(start, text.find("\n\n", start) - start);
  std::set<std::string> listed;  // the words that read as templates
  for (const auto& word : BacktickedWords(paragraph)) {
    if (word.find('/') != std::string::npos || word == "other") listed.insert(word);
  }
  const auto templates = server::VaultPathTemplates();
  EXPECT_EQ(listed, std::set<std::string>(templates.begin(), templates.end()));
}

}  // namespace
}  // namespace keystrel::testing
