/*
 * Starts a program inside an image's root file system, as the image's user, and follows it until
 * it ends. Start prepares every path and pointer before the fork; the child then builds its
 * mounts, changes root and user and executes the program in EnterImage. A close-on-exec pipe links
 * the two: end of file means that the program is running, a ChildFailure record names the step
 * that failed. From then on the ChrootProcess owns the child, and its destructor kills and reaps
 * it if it is still running.
 */
#include "tests/image/chroot_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "runkit/base/file.h"

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Result;

constexpr std::array<const char*, 5> kDevices = {"null", "zero", "full", "random", "urandom"};

// The child's steps, named in the error when one fails.
enum Step : int {
  // The values index kStepNames, so both lists must keep the same order; the assertion below
  // compares only their lengths.
  kUnshare,
  kPrivate,
  kBindRoot,
  kReadOnly,
  kDev,
  kDevice,
  kProc,
  kChroot,
  kWorkingDir,
  kGroups,
  kGroup,
  kUser,
  kNoNewPrivs,
  kParentDeath,
  kExec,
};
constexpr std::array<const char*, 15> kStepNames = {
    "a mount namespace of its own",
    "private mounts",
    "binding the image's root",
    "making the image's root read-only",
    "mounting /dev",
    "binding a device into /dev",
    "mounting /proc",
    "changing root to the image",
    "changing to the working directory",
    "setting the supplementary groups",
    "taking the image's group",
    "taking the image's user",
    "setting no_new_privs",
    "setting the parent-death signal",
    "executing the program",
};
static_assert(kStepNames.size() == kExec + 1);

// Small enough for a pipe to take it in one piece, so the parent reads a whole record or none.
struct ChildFailure {
  int step;
  int err;
};

// Reports the failed step through `fd` and ends the child. Async-signal-safe.
[[noreturn]] void ChildFail(int fd, Step step) {
  // errno is saved before the write, which could change it.
  ChildFailure f{step, errno};
  [[maybe_unused]] ssize_t n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// The paths the child mounts, built before fork.
struct MountPlan {
  // Building strings allocates memory, which is not allowed between fork and exec when another
  // thread may have held the heap's lock.
  std::string root, dev, proc;
  std::vector<std::string> hostDevices, imageDevices;
};

MountPlan PlanMounts(const std::string& root) {
  MountPlan plan{root, root + "/dev", root + "/proc", {}, {}};
  for (const char* d : kDevices) {
    plan.hostDevices.push_back(fmt::format("/dev/{}", d));
    plan.imageDevices.push_back(fmt::format("{}/dev/{}", root, d));
  }
  return plan;
}

// Runs in the child between fork and exec: system calls only.
[[noreturn]] void EnterImage(const MountPlan& plan, const ChrootLaunch& launch, char** argv,
                             char** envp, pid_t parent, int fail_fd) {
  // The mounts below exist only in this namespace and vanish with its last process, so nobody has
  // to undo them.
  if (::unshare(CLONE_NEWNS) != 0) ChildFail(fail_fd, kUnshare);
  // Where the host shares its mounts, the ones made below would otherwise spread back to it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ChildFail(fail_fd, kPrivate);
  }
  const char* root = plan.root.c_str();
  // Binding the directory onto itself makes it a mount point, which the remount below needs.
  if (::mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    ChildFail(fail_fd, kBindRoot);
  }
  // A separate call, because the kernel ignores the read-only flag while it creates a bind mount.
  if (::mount(nullptr, root, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ChildFail(fail_fd, kReadOnly);
  }
  // The root is read-only by now, so the device files need a writable file system of their own.
  // The image must already contain dev and proc directories to mount on.
  if (::mount("tmpfs", plan.dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=64k") !=
      0) {
    ChildFail(fail_fd, kDev);
  }
  for (size_t i = 0; i < plan.imageDevices.size(); ++i) {
    // Only an empty file to serve as the mount point; the host's device is bound over it.
    int fd = ::open(plan.imageDevices[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) ChildFail(fail_fd, kDevice);
    ::close(fd);
    if (::mount(plan.hostDevices[i].c_str(), plan.imageDevices[i].c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      ChildFail(fail_fd, kDevice);
    }
  }
  // Only the mount namespace is new, so this shows the processes of the caller's pid namespace.
  if (::mount("proc", plan.proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    ChildFail(fail_fd, kProc);
  }
  // Entering the directory first keeps the working directory from staying outside the new root.
  if (::chdir(root) != 0 || ::chroot(".") != 0) ChildFail(fail_fd, kChroot);
  // Looked up inside the image, since the root has changed; an empty path fails.
  if (::chdir(launch.working_dir.c_str()) != 0) ChildFail(fail_fd, kWorkingDir);
  // Groups come before the user, because giving up root also gives up the right to change them.
  // The list is replaced, so none of the test runner's supplementary groups remain.
  if (::setgroups(1, &launch.gid) != 0) ChildFail(fail_fd, kGroups);
  if (::setresgid(launch.gid, launch.gid, launch.gid) != 0) ChildFail(fail_fd, kGroup);
  if (::setresuid(launch.uid, launch.uid, launch.uid) != 0) ChildFail(fail_fd, kUser);
  // From here on, set-user-ID files in the image grant nothing when executed.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(fail_fd, kNoNewPrivs);
  // Set after the change of user, which clears it; a parent already gone ends the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ChildFail(fail_fd, kParentDeath);
  }
  ::execve(argv[0], argv, envp);
  // Reached only when execve returns, which it does only on failure.
  ChildFail(fail_fd, kExec);
}

// The result points into texts, which must outlive it and keep its size.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Digits only: the empty string and "-1" are not numeric.
bool Numeric(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The numeric id of `name` in the colon-separated database `file` (passwd or group), with the
// primary group of a passwd entry in `*group` when asked for.
std::optional<unsigned> LookUp(const std::string& file, const std::string& name,
                               unsigned* group = nullptr) {
  // A file that cannot be opened yields no lines and so ends as not found.
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, ':');) fields.push_back(f);
    // For app, the line "app:x:1000:1001::/:/bin/sh" gives the id 1000 and the group 1001. Short
    // lines and ids that are not numbers are passed over.
    if (fields.size() < 3 || fields[0] != name || !Numeric(fields[2])) continue;
    if (group != nullptr && fields.size() > 3 && Numeric(fields[3])) {
      *group = std::stoul(fields[3]);
    }
    return std::stoul(fields[2]);
  }
  return std::nullopt;
}

}  // namespace

// Examples: "1000" gives 1000 for both ids without reading a file, "1000:50" gives gid 50, and
// "app" takes both ids from the image's passwd entry. A group after the colon replaces the primary
// one.
Result<Credentials> ImageUser(const std::string& root, const std::string& user) {
  const size_t colon = user.find(':');
  const std::string name = user.substr(0, colon);
  const std::string group = colon == std::string::npos ? "" : user.substr(colon + 1);
  Credentials c;
  unsigned primary = 0;
  if (Numeric(name)) {
    c.uid = std::stoul(name);
    primary = c.uid;  // a uid without a group runs with gid = uid, as runtimes do
  } else if (auto uid = LookUp(root + "/etc/passwd", name, &primary)) {
    c.uid = *uid;
  } else {
    return Fail(fmt::format("the image's /etc/passwd has no user {}", name));
  }
  c.gid = primary;
  if (Numeric(group)) {
    c.gid = std::stoul(group);
  } else if (!group.empty()) {
    auto gid = LookUp(root + "/etc/group", group);
    if (!gid) return Fail(fmt::format("the image's /etc/group has no group {}", group));
    c.gid = *gid;
  }
  return c;
}

Result<std::unique_ptr<ChrootProcess>> ChrootProcess::Start(const ChrootLaunch& launch,
                                                            const std::string& log_path) {
  // execve does not search PATH, so a bare program name would not be found.
  if (launch.argv.empty() || launch.argv[0].empty() || launch.argv[0][0] != '/') {
    return Fail("the program must be an absolute path inside the image");
  }
  const MountPlan plan = PlanMounts(launch.root);
  std::vector<std::string> argv_text = launch.argv, env_text = launch.env;
  std::vector<char*> argv = Pointers(argv_text), envp = Pointers(env_text);

  // Opened before the fork, on the host's side; the child inherits the descriptor and needs no
  // such path inside the image.
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return Fail(fmt::format("cannot open {}: {}", log_path, std::strerror(errno)));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fail[2];
  if (::pipe2(fail, O_CLOEXEC) != 0) {
    ::close(log);
    return Fail("pipe failed");
  }
  // Taken before the fork, so the child can tell whether its parent has died since.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fail[0]);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The test runner may have changed dispositions; the program starts from the defaults.
    sigset_t none;
    // A blocked signal mask and ignored signals would survive the execution, and the program might
    // then never react to SIGINT or SIGTERM.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    EnterImage(plan, launch, argv.data(), envp.data(), parent, fail[1]);
  }
  ::close(fail[1]);
  ::close(log);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(fail[0]);
    return Fail("fork failed");
  }
  // The pipe closes at the execution (close-on-exec) or carries the step that failed.
  pollfd p{fail[0], POLLIN, 0};
  // The step -1 is outside the table, so a read that brings nothing cannot pass for a failure.
  ChildFailure failure{-1, 0};
  ssize_t got = 0;
  // A closed pipe also wakes poll, so a successful execution counts as an answer.
  const bool answered = ::poll(&p, 1, 10000) == 1;
  if (answered) got = ::read(fail[0], &failure, sizeof failure);
  ::close(fail[0]);
  // Made before the outcome is examined, so every error return below kills and reaps the child
  // through the destructor.
  auto process = std::unique_ptr<ChrootProcess>(new ChrootProcess(pid, log_path));
  if (!answered) {
    return Fail(
        fmt::format("cannot run {} in the image: it did not start within 10 s", launch.argv[0]));
  }
  if (got == sizeof failure && failure.step >= 0 &&
      failure.step < static_cast<int>(kStepNames.size())) {
    // The child exits right after its report; this collects it.
    process->Wait(std::chrono::seconds(10));
    return Fail(fmt::format("cannot run {} in the image: {}: {}", launch.argv[0],
                            kStepNames[failure.step], std::strerror(failure.err)));
  }
  return process;
}

ChrootProcess::~ChrootProcess() {
  // A zero bound checks once. A child that was already reaped has its status stored and is not
  // signalled, as its pid may belong to another process by then.
  if (!Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void ChrootProcess::Signal(int signo) { ::kill(pid_, signo); }

std::optional<int> ChrootProcess::Wait(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The status is kept, so later calls return it without asking the kernel about a pid that is
  // gone.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell's convention: exit status 3 stays 3, and death by SIGKILL gives 128 + 9
      // = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (r < 0 || std::chrono::steady_clock::now() >= until) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

// Reads the file anew on each call, so it can be used while the program is still writing; an
// unreadable file gives an empty string.
std::string ChrootProcess::Log() const { return runkit::ReadFile(log_path_).value_or(""); }

}  // namespace keystrel::testing
