// Random (version 4) UUIDs.
#pragma once

#include <string>

#include "runkit/base/error.h"

namespace runkit::registry {

// A fresh random UUID of version 4, variant RFC 4122, in its 36-character text form:
// lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-". The 122 random bits come
// from the kernel's random source (getrandom(2)); fails only when the kernel cannot supply
// them.
Result<std::string> NewUUID();

}  // namespace runkit::registry
