// cmake/build_info.cmake, the step of every build that names the commit: the commit of a git
// checkout, "-dirty" after it while tracked files differ, "unknown" outside a checkout of its
// own, a commit given from outside as it stands, and the generated source left untouched
// (so not recompiled) while nothing changed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace keystrel::testing {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` with /bin/sh; true when it exits with 0.
bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

class BuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keystrel-build-info-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ / "tree";
    fs::create_directories(tree_);
    std::ofstream(tree_ / "main.cc") << "int main() {}\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script for `source` as the build does; the commit the generated source names.
  std::string Commit(const fs::path& source, const std::string& given = "") {
    const char* top = std::getenv("KEYSTREL_SOURCE_DIR");
    EXPECT_NE(top, nullptr);
    const fs::path repo = top != nullptr ? top : ".";
    const std::string command =
        std::string(KEYSTREL_CMAKE_COMMAND) + " -DSOURCE_DIR=" + source.string() +
        " -DTEMPLATE=" + (repo / "internal/version/build_info.cc.in").string() +
        " -DOUTPUT=" + Output().string() +
        " -DVERSION=9.8.7 -DBUILD_TYPE=Release '-DCOMMIT=" + given + "' -P " +
        (repo / "cmake/build_info.cmake").string();
    EXPECT_TRUE(Sh(command)) << command;
    const std::string text = Read(Output());
    EXPECT_NE(text.find("kVersion = \"9.8.7\""), std::string::npos) << text;
    EXPECT_NE(text.find("kBuildType = \"Release\""), std::string::npos) << text;
    std::smatch m;
    return std::regex_search(text, m, std::regex(R"re(kCommit = "([^"]*)")re")) ? m[1].str()
                                                                                : "<none>";
  }
  fs::path Output() const { return dir_ / "build_info.cc"; }

  // Makes `tree_` a git checkout with one commit; that commit's hash.
  std::string Checkout() {
    const std::string git = "git -C " + tree_.string() + " ";
    EXPECT_TRUE(Sh(git + "init -q && " + git + "add main.cc && " + git +
                   "-c user.name=t -c user.email=t@example.com commit -q -m one"));
    EXPECT_TRUE(Sh(git + "rev-parse HEAD > " + (dir_ / "head").string()));
    std::string head = Read(dir_ / "head");
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head;
  }

  fs::path dir_, tree_;
};

TEST_F(BuildInfoTest, NamesTheCommitOfACheckoutAndWhetherItsFilesDiffer) {
  const std::string head = Checkout();
  ASSERT_TRUE(std::regex_match(head, std::regex("[0-9a-f]{40}"))) << head;
  EXPECT_EQ(Commit(tree_), head);
  std::ofstream(tree_ / "notes.txt") << "untracked\n";
  EXPECT_EQ(Commit(tree_), head) << "an untracked file is no change of the commit's files";
  std::ofstream(tree_ / "main.cc", std::ios::app) << "// changed\n";
  EXPECT_EQ(Commit(tree_), head + "-dirty");
}

TEST_F(BuildInfoTest, UnknownOutsideACheckoutOfItsOwn) {
  EXPECT_EQ(Commit(tree_), "unknown") << "no git checkout at all";
  Checkout();
  fs::create_directories(tree_ / "sub");
  EXPECT_EQ(Commit(tree_ / "sub"), "unknown") << "a tree inside another checkout";
}

TEST_F(BuildInfoTest, AGivenCommitStandsAsItIs) {
  Checkout();
  EXPECT_EQ(Commit(tree_, "0123abcd-from-the-image-build"), "0123abcd-from-the-image-build");
}

TEST_F(BuildInfoTest, TheSourceIsRewrittenOnlyWhenItChanges) {
  const std::string head = Checkout();
  ASSERT_EQ(Commit(tree_), head);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(Output(), old);
  ASSERT_EQ(Commit(tree_), head);
  EXPECT_EQ(fs::last_write_time(Output()), old) << "unchanged, so nothing is compiled again";
  std::ofstream(tree_ / "main.cc", std::ios::app) << "// changed\n";
  ASSERT_EQ(Commit(tree_), head + "-dirty");
  EXPECT_NE(fs::last_write_time(Output()), old);
}

}  // namespace
}  // namespace keystrel::testing
