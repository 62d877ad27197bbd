// "/metrics": what the instrumented handler and the consumer's counters show in the text format.
#include "internal/server/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/server/instrumented_handler.h"
#include "internal/server/server.h"

namespace keystrel::server {
namespace {

using namespace std::chrono_literals;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// Answers by operation: "fail" gives an error value, "slow" sleeps a little, anything else
// succeeds unless its name starts with "bad".
class ScriptedHandler : public nats::CommandHandler {
 public:
  runkit::Result<ServiceResponse> HandleCommand(const runkit::Context&,
                                                const WorkflowCommand& cmd) override {
    // Counted before the failure return, so a command that ends in an error value counts too.
    ++calls;
    // Three outcomes reach the wrapper: an error value here, an answer with status "error", and an
    // answer with status "success".
    if (cmd.Operation == "fail") return runkit::Fail("no response");
    ServiceResponse r;
    r.CommandID = cmd.CommandID;
    r.Status = cmd.Operation.starts_with("bad") ? "error" : "success";
    return r;
  }
  int calls = 0;
};

// The ID must be built before op is moved into Operation; in the other order it would come from a
// moved-from string. "echo" gives "c-echo".
WorkflowCommand command(std::string op) {
  WorkflowCommand c;
  c.CommandID = "c-" + op;
  c.Operation = std::move(op);
  return c;
}

// The added newline pins the end of the sample, so a search for "... 2" does not match "... 23".
// The start is not pinned: text that ends a longer line matches as well.
bool contains(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, CommandsByOperationAndStatus) {
  // The listed names keep their own operation label. "fail" is listed too, so its row shows its
  // name and not "unknown".
  Metrics metrics({"echo", "bad_op", "fail"});
  ScriptedHandler inner;
  InstrumentedHandler handler(inner, metrics);
  auto ctx = runkit::Context::Background();

  auto r = handler.HandleCommand(ctx, command("echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CommandID, "c-echo") << "the inner answer passes through";
  ASSERT_TRUE(handler.HandleCommand(ctx, command("echo")));
  ASSERT_TRUE(handler.HandleCommand(ctx, command("bad_op")));
  // The error value must pass through the wrapper. It carries no response status, so the metric
  // uses "handler_error" in its place.
  EXPECT_FALSE(handler.HandleCommand(ctx, command("fail")));
  ASSERT_TRUE(handler.HandleCommand(ctx, command("made-up-1")));
  ASSERT_TRUE(handler.HandleCommand(ctx, command("made-up-2")));
  // Two echo, one bad_op, one fail and two made-up commands: one inner call for each command,
  // failures included.
  EXPECT_EQ(inner.calls, 6);

  // The argument is the connection state to show: true gives keystrel_nats_connected 1, false
  // gives 0.
  std::string text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, R"(keystrel_commands_total{operation="echo",status="success"} 2)"))
      << text;
  EXPECT_TRUE(contains(text, R"(keystrel_commands_total{operation="bad_op",status="error"} 1)"));
  EXPECT_TRUE(
      contains(text, R"(keystrel_commands_total{operation="fail",status="handler_error"} 1)"));
  // made-up-1 and made-up-2 were not listed, so both fall into this one row.
  EXPECT_TRUE(contains(text, R"(keystrel_commands_total{operation="unknown",status="success"} 2)"));
  EXPECT_EQ(text.find("made-up"), std::string::npos) << "unknown names never become labels";
  // Durations differ between runs, so the count is checked and no bucket or sum.
  EXPECT_TRUE(contains(text, R"(keystrel_command_duration_seconds_count{operation="echo"} 2)"));
  EXPECT_TRUE(contains(text, "# TYPE keystrel_command_duration_seconds histogram"));
  EXPECT_TRUE(contains(text, "# TYPE keystrel_commands_total counter"));
  EXPECT_TRUE(contains(text, "keystrel_nats_connected 1"));
  // No source function is set here, yet both publish counters are present and read 0.
  EXPECT_TRUE(contains(text, "keystrel_response_publish_failures_total 0"));
  EXPECT_TRUE(contains(text, "keystrel_response_publish_retries_total 0"));
}

TEST(MetricsTest, PublishFailuresAndRetriesFollowTheConsumerAndConnectionGauge) {
  Metrics metrics({});
  std::atomic<uint64_t> failures{3};
  std::atomic<uint64_t> retries{7};
  // The lambdas hold references to the locals, so a scrape sees the values of that moment, not
  // those at registration.
  metrics.SetPublishFailures([&] { return failures.load(); });
  metrics.SetPublishRetries([&] { return retries.load(); });
  std::string text = metrics.Scrape(false);
  EXPECT_TRUE(contains(text, "keystrel_response_publish_failures_total 3")) << text;
  EXPECT_TRUE(contains(text, "keystrel_response_publish_retries_total 7")) << text;
  EXPECT_TRUE(contains(text, "keystrel_nats_connected 0"));
  // The sources are running totals, which a scrape must show as they are. Adding them up would
  // turn 3 then 5 into 8, and 7 then 12 into 19.
  failures = 5;
  retries = 12;
  text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_response_publish_failures_total 5")) << text;
  EXPECT_TRUE(contains(text, "keystrel_response_publish_retries_total 12")) << text;
  EXPECT_TRUE(contains(text, "keystrel_nats_connected 1"));
  // Nothing changed since the last scrape, so the totals must stay at 5 and 12.
  text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_response_publish_failures_total 5"));
  EXPECT_TRUE(contains(text, "keystrel_response_publish_retries_total 12"));
}

TEST(MetricsTest, HandBacksFollowTheConsumerApartFromPublishFailures) {
  Metrics metrics({});
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_handed_back_total 0"));
  std::atomic<uint64_t> handBacks{2};
  // 7 differs from the hand-back values 2 and 4, so swapped sources would show.
  metrics.SetPublishFailures([] { return uint64_t{7}; });
  metrics.SetHandBacks([&] { return handBacks.load(); });
  std::string text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_commands_handed_back_total 2")) << text;
  EXPECT_TRUE(contains(text, "keystrel_response_publish_failures_total 7")) << text;
  handBacks = 4;
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_handed_back_total 4"));
}

TEST(MetricsTest, DeliveryLimitAnswersFollowTheConsumer) {
  Metrics metrics({});
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_over_delivery_limit_total 0"));
  std::atomic<uint64_t> refused{3};
  metrics.SetOverDelivered([&] { return refused.load(); });
  metrics.SetHandBacks([] { return uint64_t{9}; });
  std::string text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_commands_over_delivery_limit_total 3")) << text;
  EXPECT_TRUE(contains(text, "keystrel_commands_handed_back_total 9")) << text;
}

// Holds every command until Release; "throw" throws instead.
class HoldingHandler : public nats::CommandHandler {
 public:
  runkit::Result<ServiceResponse> HandleCommand(const runkit::Context&,
                                                const WorkflowCommand& cmd) override {
    if (cmd.Operation == "throw") throw std::runtime_error("thrown from the handler");
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return released_; });
    --held_;
    return ServiceResponse{};
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ == n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

TEST(MetricsTest, CommandsInFlightAgainstTheLimit) {
  Metrics metrics({"echo"});
  metrics.SetInFlightLimit(4);
  HoldingHandler inner;
  InstrumentedHandler handler(inner, metrics);
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_in_flight 0"));
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_in_flight_limit 4"));

  std::vector<std::thread> lines;
  for (int i = 0; i < 3; ++i) {
    lines.emplace_back(
        [&] { (void)handler.HandleCommand(runkit::Context::Background(), command("echo")); });
  }
  ASSERT_TRUE(inner.WaitHolding(3));
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_in_flight 3"));
  inner.Release();
  for (auto& t : lines) t.join();
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_in_flight 0"));

  // A command whose handling throws is no longer in flight either.
  EXPECT_THROW((void)handler.HandleCommand(runkit::Context::Background(), command("throw")),
               std::runtime_error);
  EXPECT_TRUE(contains(metrics.Scrape(true), "keystrel_commands_in_flight 0"));
}

TEST(MetricsTest, BacklogGaugesAppearWithTheFirstReadingAndFollowTheLatest) {
  Metrics metrics({});
  const char* names[] = {
      "keystrel_consumer_pending_commands", "keystrel_consumer_ack_pending_commands",
      "keystrel_consumer_redelivered_commands", "keystrel_consumer_waiting_pull_requests"};
  std::string text = metrics.Scrape(true);
  for (const char* name : names) {
    EXPECT_EQ(text.find(name), std::string::npos) << "no reading yet, no series: " << name;
  }
  metrics.SetBacklog({.pending = 120, .ackPending = 4, .redelivered = 1, .waiting = 7});
  text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_consumer_pending_commands 120")) << text;
  EXPECT_TRUE(contains(text, "keystrel_consumer_ack_pending_commands 4"));
  EXPECT_TRUE(contains(text, "keystrel_consumer_redelivered_commands 1"));
  EXPECT_TRUE(contains(text, "keystrel_consumer_waiting_pull_requests 7"));
  EXPECT_TRUE(contains(text, "# TYPE keystrel_consumer_pending_commands gauge"));
  metrics.SetBacklog({.pending = 0, .ackPending = 0, .redelivered = 0, .waiting = 2});
  text = metrics.Scrape(true);
  EXPECT_TRUE(contains(text, "keystrel_consumer_pending_commands 0")) << text;
  EXPECT_TRUE(contains(text, "keystrel_consumer_waiting_pull_requests 2"));
}

TEST(MetricsTest, TheKindsOfPublishFailuresAndTheKeptAnswersFollowTheConsumer) {
  Metrics metrics({});
  struct Source {
    const char* name;
    void (Metrics::*set)(std::function<uint64_t()>);
    std::atomic<uint64_t> count{0};
  } sources[] = {
      {"keystrel_response_publish_permanent_failures_total", &Metrics::SetPermanentFailures},
      {"keystrel_response_publish_transient_failures_total", &Metrics::SetTransientFailures},
      {"keystrel_answers_kept_total", &Metrics::SetAnswersKept},
      {"keystrel_kept_answers_sent_total", &Metrics::SetKeptAnswersSent},
  };
  std::string text = metrics.Scrape(true);
  for (auto& src : sources) {
    EXPECT_TRUE(contains(text, std::string(src.name) + " 0")) << src.name << "\n" << text;
    (metrics.*src.set)([&src] { return src.count.load(); });
  }
  // Each follows its own source only.
  for (size_t i = 0; i < std::size(sources); ++i) sources[i].count = 10 * (i + 1);
  text = metrics.Scrape(true);
  for (size_t i = 0; i < std::size(sources); ++i) {
    EXPECT_TRUE(contains(text, std::string(sources[i].name) + " " + std::to_string(10 * (i + 1))))
        << sources[i].name << "\n"
        << text;
  }
}

TEST(MetricsTest, ServedAtMetrics) {
  auto metrics = std::make_shared<Metrics>(std::vector<std::string>{"echo"});
  // Recorded directly, without a handler, so the page served later must show exactly 1.
  metrics->RecordCommand("echo", "success", 2ms);
  auto server = NewServer("127.0.0.1:0", metrics);
  std::atomic<bool> connected{true};
  // Start blocks while it serves, so it gets its own thread. The future's destructor waits for
  // that thread, so Stop has to come before the test ends.
  auto done = std::async(std::launch::async, [&] {
    server->Start(
        runkit::Time{}, [&] { return connected.load(); }, nullptr);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Port stays 0 until the server listens; the deadline ends the loop if that never happens.
  while (server->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(server->Port(), 0);
  httplib::Client c("127.0.0.1", server->Port());
  c.set_read_timeout(5s);
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(
      contains(res->body, R"(keystrel_commands_total{operation="echo",status="success"} 1)"))
      << res->body;
  EXPECT_TRUE(contains(res->body, "keystrel_nats_connected 1"));
  // The server must ask the function again for the next request, so the gauge drops to 0 without a
  // restart.
  connected = false;
  EXPECT_TRUE(contains(c.Get("/metrics")->body, "keystrel_nats_connected 0"));
  EXPECT_EQ(c.Get("/metrics/")->status, 404);
  (void)server->Stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace keystrel::server
