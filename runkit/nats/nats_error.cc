#include "runkit/nats/nats_error.h"

#include <nats/nats.h>

#include <string_view>

// Exported by libnats (3.4 here) but left out of its public headers: resets the calling
// thread's last error. libnats itself calls it where a failure it recovered from must not show
// as the last error.
extern "C" void nats_clearLastError(void);  // NOLINT(readability-identifier-naming): libnats's name

namespace runkit::nats {
namespace {

// `text` without the "(file.c:123): " that libnats puts in front of the texts it sets.
std::string_view WithoutSourceLocation(std::string_view text) {
  if (!text.starts_with('(')) return text;
  size_t end = text.find("): ");
  if (end == std::string_view::npos) return text;
  size_t colon = text.rfind(':', end);
  if (colon == std::string_view::npos || colon + 1 == end) return text;
  for (size_t i = colon + 1; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text.substr(end + 3);
}

// The thread's last error text when it was recorded for status `s`, else "".
std::string_view LastErrorFor(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || last != s) return {};
  return text;
}

}  // namespace

std::string NatsErrorText(int status) {
  const auto s = static_cast<natsStatus>(status);
  std::string_view text = WithoutSourceLocation(LastErrorFor(s));
  if (!text.empty()) return std::string(text);
  return natsStatus_GetText(s);
}

NatsErrorScope::NatsErrorScope() { nats_clearLastError(); }

}  // namespace runkit::nats
