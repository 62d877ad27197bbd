#include "runkit/telemetry/otlp_http_exporter.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "runkit/base/ascii.h"
#include "runkit/base/integer.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/base/percent.h"
#include "runkit/base/split.h"
#include "runkit/http/client.h"
#include "runkit/telemetry/env.h"
#include "runkit/telemetry/otlp_json.h"
#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/url.h"

namespace runkit::telemetry {
namespace {

constexpr std::string_view kTracesPath = "/v1/traces";
constexpr size_t kMaxParsedResponse = 4 << 20;  // larger answers are not read
constexpr size_t kMaxShownMessage = 256;

// Merges the "k=v,k2=v2" members of variable `name` into `headers` (by name, any letter case).
void MergeHeaders(const char* name, http::Headers& headers) {
  std::string text = EnvValue(name);
  bool skipped = false;
  for (std::string_view member : SplitList(text, ',', TrimAsciiSpace)) {
    size_t eq = member.find('=');
    std::string_view key = eq == std::string_view::npos ? "" : TrimAsciiSpace(member.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = PercentDecode(TrimAsciiSpace(member.substr(eq + 1)));
    // A decoded CR, LF or other control byte would let the value write headers of its own.
    bool ok = IsHttpToken(key) && value && std::none_of(value->begin(), value->end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
              });
    if (ok) {
      std::erase_if(headers, [&](const auto& h) { return EqualFoldAscii(h.first, key); });
      headers.emplace_back(std::string(key), std::move(*value));
    } else {
      skipped = true;
    }
  }
  if (skipped) Logf("Warning: ignoring malformed members of {}", name);
}

std::optional<std::chrono::milliseconds> TimeoutFromEnv() {
  const char* name = "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT";
  std::string text = EnvValue(name);
  if (text.empty()) text = EnvValue(name = "OTEL_EXPORTER_OTLP_TIMEOUT");
  if (text.empty()) return std::nullopt;
  std::string_view t = TrimAsciiSpace(text);
  std::optional<uint64_t> ms = t.size() <= 12 ? ParseUint64(t) : std::nullopt;
  if (!ms) {
    Logf("Warning: ignoring {}: not a whole number of milliseconds", name);
    return std::nullopt;
  }
  return std::chrono::milliseconds(*ms);
}

bool Retryable(long status) {
  // Rate limiting and gateway or availability errors may pass; other statuses, 500 included, are
  // final.
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// TLS failures (an untrusted or mismatched certificate) do not heal by trying again.
bool IsTlsFailure(const Error& e) {
  // Goes by the wording of the error, with case, so it depends on the transport's messages
  // containing one of these words.
  const std::string& m = e.message();
  return m.find("SSL") != std::string::npos || m.find("certificate") != std::string::npos;
}

// "400 Bad Request: <message>" with the collector's own explanation when it gave one.
std::string DescribeStatus(const http::Response& resp) {
  std::string out = "HTTP status " + std::to_string(resp.status);
  // Here and below, a body that cannot be used still leaves the plain status as the description;
  // with a message the result reads like "HTTP status 400: bad span".
  if (resp.body.empty() || resp.body.size() > kMaxParsedResponse) return out;
  auto parsed = ParseJSON(resp.body);
  if (!parsed || !parsed->is_object()) return out;
  auto it = parsed->find("message");
  if (it == parsed->end() || !it->is_string()) return out;
  std::string message = it->get<std::string>();
  // Cut before sanitizing: the limit counts bytes and may split a UTF-8 character, which
  // SanitizeUTF8 then repairs.
  if (message.size() > kMaxShownMessage) message.resize(kMaxShownMessage);
  return out + ": " + SanitizeUTF8(message);
}

// A 2xx answer may still say that the collector rejected some spans; that is final, so it
// is only reported.
void ReportPartialSuccess(const http::Response& resp) {
  if (resp.body.empty() || resp.body.size() > kMaxParsedResponse) return;
  auto parsed = ParseJSON(resp.body);
  if (!parsed || !parsed->is_object()) return;
  auto ps = parsed->find("partialSuccess");
  if (ps == parsed->end() || !ps->is_object()) return;
  std::string rejected = "0";
  if (auto r = ps->find("rejectedSpans"); r != ps->end()) {
    // The protobuf JSON mapping writes 64-bit integers as strings, but plain numbers are taken
    // too.
    if (r->is_string()) rejected = r->get<std::string>();
    if (r->is_number_integer()) rejected = std::to_string(r->get<int64_t>());
  }
  std::string message;
  if (auto m = ps->find("errorMessage"); m != ps->end() && m->is_string()) {
    message = m->get<std::string>();
  }
  // An empty partialSuccess object is a full success. A message with zero rejected spans is still
  // logged.
  if (rejected == "0" && message.empty()) return;
  if (message.size() > kMaxShownMessage) message.resize(kMaxShownMessage);
  Logf("traces export: partial success: {} spans rejected: {}", SanitizeUTF8(rejected),
       SanitizeUTF8(message));
}

Status CheckReadable(const std::string& path) {
  // An empty path means the option is not set, so there is nothing to check.
  if (path.empty()) return Ok();
  if (::access(path.c_str(), R_OK) != 0) {
    return Fail(Errorf("cannot read {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

std::optional<std::string> TracesURLFromBase(std::string_view base) {
  std::optional<URLParts> u = ParseURL(base);
  if (!u) return std::nullopt;
  std::string path = u->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string authority = u->userinfo.empty() ? "" : u->userinfo + "@";
  authority += u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (u->explicitPort) authority += ":" + std::to_string(u->port);
  return u->scheme + "://" + authority + path + std::string(kTracesPath);
}

Result<OtlpHttpExporterOptions> OtlpHttpExporterOptionsFromEnv() {
  OtlpHttpExporterOptions o;
  if (std::string traces = EnvValue("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); !traces.empty()) {
    std::optional<URLParts> u = ParseURL(traces);
    if (!u) {
      return Fail(
          "invalid endpoint URL in OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: want "
          "http(s)://host[:port][/path]");
    }
    o.url = traces;
    if (u->path.empty()) {
      size_t q = o.url.find_first_of("?#", o.url.find("://") + 3);
      o.url.insert(q == std::string::npos ? o.url.size() : q, "/");
    }
  } else if (std::string base = EnvValue("OTEL_EXPORTER_OTLP_ENDPOINT"); !base.empty()) {
    std::optional<std::string> url = TracesURLFromBase(base);
    if (!url) {
      return Fail(
          "invalid endpoint URL in OTEL_EXPORTER_OTLP_ENDPOINT: want "
          "http(s)://host[:port][/path]");
    }
    o.url = *url;
  }
  MergeHeaders("OTEL_EXPORTER_OTLP_HEADERS", o.headers);
  MergeHeaders("OTEL_EXPORTER_OTLP_TRACES_HEADERS", o.headers);
  if (auto timeout = TimeoutFromEnv()) o.timeout = *timeout;
  o.tls.caFile =
      EnvValue("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE");
  o.tls.clientCert = EnvValue("OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE",
                              "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE");
  o.tls.clientKey =
      EnvValue("OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "OTEL_EXPORTER_OTLP_CLIENT_KEY");
  return o;
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, Time now) {
  value = TrimAsciiSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(*ParseUint64(value));
  }
  std::string text(value);
  struct tm tm {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  int64_t at = ::timegm(&tm);
  int64_t deltaNs = at * 1'000'000'000 - now.UnixNano();
  return std::chrono::nanoseconds(std::max<int64_t>(0, deltaNs));
}

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpExporterOptions options, std::string shownUrl)
    : options_(std::move(options)),
      shownUrl_(std::move(shownUrl)),
      jitter_(std::random_device{}()) {}

std::chrono::nanoseconds OtlpHttpExporter::jittered(std::chrono::nanoseconds d) {
  // Between 0.8 and 1.2 times the back-off, so that many processes do not retry in step.
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return std::chrono::nanoseconds(int64_t(double(d.count()) * factor(jitter_)));
}

Status OtlpHttpExporter::Export(const Context& ctx, std::span<const SpanData> spans) {
  if (shutDown_) return Fail("exporter shut down");
  if (spans.empty()) return Ok();

  http::Request req;
  req.method = "POST";
  req.url = options_.url;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", fmt::format("runkit-otlp-exporter/{} (cpp)", kSdkVersion)}};
  for (const auto& h : options_.headers) {
    if (!EqualFoldAscii(h.first, "Content-Type")) req.headers.push_back(h);
  }
  req.body = EncodeExportRequest(spans);
  req.hasBody = true;
  req.tls = options_.tls;
  req.observe = false;

  Context ectx = ctx;
  Canceler cancel;
  if (options_.timeout.count() > 0) std::tie(ectx, cancel) = WithTimeout(ctx, options_.timeout);
  CancelOnExit release(cancel);

  const std::string context = "failed to send spans to " + shownUrl_;
  std::chrono::nanoseconds backoff = options_.initialBackoff;
  while (true) {
    Result<http::Response> resp = http::Send(ectx, req);
    if (resp && resp->status >= 200 && resp->status < 300) {
      ReportPartialSuccess(*resp);
      return Ok();
    }
    std::optional<Error> failure;
    std::optional<std::chrono::nanoseconds> retryAfter;
    bool retry = false;
    if (resp) {
      failure = Errorf("{}: {}", context, DescribeStatus(*resp));
      retry = Retryable(resp->status);
      if (retry) retryAfter = ParseRetryAfter(resp->Header("retry-after"), options_.clock->Now());
    } else {
      failure = Wrap(context, resp.error());
      retry = !ectx.Done() && !IsTlsFailure(resp.error());
    }
    if (!retry) return Fail(*failure);
    std::chrono::nanoseconds wait = jittered(backoff);
    if (retryAfter) wait = std::max(wait, *retryAfter);
    // A wait that would outlast the deadline cannot lead to a delivery: give up now.
    if (wait >= ectx.Remaining()) return Fail(*failure);
    if (!options_.clock->Sleep(ectx, wait)) return Fail(*failure);
    backoff = std::min<std::chrono::nanoseconds>(backoff * 3 / 2, options_.maxBackoff);
  }
}

Result<std::unique_ptr<OtlpHttpExporter>> NewOtlpHttpExporter(const Context& ctx,
                                                              OtlpHttpExporterOptions options) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::optional<URLParts> u = ParseURL(options.url);
  if (!u) return Fail("invalid endpoint URL: want http(s)://host[:port][/path]");
  for (const std::string* file :
       {&options.tls.caFile, &options.tls.clientCert, &options.tls.clientKey}) {
    if (auto s = CheckReadable(*file); !s) return Fail(s.error());
  }
  std::string shown = u->WithoutQuery();
  return std::unique_ptr<OtlpHttpExporter>(new OtlpHttpExporter(std::move(options), shown));
}

}  // namespace runkit::telemetry
