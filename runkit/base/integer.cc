#include "runkit/base/integer.h"

#include <charconv>

namespace runkit {
namespace {

template <typename T>
std::optional<T> WholeText(std::string_view text, int base) {
  T value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text, int base) {
  // from_chars takes a "-" but no "+"; after a "+", a digit must follow.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  return WholeText<int64_t>(text, base);
}

std::optional<uint64_t> ParseUint64(std::string_view text, int base) {
  return WholeText<uint64_t>(text, base);
}

}  // namespace runkit
