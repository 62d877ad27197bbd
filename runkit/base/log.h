// The plain line log: standard error, one line per message, each prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". Lines go to standard error through one writer thread
// (runkit/base/batched_writer.h), whole and in order, so lines of different threads never
// interleave; under load the lines of a few milliseconds share one write(2). No levels. Never
// pass a secret to it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace runkit {

// Writes one line: prefix + message + "\n". Control characters inside the message (other than
// the tab) are written as "\n", "\r" or "\xHH", so every message stays on its one line.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// How many bytes of a text from outside (a command's identifier, a subject) a log line shows.
inline constexpr size_t kLoggedTextBytes = 128;

// `text` as a log line shows it: whole when it has at most `most` bytes, else its first `most`
// bytes (fewer, so as not to split a UTF-8 sequence) followed by "... (<size> bytes)". A command
// can carry identifiers of any length; a line must stay readable and its size bounded.
std::string Shortened(std::string_view text, size_t most = kLoggedTextBytes);

// Writes `bytes` to file descriptor `fd` in as few write(2) calls as the kernel allows
// (one for anything a pipe or terminal takes whole).
void WriteAll(int fd, std::string_view bytes);

// Hands whole lines to standard error's writer. Both logs write through it.
void WriteStandardError(std::string_view lines);

// Returns once everything handed to standard error's writer has been written. Called before an
// exit that skips the exit handlers (std::_Exit); a normal exit writes what is pending by itself.
void FlushStandardError();

// Redirects the plain line log (and, while it lives, nothing else) into memory. For tests:
// construct one, run the code, read Text(). Only one may live at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction, full lines with their prefixes.
  std::string Text();

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace runkit
