// keystrel's command line, over the real programs: --help lists every declared setting, --version
// names this build and the libraries as they report themselves (keystrelctl's too), neither
// reads the configuration or starts anything, and any other argument is refused with one line
// and exit status 2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "internal/config/config.h"
#include "tests/e2e/keystrel_process.h"
#include "tests/support/build_info.h"

namespace keystrel::testing {
namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs build/<program> with `args` in an environment that would stop keystrel's start-up at
// once (no NATS_URL, a configuration file that does not parse), and waits for it to end.
Ran RunProgram(const std::vector<std::string>& args, const std::string& program = "keystrel") {
  char dir[] = "/tmp/keystrel-e2e-args-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string broken = std::string(dir) + "/config.yaml";
  std::ofstream(broken) << "server: [\n";
  auto p = KeystrelProcess::Start({{"CONFIG_PATH", broken}}, args, program);
  EXPECT_TRUE(p) << p.error().message();
  Ran r;
  if (p) {
    auto status = (*p)->Wait();
    EXPECT_TRUE(status.has_value()) << program << " did not end";
    r = {status.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Kind(const config::Setting& s) {
  struct Word {
    std::string operator()(config::FieldOf<std::string>) const { return "string"; }
    std::string operator()(config::FieldOf<int64_t>) const { return "integer"; }
    std::string operator()(config::FieldOf<std::chrono::nanoseconds>) const { return "duration"; }
    std::string operator()(config::FieldOf<std::vector<std::string>>) const { return "list"; }
    std::string operator()(config::FieldOf<std::optional<config::Metadata>>) const {
      return "mapping of strings";
    }
  };
  return std::visit(Word{}, s.field) + (s.secret ? " (secret)" : "");
}

TEST(CommandLine, VersionNamesTheBuildAndTheLibrariesItLoads) {
  const std::string build =
      fmt::format("1.0.0\ncommit: {}\nbuild type: {}\n", version::kCommit, version::kBuildType);
  std::string libraries;
  for (const auto& [name, v] : ExpectedLibraries()) libraries += name + ": " + v + "\n";
  const std::string natsOnly = "libnats: " + ExpectedLibraries()[0].second + "\n";
  struct Case {
    std::string program;
    std::string out;
  } cases[] = {
      {"keystrel", "keystrel " + build + libraries},
      {"keystrelctl", "keystrelctl " + build + natsOnly},
  };
  ASSERT_FALSE(version::kCommit.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Ran r = RunProgram({"--version"}, c.program);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, HelpListsEveryDeclaredSettingBySection) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Ran r = RunProgram({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "neither the configuration nor the start-up was reached";
    const auto lines = Lines(r.out);
    for (const auto& line : lines) EXPECT_LE(line.size(), 80u) << line;

    // The head says how the configuration is found: the file CONFIG_PATH names, else
    // config.yaml, then the variables.
    size_t i = 0;
    std::string head;
    while (i < lines.size() && lines[i] != "server:") head += lines[i++] + "\n";
    ASSERT_LT(i, lines.size()) << r.out;
    EXPECT_NE(head.find("Usage:\n  keystrel  "), std::string::npos) << head;
    EXPECT_NE(head.find("--version"), std::string::npos) << head;
    const size_t variable = head.find("CONFIG_PATH"), file = head.find("config.yaml");
    ASSERT_NE(variable, std::string::npos) << head;
    EXPECT_LT(variable, file) << head;

    // Then every setting in the order of its declaration, under its section: its path, its
    // variable and its kind, and on the lines below it what keystrel does without it.
    const std::regex row(R"(  (\S+) +(\S+) +(\S.*))");
    std::string section;
    for (const config::Setting& s : config::kSettings) {
      SCOPED_TRACE(std::string(s.path));
      const std::string top(s.path.substr(0, s.path.find('.')));
      if (top != section) {
        if (!section.empty()) {
          EXPECT_EQ(lines.at(i++), "");
        }
        EXPECT_EQ(lines.at(i++), top + ":");
        section = top;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines.at(i), m, row)) << lines.at(i);
      EXPECT_EQ(m[1], std::string(s.path));
      EXPECT_EQ(m[2], s.env.empty() ? "(none)" : std::string(s.env));
      EXPECT_EQ(m[3], Kind(s));
      ++i;
      std::string unset;
      while (i < lines.size() && lines[i].starts_with("      ")) {
        const std::string& line = lines[i++];
        unset += (unset.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
      }
      EXPECT_EQ(unset, (s.ignored() ? "" : "unset: ") + std::string(s.unset));
    }

    // Last, where the documentation is: files that exist.
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i++], "");
    std::string tail;
    while (i < lines.size()) tail += lines[i++] + "\n";
    const std::regex doc(R"(docs/[a-z-]+\.md)");
    int named = 0;
    for (std::sregex_iterator it(tail.begin(), tail.end(), doc), end; it != end; ++it, ++named) {
      const char* source = std::getenv("KEYSTREL_SOURCE_DIR");
      ASSERT_NE(source, nullptr);
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(source) / it->str())) << it->str();
    }
    EXPECT_NE(tail.find("docs/configuration.md"), std::string::npos) << tail;
    EXPECT_GE(named, 3) << tail;
  }
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithOneLine) {
  const std::string usage = "; usage: keystrel [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--helpx"}, R"(keystrel: unexpected argument "--helpx")" + usage},
      {{"--help=all"}, R"(keystrel: unexpected argument "--help=all")" + usage},
      {{"-v"}, R"(keystrel: unexpected argument "-v")" + usage},
      {{"version"}, R"(keystrel: unexpected argument "version")" + usage},
      {{""}, R"(keystrel: unexpected argument "")" + usage},
      {{"--help", "--version"}, R"(keystrel: unexpected argument "--version")" + usage},
      {{"--version", "extra"}, R"(keystrel: unexpected argument "extra")" + usage},
      {{"run", "--help"}, R"(keystrel: unexpected argument "--help")" + usage},
      {{"two\nlines"}, R"(keystrel: unexpected argument "two\x0alines")" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran r = RunProgram(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace keystrel::testing
