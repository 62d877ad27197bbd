#include "tests/e2e/keystrel_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so polling may begin before the child
// has created its output files.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Absolute: the child starts it from a directory of its own.
std::string binaryPath(const std::string& program) {
  const char* dir = std::getenv("KEYSTREL_BUILD_DIR");
  return std::filesystem::absolute(std::string(dir && *dir ? dir : "build") + "/" + program);
}

// Tests `pred` before the clock, so even a zero timeout evaluates it once; Running depends on
// this. The deadline is checked only between calls, so a slow `pred` is not cut short.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool isPlainPrefix(const std::string& l) {
  // "YYYY/MM/DD HH:MM:SS "
  static const char kForm[] = "dddd/dd/dd dd:dd:dd ";
  // The array's size counts the terminating NUL, hence the -1: the form is 20 characters, the same
  // 20 that PlainLog cuts off.
  if (l.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i < sizeof kForm - 1; ++i) {
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

runkit::Result<std::unique_ptr<KeystrelProcess>> KeystrelProcess::Start(
    const Env& env, const std::vector<std::string>& args, const std::string& program) {
  const std::string bin = binaryPath(program);
  if (::access(bin.c_str(), X_OK) != 0) return runkit::Fail(fmt::format("no binary at {}", bin));
  char tmpl[] = "/tmp/keystrel-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return runkit::Fail("mkdtemp failed");
  std::string dir = tmpl;

  Env full = env;
  for (const char* keep : {"PATH", "TZ"}) {
    if (const char* v = std::getenv(keep); v && !full.contains(keep)) full[keep] = v;
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : full) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::vector<std::string> argText = {bin};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return runkit::Fail("fork failed");
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The test runner may have changed dispositions; the child starts from the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return std::unique_ptr<KeystrelProcess>(new KeystrelProcess(pid, dir));
}

KeystrelProcess::~KeystrelProcess() {
  // Running() also reaps a child that has already ended, so SIGKILL goes only to a pid that still
  // belongs to this child.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(kE2EWait);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void KeystrelProcess::Signal(int signo) { ::kill(pid_, signo); }

std::optional<int> KeystrelProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid yields a child's status only once, so the stored one answers every later call.
  if (status_) return status_;
  waitUntil(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // A child killed by SIGKILL (9) gives 128 + 9 = 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

bool KeystrelProcess::Running() { return !Wait(0ms).has_value(); }

std::string KeystrelProcess::Stdout() const { return readFile(dir_ + "/stdout"); }
std::string KeystrelProcess::Stderr() const { return readFile(dir_ + "/stderr"); }

std::vector<runkit::Json> KeystrelProcess::StructuredLog() const {
  std::vector<runkit::Json> out;
  for (const auto& l : lines(Stderr())) {
    if (l.empty() || l[0] != '{') continue;
    auto j = runkit::ParseJSON(l);
    EXPECT_TRUE(j) << "not JSON: " << l;
    if (j) out.push_back(*j);
  }
  return out;
}

std::vector<std::string> KeystrelProcess::StructuredMessages() const {
  std::vector<std::string> out;
  for (const auto& j : StructuredLog()) out.push_back(j.value("message", ""));
  return out;
}

std::vector<std::string> KeystrelProcess::PlainLog() const {
  std::vector<std::string> out;
  for (const auto& l : lines(Stderr())) {
    // An empty line is not skipped here: it counts as plain and fails the prefix check.
    if (!l.empty() && l[0] == '{') continue;
    EXPECT_TRUE(isPlainPrefix(l)) << "no date prefix: " << l;
    // A line without the prefix is kept whole, so the test's output still shows it.
    out.push_back(isPlainPrefix(l) ? l.substr(20) : l);
  }
  return out;
}

bool KeystrelProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool KeystrelProcess::WaitCatchingSignals(std::chrono::milliseconds timeout) {
  auto catches = [&] {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("SigCgt:", 0) == 0) {
        uint64_t mask = std::stoull(l.substr(7), nullptr, 16);
        // Signal n is bit n - 1 of the hexadecimal mask: SIGINT (2) is 0x2 and SIGTERM (15) is
        // 0x4000, so both bits of 0x4002 must be set.
        uint64_t want = (uint64_t(1) << (SIGINT - 1)) | (uint64_t(1) << (SIGTERM - 1));
        return (mask & want) == want;
      }
    }
    return false;
  };
  return waitUntil(catches, timeout);
}

namespace {

// A TCP socket bound to 127.0.0.1:`port` (0: any free port), or -1; `bound` gets its port.
int bindLoopback(int port, int* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname has overwritten `addr`, so this is the real port even when 0 was asked for.
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

// The port a loopback socket could be bound to just now (`port`, or any when 0), or 0.
int tryBind(int port) {
  int bound = 0;
  int fd = bindLoopback(port, &bound);
  if (fd < 0) return 0;
  ::close(fd);
  return bound;
}

}  // namespace

int FreePort() {
  // Ports are drawn below the kernel's ephemeral range, so the ports other tests' servers and
  // clients get from bind(0) or connect() never land on one handed out here while its owner has
  // not yet bound it (or means it to stay unreachable).
  constexpr int kLow = 12000, kHigh = 32000;
  static std::mutex mu;
  // Mixing in the pid helps test processes running side by side draw different ports; the mutex
  // guards the generator between threads.
  static std::mt19937 pick{std::random_device{}() ^ unsigned(::getpid())};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> range(kLow, kHigh);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (int port = tryBind(range(pick)); port != 0) return port;
  }
  // After 200 taken ports the kernel chooses, possibly from the ephemeral range; 0 means that even
  // this failed.
  return tryBind(0);
}

int ListenOn(int port) {
  int fd = bindLoopback(port);
  if (fd >= 0 && ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ClosedPort::ClosedPort() {
  // Another process can take the port between FreePort's probe and this bind, so each attempt
  // draws a new one. The descriptor stays open to hold the port.
  for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) fd_ = bindLoopback(FreePort(), &port_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::Url(const std::string& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

namespace {

runkit::Result<HttpAnswer> answer(httplib::Result res) {
  // Only a transport failure is an error; a 404 or 500 is still an HttpAnswer.
  if (!res) return runkit::Fail(fmt::format("no answer: {}", httplib::to_string(res.error())));
  return HttpAnswer{res->status, res->body, res->get_header_value("Content-Type")};
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(5s);
  return c;
}

}  // namespace

runkit::Result<HttpAnswer> HttpGet(int port, const std::string& path) {
  return answer(client(port).Get(path));
}

runkit::Result<HttpAnswer> HttpPost(int port, const std::string& path) {
  return answer(client(port).Post(path, "", "text/plain"));
}

bool WaitServing(int port, std::chrono::milliseconds timeout) {
  // Any HTTP status counts as serving, because only the presence of an answer is tested.
  return waitUntil([&] { return HttpGet(port, "/live").has_value(); }, timeout);
}

}  // namespace keystrel::testing
