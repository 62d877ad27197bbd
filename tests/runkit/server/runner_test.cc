// The service runner with a fake consumer and server, a fake clock and a real (fake) registry:
// readiness wait, start and shutdown order, signals, and the structured log.
#include "runkit/server/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "tests/support/fakes/registry_fake.h"
#include "tests/support/wait.h"

namespace runkit::server {
namespace {

using namespace std::chrono_literals;
using keystrel::testing::RegistryFake;

using keystrel::testing::kWait;

// The order in which the runner drives its parts.
class Journal {
 public:
  // Both fakes block in their Start calls while the runner carries on elsewhere, so entries arrive
  // from several threads. The mutex turns them into one sequence, which the tests compare as a
  // whole or search by text.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can walk the list while a task is still adding
  // to it.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeConsumer : public CommandSource {
 public:
  explicit FakeConsumer(Journal& j) : journal_(j) {}
  Status Start(const Context& ctx) override {
    journal_.Add("consumer start");
    for (const auto& e : reports) report_(e);
    started.Close();
    if (startError) return Fail(*startError);
    ctx.Wait();
    if (endError) return Fail(*endError);
    return Fail(*ctx.Err());  // what a consumer gives back when its context ends
  }
  SignalPtr Ready() override {
    journal_.Add("consumer ready?");
    signalsDefaultAtReady = handlerIsDefault(SIGTERM) && handlerIsDefault(SIGINT);
    return ready;
  }
  Status Close() override {
    journal_.Add("consumer close");
    connected = false;
    return Ok();
  }
  bool IsConnected() override { return connected.load(); }
  void ReportErrorsTo(std::function<void(const Error&)> report) override {
    journal_.Add("consumer reports to");
    report_ = std::move(report);
  }

  static bool handlerIsDefault(int signo) {
    // A null new action makes sigaction a pure query: the current handler is copied into sa and
    // nothing changes.
    struct sigaction sa {};
    ::sigaction(signo, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
  }

  SignalPtr ready = std::make_shared<Signal>();
  std::optional<Error> startError;  // returned at once by Start
  std::optional<Error> endError;    // returned by Start when its context ends
  std::atomic<bool> connected{true};
  std::atomic<bool> signalsDefaultAtReady{false};
  Signal started;
  std::vector<Error> reports;  // reported by Start before it waits

 private:
  Journal& journal_;
  std::function<void(const Error&)> report_;
};

// A server that blocks in Start until Stop is called, as a listening server would. It keeps the
// arguments it was given so that tests can call the two checks themselves, in the server's place.
class FakeServer : public ManagedServer {
 public:
  explicit FakeServer(Journal& j) : journal_(j) {}
  void Start(Time start, std::function<bool()> natsConnected,
             std::function<bool()> depCheck) override {
    journal_.Add("server start");
    {
      // The arguments are stored before started is closed. A test that has waited for started
      // therefore finds them set when it calls Nats, Dep or StartTime.
      std::lock_guard lock(mu_);
      startTime = start;
      nats = natsConnected;
      dep = depCheck;
    }
    started.Close();
    // Bounded by kWait, so a runner that fails to stop the server gives a failed test and not a
    // hung one.
    stopped.WaitFor(kWait);
    journal_.Add("server returned");
  }
  // stopped is closed even when stopError is set: the failure is reported to the runner, yet Start
  // still returns and the shutdown can go on.
  Status Stop() override {
    journal_.Add("server stop");
    stopped.Close();
    if (stopError) return Fail(*stopError);
    return Ok();
  }
  // Hands out a copy, so the function itself runs after the lock is released.
  std::function<bool()> Nats() {
    std::lock_guard lock(mu_);
    return nats;
  }
  std::function<bool()> Dep() {
    std::lock_guard lock(mu_);
    return dep;
  }
  Time StartTime() {
    std::lock_guard lock(mu_);
    return startTime;
  }

  Signal started;
  Signal stopped;
  std::optional<Error> stopError;

 private:
  Journal& journal_;
  std::mutex mu_;
  Time startTime;
  std::function<bool()> nats;
  std::function<bool()> dep;
};

// True once this process catches `signo` (the runner has taken it over).
bool catches(int signo) {
  // Linux lists the signals a process catches as a hexadecimal mask on the SigCgt line. If the
  // file can't be read, the loop ends at once and the answer is false.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // Signal n is bit n - 1: SIGTERM is 15, so the mask is tested against 1 << 14, or 0x4000;
      // SIGINT is 2 and gives 0x2. The text after the seven characters of the label starts with
      // white space, which stoull skips.
      uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return mask & (uint64_t(1) << (signo - 1));
    }
  }
  return false;
}

// Polls about once a millisecond in real time, not on the fake clock. The condition is tested
// before the deadline, so one that already holds succeeds even with a zero limit.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds within = kWait) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds one complete, working setup; each test changes config_ or the fakes and then calls
// start(). The order of the members matters: journal_ must exist before the two fakes that refer
// to it, and root_ before ctx_ and cancel_, which are copied from it.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    config_.ServiceName = "keystrel";
    config_.ServiceType = "secrets";
    config_.Endpoint = "http://keystrel:8080";
    config_.Metadata = std::map<std::string, std::string>{{"team", "platform"}};
    config_.RegistryURL = registry_.URL();
    // Matched by the 30 s steps with which the heartbeat test moves the clock.
    config_.HeartbeatInterval = 30s;
    config_.Consumer = &consumer_;
    config_.Server = &server_;
    config_.DependencyCheck = [] { return true; };
  }
  ~RunnerTest() override {
    // A test that stops at a failed ASSERT may leave Run going. Cancelling first lets it end, as
    // the future from std::async blocks in its destructor until the thread is done. The background
    // tasks are waited for because they use the fakes, which are destroyed next.
    cancel_();
    background_.WaitFor(kWait);
  }

  // Starts Run on a thread of its own.
  void start() {
    // env is copied into the thread's lambda, but ctx_ and config_ are read through this on the
    // new thread. Changes to them must be made before start(), or after finished() for another
    // run.
    RunEnv env;
    env.clock = &clock_;
    env.background = &background_;
    env.logSink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      lines_.emplace_back(line);
    };
    done_ = std::async(std::launch::async,
                       [this, env] { return runkit::server::Run(ctx_, config_, env); });
  }
  // Waits for Run to return; its result.
  bool finished() {
    if (done_.wait_for(kWait) != std::future_status::ready) return false;
    result_ = done_.get();
    return true;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(logMu_);
    return lines_;
  }
  // Parses the lines logged so far. A line that is not valid JSON is recorded as a test failure
  // and left out, so the remaining events can still be examined.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& l : lines()) {
      auto j = ParseJSON(l);
      EXPECT_TRUE(j) << l;
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The messages in the order they were written, which lets a test compare the whole course of a
  // run at once.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["message"].get<std::string>());
    return out;
  }
  bool logged(const std::string& message) {
    for (const auto& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }
  // Gives the first event with exactly this message, or a null Json when there is none. Check
  // is_null() first where a missing event should be reported as such.
  Json event(const std::string& message) {
    for (const auto& e : events()) {
      if (e["message"] == message) return e;
    }
    return nullptr;
  }

  FakeClock clock_;
  RegistryFake registry_;
  Journal journal_;
  FakeConsumer consumer_{journal_};
  FakeServer server_{journal_};
  TaskGroup background_;
  // The pair is kept whole because members can't be declared as structured bindings. ctx_ is a
  // separate copy so that a test can put a new context in its place for a second run.
  std::pair<Context, Canceler> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  Canceler cancel_ = root_.second;
  RunConfig config_;
  std::future<Status> done_;
  Status result_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(RunnerTest, LifeCycleInOrderWhenTheContextEnds) {
  consumer_.ready->Close();
  start();
  // Waiting for both the server and the registration makes sure start-up got that far before the
  // cancel; otherwise the shutdown could overlap it.
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  EXPECT_TRUE(consumer_.signalsDefaultAtReady) << "signals are taken over only later";

  cancel_();
  ASSERT_TRUE(finished());
  // Ending the caller's context counts as a normal end, so Run reports success.
  EXPECT_TRUE(result_);
  EXPECT_TRUE(FakeConsumer::handlerIsDefault(SIGTERM)) << "signals given back";

  auto j = journal_.Events();
  // The consumer task and the readiness check run side by side; the rest is in fixed order.
  std::vector<std::string> tail(j.end() - 4, j.end());
  // These are the last four of six entries. The first two, "consumer start" and "consumer ready?",
  // may come in either order, so they are left out of the comparison.
  EXPECT_EQ(tail, (std::vector<std::string>{"server start", "consumer close", "server stop",
                                            "server returned"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                                  "Context cancelled", "Shutting down..."}));
  for (const auto& e : events()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(e["service"], "keystrel");
    EXPECT_EQ(e["level"], "info");
  }
  // Member order is the written order, not the parsed one.
  EXPECT_EQ(lines()[0].rfind(R"({"level":"info","service":"keystrel","time":")", 0), 0u)
      << lines()[0];

  auto reg = registry_.Requests(RegistryFake::kRegister);
  // Stops the test here when the count is wrong, since the lines below index the first request.
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Json()["name"], "keystrel");
  EXPECT_EQ(reg[0].Json()["type"], "secrets");
  EXPECT_EQ(reg[0].Json()["endpoint"], "http://keystrel:8080");
  EXPECT_EQ(reg[0].Json()["metadata"], Json::parse(R"({"team":"platform"})"));
  auto unreg = registry_.Requests(RegistryFake::kUnregister);
  ASSERT_EQ(unreg.size(), 1u);
  EXPECT_EQ(unreg[0].path, "/api/v1/registry/services/keystrel");
  // The consumer task ended quietly: its own cancellation error is not reported.
  ASSERT_TRUE(background_.WaitFor(kWait));
  // The wait just above gives this check its meaning: while the consumer task was still running, a
  // late error line could be missed.
  EXPECT_FALSE(logged("NATS consumer error"));
}

TEST_F(RunnerTest, ServerGetsStartTimeAndChecks) {
  consumer_.ready->Close();
  // The clock is moved before the run and then stands still, so the time read here is the same one
  // Run reads when it starts.
  clock_.Advance(1234ms);
  Time expectedStart = clock_.Now();
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  EXPECT_EQ(server_.StartTime(), expectedStart);
  auto nats = server_.Nats();
  ASSERT_TRUE(nats);
  EXPECT_TRUE(nats());
  // The function object fetched above is called again after the change, so a result stored at
  // start-up would show as a wrong true.
  consumer_.connected = false;
  EXPECT_FALSE(nats()) << "asks the consumer at every call";
  auto dep = server_.Dep();
  ASSERT_TRUE(dep);
  EXPECT_TRUE(dep());
  cancel_();
  ASSERT_TRUE(finished());
}

TEST_F(RunnerTest, ReadinessTimeoutAfterFiveSecondsOnTheClock) {
  start();  // the readiness signal never fires
  // The runner must be asleep on the fake clock before the time moves. An advance made earlier
  // would not count towards its wait, and the 5 s would end later than the test expects.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(4999ms);
  // The clock now stands at 4999 ms of the 5000 ms wait. The real pause gives a runner that stops
  // waiting too early time to register and be noticed; the last 1 ms then ends the wait exactly.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(registry_.Count(RegistryFake::kRegister), 0u) << "still waiting for readiness";
  EXPECT_FALSE(server_.started.Closed());
  clock_.Advance(1ms);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  // A readiness that comes later is not reported.
  consumer_.ready->Close();
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting keystrel...",
                                                  "Consumer readiness timeout, continuing anyway",
                                                  "Context cancelled", "Shutting down..."}));
  EXPECT_EQ(event("Consumer readiness timeout, continuing anyway")["level"], "warn");
}

TEST_F(RunnerTest, ReadinessWithinTheWait) {
  start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 4 s of the 5 s have passed, so it is the signal that ends the wait and not the clock. The
  // registration that follows shows that the runner has moved on.
  clock_.Advance(4s);
  consumer_.ready->Close();
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logged("NATS consumer ready"));
  EXPECT_FALSE(logged("Consumer readiness timeout, continuing anyway"));
}

TEST_F(RunnerTest, HeartbeatsAtTheIntervalOnTheClock) {
  consumer_.ready->Close();
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  // With readiness already given, the one sleeper is the heartbeat loop. It must be asleep before
  // the clock moves, or its 30 s would be counted from the later time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(registry_.Count(RegistryFake::kHeartbeat), 0u) << "none at once";
  clock_.Advance(30s);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 1));
  // The registry can see the request before the loop is back asleep. Moving the clock in that gap
  // would lose the step, and the second heartbeat would not come at 60 s.
  ASSERT_TRUE(waitUntil([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(30s);
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kHeartbeat, 2));
  EXPECT_EQ(registry_.Requests(RegistryFake::kHeartbeat)[0].path,
            "/api/v1/registry/services/keystrel/heartbeat");
  cancel_();
  ASSERT_TRUE(finished());
}

// A failing consumer is logged but doesn't end the service: in every case the server still starts
// and Run returns success. The cases settle which errors are logged. The plain error of the ended
// context is left out, while a wrapped one, or a separate error with the same text, is reported.
TEST_F(RunnerTest, ConsumerErrors) {
  struct Case {
    const char* name;
    std::optional<Error> startError;
    std::optional<Error> endError;
    std::optional<std::string> logged;  // the "error" member, when one is logged
  };
  const Case cases[] = {
      {"subscription fails", Error("failed to subscribe: nope"), std::nullopt,
       "failed to subscribe: nope"},
      {"own cancellation", std::nullopt, std::nullopt, std::nullopt},
      {"wrapped cancellation", std::nullopt, Wrap("stopping", Canceled()),
       "stopping: context canceled"},
      {"a different cancellation-like text", std::nullopt, Error("context canceled"),
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    // Each case has its own fakes and task group. Signals closed in the case before would let the
    // waits below pass at once.
    FakeConsumer consumer(journal);
    consumer.startError = c.startError;
    consumer.endError = c.endError;
    consumer.ready->Close();
    FakeServer server(journal);
    TaskGroup background;
    std::mutex mu;
    std::vector<std::string> lines;
    // The copy keeps the fixture's registry and heartbeat settings; the consumer and the server
    // are then replaced by this case's own.
    RunConfig config = config_;
    config.Consumer = &consumer;
    config.Server = &server;
    RunEnv env;
    env.clock = &clock_;
    env.background = &background;
    env.logSink = [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init capture gives the lambda its own copy of the context, because capturing a
    // structured binding by its plain name is not portable before C++20.
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return runkit::server::Run(ctx, config, env); });
    ASSERT_TRUE(server.started.WaitFor(kWait));
    cancel();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The consumer task may outlast Run, so its log line is certain to be there, or certain to be
    // absent, after this wait.
    ASSERT_TRUE(background.WaitFor(kWait));
    std::lock_guard lock(mu);
    std::optional<Json> errorEvent;
    for (const auto& l : lines) {
      auto j = Json::parse(l);
      if (j["message"] == "NATS consumer error") errorEvent = j;
    }
    // Covers both directions: an expected error that is missing and an unexpected one that was
    // logged.
    ASSERT_EQ(errorEvent.has_value(), c.logged.has_value());
    if (errorEvent) {
      EXPECT_EQ((*errorEvent)["level"], "error");
      EXPECT_EQ((*errorEvent)["error"], *c.logged);
      for (const auto& l : lines) {
        if (l.find("NATS consumer error") != std::string::npos) {
          // Compared as raw text, since the order of the members is lost once the line is parsed.
          EXPECT_EQ(l.rfind(R"({"level":"error","service":"keystrel","error":")", 0), 0u) << l;
        }
      }
    }
  }
}

TEST_F(RunnerTest, FailuresTheConsumerReportsWhileRetryingAreErrorEvents) {
  Journal journal;
  FakeConsumer consumer(journal);
  consumer.reports = {Error("failed to subscribe: no stream matches subject"),
                      Wrap("failed to subscribe", Error("maximum consumers limit reached"))};
  consumer.ready->Close();
  TaskGroup background;
  std::mutex mu;
  std::vector<std::string> lines;
  RunConfig config = config_;
  config.Consumer = &consumer;
  RunEnv env;
  env.clock = &clock_;
  env.background = &background;
  env.logSink = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async,
                         [&, ctx = ctx] { return runkit::server::Run(ctx, config, env); });
  ASSERT_TRUE(consumer.started.WaitFor(kWait));
  cancel();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(background.WaitFor(kWait));
  std::vector<Json> events;
  {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      auto j = Json::parse(l);
      if (j["message"] == "NATS consumer error") events.push_back(j);
    }
  }
  ASSERT_EQ(events.size(), 2u) << "one per report, and none when Start ends with its context";
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["error"], "failed to subscribe: no stream matches subject");
  EXPECT_EQ(events[1]["error"], "failed to subscribe: maximum consumers limit reached");
  auto order = journal.Events();
  EXPECT_LT(std::find(order.begin(), order.end(), "consumer reports to") - order.begin(),
            std::find(order.begin(), order.end(), "consumer start") - order.begin())
      << "the reporter is set before Start";
}

TEST_F(RunnerTest, WithoutConsumer) {
  config_.Consumer = nullptr;
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // A readiness wait begun by mistake would show up as a second sleeper; the pause gives it time
  // to appear.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock_.Sleepers(), 1) << "only the heartbeat loop: no readiness wait";
  auto nats = server_.Nats();
  // The server gets a callable check even without a consumer, so it can call it without testing
  // for null.
  ASSERT_TRUE(nats);
  EXPECT_FALSE(nats()) << "no consumer reports not connected";
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result_);
  for (const auto& e : journal_.Events()) EXPECT_EQ(e.find("consumer"), std::string::npos) << e;
  EXPECT_EQ(messages(), (std::vector<std::string>{"Starting keystrel...", "Context cancelled",
                                                  "Shutting down..."}));
}

TEST_F(RunnerTest, WithoutServerOrDependencyCheck) {
  consumer_.ready->Close();
  config_.Server = nullptr;
  start();
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kRegister, 1));
  cancel_();
  ASSERT_TRUE(finished());
  // Must come before the second half, whose run adds server entries to the same journal.
  for (const auto& e : journal_.Events()) EXPECT_EQ(e.find("server"), std::string::npos) << e;

  // The dependency check goes to the server as it is: absent stays absent.
  config_.Server = &server_;
  config_.DependencyCheck = nullptr;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The first run ended by cancelling the fixture's context, so a second run with it would shut
  // down at once. start() picks up the replacement from ctx_.
  ctx_ = ctx;
  lines_.clear();
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  // An empty std::function converts to false, so the server can tell that no check was configured.
  EXPECT_FALSE(server_.Dep());
  cancel();
  ASSERT_TRUE(finished());
}

TEST_F(RunnerTest, SignalsStartTheShutdown) {
  struct Case {
    int signo;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeServer server(journal);
    // A new server for each signal, as the one from the previous round has its started and stopped
    // signals closed already.
    config_.Server = &server;
    consumer_.ready->Close();
    lines_.clear();
    start();
    ASSERT_TRUE(server.started.WaitFor(kWait));
    // The signal may be sent once the runner catches it and not before: the default effect of
    // SIGTERM and SIGINT would end the whole test process.
    ASSERT_TRUE(waitUntil([&] { return catches(c.signo); })) << "signal never taken over";
    ::kill(::getpid(), c.signo);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(result_);
    // The second round depends on this too, as it starts Run again with the same context.
    EXPECT_FALSE(ctx_.Done()) << "Run never ends the caller's context";
    Json e = event("Received shutdown signal");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["signal"], c.name);
    EXPECT_EQ(e["level"], "info");
    auto l = lines();
    // Index 2 is the third line, after "Starting keystrel..." and "NATS consumer ready". The text
    // is checked unparsed so that "signal" is seen to stand between "service" and "time".
    EXPECT_EQ(l[2].rfind(std::string(R"({"level":"info","service":"keystrel","signal":")") +
                             c.name + R"(","time":")",
                         0),
              0u)
        << l[2];
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                        "Received shutdown signal", "Shutting down..."}));
    EXPECT_EQ(registry_.Count(RegistryFake::kUnregister), 1u);
    // Empties the record of requests so that the next round can again expect exactly one
    // withdrawal.
    registry_.Clear();
    EXPECT_FALSE(catches(c.signo)) << "given back after Run";
  }
}

TEST_F(RunnerTest, HeartbeatsStopOnlyAfterTheWithdrawal) {
  consumer_.ready->Close();
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  ASSERT_TRUE(waitUntil([&] { return catches(SIGTERM); }));
  // The withdrawal is held so the test can look at the moment between it and the end.
  registry_.Stall(RegistryFake::kUnregister);
  ::kill(::getpid(), SIGTERM);
  // The request has reached the registry but gets no answer yet, so the checks below look at a
  // shutdown that is held in this step.
  ASSERT_TRUE(registry_.WaitForCount(RegistryFake::kUnregister, 1));
  EXPECT_TRUE(server_.stopped.Closed()) << "server stopped before the withdrawal";
  EXPECT_FALSE(consumer_.IsConnected()) << "consumer closed before the withdrawal";
  EXPECT_EQ(done_.wait_for(50ms), std::future_status::timeout) << "Run waits for withdrawal";
  EXPECT_EQ(clock_.Sleepers(), 1) << "the heartbeat loop still runs during the withdrawal";
  // Lets the held withdrawal finish. Run can't return until then, so finished() would time out
  // without it.
  registry_.Release();
  ASSERT_TRUE(finished());
  EXPECT_EQ(clock_.Sleepers(), 0) << "heartbeats stopped when Run returns";
}

// Three failures in one run: registering, stopping the server and withdrawing. Each leaves a
// warning and the next step still follows, so Run ends with success and the message list shows the
// full shutdown.
TEST_F(RunnerTest, RegistryAndServerFailuresOnlyWarn) {
  consumer_.ready->Close();
  config_.RegistryURL = "http://127.0.0.1:1";  // nothing listens there
  server_.stopError = Error("close tcp: broken");
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result_);
  Json reg = event("Failed to register with engine - service can still run");
  ASSERT_FALSE(reg.is_null()) << ::testing::PrintToString(messages());
  EXPECT_EQ(reg["level"], "warn");
  // Just the prefix is compared, because the rest comes from the failed connection. The server's
  // error is compared in full, as the fake supplies it.
  EXPECT_EQ(reg["error"].get<std::string>().rfind("failed to register service: ", 0), 0u);
  Json stop = event("Failed to stop HTTP server");
  ASSERT_FALSE(stop.is_null());
  EXPECT_EQ(stop["error"], "close tcp: broken");
  Json unreg = event("Failed to unregister");
  ASSERT_FALSE(unreg.is_null());
  EXPECT_EQ(unreg["error"].get<std::string>().rfind("failed to unregister service: ", 0), 0u);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Starting keystrel...", "NATS consumer ready",
                                      "Failed to register with engine - service can still run",
                                      "Context cancelled", "Shutting down...",
                                      "Failed to stop HTTP server", "Failed to unregister"}));
}

TEST_F(RunnerTest, RegistrationRejectedIsAWarning) {
  consumer_.ready->Close();
  // Here the registry answers, but with a refusal, so the logged error names the status. The
  // setting covers the register call alone, and the withdrawal brings no warning.
  registry_.SetStatus(RegistryFake::kRegister, 500);
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  cancel_();
  ASSERT_TRUE(finished());
  EXPECT_EQ(event("Failed to register with engine - service can still run")["error"],
            "registration failed with status: 500");
  EXPECT_FALSE(logged("Failed to unregister"));
}

TEST_F(RunnerTest, CancelledWithdrawalContextIsNotUsed) {
  // The context is already over when the shutdown starts; the withdrawal still goes out.
  consumer_.ready->Close();
  start();
  ASSERT_TRUE(server_.started.WaitFor(kWait));
  cancel_();
  ASSERT_TRUE(finished());
  // A withdrawal sent with the cancelled context would fail before reaching the registry; exactly
  // one request shows that it uses another.
  EXPECT_EQ(registry_.Count(RegistryFake::kUnregister), 1u);
  EXPECT_FALSE(logged("Failed to unregister"));
}

}  // namespace
}  // namespace runkit::server
