// KeystrelProcess: the real build/keystrel (or another program of the build, keystrelctl),
// started as a child process for end-to-end tests.
//
// The child gets exactly the environment a test gives it (plus PATH and TZ), runs in a private
// temporary working directory (so no stray config.yaml is read), and writes its standard output
// and standard error to files there, which the test reads at any time. Every wait is bounded.
// The destructor kills a child that is still running and removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runkit/base/error.h"
#include "runkit/base/json.h"

namespace keystrel::testing {

// The one bound of every wait in the end-to-end tests.
inline constexpr std::chrono::milliseconds kE2EWait{15000};

using Env = std::map<std::string, std::string>;

class KeystrelProcess {
 public:
  // Starts $KEYSTREL_BUILD_DIR/<program> (build/<program> when unset) with the arguments
  // `args`.
  static runkit::Result<std::unique_ptr<KeystrelProcess>> Start(
      const Env& env, const std::vector<std::string>& args = {},
      const std::string& program = "keystrel");
  ~KeystrelProcess();
  KeystrelProcess(const KeystrelProcess&) = delete;
  KeystrelProcess& operator=(const KeystrelProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's working directory (files written there are the test's).
  const std::string& Dir() const { return dir_; }

  void Signal(int signo);
  // The exit status, or nullopt when the child did not end within `timeout`. A child ended by
  // a signal gives 128 + the signal's number.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kE2EWait);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // The standard error lines that are JSON objects (the runner's structured log), parsed.
  std::vector<runkit::Json> StructuredLog() const;
  // The messages of the structured log, in order.
  std::vector<std::string> StructuredMessages() const;
  // The standard error lines that are not JSON (the plain line log), without their prefixes.
  // Fails the calling test when a line lacks the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> PlainLog() const;

  // Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = kE2EWait);
  // Waits until the child has taken over SIGINT and SIGTERM (the runner is waiting for them).
  bool WaitCatchingSignals(std::chrono::milliseconds timeout = kE2EWait);

 private:
  KeystrelProcess(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_;
  std::string dir_;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago.
int FreePort();

// A loopback listener on `port` that never accepts (the port is taken), or -1. Close it.
int ListenOn(int port);

// A loopback port that refuses every connection for as long as this lives: it is bound and
// never listened on, so no other test can take it meanwhile. For "a peer that is not there".
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "nats://…" with the given scheme.
  std::string Url(const std::string& scheme) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A small HTTP GET/POST against 127.0.0.1:<port>; status and body, or an error when nothing
// answered.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
};
runkit::Result<HttpAnswer> HttpGet(int port, const std::string& path);
runkit::Result<HttpAnswer> HttpPost(int port, const std::string& path);
// Polls "/live" until it answers.
bool WaitServing(int port, std::chrono::milliseconds timeout = kE2EWait);

}  // namespace keystrel::testing
