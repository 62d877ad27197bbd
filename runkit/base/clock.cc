/*
 * Supplies the two clocks behind the Clock interface. The real one sleeps by waiting on the
 * context, so cancellation cuts a sleep short. The fake one keeps its time under a mutex, and
 * sleepers recheck it whenever Advance signals or a short poll ends.
 */
#include "runkit/base/clock.h"

namespace runkit {
namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return Time::FromSystem(std::chrono::system_clock::now()); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds(0)) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // The wake time is fixed on entry, so advances add up: a sleep of 10 s ends after steps of 4 s
  // and 6 s.
  const int64_t wake = now_.UnixNano() + d.count();
  ++sleepers_;
  // Wakes WaitForSleepers, which waits on the same condition variable.
  cv_.notify_all();
  bool full = true;
  while (now_.UnixNano() < wake) {
    if (ctx.Done()) {
      full = false;
      break;
    }
    // The context's own wake-up is not ours to hear, so look at it every few milliseconds.
    cv_.wait_for(lock, std::chrono::milliseconds(2));
  }
  --sleepers_;
  cv_.notify_all();
  return full && !ctx.Done();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = Time::FromUnix(now_.sec, int64_t(now_.nsec) + d.count());
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace runkit
