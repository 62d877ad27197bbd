#include "runkit/server/runner.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

#include "runkit/registry/client.h"
#include "runkit/server/signals.h"

namespace runkit::server {
namespace {

TaskGroup& processTasks() {
  static TaskGroup* tasks = new TaskGroup();  // never destroyed: its threads may outlive main
  return *tasks;
}

// True when `err` is the very error value `ctx` ended with; a wrapping of it is a different
// error and does not count.
bool isContextsOwnError(const Context& ctx, const Error& err) {
  std::optional<Error> own = ctx.Err();
  return own && err.cause() == nullptr && err.Is(*own);
}

void startConsumer(const Context& ctx, CommandSource* consumer, std::shared_ptr<StructuredLog> log,
                   TaskGroup& tasks) {
  consumer->ReportErrorsTo([log](const Error& e) { log->Error("NATS consumer error", e); });
  tasks.Go([ctx, consumer, log] {
    Status st = consumer->Start(ctx);
    if (!st && !isContextsOwnError(ctx, st.error())) log->Error("NATS consumer error", st.error());
  });
}

// Waits, on `clock`, until the consumer's readiness signal fires or kReadinessWait passes.
bool waitReady(CommandSource* consumer, Clock& clock) {
  SignalPtr ready = consumer->Ready();
  auto [waitCtx, readyNow] = WithCancel(Context::Background());
  std::atomic<bool> done{false};
  // The signal cannot wake a clock sleep, so a helper turns the signal into a cancellation.
  std::jthread watcher([&, readyNow = readyNow] {
    while (!done.load()) {
      if (ready && ready->WaitFor(std::chrono::milliseconds(20))) {
        readyNow();
        return;
      }
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool timedOut = clock.Sleep(waitCtx, kReadinessWait);
  done = true;
  watcher.join();
  return !timedOut;
}

}  // namespace

Status Run(const Context& ctx, const RunConfig& in, const RunEnv& env) {
  const RunConfig config = in;
  Clock& clock = env.clock ? *env.clock : SystemClock();
  TaskGroup& background = env.background ? *env.background : processTasks();
  auto log = std::make_shared<StructuredLog>(config.ServiceName, clock, env.logSink);

  log->Info(fmt::format("Starting {}...", config.ServiceName));

  if (config.Consumer) {
    startConsumer(ctx, config.Consumer, log, background);
    if (waitReady(config.Consumer, clock)) {
      log->Info("NATS consumer ready");
    } else {
      log->Warn("Consumer readiness timeout, continuing anyway");
    }
  }

  auto registry = registry::NewClient(config.RegistryURL, config.ServiceName, config.ServiceType,
                                      config.Endpoint, config.Metadata, clock);
  if (Status st = registry->Register(ctx); !st) {
    log->Warn("Failed to register with engine - service can still run", st.error());
  }

  // The client itself declines a non-positive interval (and says so on the plain log).
  std::jthread heartbeat([&registry, ctx, interval = config.HeartbeatInterval] {
    registry->StartHeartbeat(ctx, interval);
  });
  // The heartbeat loop ends on every way out of Run, before its thread is joined.
  struct StopHeartbeat {
    registry::Client& client;
    std::jthread& thread;
    void now() {
      client.Stop();
      if (thread.joinable()) thread.join();
    }
    ~StopHeartbeat() { now(); }
  } stopHeartbeat{*registry, heartbeat};

  const Time startTime = clock.Now();

  std::jthread serverTask;
  if (config.Server) {
    CommandSource* consumer = config.Consumer;
    auto natsConnected = [consumer] { return consumer != nullptr && consumer->IsConnected(); };
    serverTask = std::jthread(
        [server = config.Server, startTime, natsConnected, depCheck = config.DependencyCheck] {
          server->Start(startTime, natsConnected, depCheck);
        });
  }

  // Held until Run returns, so that a second signal during shutdown is absorbed too.
  auto watch = SignalWatch::New();
  if (!watch) log->Error("Failed to take over termination signals", watch.error());
  std::optional<int> signo;
  if (watch) {
    signo = (*watch)->Wait(ctx);
  } else {
    ctx.Wait();
  }
  if (signo) {
    log->InfoSignal("Received shutdown signal", SignalName(*signo));
  } else {
    log->Info("Context cancelled");
  }

  log->Info("Shutting down...");
  if (config.Consumer) (void)config.Consumer->Close();
  if (config.Server) {
    if (Status st = config.Server->Stop(); !st) log->Warn("Failed to stop HTTP server", st.error());
  }
  // A fresh context: a cancelled `ctx` must not cut the withdrawal short.
  if (Status st = registry->Unregister(Context::Background()); !st) {
    log->Warn("Failed to unregister", st.error());
  }
  stopHeartbeat.now();
  if (serverTask.joinable()) serverTask.join();
  return Ok();
}

}  // namespace runkit::server
