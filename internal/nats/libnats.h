// Private to internal/nats: the libnats handles behind the opaque types of consumer.h and
// responder.h, and the one place libnats statuses become error texts.
#pragma once

#include <string>

#include <nats/nats.h>

namespace keystrel::nats {

struct JetStreamContext {
  jsCtx* js = nullptr;
};

// The library's most specific text for a failed call: its last error on this thread, else the
// status's generic text.
inline std::string NatsErrorText(natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  if (text != nullptr && *text != '\0') return text;
  return natsStatus_GetText(s);
}

}  // namespace keystrel::nats
