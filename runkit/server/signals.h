// SignalWatch: the runner's hold on the termination signals.
//
// While a SignalWatch lives, SIGINT and SIGTERM no longer end the process: the signal handler
// only notes the first one in a queue with room for one (later ones are dropped while it is
// pending), and Wait hands it to the runner's thread. On destruction the dispositions that were
// in place before are restored. The handler does nothing but an atomic exchange and one write(2).
// One SignalWatch may live at a time per process.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace runkit::server {

class SignalWatch {
 public:
  // Installs the handlers. Fails when the notification pipe or a handler cannot be set up, or
  // when another SignalWatch is alive.
  static Result<std::unique_ptr<SignalWatch>> New();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until a signal arrives (its number) or `ctx` ends (nullopt), whichever comes first.
  // A signal that arrived before the call is returned at once. Call from one thread at a time.
  std::optional<int> Wait(const Context& ctx);

 private:
  SignalWatch(int readFd, int writeFd);
  int readFd_;
  int writeFd_;
  struct OldActions;
  std::unique_ptr<OldActions> old_;
};

// The name a signal is reported under: "interrupt" for SIGINT, "terminated" for SIGTERM,
// "signal <n>" for any other.
std::string SignalName(int signo);

}  // namespace runkit::server
