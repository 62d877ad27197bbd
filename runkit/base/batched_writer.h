// A writer that takes whole lines from any thread and writes them to a file descriptor from a
// thread of its own, gathering what arrives within a short window into one write(2). The line
// logs use it for standard error, so that a command's log lines cost the command no system
// call: at a steady load the writer makes one write per window instead of one per line.
//
// Bytes handed over are written in the order Write was called, each call's bytes together, and
// never interleaved with another call's. When nothing else is pending, a line is written at once.
// When the descriptor does not keep up (a full pipe), Write blocks once more than a bounded
// amount is pending, as a blocking write would. Flush returns when everything handed over before
// it has been written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace runkit {

class BatchedWriter {
 public:
  static constexpr auto kDefaultWindow = std::chrono::milliseconds(5);
  static constexpr size_t kDefaultMaxPending = 1 << 20;

  // Writes to `fd`, which it does not own. After each write the writer waits `window` before the
  // next, so that lines arriving meanwhile go out together.
  explicit BatchedWriter(int fd, std::chrono::nanoseconds window = kDefaultWindow,
                         size_t maxPending = kDefaultMaxPending);
  // Writes what is pending, then stops the thread.
  ~BatchedWriter();
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  void Write(std::string_view bytes);
  void Flush();
  // Writes what is pending and stops the thread. Later calls to Write write at once, from the
  // caller's thread.
  void Close();

 private:
  void run();

  const int fd_;
  const std::chrono::nanoseconds window_;
  const size_t maxPending_;
  std::mutex mu_;
  std::condition_variable wake_;     // the writer: something is pending, a flush, or stop
  std::condition_variable drained_;  // producers: a batch went out
  std::string pending_;
  std::string spare_;      // the last batch's buffer, kept for its capacity
  bool idle_ = false;      // the writer waits for something pending and must be woken
  bool stop_ = false;      // Close was called
  bool closed_ = false;    // the thread has ended; Write writes at once
  int flushing_ = 0;       // callers in Flush: the writer skips its window
  uint64_t appended_ = 0;  // bytes handed over so far
  uint64_t written_ = 0;   // of those, the bytes written
  std::thread thread_;
};

}  // namespace runkit
