// OtlpHttpExporter: sends spans to a trace collector as OTLP/HTTP JSON export requests (POST,
// "Content-Type: application/json") through runkit/http, with TLS verified for https.
//
// Each Export runs under the earlier of the caller's context and the exporter's time-out.
// Answers 429, 502, 503 and 504 and transport failures other than TLS ones are retried with
// jittered exponential back-off (waiting at least what a Retry-After header asks), for as long
// as the wait still ends before the deadline; any other failure status, and a 2xx partial
// success, are final. Its own requests are not traced.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "runkit/base/clock.h"
#include "runkit/base/time.h"
#include "runkit/http/client.h"
#include "runkit/telemetry/span_processor.h"

namespace runkit::telemetry {

// The collector's base URL when OTEL_EXPORTER_OTLP_ENDPOINT is not set.
inline constexpr std::string_view kDefaultEndpoint = "http://localhost:4318";

struct OtlpHttpExporterOptions {
  std::string url = std::string(kDefaultEndpoint) + "/v1/traces";  // where requests go
  http::Headers headers;  // sent with every request (may hold credentials: never logged)
  http::TlsSettings tls;  // for https; peers are always verified
  // Bound of one Export, retries included; zero leaves only the caller's context.
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds initialBackoff{1000};
  std::chrono::milliseconds maxBackoff{5000};
  Clock* clock = &SystemClock();  // retry waits and Retry-After dates; not owned
};

// The traces URL for a base endpoint: its path with one trailing "/" removed, followed by
// "/v1/traces"; credentials kept, query and fragment dropped. nullopt when `base` is not an
// http(s) URL with a host.
std::optional<std::string> TracesURLFromBase(std::string_view base);

// The options the standard variables give: the URL from OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
// (used as given; "/" added when it has no path), else from OTEL_EXPORTER_OTLP_ENDPOINT
// (TracesURLFromBase), else kDefaultEndpoint's; headers from OTEL_EXPORTER_OTLP_HEADERS with
// OTEL_EXPORTER_OTLP_TRACES_HEADERS merged over them by name ("k=v,k2=v2", values
// percent-decoded; members that do not read are skipped with a warning that does not show
// them); the time-out in integer milliseconds from OTEL_EXPORTER_OTLP(_TRACES)_TIMEOUT; the
// trust and client certificate files from OTEL_EXPORTER_OTLP(_TRACES)_CERTIFICATE,
// _CLIENT_CERTIFICATE and _CLIENT_KEY.
// Fails with "invalid endpoint URL in <variable>: want http(s)://host[:port][/path]" (the URL
// itself is not repeated: it may hold credentials).
Result<OtlpHttpExporterOptions> OtlpHttpExporterOptionsFromEnv();

// The delay a Retry-After value asks for: whole seconds, or an HTTP date (taken relative to
// `now`, never negative). nullopt when the value is empty or reads as neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, Time now);

class OtlpHttpExporter final : public SpanExporter {
 public:
  Status Export(const Context& ctx, std::span<const SpanData> spans) override;
  void Shutdown() override { shutDown_ = true; }

  const OtlpHttpExporterOptions& options() const { return options_; }

 private:
  friend Result<std::unique_ptr<OtlpHttpExporter>> NewOtlpHttpExporter(const Context&,
                                                                       OtlpHttpExporterOptions);
  OtlpHttpExporter(OtlpHttpExporterOptions options, std::string shownUrl);
  std::chrono::nanoseconds jittered(std::chrono::nanoseconds d);

  const OtlpHttpExporterOptions options_;
  const std::string shownUrl_;  // the URL without credentials, for messages
  std::atomic<bool> shutDown_{false};
  std::minstd_rand jitter_;
};

// Checks the options (an http(s) URL with a host; readable certificate files) and builds the
// exporter. Fails with the error of `ctx` when it has already ended, "invalid endpoint URL",
// or "cannot read <file>: <reason>".
Result<std::unique_ptr<OtlpHttpExporter>> NewOtlpHttpExporter(const Context& ctx,
                                                              OtlpHttpExporterOptions options);

}  // namespace runkit::telemetry
