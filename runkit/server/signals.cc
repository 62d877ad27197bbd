#include "runkit/server/signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace runkit::server {
namespace {

// Read by the signal handler, which may run on any thread: lock-free atomics only.
std::atomic<int> g_notifyFd{-1};
std::atomic<bool> g_pending{false};
std::atomic<bool> g_watching{false};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Byte written by the context watcher; signals are written as their (non-zero) numbers.
constexpr unsigned char kContextEnded = 0;

extern "C" void onSignal(int signo) {
  if (g_pending.exchange(true)) return;  // the queue holds one signal
  int fd = g_notifyFd.load();
  if (fd < 0) return;
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

Error sysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

struct SignalWatch::OldActions {
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

SignalWatch::SignalWatch(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::New() {
  if (g_watching.exchange(true)) return Fail("signals are already being watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_watching = false;
    return Fail(sysError("creating signal pipe"));
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(fds[0], fds[1]));
  watch->old_ = std::make_unique<OldActions>();
  g_pending = false;
  g_notifyFd = fds[1];

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Other threads' system calls (NATS, HTTP) should not see EINTR because of us.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, &watch->old_->interrupt) != 0 ||
      ::sigaction(SIGTERM, &sa, &watch->old_->terminate) != 0) {
    return Fail(sysError("installing signal handler"));  // the destructor restores
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  if (old_) {
    ::sigaction(SIGINT, &old_->interrupt, nullptr);
    ::sigaction(SIGTERM, &old_->terminate, nullptr);
  }
  g_notifyFd = -1;
  ::close(readFd_);
  ::close(writeFd_);
  g_watching = false;
}

std::optional<int> SignalWatch::Wait(const Context& ctx) {
  auto [watched, stopWatching] = WithCancel(ctx);
  // The end of `ctx` arrives through the same pipe, so one poll waits for both.
  std::jthread watcher([ctx, watched = watched, fd = writeFd_] {
    watched.Wait();
    if (!ctx.Done()) return;  // we stopped watching: nothing to report
    unsigned char b = kContextEnded;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });
  std::optional<int> result;
  for (;;) {
    struct pollfd p {
      readFd_, POLLIN, 0
    };
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    unsigned char b = kContextEnded;
    ssize_t n = ::read(readFd_, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && b != kContextEnded) {
      result = int(b);
      g_pending = false;  // the queue has room again
    }
    break;
  }
  stopWatching();
  watcher.join();
  return result;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signo);
  }
}

}  // namespace runkit::server
