#include "runkit/telemetry/http_tracing.h"

#include <algorithm>
#include <array>

#include "runkit/base/ascii.h"
#include "runkit/telemetry/propagators.h"
#include "runkit/telemetry/resource.h"
#include "runkit/telemetry/tracer_provider.h"
#include "runkit/telemetry/url.h"

namespace runkit::telemetry {
namespace {

constexpr std::string_view kScope = "runkit/http";

// Compared with case, so "get" counts as unknown and its span is named "HTTP". This bounds the
// span names to these nine and "HTTP", whatever methods callers use.
constexpr std::array<std::string_view, 9> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// Writes trace headers into a request, replacing any it already had.
class RequestCarrier final : public TextMapCarrier {
 public:
  explicit RequestCarrier(http::Request& req) : req_(req) {}
  std::string Get(std::string_view key) const override {
    for (const auto& [n, v] : req_.headers) {
      if (EqualFoldAscii(n, key)) return v;
    }
    return "";
  }
  void Set(std::string_view key, std::string_view value) override {
    // Erases every header of that name in any letter case before adding one, so a request that is
    // sent again cannot carry two trace contexts.
    std::erase_if(req_.headers, [&](const auto& h) { return EqualFoldAscii(h.first, key); });
    req_.headers.emplace_back(std::string(key), std::string(value));
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& h : req_.headers) keys.push_back(h.first);
    return keys;
  }

 private:
  http::Request& req_;
};

class ClientScope final : public http::RequestScope {
 public:
  explicit ClientScope(Span span) : span_(std::move(span)) {}
  void End(long status, const Error* transportError) override {
    if (transportError != nullptr) {
      const char* type = "_OTHER";
      if (transportError->Is(DeadlineExceeded())) type = "timeout";
      if (transportError->Is(Canceled())) type = "canceled";
      span_.SetAttribute("error.type", std::string(type));
      span_.SetStatus(StatusCode::kError, transportError->message());
    } else {
      span_.SetAttribute("http.response.status_code", int64_t(status));
      if (status >= 400) {
        span_.SetAttribute("error.type", std::to_string(status));
        span_.SetStatus(StatusCode::kError);
      }
    }
    span_.End();
  }

 private:
  Span span_;
};

class Observer final : public http::RequestObserver {
 public:
  std::unique_ptr<http::RequestScope> Start(const Context& ctx, http::Request& req) override {
    std::shared_ptr<TracerProvider> provider = GetTracerProvider();
    if (provider == nullptr) return nullptr;
    bool known =
        std::find(kKnownMethods.begin(), kKnownMethods.end(), req.method) != kKnownMethods.end();
    Span span = provider->GetTracer(kScope, kSdkVersion)
                    .Start(ctx, known ? req.method : std::string("HTTP"), SpanKind::kClient);
    // The samplers decide on the trace alone: attributes are built only for spans that record.
    if (span.IsRecording()) {
      span.SetAttribute("http.request.method", known ? req.method : std::string("_OTHER"));
      if (!known) span.SetAttribute("http.request.method_original", req.method);
      if (std::optional<URLParts> u = ParseURL(req.url)) {
        span.SetAttribute("url.full", u->WithoutQuery());
        span.SetAttribute("server.address", u->host);
        span.SetAttribute("server.port", int64_t(u->port));
      }
      if (req.resendCount > 0) {
        span.SetAttribute("http.request.resend_count", int64_t(req.resendCount));
        span.AddEvent("retry", {{"retry.attempt", int64_t(req.resendCount + 1)},
                                {"retry.reason", req.resendReason}});
      }
    }
    RequestCarrier carrier(req);
    propagator_.Inject(ContextWithSpan(ctx, span), carrier);
    return std::make_unique<ClientScope>(std::move(span));
  }

 private:
  TraceContextPropagator propagator_;
};

}  // namespace

http::RequestObserver& HttpClientTracing() {
  // The static is a plain pointer, so nothing is destroyed at exit and requests sent that late can
  // still use the observer.
  static Observer* observer = new Observer();
  return *observer;
}

}  // namespace runkit::telemetry
