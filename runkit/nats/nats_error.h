// The text of a failed libnats call, for every user of libnats in keystrel, its tools and tests.
#pragma once

#include <nats/nats.h>

#include <string>

namespace runkit::nats {

// The library's most specific text for a failed call: its last error on this thread, else the
// status's generic text.
inline std::string NatsErrorText(natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(s);
}

}  // namespace runkit::nats
