// Helpers of the documentation tests: the files of the source tree, and the few Markdown shapes
// that keystrel's documents use (headings, fenced blocks, tables).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace keystrel::testing {

// The source tree, from KEYSTREL_SOURCE_DIR (set by ks_test).
inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("KEYSTREL_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

// The whole file under the source tree; fails the test when it cannot be read.
inline std::string ReadSourceFile(const std::filesystem::path& relative) {
  const std::filesystem::path path = SourceDir() / relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path << " (is KEYSTREL_SOURCE_DIR set?)";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The texts between backticks on `line`, in order.
inline std::vector<std::string> BacktickedWords(std::string_view line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = line.find('`', pos);
    if (open == std::string_view::npos) break;
    size_t close = line.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(line.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return out;
}

// One fenced block: its info string ("sh", "json", ...) and its text.
struct FencedBlock {
  std::string info;
  std::string text;
};

// The fenced blocks of `lines` (``` fences, possibly indented).
inline std::vector<FencedBlock> FencedBlocks(const std::vector<std::string>& lines) {
  std::vector<FencedBlock> out;
  bool inside = false;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    size_t first = line.find_first_not_of(' ');
    std::string_view trimmed = first == std::string_view::npos ? "" : line.substr(first);
    if (trimmed.starts_with("```")) {
      if (inside) {
        inside = false;
      } else {
        inside = true;
        out.push_back({std::string(trimmed.substr(3)), ""});
      }
      continue;
    }
    if (inside) {
      out.back().text += raw;
      out.back().text += '\n';
    }
  }
  return out;
}

// The cells of a Markdown table row ("| a | b |"), trimmed; empty when `line` is no row.
inline std::vector<std::string> TableCells(std::string_view line) {
  std::vector<std::string> cells;
  if (!line.starts_with("|")) return cells;
  std::string cell;
  bool inCode = false;
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '`') inCode = !inCode;
    if (c == '|' && !inCode) {
      size_t a = cell.find_first_not_of(' ');
      size_t b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return cells;
}

}  // namespace keystrel::testing
