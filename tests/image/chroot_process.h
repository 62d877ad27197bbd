// ChrootProcess: a program of a container image, run from the image's own file system as the
// image's user, the way a container runtime runs it, where no runtime may run.
//
// The child gets a mount namespace of its own in which the image's root is mounted read-only
// (as the Kubernetes manifests run keystrel), with a small /dev (null, zero, full, random,
// urandom) and /proc; it changes root into it, takes the given user and group (and no other
// groups), sets no_new_privs, and executes the program with exactly the given environment.
// It shares the network with this process, so loopback servers of the test are reachable both
// ways. It is killed when the thread that started it ends. Needs root.
//
//   ChrootLaunch launch{root, 10001, 10001, {"CONFIG_PATH=/etc/keystrel/config.yaml"},
//                   {"/usr/local/bin/keystrel"}};
//   auto p = ChrootProcess::Start(launch, dir + "/keystrel.log");
//
// Thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

struct ChrootLaunch {
  std::string root;  // the image's root file system on this machine
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> env;   // "NAME=value": the program's whole environment
  std::vector<std::string> argv;  // argv[0]: an absolute path inside the image
  std::string working_dir = "/";  // inside the image
};

// The user and group of an image's "uid[:gid]" or "name[:group]" setting, names looked up in
// the image's /etc/passwd and /etc/group; an error names what is missing.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
};
runkit::Result<Credentials> ImageUser(const std::string& root, const std::string& user);

class ChrootProcess {
 public:
  // Starts the program; its standard output and standard error go to `log_path`. The error
  // names the step that failed (a mount, the change of root or user, the execution) and why.
  static runkit::Result<std::unique_ptr<ChrootProcess>> Start(const ChrootLaunch& launch,
                                                              const std::string& log_path);
  ~ChrootProcess();  // kills a program that still runs
  ChrootProcess(const ChrootProcess&) = delete;
  ChrootProcess& operator=(const ChrootProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signo);
  // The exit status, or nullopt when the program did not end within `bound`; a program ended
  // by a signal gives 128 + the signal's number.
  std::optional<int> Wait(std::chrono::milliseconds bound);
  // What the program wrote so far.
  std::string Log() const;

 private:
  ChrootProcess(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  pid_t pid_;
  std::string log_path_;
  std::optional<int> status_;
};

}  // namespace keystrel::testing
