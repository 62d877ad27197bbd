// Shared by the consumer's integration tests: an echoing CommandHandler, a delivery made up by
// the test, a consumer running Start on its own thread, and a fixture with a private nats-server
// and an engine-side client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/nats/consumer.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "tests/support/nats/js_client.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::nats {

using keystrel::testing::JetStreamClient;
using keystrel::testing::kNatsWait;
using keystrel::testing::kQueueGroup;
using keystrel::testing::NatsHeaders;
using keystrel::testing::NatsServer;
using runkit::Json;

// Answers "echo" (and any other operation) with its inputs as outputs; "fail" with an error
// response; "handler_error" with a returned error; "throw" by throwing; "block" like "echo" once
// Release was called (bounded by kNatsWait), counting how many are held at once.
class EchoHandler final : public CommandHandler {
 public:
  runkit::Result<runkit::nats::ServiceResponse> HandleCommand(
      const runkit::Context& ctx, const runkit::nats::WorkflowCommand& command) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(command.CommandID);
      last_ctx_ = ctx;
    }
    if (command.Operation == "handler_error") return runkit::Fail("handler exploded");
    if (command.Operation == "throw") throw std::runtime_error("thrown from handler");
    if (command.Operation == "block") Hold();
    runkit::nats::ServiceResponse r;
    r.CommandID = command.CommandID;
    r.InstanceID = command.InstanceID;
    r.TokenID = command.TokenID;
    r.NodeID = command.NodeID;
    r.ProcessedAt = runkit::Time::FromUnix(1700000000);
    if (command.Operation == "fail") {
      r.Status = "error";
      r.ErrorCode = "op_failed";
      r.ErrorMessage = "the operation failed";
    } else {
      r.Status = "success";
      r.OutputVariables = command.InputVariables;
    }
    return r;
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::optional<runkit::Context> LastContext() {
    std::lock_guard lock(mu_);
    return last_ctx_;
  }
  // Lets every "block" command, held or to come, go on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` "block" commands are held at once.
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kNatsWait, [&] { return holding_ >= n; });
  }
  int Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  int MostHeld() {
    std::lock_guard lock(mu_);
    return most_held_;
  }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    most_held_ = std::max(most_held_, ++holding_);
    cv_.notify_all();
    cv_.wait_for(lock, kNatsWait, [&] { return released_; });
    --holding_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::optional<runkit::Context> last_ctx_;
  bool released_ = false;
  int holding_ = 0;
  int most_held_ = 0;
};

// A delivery made up by the test: its data and delivery count and, when `sequence` is not 0, its
// place in stream `stream`. Counts its acknowledgements and hand-backs.
class FakeDelivery final : public Delivery {
 public:
  FakeDelivery(std::string data, uint64_t deliveries, uint64_t sequence = 0,
               std::string stream = {})
      : data_(std::move(data)),
        stream_(std::move(stream)),
        deliveries_(deliveries),
        sequence_(sequence) {}
  std::string_view Data() const override { return data_; }
  runkit::nats::NatsHeaders& Headers() override { return headers_; }
  uint64_t Deliveries() const override { return deliveries_; }
  std::string_view Stream() const override { return stream_; }
  uint64_t Sequence() const override { return sequence_; }
  void Ack() override { ++acks; }
  void HandBack(std::chrono::milliseconds) override { ++hand_backs; }
  int acks = 0;
  int hand_backs = 0;

 private:
  std::string data_;
  std::string stream_;
  runkit::nats::NatsHeaders headers_;
  uint64_t deliveries_;
  uint64_t sequence_;
};

// A consumer with Start running on a thread; Stop cancels Start, joins it and closes.
struct RunningConsumer {
  EchoHandler handler;
  std::unique_ptr<Consumer> consumer;
  std::pair<runkit::Context, runkit::Canceler> ctx =
      runkit::WithCancel(runkit::Context::Background());
  std::thread thread;
  std::optional<runkit::Status> result;  // read it only once `finished` is true
  std::atomic<bool> finished{false};

  void Stop() {
    if (thread.joinable()) {
      ctx.second();
      thread.join();
    }
    if (consumer) (void)consumer->Close();
  }
  ~RunningConsumer() { Stop(); }
};

// Polls `done` until it holds, within `bound`.
template <typename F>
inline bool WaitForWithin(std::chrono::milliseconds bound, F done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Polls `done` until it holds, within kNatsWait.
template <typename F>
inline bool WaitFor(F done) {
  return WaitForWithin(kNatsWait, done);
}

// Whether `line` shows up in the captured log within the fixture's wait. A response can reach
// the test's subscriber before the stream's acknowledgement reaches the consumer, which logs
// the sending only then.
inline bool LogShows(runkit::LogCapture& log, const std::string& line) {
  return WaitFor([&] { return log.Text().find(line) != std::string::npos; });
}

class ConsumerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(keystrel::testing::NatsServerOptions options) {
    auto server = NatsServer::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = server_->Client();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // Builds a consumer in `group` and runs Start on a thread of its own, without waiting.
  std::unique_ptr<RunningConsumer> LaunchConsumer(std::string group = std::string(kQueueGroup),
                                                  ConsumerOptions options = {}) {
    auto rc = std::make_unique<RunningConsumer>();
    auto c = NewConsumer(server_->Url(), server_->CommandSubjects(), group, rc->handler, options);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    rc->consumer = std::move(*c);
    auto* raw = rc.get();
    rc->thread = std::thread([raw] {
      raw->result = raw->consumer->Start(raw->ctx.first);
      raw->finished = true;
    });
    return rc;
  }

  // LaunchConsumer, returning once the consumer can take commands (or Start returned, or
  // kNatsWait passed).
  std::unique_ptr<RunningConsumer> StartConsumer(std::string group = std::string(kQueueGroup),
                                                 ConsumerOptions options = {}) {
    auto rc = LaunchConsumer(std::move(group), std::move(options));
    if (!rc) return nullptr;
    EXPECT_TRUE(rc->consumer->Ready()->WaitFor(kNatsWait)) << "the consumer never subscribed";
    return rc;
  }

  // Publishes the commands <prefix><first>..<prefix><last>, each for the instance
  // "inst-<prefix><i>".
  void PublishCommands(const std::string& prefix, int first, int last,
                       const std::string& operation = "echo") {
    for (int i = first; i <= last; ++i) {
      std::string id = prefix + std::to_string(i);
      ASSERT_TRUE(
          client_->Publish(server_->CommandSubject("op"), Command(id, "inst-" + id, operation)));
    }
  }

  // Publishes a command and returns the JSON that arrives on `answer_subject`.
  runkit::Result<Json> Roundtrip(const std::string& data, const std::string& answer_subject,
                                 const NatsHeaders& headers = {}) {
    if (auto s = client_->Publish(server_->CommandSubject("op"), data, headers); !s) {
      return runkit::Fail(s.error());
    }
    return client_->WaitForJSON(answer_subject);
  }

  // Waits until the stream holds `n` messages on `subject`.
  bool WaitForCount(const std::string& subject, uint64_t n) {
    auto until = std::chrono::steady_clock::now() + kNatsWait;
    while (std::chrono::steady_clock::now() < until) {
      auto c = client_->CountMessages(subject);
      if (c && *c >= n) return *c == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 public:
  static std::string Command(const std::string& id, const std::string& instance,
                             const std::string& operation = "echo") {
    return Json{{"command_id", id},        {"instance_id", instance},
                {"token_id", "tok-" + id}, {"node_id", "node-" + id},
                {"operation", operation},  {"input_variables", {{"id", id}}}}
        .dump();
  }

 protected:
  std::string Durable() const { return Consumer::DurableName(kQueueGroup); }

  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<JetStreamClient> client_;
};

}  // namespace keystrel::nats
