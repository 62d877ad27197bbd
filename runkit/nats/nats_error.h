// The text of a failed libnats call, for every user of libnats in keystrel, its tools and tests.
//
// libnats keeps one "last error" per thread and never clears it when a later call succeeds or
// fails in a way that sets no text of its own, so the last error may belong to an earlier call.
// These helpers use it only when it fits the failure at hand.
#pragma once

#include <nats/nats.h>

#include <string>
#include <string_view>

// Exported by libnats (3.4 here) but left out of its public headers: resets
// the calling thread's last error. libnats itself calls it where a failure it recovered from
// must not show as the last error.
extern "C" void nats_clearLastError(void);

namespace runkit::nats {

namespace detail {

// `text` without the "(file.c:123): " that libnats puts in front of the texts it sets.
inline std::string_view WithoutSourceLocation(std::string_view text) {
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
inline std::string_view LastErrorFor(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || last != s) return {};
  return text;
}

}  // namespace detail

// The library's text for a failed call that returned `s`: its last error on this thread when
// that was recorded for the same status, else the status's generic text ("No responders
// available for request"). The last error may still be an earlier call's with the same status:
// where that matters, make the call inside a NatsErrorScope.
inline std::string NatsErrorText(natsStatus s) {
  std::string_view text = detail::WithoutSourceLocation(detail::LastErrorFor(s));
  if (!text.empty()) return std::string(text);
  return natsStatus_GetText(s);
}

// Starts a fresh record of the thread's libnats error, so that Text names the failure of the
// calls made since and never one an earlier call left behind:
//
//   NatsErrorScope scope;
//   natsStatus s = js_Publish(...);
//   if (s != NATS_OK) return Fail(scope.Text(s));
//
// Use it on the thread that makes the calls.
class NatsErrorScope {
 public:
  NatsErrorScope() { nats_clearLastError(); }

  // The library's text for a failure with status `s` of a call made since construction: the
  // text that call recorded for `s`, else the generic text of `s`.
  std::string Text(natsStatus s) const { return NatsErrorText(s); }
};

}  // namespace runkit::nats
