// The plain line log as the operation tests read it: its messages, without the date and time
// that begin every line.
#pragma once

#include <string>
#include <vector>

#include "runkit/base/log.h"

namespace keystrel::testing {

// The messages of a LogCapture text, one per line, each without its "YYYY/MM/DD HH:MM:SS "
// prefix.
inline std::vector<std::string> LogMessages(const std::string& text) {
  constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    start = end + 1;
  }
  return out;
}

// The messages logged while `f` runs.
template <typename F>
std::vector<std::string> LoggedBy(F&& f) {
  runkit::LogCapture capture;
  f();
  return LogMessages(capture.Text());
}

}  // namespace keystrel::testing
