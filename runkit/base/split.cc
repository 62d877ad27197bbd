#include "runkit/base/split.h"

namespace runkit {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> SplitList(std::string_view text, char separator, Trimmer trim) {
  std::vector<std::string_view> out;
  for (std::string_view piece : Split(text, separator)) {
    piece = trim(piece);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

}  // namespace runkit
