// The text of a failed libnats call, for every user of libnats in keystrel, its tools and tests.
//
// libnats keeps one "last error" per thread and never clears it when a later call succeeds or
// fails in a way that sets no text of its own, so the last error may belong to an earlier call.
// These helpers use it only when it fits the failure at hand.
//
// The header names no libnats type: a status is the libnats status code (a natsStatus value,
// which converts to int), so that including it brings in nothing of the library.
#pragma once

#include <string>

namespace runkit::nats {

// The library's text for a failed call that returned status `status`: its last error on this
// thread when that was recorded for the same status, else the status's generic text ("No
// responders available for request"). The last error may still be an earlier call's with the
// same status: where that matters, make the call inside a NatsErrorScope.
std::string NatsErrorText(int status);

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
  NatsErrorScope();

  // The library's text for a failure with status `status` of a call made since construction:
  // the text that call recorded for `status`, else the generic text of `status`.
  std::string Text(int status) const { return NatsErrorText(status); }
};

}  // namespace runkit::nats
