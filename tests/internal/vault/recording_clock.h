// A fake clock that remembers every sleep asked of it, for the tests of the Vault adapter's
// and the Vault store's waits: each sleep's length is exact, and a test lets one run out.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runkit/base/clock.h"
#include "runkit/base/time.h"
#include "tests/support/wait.h"

namespace keystrel::vault {

constexpr int64_t kStart = 1'700'000'000;

// A fake clock that remembers every sleep asked of it, so that periods and waits are exact.
class RecordingClock : public runkit::FakeClock {
 public:
  RecordingClock() : FakeClock(runkit::Time::FromUnix(kStart)) {}

  bool Sleep(const runkit::Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    return FakeClock::Sleep(ctx, d);
  }

  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Waits until the `n`th sleep (from 1) has begun and its sleeper is asleep; its length.
  std::optional<std::chrono::nanoseconds> WaitForSleep(size_t n) {
    auto until = std::chrono::steady_clock::now() + testing::kWait;
    while (std::chrono::steady_clock::now() < until) {
      auto sleeps = Sleeps();
      if (sleeps.size() >= n && Sleepers() >= 1) return sleeps[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Lets the `n`th sleep run out; false when it never began.
  bool Finish(size_t n) {
    auto d = WaitForSleep(n);
    if (!d) return false;
    Advance(*d);
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace keystrel::vault
