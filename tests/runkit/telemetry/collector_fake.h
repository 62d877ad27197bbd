// Trace collector fakes for tests and benchmarks.
//
// CollectorFake: an OTLP/HTTP receiver on 127.0.0.1 at a free port (plain HTTP, or TLS with the
// given certificate). It records every request (any method and path) and answers each with the
// next scripted answer, or 200 "{}" when none is left. Spans() flattens the JSON of every
// export request received, each span with its resource and scope.
//
// SilentCollector: accepts connections and never answers; for time-out and shutdown tests.
//
// Thread-safe: any thread may script answers or read the record while requests arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runkit/base/json.h"

namespace keystrel::testing {

struct CollectorRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of header `name` (any letter case), or "" when absent.
  std::string Header(std::string_view name) const;
};

// One span as exported, with the resource and scope of its envelope.
struct ExportedSpan {
  runkit::Json span;
  runkit::Json resource;  // the "resource" object
  std::string resource_schema_url;
  runkit::Json scope;  // the "scope" object
  std::string scope_schema_url;

  std::string Name() const { return span.value("name", ""); }
  // The AnyValue of span attribute `key`, or null.
  runkit::Json Attr(std::string_view key) const;
  // The AnyValue of resource attribute `key`, or null.
  runkit::Json ResourceAttr(std::string_view key) const;
};

// {"stringValue": s} and {"intValue": "n"}, the forms attribute values take in OTLP JSON.
runkit::Json StringValue(std::string_view s);
runkit::Json IntValue(int64_t n);

struct TlsFiles {
  std::string cert;  // PEM certificate chain of the server
  std::string key;   // its PEM key
};

class CollectorFake {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // Starts serving at once. Throws std::runtime_error when it cannot.
  explicit CollectorFake(const TlsFiles* tls = nullptr);
  ~CollectorFake();
  CollectorFake(const CollectorFake&) = delete;
  CollectorFake& operator=(const CollectorFake&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string URL() const;

  // Appends answers for the next requests, in order.
  void Script(std::vector<Answer> answers);

  // With false, requests are only counted (for long benchmark runs); Requests() and Spans()
  // then see nothing new.
  void KeepRequests(bool keep);
  // Requests received so far, kept or not.
  size_t RequestCount() const;

  std::vector<CollectorRequest> Requests() const;
  // The spans of every request received so far, in arrival order.
  std::vector<ExportedSpan> Spans() const;
  // Blocks (at most `timeout`) until at least `n` requests (or spans) arrived.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class SilentCollector {
 public:
  SilentCollector();  // throws std::runtime_error when no port can be bound
  ~SilentCollector();
  SilentCollector(const SilentCollector&) = delete;
  SilentCollector& operator=(const SilentCollector&) = delete;

  std::string URL() const;
  // Connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The spans found in one export request body (empty when it is not one).
std::vector<ExportedSpan> SpansOf(const runkit::Json& request);

}  // namespace keystrel::testing
