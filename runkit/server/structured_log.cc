#include "runkit/server/structured_log.h"

#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/base/time.h"

namespace runkit::server {
namespace {

// Plain JSON escaping (quotes, backslashes, control characters); bytes that are not UTF-8 become
// U+FFFD so that a stray byte in an error text cannot make the whole line unreadable.
void appendString(std::string& out, std::string_view s) {
  // The -1 keeps the dump on one line; the default error handler would throw on invalid UTF-8
  // instead of replacing it.
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma and later
  // ones do.
  if (out.size() > 1) out += ',';
  appendString(out, key);
  out += ':';
  appendString(out, value);
}

}  // namespace

StructuredLog::StructuredLog(std::string service, Clock& clock, Sink sink)
    : service_(std::move(service)), clock_(clock), sink_(std::move(sink)) {}

void StructuredLog::Info(std::string_view message) { write("info", "", "", message); }

void StructuredLog::Warn(std::string_view message) { write("warn", "", "", message); }

void StructuredLog::Warn(std::string_view message, const runkit::Error& error) {
  write("warn", "error", error.message(), message);
}

void StructuredLog::Error(std::string_view message, const runkit::Error& error) {
  write("error", "error", error.message(), message);
}

void StructuredLog::InfoSignal(std::string_view message, std::string_view signal) {
  write("info", "signal", signal, message);
}

std::string StructuredLog::Format(std::string_view level, std::string_view extraKey,
                                  std::string_view extraValue, std::string_view message) {
  Time now = clock_.Now();
  // Dropping the nanoseconds keeps a fraction out of the printed time.
  Time whole{now.sec, 0};
  std::string line = "{";
  appendMember(line, "level", level);
  appendMember(line, "service", service_);
  // The key decides, not the value: an error with an empty message still yields "error":"".
  if (!extraKey.empty()) appendMember(line, extraKey, extraValue);
  appendMember(line, "time", FormatRFC3339Nano(whole, LocalOffsetSeconds(whole)));
  appendMember(line, "message", message);
  line += "}\n";
  return line;
}

void StructuredLog::write(std::string_view level, std::string_view extraKey,
                          std::string_view extraValue, std::string_view message) {
  std::string line = Format(level, extraKey, extraValue, message);
  if (sink_) {
    sink_(line);
  } else {
    WriteStandardError(line);
  }
}

}  // namespace runkit::server
