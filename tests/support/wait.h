// The bound of every wait in keystrel's tests: for a server to start, a request to be
// answered, a thread to reach a point, a sleeper to fall asleep. Header-only: any test binary
// can include it.
#pragma once

#include <chrono>

namespace keystrel::testing {

// Long enough that a loaded 2-core machine under AddressSanitizer never reaches it while things
// work, so reaching it always means a fault: a wait that runs out fails its test. Waits for
// whole processes (keystrel itself, a NATS cluster, a container) have their own, longer bounds.
inline constexpr std::chrono::seconds kWait{10};

}  // namespace keystrel::testing
