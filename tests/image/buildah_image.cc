/*
 * Runs buildah as a child process and turns what it prints into image settings and mounted
 * containers. Every call goes through Buildah to RunCommand, which collects both output streams in
 * Drain until they close or the bound passes. Find tries the stores in turn and keeps, in the
 * image, the environment that selected the right one. Mount and the container's destructor reuse
 * that environment, since a container is known only to the store it was made in.
 */
#include "tests/image/buildah_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "runkit/base/json.h"

extern char** environ;

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Result;

// What a short command did: its exit status (127 when it could not be started, -1 when it was
// killed at the bound) and what it wrote on standard output and standard error.
struct CommandResult {
  // Also stays -1 when the pipes or the fork fail, and when a signal ends the command.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads both pipes until the child closes them or `deadline` passes; false at the deadline.
bool Drain(int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline,
           CommandResult& result) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so output that trickles in cannot stretch the bound. Less than a
    // millisecond left truncates to 0 and counts as the deadline; a negative timeout would make
    // poll wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
      // A hang-up sets revents without being asked for, so a closed pipe gets past this test and
      // its read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // One read per round: what exceeds 4096 bytes is picked up by the next poll, so both pipes
      // keep being emptied and the child does not block on a full one.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so each pipe is counted down only once.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Runs `argv` (argv[0] looked up on PATH) with `extra_env` ("NAME=value") added to this
// process's environment and standard input from /dev/null; kills it after `bound`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, std::chrono::seconds bound) {
  CommandResult result;
  // Everything the child uses is built before fork: after it, only system calls run.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  // These pointers refer into env_text, which must not grow from here on, or they would dangle.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec shuts the child's original descriptors at the execution; the copies made by dup2
  // do not inherit the flag and stay open as its standard streams.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  // End of file comes only once every write end is closed, which is why the parent closed its own
  // copies above.
  const bool done = Drain(out[0], err[0], std::chrono::steady_clock::now() + bound, result);
  ::close(out[0]);
  ::close(err[0]);
  // Must precede the wait, which has no bound of its own and would block on a child that is still
  // running.
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Strips only the end: "abc\n \n" becomes "abc", and line breaks inside the text stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "buildah <args>: <what buildah said>", for error messages.
std::string Said(const std::vector<std::string>& args, const CommandResult& r) {
  std::string words;
  for (const auto& a : args) words += " " + a;
  return fmt::format("buildah{} (status {}): {}", words, r.status, Trimmed(r.err + r.out));
}

// Takes the arguments without the program name. An empty env leaves buildah on its default store.
CommandResult Buildah(const std::vector<std::string>& env, std::vector<std::string> args) {
  args.insert(args.begin(), "buildah");
  return RunCommand(args, env, kBuildahWait);
}

// Anything but an array, such as the null that stands for an absent setting, gives an empty list;
// elements that are not strings are dropped.
std::vector<std::string> Strings(const runkit::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Text(const runkit::Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::optional<BuildahImage>> BuildahImage::Find(const std::string& name, std::string* why) {
  // The first entry adds nothing to the environment and so means the default store.
  const std::vector<std::vector<std::string>> stores = {{}, {"STORAGE_DRIVER=vfs"}};
  const std::vector<std::string> args = {"inspect", "--type", "image", name};
  std::string said;
  for (const auto& env : stores) {
    CommandResult r = Buildah(env, args);
    // Status 127 without output is how a failed execution in the child looks. The other store
    // would end the same way, so the search stops.
    if (r.status == 127 && r.out.empty()) {
      *why = "buildah is not installed";
      return std::nullopt;
    }
    if (r.status != 0) {
      // Keeps the first store's message, the one reported if the second store fails as well.
      if (said.empty()) said = Said(args, r);
      continue;
    }
    // The store holds the image: from here on every fault is the image's.
    auto json = runkit::ParseJSON(r.out);
    if (!json || !json->is_object() || !json->contains("OCIv1") || !(*json)["OCIv1"].is_object()) {
      return Fail(fmt::format("buildah inspect gave no OCI configuration of {}: {}", name,
                              Trimmed(r.out).substr(0, 500)));
    }
    // An image without a config object gets an empty one, so all its settings come out empty.
    const runkit::Json config = (*json)["OCIv1"].value("config", runkit::Json::object());
    return BuildahImage(
        name, env,
        ImageConfig{Text(config, "User"), Strings(config.value("Env", runkit::Json())),
                    Strings(config.value("Entrypoint", runkit::Json())),
                    Strings(config.value("Cmd", runkit::Json())), Text(config, "WorkingDir")});
  }
  *why = fmt::format("no image {} in buildah's store ({})", name, said);
  return std::nullopt;
}

// buildah from prints the new container's name and buildah mount prints its path; both are trimmed
// of the final newline before use.
Result<std::unique_ptr<MountedContainer>> BuildahImage::Mount() const {
  const std::vector<std::string> from = {"from", "--pull=never", "--quiet", name_};
  CommandResult made = Buildah(env_, from);
  if (made.status != 0) return Fail(Said(from, made));
  // A container that exists is removed by the destructor, whatever happens next.
  std::unique_ptr<MountedContainer> container(new MountedContainer(env_, Trimmed(made.out), ""));
  const std::vector<std::string> mount = {"mount", container->name_};
  CommandResult mounted = Buildah(env_, mount);
  if (mounted.status != 0) return Fail(Said(mount, mounted));
  // Until this is set, the destructor takes the container as not mounted and only removes it.
  container->root_ = Trimmed(mounted.out);
  if (container->root_.empty() || container->root_.front() != '/') {
    return Fail(fmt::format("buildah mount gave no path: {}", Said(mount, mounted)));
  }
  return container;
}

MountedContainer::~MountedContainer() {
  // Unmounts before removing. The results are dropped, as a destructor has no way to return them.
  if (!root_.empty()) Buildah(env_, {"umount", name_});
  Buildah(env_, {"rm", name_});
}

}  // namespace keystrel::testing
