#include "tests/support/nats/nats_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runkit/base/json.h"
#include "runkit/nats/nats_error.h"
#include "tests/support/nats/js_client.h"

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Ok;
using runkit::Result;
using runkit::Status;
using runkit::nats::NatsErrorText;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPoll{20};
constexpr std::chrono::milliseconds kStopGrace{5000};

bool WaitExited(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

}  // namespace

std::string MakeTempDir(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl =
      fmt::format("{}/{}-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", prefix);
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

runkit::Result<pid_t> SpawnWithLog(std::vector<std::string> args, const std::string& log_path,
                                   std::string_view what) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return Fail(fmt::format("{}: cannot open {}", what, log_path));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    return Fail(fmt::format("{}: fork failed", what));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The child dies with the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(log_fd);
  return pid;
}

Result<std::unique_ptr<NatsServer>> NatsServer::Start(NatsServerOptions options) {
  std::unique_ptr<NatsServer> server(new NatsServer(std::move(options)));
  server->root_dir_ = MakeTempDir("keystrel-nats");
  if (server->root_dir_.empty()) return Fail("nats fixture: cannot create a temporary directory");
  server->store_dir_ = server->root_dir_ + "/store";
  server->log_path_ = server->root_dir_ + "/server.log";
  fs::create_directories(server->store_dir_);
  if (auto s = server->Launch(); !s) return Fail(s.error());
  if (server->options_.create_stream) {
    std::vector<std::string> subjects = {server->CommandSubjects(),
                                         std::string(kResponsePrefix) + ".>",
                                         server->options_.reply_prefix + ".>"};
    for (const auto& s : server->options_.extra_subjects) subjects.push_back(s);
    if (auto s = server->CreateStream(server->options_.stream_name, subjects); !s) {
      return Fail(server->WithLog(s.error()));
    }
  }
  return server;
}

NatsServer::~NatsServer() {
  (void)Stop();
  if (!root_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(root_dir_, ec);
  }
}

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::CommandSubjects() const { return options_.command_prefix + ".>"; }

std::string NatsServer::CommandSubject(std::string_view suffix) const {
  return options_.command_prefix + "." + std::string(suffix);
}

std::string NatsServer::ResponseSubject(std::string_view instance_id) {
  return std::string(kResponsePrefix) + "." + std::string(instance_id);
}

std::string NatsServer::ReplySubject(std::string_view suffix) const {
  return options_.reply_prefix + "." + std::string(suffix);
}

Status NatsServer::Launch() {
  // The first start lets the server pick a free port and report it in a ports file; restarts
  // reuse that port so clients and URLs handed out stay valid.
  std::string port_arg = port_ > 0 ? std::to_string(port_) : "-1";
  std::vector<std::string> args = {"nats-server", "-js", "-a",       "127.0.0.1",        "-p",
                                   port_arg,      "-sd", store_dir_, "--ports_file_dir", root_dir_};
  if (!options_.config.empty()) {
    const std::string path = root_dir_ + "/server.conf";
    std::ofstream(path) << options_.config;
    args.push_back("-c");
    args.push_back(path);
  }
  // Removes a stale ports file of an earlier run so the new one is the one read.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_dir_, ec)) {
    if (entry.path().extension() == ".ports") fs::remove(entry.path(), ec);
  }

  auto pid = SpawnWithLog(std::move(args), log_path_, "nats fixture");
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  if (auto s = WaitAccepting(); !s) {
    runkit::Error e = WithLog(s.error());
    (void)Stop();
    return Fail(e);
  }
  return Ok();
}

Result<int> NatsServer::ReadPortsFile() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_dir_, ec)) {
    if (entry.path().extension() != ".ports") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto doc = runkit::ParseJSON(text.str());
    if (!doc || !doc->is_object() || !doc->contains("nats")) continue;
    for (const auto& url : (*doc)["nats"]) {
      if (!url.is_string()) continue;
      std::string u = url.get<std::string>();
      auto colon = u.rfind(':');
      if (colon != std::string::npos) return std::stoi(u.substr(colon + 1));
    }
  }
  return Fail("no ports file yet");
}

Status NatsServer::WaitAccepting() {
  auto until = std::chrono::steady_clock::now() + kNatsWait;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("nats fixture: nats-server exited during start-up");
    }
    if (port_ <= 0) {
      if (auto p = ReadPortsFile()) port_ = *p;
    }
    if (port_ > 0) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, Url().c_str()) == NATS_OK) {
        natsConnection_Destroy(nc);
        return Ok();
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return Fail("nats fixture: nats-server did not accept connections in time");
}

Status NatsServer::Stop() {
  if (pid_ <= 0) return Ok();
  pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGTERM);
  if (WaitExited(pid, kStopGrace)) return Ok();
  kill(pid, SIGKILL);
  if (WaitExited(pid, kStopGrace)) return Ok();
  return Fail("nats fixture: nats-server did not stop");
}

Status NatsServer::Restart() {
  if (auto s = Stop(); !s) return s;
  return Launch();
}

Status NatsServer::CreateStream(std::string_view name, const std::vector<std::string>& subjects) {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, Url().c_str());
  if (s != NATS_OK) return Fail("nats fixture: connect: " + NatsErrorText(s));
  jsCtx* js = nullptr;
  s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) {
    natsConnection_Destroy(nc);
    return Fail("nats fixture: JetStream context: " + NatsErrorText(s));
  }
  std::string stream_name(name);
  std::vector<const char*> subj;
  for (const auto& x : subjects) subj.push_back(x.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream_name.c_str();
  cfg.Subjects = subj.data();
  cfg.SubjectsLen = static_cast<int>(subj.size());
  cfg.Storage = js_FileStorage;

  // JetStream may still be settling right after the listener opens: retry within the bound.
  std::string last;
  auto until = std::chrono::steady_clock::now() + kNatsWait;
  Status result = Fail("nats fixture: stream not created");
  while (std::chrono::steady_clock::now() < until) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(si);
      result = Ok();
      break;
    }
    if (jerr == JSStreamNameExistErr) {
      s = js_UpdateStream(&si, js, &cfg, nullptr, &jerr);
      if (s == NATS_OK) {
        jsStreamInfo_Destroy(si);
        result = Ok();
        break;
      }
    }
    last = NatsErrorText(s);
    result = Fail("nats fixture: create stream " + stream_name + ": " + last);
    std::this_thread::sleep_for(kPoll * 5);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return result;
}

Result<std::unique_ptr<JetStreamClient>> NatsServer::Client() const {
  return JetStreamClient::Connect(Url(), options_.stream_name);
}

std::string NatsServer::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

runkit::Error NatsServer::WithLog(const runkit::Error& e) const {
  std::string log = Log();
  constexpr size_t kTail = 2000;
  if (log.size() > kTail) log = log.substr(log.size() - kTail);
  return runkit::Error(e.message() + "\n--- nats-server log ---\n" + log);
}

}  // namespace keystrel::testing
