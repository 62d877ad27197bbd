// StructuredLog: the service runner's log. One JSON object per line, members in the order
// "level", "service", then "error" or "signal" when the event carries one, "time" (local time,
// RFC 3339 to whole seconds) and "message". Each line reaches its sink in one piece, so lines
// written by different threads never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runkit/base/clock.h"
#include "runkit/base/error.h"

namespace runkit::server {

class StructuredLog {
 public:
  // Receives each complete line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to `sink`, or to standard error (one write per line) when `sink` is empty. Times
  // are read from `clock`, which must outlive the log.
  StructuredLog(std::string service, Clock& clock, Sink sink = {});

  void Info(std::string_view message);
  void Warn(std::string_view message);
  void Warn(std::string_view message, const Error& error);
  void Error(std::string_view message, const runkit::Error& error);
  // An info event carrying the name of the signal that arrived.
  void InfoSignal(std::string_view message, std::string_view signal);

  // The line for one event, without writing it. `extraKey` is "error", "signal" or empty.
  std::string Format(std::string_view level, std::string_view extraKey, std::string_view extraValue,
                     std::string_view message);

 private:
  void write(std::string_view level, std::string_view extraKey, std::string_view extraValue,
             std::string_view message);

  const std::string service_;
  Clock& clock_;
  const Sink sink_;
};

}  // namespace runkit::server
