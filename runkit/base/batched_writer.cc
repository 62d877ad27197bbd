#include "runkit/base/batched_writer.h"

#include <signal.h>

#include "runkit/base/log.h"

namespace runkit {

BatchedWriter::BatchedWriter(int fd, std::chrono::nanoseconds window, size_t maxPending)
    : fd_(fd), window_(window), maxPending_(maxPending) {
  thread_ = std::thread([this] { run(); });
}

BatchedWriter::~BatchedWriter() { Close(); }

void BatchedWriter::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_) {
    // The thread is gone: write at once, still one caller at a time.
    WriteAll(fd_, bytes);
    appended_ += bytes.size();
    written_ += bytes.size();
    return;
  }
  drained_.wait(lock, [&] { return pending_.size() < maxPending_ || closed_; });
  pending_.append(bytes);
  appended_ += bytes.size();
  bool wake = idle_;
  idle_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void BatchedWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  if (written_ >= target) return;
  ++flushing_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target; });
  --flushing_;
}

void BatchedWriter::Close() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BatchedWriter::run() {
  // Signals go to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stop_) break;
      idle_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || stop_; });
      idle_ = false;
      continue;
    }
    spare_.clear();
    pending_.swap(spare_);
    lock.unlock();
    WriteAll(fd_, spare_);
    lock.lock();
    written_ += spare_.size();
    drained_.notify_all();
    // Lines that arrive in the window go out together in the next write.
    wake_.wait_for(lock, window_, [&] { return stop_ || flushing_ > 0; });
  }
  closed_ = true;
  drained_.notify_all();
}

}  // namespace runkit
