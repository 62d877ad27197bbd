#include "runkit/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "runkit/base/batched_writer.h"
#include "runkit/base/clock.h"
#include "runkit/base/time.h"

namespace runkit {
namespace {

std::mutex g_sinkMu;
std::function<void(std::string_view)> g_sink;  // empty: standard error
std::atomic<bool> g_hasSink{false};

bool isEscapedControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends `message` with every control character but the tab written as an escape, so that
// text from outside (a command's fields, an error from a peer) can neither end the line early
// nor forge a line of its own.
void appendOneLine(std::string& line, std::string_view message) {
  size_t from = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (!isEscapedControl(c)) continue;
    line.append(message.substr(from, i - from));
    switch (c) {
      case '\n':
        line.append("\\n");
        break;
      case '\r':
        line.append("\\r");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        line.append("\\x");
        line.push_back(kHex[c >> 4]);
        line.push_back(kHex[c & 0xf]);
      }
    }
    from = i + 1;
  }
  line.append(message.substr(from));
}

// Standard error's writer, made at the first line. It is never destroyed, so that a line logged
// during the exit (by another thread, or a static destructor) still finds it; an exit handler
// writes what is pending and ends its thread, after which lines are written at once.
BatchedWriter& standardError() {
  static BatchedWriter* writer = [] {
    auto* w = new BatchedWriter(2);
    std::atexit([] { standardError().Close(); });
    return w;
  }();
  return *writer;
}

}  // namespace

void WriteStandardError(std::string_view lines) { standardError().Write(lines); }

void FlushStandardError() { standardError().Flush(); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

std::string Shortened(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  size_t cut = most;
  // Back off over UTF-8 continuation bytes to the start of the sequence they belong to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

void LogLine(std::string_view message) {
  std::string line = FormatLogPrefix(SystemClock().Now());
  appendOneLine(line, message);
  line.push_back('\n');
  if (g_hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sinkMu);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  WriteStandardError(line);
}

LogCapture::LogCapture() {
  std::lock_guard lock(g_sinkMu);
  g_sink = [this](std::string_view line) {
    std::lock_guard l(mu_);
    text_.append(line);
  };
  g_hasSink.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_sinkMu);
  g_sink = nullptr;
  g_hasSink.store(false, std::memory_order_release);
}

std::string LogCapture::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace runkit
