// TaskGroup: threads that may outlive the call that started them, joined by their owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace runkit::server {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins every task; blocks until all have ended.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread.
  void Go(std::function<void()> task);

  // Waits at most `timeout` until every task has ended; true when they have.
  bool WaitFor(std::chrono::nanoseconds timeout);

  // Number of tasks still running.
  int Running();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace runkit::server
