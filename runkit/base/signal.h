// Signal: a one-shot event that carries no value. Once closed it stays closed; any number of
// threads may wait on it. The form in which keystrel hands out "ready" notifications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace runkit {

class Signal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True when the signal is closed within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace runkit
