// The README and the documents a newcomer starts from: the README gives the two commands as
// they are, and every relative link of the README and docs/ leads to a file (and heading) that
// exists.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/docs/doc_files.h"

namespace keystrel::testing {
namespace {

namespace fs = std::filesystem;

// The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks as
// hyphens.
std::string Slug(std::string_view heading) {
  // Example: "The `nats` block: TLS" becomes "the-nats-block-tls". The loop variable is unsigned
  // because isalnum and tolower are undefined for negative values.
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c)) {
      out += char(std::tolower(c));
    } else if (c == ' ' || c == '-') {
      out += '-';
    } else if (c == '_') {
      out += '_';
    }
  }
  return out;
}

// Collects headings of any level. Repeated headings give one entry, without the numbered suffixes
// some renderers add.
std::set<std::string> Anchors(const fs::path& relative) {
  std::set<std::string> out;
  for (const auto& line : Lines(ReadSourceFile(relative))) {
    size_t hashes = line.find_first_not_of('#');
    // For "## Title" hashes is 2 and line[2] is the blank. Zero means no leading "#", and npos an
    // empty line or one of hashes alone.
    if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') continue;
    out.insert(Slug(line.substr(hashes + 1)));
  }
  return out;
}

TEST(Links, ReadmeGivesTheTwoCommands) {
  const std::string readme = ReadSourceFile("README.md");
  for (const char* command : {"./scripts/run.sh", "./scripts/test.sh"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(readme.find(std::string("\n    ") + command + "\n"), std::string::npos)
        << "the README must show the command on a line of its own";
    const fs::path script = SourceDir() / fs::path(command).relative_path();
    ASSERT_TRUE(fs::exists(script));
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  // Lines counts an empty entry after the final newline, so the README may have at most 58 lines
  // that end in one.
  EXPECT_LT(Lines(readme).size(), 60u) << "the README stays short: details go to docs/";
}

TEST(Links, RelativeLinksLeadToFilesAndHeadings) {
  std::vector<fs::path> documents = {"README.md"};
  for (const auto& entry : fs::directory_iterator(SourceDir() / "docs")) {
    if (entry.path().extension() == ".md")
      documents.push_back(fs::path("docs") / entry.path().filename());
  }
  // Targets hold no blanks, so a link that carries a title is not matched.
  const std::regex link(R"(\]\(([^)\s]+)\))");
  int checked = 0;
  for (const auto& doc : documents) {
    const std::string text = ReadSourceFile(doc);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      std::string target = (*it)[1];
      if (target.starts_with("http://") || target.starts_with("https://")) continue;
      SCOPED_TRACE(doc.string() + " -> " + target);
      std::string anchor;
      if (auto hash = target.find('#'); hash != std::string::npos) {
        anchor = target.substr(hash + 1);
        target = target.substr(0, hash);
      }
      // Links resolve from their own document: "../README.md" in docs/ becomes "README.md". A bare
      // "#heading" leaves an empty target and means the document itself.
      const fs::path file = target.empty() ? doc : (doc.parent_path() / target).lexically_normal();
      EXPECT_TRUE(fs::exists(SourceDir() / file)) << "no file " << file;
      if (!anchor.empty() && file.extension() == ".md" && fs::exists(SourceDir() / file)) {
        EXPECT_TRUE(Anchors(file).contains(anchor)) << "no heading #" << anchor << " in " << file;
      }
      ++checked;
    }
  }
  // Fails when the pattern stops finding links, which would otherwise pass unnoticed.
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace keystrel::testing
