// The OTLP/HTTP exporter against a local collector: the JSON it posts, which answers it
// retries and how long it waits, the settings it takes from the environment, and TLS.
#include "runkit/telemetry/otlp_http_exporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "runkit/base/log.h"
#include "runkit/telemetry/otlp_json.h"
#include "runkit/telemetry/propagators.h"
#include "runkit/telemetry/url.h"
#include "tests/runkit/telemetry/collector_fake.h"
#include "tests/runkit/telemetry/tracing_env.h"
#include "tests/support/wait.h"

namespace runkit::telemetry {
namespace {

using namespace std::chrono_literals;
using keystrel::testing::CleanTracingEnv;
using keystrel::testing::CollectorFake;
using keystrel::testing::ScopedEnv;

using keystrel::testing::kWait;

std::vector<SpanData> SampleSpans() {
  auto resource = std::make_shared<const Resource>(
      Resource{{{"service.name", std::string("keystrel")}}, std::string(kSchemaURL)});
  auto nats =
      std::make_shared<const InstrumentationScope>(InstrumentationScope{"runkit/nats", "1.0.0"});
  auto http = std::make_shared<const InstrumentationScope>(InstrumentationScope{"runkit/http", ""});
  SpanData consumer;
  consumer.context = *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  consumer.context.remote = false;
  consumer.context.traceState = "rojo=1";
  consumer.parentSpanId = *ParseSpanId("b7ad6b7169203331");
  consumer.parentRemote = true;
  consumer.name = "get_secret";
  consumer.kind = SpanKind::kConsumer;
  consumer.startUnixNano = 1767225600000000000;
  consumer.endUnixNano = 1767225600250000000;
  consumer.attributes = {
      {"s", std::string("x<&>")}, {"b", true}, {"i", int64_t(1439)}, {"d", 0.25}};
  consumer.status = StatusCode::kError;
  consumer.statusMessage = "not_found";
  consumer.resource = resource;
  consumer.scope = nats;

  SpanData client;
  client.context = consumer.context;
  client.context.traceState = "";
  client.context.spanId = *ParseSpanId("0000000000000001");
  client.parentSpanId = consumer.context.spanId;
  client.name = "GET";
  client.kind = SpanKind::kClient;
  client.startUnixNano = 5;
  client.endUnixNano = 6;
  client.resource = resource;
  client.scope = http;

  SpanData root = client;
  root.parentSpanId = {};
  root.name = "root";
  root.kind = SpanKind::kInternal;
  root.status = StatusCode::kOk;
  root.scope = nats;
  return {consumer, client, root};
}

TEST(OtlpJson, EncodesTheExportRequest) {
  Json got = Json::parse(EncodeExportRequest(SampleSpans()));
  Json want = Json::parse(R"({"resourceSpans":[{
    "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"keystrel"}}]},
    "schemaUrl":"https://opentelemetry.io/schemas/1.32.0",
    "scopeSpans":[
      {"scope":{"name":"runkit/nats","version":"1.0.0"},
       "schemaUrl":"https://opentelemetry.io/schemas/1.32.0",
       "spans":[
        {"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","spanId":"00f067aa0ba902b7",
         "traceState":"rojo=1","parentSpanId":"b7ad6b7169203331","flags":769,
         "name":"get_secret","kind":5,
         "startTimeUnixNano":"1767225600000000000","endTimeUnixNano":"1767225600250000000",
         "attributes":[{"key":"s","value":{"stringValue":"x<&>"}},
                       {"key":"b","value":{"boolValue":true}},
                       {"key":"i","value":{"intValue":"1439"}},
                       {"key":"d","value":{"doubleValue":0.25}}],
         "status":{"message":"not_found","code":2}},
        {"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","spanId":"0000000000000001",
         "flags":257,"name":"root","kind":1,
         "startTimeUnixNano":"5","endTimeUnixNano":"6","status":{"code":1}}]},
      {"scope":{"name":"runkit/http"},
       "schemaUrl":"https://opentelemetry.io/schemas/1.32.0",
       "spans":[
        {"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","spanId":"0000000000000001",
         "parentSpanId":"00f067aa0ba902b7","flags":257,"name":"GET","kind":3,
         "startTimeUnixNano":"5","endTimeUnixNano":"6"}]}]}]})");
  EXPECT_EQ(got, want) << got.dump(2);
}

// A clock whose Sleep returns at once, having moved the time on by the whole wait and noted it.
class InstantClock final : public Clock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    now_ = Time::FromUnix(now_.sec, now_.nsec + d.count());
    return !ctx.Done();
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  Time now_ = Time::FromUnix(1'700'000'000);
  std::vector<std::chrono::nanoseconds> waits_;
};

class ExporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<OtlpHttpExporter> Make(std::string path = "/v1/traces",
                                         std::chrono::milliseconds timeout = 10s) {
    OtlpHttpExporterOptions o;
    o.url = collector_.URL() + path;
    o.timeout = timeout;
    o.clock = &clock_;
    o.headers = {{"api-key", "k-123"}};
    auto e = NewOtlpHttpExporter(Context::Background(), o);
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }
  Status Export(OtlpHttpExporter& e) {
    auto spans = SampleSpans();
    return e.Export(Context::Background(), spans);
  }
  std::string Url() const { return collector_.URL() + "/v1/traces"; }

  CleanTracingEnv env_;
  InstantClock clock_;
  CollectorFake collector_;
};

TEST_F(ExporterTest, PostsJsonWithItsHeadersAndIsNotItselfTraced) {
  auto e = Make("/prefix/v1/traces");
  auto spans = SampleSpans();
  ASSERT_TRUE(e->Export(Context::Background(), spans));
  auto reqs = collector_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/prefix/v1/traces");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("api-key"), "k-123");
  EXPECT_EQ(reqs[0].Header("traceparent"), "");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "runkit-otlp-exporter/1.0.0 (cpp)");
  EXPECT_EQ(Json::parse(reqs[0].body), Json::parse(EncodeExportRequest(spans)));
  EXPECT_TRUE(e->Export(Context::Background(), {}));  // nothing to send: no request
  EXPECT_EQ(collector_.Requests().size(), 1u);
}

TEST_F(ExporterTest, RetryableAnswersAreRetriedWithBackOffHonouringRetryAfter) {
  collector_.Script({{503, "", {{"Retry-After", "20"}}}, {429, "{}"}, {502}, {504}, {200, "{}"}});
  auto e = Make("/v1/traces", 60s);
  ASSERT_TRUE(Export(*e));
  EXPECT_EQ(collector_.Requests().size(), 5u);
  auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 20s);  // what the collector asked for, longer than the back-off
  // Then 1.5, 2.25 and 3.375 seconds of back-off, each within 20% jitter.
  const double want[] = {1.5, 2.25, 3.375};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    double got = std::chrono::duration<double>(waits[i + 1]).count();
    EXPECT_GE(got, want[i] * 0.8);
    EXPECT_LE(got, want[i] * 1.2);
  }
}

TEST_F(ExporterTest, OtherFailuresAreFinal) {
  for (int status : {400, 401, 404, 413, 500}) {
    SCOPED_TRACE(status);
    collector_.Script({{status, R"({"code":3,"message":"bad data"})"}});
    auto before = collector_.Requests().size();
    auto e = Make();
    auto s = Export(*e);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to send spans to " + Url() + ": HTTP status " +
                                       std::to_string(status) + ": bad data");
    EXPECT_EQ(collector_.Requests().size(), before + 1);
  }
  EXPECT_TRUE(clock_.Waits().empty());
}

TEST_F(ExporterTest, ARetryThatWouldOutlastTheTimeOutIsNotWaitedFor) {
  collector_.Script({{429, "", {{"Retry-After", "60"}}}});
  auto e = Make("/v1/traces", 10s);
  auto s = Export(*e);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to send spans to " + Url() + ": HTTP status 429");
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_EQ(collector_.Requests().size(), 1u);
}

TEST_F(ExporterTest, PartialSuccessIsReportedAndNotRetried) {
  LogCapture log;
  collector_.Script(
      {{200, R"({"partialSuccess":{"rejectedSpans":"2","errorMessage":"too old"}})"}});
  auto e = Make();
  ASSERT_TRUE(Export(*e));
  EXPECT_EQ(collector_.Requests().size(), 1u);
  EXPECT_NE(log.Text().find("traces export: partial success: 2 spans rejected: too old\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(ExporterTest, AnUnreachableCollectorIsRetriedUntilTheContextEnds) {
  FakeClock clock;
  OtlpHttpExporterOptions o;
  {
    CollectorFake gone;  // a port that was bound a moment ago and is closed now
    o.url = gone.URL() + "/v1/traces";
  }
  o.clock = &clock;
  auto e = NewOtlpHttpExporter(Context::Background(), o);
  ASSERT_TRUE(e);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto spans = SampleSpans();
  auto result = std::async(std::launch::async, [&] { return (*e)->Export(ctx, spans); });
  ASSERT_TRUE(clock.WaitForSleepers(1, kWait));  // a retry is scheduled
  cancel();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  auto s = result.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("failed to send spans to " + o.url + ": ", 0), 0u)
      << s.error().message();
}

TEST_F(ExporterTest, AShutDownExporterSendsNothing) {
  auto e = Make();
  e->Shutdown();
  auto spans = SampleSpans();
  auto s = e->Export(Context::Background(), spans);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exporter shut down");
  EXPECT_TRUE(collector_.Requests().empty());
}

TEST(ExporterOptions, EndpointsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> traces_endpoint;
    std::string want;  // the URL, or the error message
    bool ok = true;
  } cases[] = {
      {std::nullopt, std::nullopt, "http://localhost:4318/v1/traces"},
      {"", "", "http://localhost:4318/v1/traces"},
      {"http://collector:4318", std::nullopt, "http://collector:4318/v1/traces"},
      {"http://collector:4318/", std::nullopt, "http://collector:4318/v1/traces"},
      {"http://collector:4318/mycollector/", std::nullopt,
       "http://collector:4318/mycollector/v1/traces"},
      {"https://otel.example.com/prefix", std::nullopt,
       "https://otel.example.com/prefix/v1/traces"},
      {"HTTP://[::1]:4318?x=1#f", std::nullopt, "http://[::1]:4318/v1/traces"},
      {"http://collector:4318", "http://traces:4318", "http://traces:4318/"},
      {std::nullopt, "http://traces:4318/custom/path", "http://traces:4318/custom/path"},
      {std::nullopt, "http://traces:4318?x=1", "http://traces:4318/?x=1"},
      {"collector:4318", std::nullopt,
       "invalid endpoint URL in OTEL_EXPORTER_OTLP_ENDPOINT: want http(s)://host[:port][/path]",
       false},
      {"ftp://collector", std::nullopt,
       "invalid endpoint URL in OTEL_EXPORTER_OTLP_ENDPOINT: want http(s)://host[:port][/path]",
       false},
      {"http://collector:99999", std::nullopt,
       "invalid endpoint URL in OTEL_EXPORTER_OTLP_ENDPOINT: want http(s)://host[:port][/path]",
       false},
      {std::nullopt, "http://",
       "invalid endpoint URL in OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: want "
       "http(s)://host[:port][/path]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.value_or("<unset>") + " / " + c.traces_endpoint.value_or("<unset>"));
    CleanTracingEnv clean;
    ScopedEnv e1("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint);
    ScopedEnv e2("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", c.traces_endpoint);
    auto o = OtlpHttpExporterOptionsFromEnv();
    if (c.ok) {
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(o->url, c.want);
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(), c.want);
    }
  }
}

TEST(ExporterOptions, HeadersAndTimeOutFromTheEnvironment) {
  LogCapture log;
  CleanTracingEnv clean;
  ScopedEnv h1("OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cr%20et, X-Tenant = a ,novalue");
  ScopedEnv h2("OTEL_EXPORTER_OTLP_TRACES_HEADERS",
               "x-tenant=b,bad key=1,evil=a%0d%0aInjected: 1,=x");
  ScopedEnv t("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
  auto o = OtlpHttpExporterOptionsFromEnv();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->headers, (http::Headers{{"api-key", "s3cr et"}, {"x-tenant", "b"}}));
  EXPECT_EQ(o->timeout, 2500ms);
  std::string text = log.Text();
  EXPECT_NE(text.find("Warning: ignoring malformed members of OTEL_EXPORTER_OTLP_HEADERS\n"),
            std::string::npos);
  EXPECT_NE(text.find("Warning: ignoring malformed members of OTEL_EXPORTER_OTLP_TRACES_HEADERS\n"),
            std::string::npos);
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_EQ(text.find("Injected"), std::string::npos);

  ScopedEnv t2("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "10s");
  auto o2 = OtlpHttpExporterOptionsFromEnv();
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->timeout, 10000ms);  // an unreadable per-signal value falls back to the default
}

TEST(ExporterOptions, CreationChecksItsFilesAndContext) {
  OtlpHttpExporterOptions o;
  o.tls.caFile = "/nonexistent/ca.pem";
  auto e = NewOtlpHttpExporter(Context::Background(), o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "cannot read /nonexistent/ca.pem: No such file or directory");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto e2 = NewOtlpHttpExporter(ctx, OtlpHttpExporterOptions{});
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().Is(Canceled()));
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  Time now = *ParseRFC3339("2015-10-21T07:27:30Z");
  EXPECT_EQ(ParseRetryAfter("3", now), std::chrono::nanoseconds(3s));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), std::chrono::nanoseconds(0));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", now), std::chrono::nanoseconds(30s));
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:00:00 GMT", now), std::chrono::nanoseconds(0));
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-1", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("1.5", now), std::nullopt);
}

// ---- TLS: a collector with a certificate for 127.0.0.1 from a test CA

class TlsExporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/otlp-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string script =
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=keystrel test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string dir_;
};
std::string TlsExporterTest::dir_;

TEST_F(TlsExporterTest, HttpsWithAPathPrefixSendsOverVerifiedTls) {
  keystrel::testing::TlsFiles files{dir_ + "/server.pem", dir_ + "/server.key"};
  CollectorFake collector(&files);
  CleanTracingEnv clean;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL() + "/otlp/");
  auto spans = SampleSpans();

  // Not trusted: the certificate is refused, at once and without retrying.
  auto untrusted = OtlpHttpExporterOptionsFromEnv();
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->url, collector.URL() + "/otlp/v1/traces");
  auto e1 = NewOtlpHttpExporter(Context::Background(), *untrusted);
  ASSERT_TRUE(e1);
  auto start = std::chrono::steady_clock::now();
  auto s1 = (*e1)->Export(Context::Background(), spans);
  ASSERT_FALSE(s1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(collector.Requests().empty());

  ScopedEnv ca("OTEL_EXPORTER_OTLP_CERTIFICATE", dir_ + "/ca.pem");
  auto trusted = OtlpHttpExporterOptionsFromEnv();
  ASSERT_TRUE(trusted);
  auto e2 = NewOtlpHttpExporter(Context::Background(), *trusted);
  ASSERT_TRUE(e2);
  ASSERT_TRUE((*e2)->Export(Context::Background(), spans));
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/otlp/v1/traces");
}

}  // namespace
}  // namespace runkit::telemetry

namespace runkit::telemetry {
namespace {

TEST(URL, PartsAndTheFormThatIsRecorded) {
  struct Case {
    const char* url;
    std::optional<std::string> shown;  // WithoutQuery(), or nullopt when it does not parse
    std::string host;
    int port;
  } cases[] = {
      {"https://vault:8200/v1/secret/data/app?version=2#x", "https://vault:8200/v1/secret/data/app",
       "vault", 8200},
      {"http://user:pa%40ss@registry.local/api?token=t", "http://registry.local/api",
       "registry.local", 80},
      {"HTTPS://Vault.Example", "https://Vault.Example", "Vault.Example", 443},
      {"http://[::1]:4318", "http://[::1]:4318", "::1", 4318},
      {"ftp://x", std::nullopt, "", 0},
      {"http://", std::nullopt, "", 0},
      {"http://host:0", std::nullopt, "", 0},
      {"http://host:80x", std::nullopt, "", 0},
      {"http://[::1", std::nullopt, "", 0},
      // Brackets inside brackets name no host that could be written out again.
      {"https://[[E_42c]", std::nullopt, "", 0},
      {"http://[::1]]:80", std::nullopt, "", 0},
      {"vault:8200", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_EQ(u.has_value(), c.shown.has_value());
    if (!u) continue;
    EXPECT_EQ(u->WithoutQuery(), *c.shown);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(ExporterMessages, NeverShowTheEndpointsCredentials) {
  CollectorFake collector;
  collector.Script({{400, "{}"}});
  OtlpHttpExporterOptions o;
  o.url = "http://user:s3cret@127.0.0.1:" + std::to_string(collector.Port()) + "/v1/traces";
  auto e = NewOtlpHttpExporter(Context::Background(), o);
  ASSERT_TRUE(e);
  auto spans = SampleSpans();
  auto s = (*e)->Export(Context::Background(), spans);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to send spans to " + collector.URL() + "/v1/traces: HTTP status 400");
  ASSERT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(collector.Requests()[0].Header("Authorization"), "Basic dXNlcjpzM2NyZXQ=");
}

}  // namespace
}  // namespace runkit::telemetry
