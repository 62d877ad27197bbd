// The clock seam: every timing of keystrel that tests care about (heartbeats, token renewal,
// readiness waits, "timestamp" outputs) reads time and sleeps through a Clock, so that tests
// of minutes run in milliseconds with FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runkit/base/context.h"
#include "runkit/base/time.h"

namespace runkit {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual Time Now() = 0;
  // Sleeps for `d` or until `ctx` ends, whichever comes first. Returns true when the whole
  // time passed, false when the context ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock of the host. Never destroyed; safe from any thread.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance moves past their wake time or
// their context ends. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'700'000'000));
  Time Now() override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  // Moves the clock forward and wakes the sleepers whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // Number of threads inside Sleep right now.
  int Sleepers();
  // Blocks (real time, at most `timeout`) until at least `n` threads sleep; true when they do.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleepers_ = 0;
};

}  // namespace runkit
