// NatsServer: a real `nats-server -js` for integration tests, end-to-end tests and benchmarks.
//
// Each NatsServer runs its own server process on a loopback port the server picked itself (no
// port races between parallel test binaries), with a JetStream store in a private temporary
// directory. It can be stopped and restarted on the same port and store, and on destruction it
// stops the process and removes the directory. On start it creates one stream that captures the
// command subjects ("<command_prefix>.>"), the engine's response subjects ("wf.resp.>") and the
// reply subjects tests use for "Reply-To" ("<reply_prefix>.>").
//
//   auto server = keystrel::testing::NatsServer::Start();
//   ASSERT_TRUE(server) << server.error().message();
//   auto client = (*server)->Client();   // JetStreamClient (js_client.h) bound to the stream
//
// Thread-compatible: one thread drives a NatsServer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/error.h"
#include "tests/support/wait.h"

namespace keystrel::testing {

// Starts `args` (args[0] looked up on PATH) as a child process whose standard output and error
// are appended to `log_path`, and which the kernel kills when the test process ends. The pid,
// or an error ("<what>: cannot open <log>", "<what>: fork failed") naming `what`.
runkit::Result<pid_t> SpawnWithLog(std::vector<std::string> args, const std::string& log_path,
                                   std::string_view what);

// A new directory "$TMPDIR/<prefix>-XXXXXX" (/tmp without TMPDIR), or "" when none could be made.
std::string MakeTempDir(std::string_view prefix);

class JetStreamClient;

// The subjects and names keystrel's tests use unless a test needs others.
inline constexpr std::string_view kCommandPrefix = "wf.cmd.keystrel";
inline constexpr std::string_view kQueueGroup = "keystrel-workers";
inline constexpr std::string_view kResponsePrefix = "wf.resp";
inline constexpr std::string_view kReplyPrefix = "wf.reply";
inline constexpr std::string_view kStreamName = "KEYSTREL";

// The bound for every wait in the NATS fixtures (server start, stream creation, responses):
// the tests' own bound.
inline constexpr std::chrono::milliseconds kNatsWait = kWait;

struct NatsServerOptions {
  // Commands are captured under command_prefix + ".>".
  std::string command_prefix = std::string(kCommandPrefix);
  // Reply-To subjects are captured under reply_prefix + ".>".
  std::string reply_prefix = std::string(kReplyPrefix);
  // Further subjects the stream captures.
  std::vector<std::string> extra_subjects;
  std::string stream_name = std::string(kStreamName);
  // False: start the server without any stream (for tests of what happens without one).
  bool create_stream = true;
  // The text of a configuration file the server reads besides its flags (accounts, users and
  // their permissions); empty for none. Keep the fixture's own connections working without
  // credentials (for example with "no_auth_user").
  std::string config;
};

class NatsServer {
 public:
  // Starts the server, waits (bounded by kNatsWait) until it accepts connections and creates
  // the stream. The error names what failed and carries the end of the server's log.
  static runkit::Result<std::unique_ptr<NatsServer>> Start(NatsServerOptions options = {});

  ~NatsServer();  // stops the server and removes the store directory
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // "nats://127.0.0.1:<port>". Stays the same across Restart.
  std::string Url() const;
  int Port() const { return port_; }
  const std::string& StoreDir() const { return store_dir_; }
  const std::string& StreamName() const { return options_.stream_name; }
  const NatsServerOptions& Options() const { return options_; }

  // The subscription subject of the consumer: "<command_prefix>.>".
  std::string CommandSubjects() const;
  // "<command_prefix>.<suffix>", a subject a command can be published on.
  std::string CommandSubject(std::string_view suffix = "op") const;
  // "wf.resp.<instance_id>".
  static std::string ResponseSubject(std::string_view instance_id);
  // "<reply_prefix>.<suffix>".
  std::string ReplySubject(std::string_view suffix) const;

  bool Running() const { return pid_ > 0; }

  // Stops the server (SIGTERM, then SIGKILL after a bound). Stopping a stopped server is fine.
  runkit::Status Stop();
  // Starts it again on the same port and store (stopping it first if it runs) and waits until it
  // accepts connections. Streams and consumers survive in the store.
  runkit::Status Restart();

  // Creates (or updates) a file-backed stream `name` capturing `subjects`.
  runkit::Status CreateStream(std::string_view name, const std::vector<std::string>& subjects);

  // A JetStream client for assertions, bound to this server's stream.
  runkit::Result<std::unique_ptr<JetStreamClient>> Client() const;

  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  explicit NatsServer(NatsServerOptions options) : options_(std::move(options)) {}
  runkit::Status Launch();
  runkit::Status WaitAccepting();
  runkit::Result<int> ReadPortsFile() const;
  runkit::Error WithLog(const runkit::Error& e) const;

  NatsServerOptions options_;
  std::string root_dir_;   // private temporary directory, removed on destruction
  std::string store_dir_;  // JetStream store inside root_dir_
  std::string log_path_;
  int port_ = -1;  // -1 until the first start picked one
  pid_t pid_ = -1;
};

}  // namespace keystrel::testing
