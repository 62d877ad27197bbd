/*
 * Runs each task on its own thread and counts the unfinished ones under the mutex; ended threads
 * stay in the list until the destructor joins them.
 */
#include "runkit/server/task_group.h"

namespace runkit::server {

TaskGroup::~TaskGroup() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining with the mutex held would deadlock, since an ending task needs it.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TaskGroup::Go(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard l(mu_);
    --running_;
    cv_.notify_all();
  });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

int TaskGroup::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace runkit::server
