// The settings as `keystrel --help` lists them, made from kSettings alone.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.h"

namespace keystrel::config {
namespace {

constexpr size_t kWidth = 80;
constexpr std::string_view kNoVariable = "(none)";

struct KindWord {
  std::string_view operator()(FieldOf<std::string>) const { return "string"; }
  std::string_view operator()(FieldOf<int64_t>) const { return "integer"; }
  std::string_view operator()(FieldOf<std::chrono::nanoseconds>) const { return "duration"; }
  std::string_view operator()(FieldOf<std::vector<std::string>>) const { return "list"; }
  std::string_view operator()(FieldOf<std::optional<Metadata>>) const {
    return "mapping of strings";
  }
};

// `text` after `first`, broken at blanks into lines of at most kWidth columns (a longer word
// stands alone), each further line indented as far as the text of the first.
std::string Wrapped(const std::string& first, std::string_view text) {
  const std::string indent(first.size(), ' ');
  std::string out, line = first;
  bool empty = true;  // nothing of `text` on `line` yet
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (!empty && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = indent;
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  return out + line + "\n";
}

}  // namespace

std::string DescribeSettings() {
  size_t pathWidth = 0, envWidth = kNoVariable.size();
  for (const Setting& s : kSettings) {
    pathWidth = std::max(pathWidth, s.path.size());
    envWidth = std::max(envWidth, s.env.size());
  }
  std::string out;
  std::string_view section;
  for (const Setting& s : kSettings) {
    const std::string_view top = s.path.substr(0, s.path.find('.'));
    if (top != section) {
      section = top;
      out += fmt::format("{}{}:\n", out.empty() ? "" : "\n", section);
    }
    std::string kind(std::visit(KindWord{}, s.field));
    if (s.secret) kind += " (secret)";
    out += fmt::format("  {:<{}}  {:<{}}  {}\n", s.path, pathWidth,
                       s.env.empty() ? kNoVariable : s.env, envWidth, kind);
    out += Wrapped(s.ignored() ? "      " : "      unset: ", s.unset);
  }
  return out;
}

}  // namespace keystrel::config
