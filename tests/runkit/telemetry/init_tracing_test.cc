// InitTracing end to end, asserting the JSON a local collector receives: the resource, the
// command span continuing a remote trace, the client span of each outgoing request, sampling,
// the sampling-ratio variable, failures that install nothing, and the cleanup's deadline.
#include <gtest/gtest.h>

#include "runkit/base/propagation.h"
#include "runkit/http/client.h"
#include "runkit/nats/header_carrier.h"
#include "runkit/otel/otel.h"
#include "runkit/telemetry/baggage.h"
#include "runkit/telemetry/telemetry.h"
#include "runkit/telemetry/tracer_provider.h"
#include "tests/runkit/telemetry/collector_fake.h"
#include "tests/runkit/telemetry/tracing_env.h"
#include "tests/support/wait.h"

namespace runkit::telemetry {
namespace {

using namespace std::chrono_literals;
using keystrel::testing::CleanTracingEnv;
using keystrel::testing::CollectorFake;
using keystrel::testing::ExportedSpan;
using keystrel::testing::IntValue;
using keystrel::testing::ScopedEnv;
using keystrel::testing::SilentCollector;
using keystrel::testing::StringValue;

using keystrel::testing::kWait;
constexpr const char* kRemoteTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kRemoteParent = "00f067aa0ba902b7";

// Gives 55 characters: "00-" (3), trace id (32), "-", parent id (16), "-" and two flag digits.
// Flags "01" mean sampled and "00" not sampled.
std::string RemoteTraceParent(std::string_view flags) {
  return std::string("00-") + kRemoteTrace + "-" + kRemoteParent + "-" + std::string(flags);
}

class InitTracingTest : public ::testing::Test {
 protected:
  // Provider and propagator are global, so both are undone here even when a test stopped early.
  // `cleanup_` is empty if the test ran it already or never got that far.
  void TearDown() override {
    if (cleanup_) cleanup_();
    SetTextMapPropagator(nullptr);
  }

  // InitTracing against the collector fake (unless the test set its own endpoint).
  void Init(std::string_view service = "keystrel") {
    // The variable lasts until Init returns, which is enough because the endpoint is read during
    // InitTracing.
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT",
                       endpoint_.empty() ? collector_.URL() : endpoint_);
    auto r = otel::InitTracing(Context::Background(), service);
    ASSERT_TRUE(r) << r.error().message();
    cleanup_ = std::move(*r);
  }
  // Runs the cleanup (which exports what is pending) and returns what it printed.
  std::string RunCleanup() {
    ::testing::internal::CaptureStdout();
    // The cleanup reports trouble by printing it, so an empty result means that everything was
    // exported. Clearing `cleanup_` afterwards prevents a second run in TearDown.
    cleanup_();
    cleanup_ = nullptr;
    return ::testing::internal::GetCapturedStdout();
  }
  // The context a command message with these headers is handled under.
  static Context Received(nats::NatsHeaders headers) {
    // Uses the propagator installed at the time. Without a successful Init the headers are ignored
    // and the context carries no span, which FailuresInstallNothing relies on.
    return nats::ExtractNatsTraceContext(Context::Background(), headers);
  }
  // Sends a request to the collector fake's "/vault" paths through the one HTTP client.
  Result<http::Response> Send(const Context& ctx, std::string method, std::string path) {
    http::Request req;
    req.method = std::move(method);
    req.url = collector_.URL() + path;
    // The token, the body and any query in `path` are markers: a test later searches the exported
    // JSON to show that none of them leaked into a span.
    req.headers = {{"X-Vault-Token", "hvs.TOPSECRETTOKEN"}};
    req.body = R"({"data":{"password":"hunter2-VALUE"}})";
    auto [c, cancel] = WithTimeout(ctx, kWait);
    // Cancels the time-out context on return, whether or not the request succeeded.
    CancelOnExit release(cancel);
    return http::Send(c, req);
  }
  // The fake plays both the collector and the peer of Send(), so its record mixes the two;
  // requests that are not exports contribute no spans.
  std::vector<ExportedSpan> Exported() { return collector_.Spans(); }
  static const ExportedSpan* Find(const std::vector<ExportedSpan>& spans, std::string_view name) {
    for (const auto& s : spans) {
      if (s.Name() == name) return &s;
    }
    return nullptr;
  }

  CleanTracingEnv env_;
  CollectorFake collector_;
  std::string endpoint_;
  telemetry::Cleanup cleanup_;
};

TEST_F(InitTracingTest, TheResourceNamesTheServiceOverTheEnvironmentsAttributes) {
  // nullopt leaves a variable unset, while "" sets it to empty; the first two cases show that both
  // give the defaults. `want` lists the attributes to check, not the whole resource.
  struct Case {
    const char* name;
    std::optional<std::string> environment, cluster, attributes, service_env;
    std::string service;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "keystrel",
       {{"service.name", "keystrel"},
        {"service.version", "1.0.0"},
        {"deployment.environment.name", "development"},
        {"k8s.cluster.name", "docker-desktop"}}},
      {"empty environment",
       "",
       "",
       std::nullopt,
       std::nullopt,
       "keystrel",
       {{"deployment.environment.name", "development"}, {"k8s.cluster.name", "docker-desktop"}}},
      {"set",
       "staging",
       "prod-eu",
       "service.name=loses,team=pay%2Cments,deployment.environment.name=loses",
       "also-loses",
       "keystrel",
       {{"service.name", "keystrel"},
        {"deployment.environment.name", "staging"},
        {"k8s.cluster.name", "prod-eu"},
        {"team", "pay,ments"}}},
      {"no configured name",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "from-env",
       "",
       {{"service.name", "from-env"}}},
      {"unreadable attributes are ignored",
       std::nullopt,
       std::nullopt,
       "team=a,broken",
       std::nullopt,
       "keystrel",
       {{"service.name", "keystrel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A collector for each case, so that exactly one span and one request are expected. It is
    // declared before the cleanup runs and outlives the final export.
    CollectorFake collector;
    endpoint_ = collector.URL();
    ScopedEnv e1("ENVIRONMENT", c.environment), e2("CLUSTER_NAME", c.cluster),
        e3("OTEL_RESOURCE_ATTRIBUTES", c.attributes), e4("OTEL_SERVICE_NAME", c.service_env);
    Init(c.service);
    // The returned span is discarded at once, which ends it and queues it for export.
    GetTracerProvider()->GetTracer("test").Start(Context::Background(), "s", SpanKind::kInternal);
    EXPECT_EQ(RunCleanup(), "");
    auto spans = collector.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].resource_schema_url, "https://opentelemetry.io/schemas/1.32.0");
    // Arguments and dedicated variables beat OTEL_RESOURCE_ATTRIBUTES, and OTEL_SERVICE_NAME
    // counts just when no name is passed. A comma separates attributes, so one inside a value is
    // written %2C: "pay%2Cments" arrives as "pay,ments".
    for (const auto& [k, v] : c.want) EXPECT_EQ(spans[0].ResourceAttr(k), StringValue(v)) << k;
    EXPECT_EQ(spans[0].ResourceAttr("telemetry.sdk.name"), StringValue("runkit"));
    EXPECT_EQ(spans[0].ResourceAttr("telemetry.sdk.language"), StringValue("cpp"));
    // In the "team=a,broken" case the bad entry discards the whole list, so even the well-formed
    // "team" must be missing.
    EXPECT_EQ(spans[0].ResourceAttr("team").is_null(), c.want.count("team") == 0);
    auto reqs = collector.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/traces");
  }
}

TEST_F(InitTracingTest, ACommandSpanContinuesTheRemoteTraceAndRequestsAreItsChildren) {
  Init();
  Context received = Received({{"traceparent", {RemoteTraceParent("01")}},
                               {"tracestate", {"rojo=00f067aa0ba902b7"}},
                               {"baggage", {"tenant=acme"}}});
  // Takes the received context as parent and offers its own through context(). Requests sent under
  // that context become children of this span.
  otel::CommandSpan span(received, "wf.cmd.keystrel.op", "keystrel-workers");
  EXPECT_EQ(BaggageFromContext(span.context()).Get("tenant"), "acme");
  auto ok = Send(span.context(), "POST", "/vault/v1/secret/data/app?version=2");
  ASSERT_TRUE(ok) << ok.error().message();
  // Scripted after the POST was answered, so the PUT takes the 503. Later requests, including the
  // export, get the default 200.
  collector_.Script({{503}});
  ASSERT_TRUE(Send(span.context(), "PUT", "/vault/v1/sys/policies/acl/x"));
  // LIST is not a standard HTTP method. Its span is therefore named "HTTP" and has the method
  // "_OTHER", with the real one kept in a separate attribute.
  auto listed = Send(span.context(), "LIST", "/vault/v1/secret/metadata/");
  ASSERT_TRUE(listed) << listed.error().message();
  span.End("get_secret", "success", "");
  // Flushes the spans to the collector; before this they may still be waiting in a batch.
  ASSERT_EQ(RunCleanup(), "");

  auto spans = Exported();
  const ExportedSpan* consumer = Find(spans, "get_secret");
  const ExportedSpan* post = Find(spans, "POST");
  const ExportedSpan* put = Find(spans, "PUT");
  const ExportedSpan* list = Find(spans, "HTTP");
  ASSERT_TRUE(consumer && post && put && list) << collector_.Requests().back().body;

  EXPECT_EQ(consumer->span["traceId"], kRemoteTrace);
  EXPECT_EQ(consumer->span["parentSpanId"], kRemoteParent);
  EXPECT_EQ(consumer->span["kind"], 5);
  // 0x301 is 0x001 (sampled) plus 0x100 (whether the parent is remote is known) plus 0x200 (it
  // is). The client spans below have a local parent, so they lack 0x200 and show 0x101.
  EXPECT_EQ(consumer->span["flags"], 0x301);  // sampled, parent known to be remote
  EXPECT_EQ(consumer->span["traceState"], "rojo=00f067aa0ba902b7");
  EXPECT_FALSE(consumer->span.contains("status"));
  EXPECT_EQ(consumer->scope["name"], "runkit/nats");
  EXPECT_EQ(consumer->scope_schema_url, "https://opentelemetry.io/schemas/1.32.0");
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"messaging.system", "nats"},
                                          {"messaging.operation.type", "process"},
                                          {"messaging.operation.name", "process"},
                                          {"messaging.destination.name", "wf.cmd.keystrel.op"},
                                          {"messaging.consumer.group.name", "keystrel-workers"},
                                          {"workflow.operation", "get_secret"},
                                          {"workflow.response.status", "success"}}) {
    EXPECT_EQ(consumer->Attr(k), StringValue(v)) << k;
  }
  EXPECT_TRUE(consumer->Attr("error.type").is_null());

  const std::string consumer_id = consumer->span["spanId"];
  for (const ExportedSpan* client : {post, put, list}) {
    EXPECT_EQ(client->span["traceId"], kRemoteTrace);
    EXPECT_EQ(client->span["parentSpanId"], consumer_id);
    // Kind 3 is CLIENT in OTLP.
    EXPECT_EQ(client->span["kind"], 3);
    EXPECT_EQ(client->span["flags"], 0x101);  // local parent
    EXPECT_EQ(client->scope["name"], "runkit/http");
    EXPECT_EQ(client->Attr("server.address"), StringValue("127.0.0.1"));
    EXPECT_EQ(client->Attr("server.port"), IntValue(collector_.Port()));
  }
  EXPECT_EQ(post->Attr("http.request.method"), StringValue("POST"));
  // The request was sent with "?version=2"; the recorded URL stops before the query.
  EXPECT_EQ(post->Attr("url.full"), StringValue(collector_.URL() + "/vault/v1/secret/data/app"));
  EXPECT_EQ(post->Attr("http.response.status_code"), IntValue(200));
  EXPECT_FALSE(post->span.contains("status"));
  EXPECT_EQ(put->Attr("http.response.status_code"), IntValue(503));
  // For a response that counts as an error, the error type is the status code as text. The status
  // object carries the code alone, without a message.
  EXPECT_EQ(put->Attr("error.type"), StringValue("503"));
  EXPECT_EQ(put->span["status"], Json::parse(R"({"code":2})"));
  EXPECT_EQ(list->Attr("http.request.method"), StringValue("_OTHER"));
  EXPECT_EQ(list->Attr("http.request.method_original"), StringValue("LIST"));
  // Compared with what the client got back, since the server library and not the script decides
  // how LIST is refused.
  EXPECT_EQ(list->Attr("http.response.status_code"), IntValue(listed->status));

  // Each request carried its own span's context to the peer, but not the baggage.
  auto reqs = collector_.Requests();
  ASSERT_GE(reqs.size(), 3u);  // the fake refuses LIST before recording it
  // The parent id sent to the peer is the POST's own span id, not the consumer's, so a server span
  // would nest under the client span.
  EXPECT_EQ(reqs[0].Header("traceparent"), std::string("00-") + kRemoteTrace + "-" +
                                               post->span["spanId"].get<std::string>() + "-01");
  EXPECT_EQ(reqs[0].Header("tracestate"), "rojo=00f067aa0ba902b7");
  EXPECT_EQ(reqs[0].Header("baggage"), "");

  // Neither the token header nor the body (nor the query) reached the exported JSON.
  for (const auto& r : reqs) {
    if (r.path != "/v1/traces") continue;
    EXPECT_EQ(r.body.find("TOPSECRETTOKEN"), std::string::npos);
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.body.find("version=2"), std::string::npos);
    EXPECT_EQ(r.Header("X-Vault-Token"), "");
  }
}

// A request sent again carries how often it was sent before as the semantic conventions'
// resend count, and a "retry" event with the attempt's number and the earlier failure.
TEST_F(InitTracingTest, ARequestSentAgainCarriesItsResendCountAndARetryEvent) {
  Init();
  {
    otel::CommandSpan span(Received({}), "wf.cmd.keystrel.op", "");
    for (int resend : {0, 2}) {
      http::Request req;
      req.method = "DELETE";
      req.url = collector_.URL() + "/vault/v1/kv/data/app";
      req.resendCount = resend;
      req.resendReason = resend > 0 ? "503 \"Vault is sealed\"" : "";
      auto [ctx, cancel] = WithTimeout(span.context(), kWait);
      ASSERT_TRUE(http::Send(ctx, req));
      cancel();
    }
    span.End("delete_secret", "success", "");
  }
  ASSERT_EQ(RunCleanup(), "");
  std::vector<const ExportedSpan*> deletes;
  auto spans = Exported();
  for (const auto& s : spans) {
    if (s.Name() == "DELETE") deletes.push_back(&s);
  }
  ASSERT_EQ(deletes.size(), 2u);
  const ExportedSpan* first =
      deletes[0]->Attr("http.request.resend_count").is_null() ? deletes[0] : deletes[1];
  const ExportedSpan* again = first == deletes[0] ? deletes[1] : deletes[0];
  EXPECT_FALSE(first->span.contains("events"));
  EXPECT_EQ(again->Attr("http.request.resend_count"), IntValue(2));
  ASSERT_TRUE(again->span.contains("events")) << again->span.dump();
  const Json& events = again->span["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "retry");
  EXPECT_TRUE(events[0]["timeUnixNano"].is_string());
  EXPECT_EQ(
      events[0]["attributes"],
      Json::parse(R"([{"key":"retry.attempt","value":{"intValue":"3"}},)"
                  R"({"key":"retry.reason","value":{"stringValue":"503 \"Vault is sealed\""}}])"));
}

TEST_F(InitTracingTest, FailedCommandsAndRequestsAreErrors) {
  Init();
  {
    otel::CommandSpan span(Received({}), "wf.cmd.keystrel.op", "");
    http::Request req;
    {
      // Starts a server just to learn a port, then destroys it at the end of the block. Nothing
      // listens there any more, so the request below fails without a response.
      CollectorFake gone;
      req.url = gone.URL() + "/v1/sys/health";
    }
    auto [ctx, cancel] = WithTimeout(span.context(), kWait);
    EXPECT_FALSE(http::Send(ctx, req));
    cancel();
    span.End("get_secret", "error", "not_found");
  }
  {
    // A command that could not be decoded has no operation, subject or group. The span falls back
    // to the name "process", and the empty destination is left out rather than exported as "".
    otel::CommandSpan undecodable(Received({}), "", "");
    undecodable.End("", "error", "invalid_command");
  }
  ASSERT_EQ(RunCleanup(), "");
  auto spans = Exported();
  const ExportedSpan* failed = Find(spans, "get_secret");
  const ExportedSpan* invalid = Find(spans, "process");
  const ExportedSpan* get = Find(spans, "GET");
  ASSERT_TRUE(failed && invalid && get);
  EXPECT_FALSE(failed->span.contains("parentSpanId"));  // a root: no trace came with it
  EXPECT_EQ(failed->span["flags"], 0x101);
  EXPECT_EQ(failed->span["status"], Json::parse(R"({"code":2,"message":"not_found"})"));
  EXPECT_EQ(failed->Attr("error.type"), StringValue("not_found"));
  EXPECT_EQ(failed->Attr("workflow.error_code"), StringValue("not_found"));
  EXPECT_TRUE(failed->Attr("messaging.consumer.group.name").is_null());
  EXPECT_EQ(invalid->Attr("workflow.error_code"), StringValue("invalid_command"));
  EXPECT_TRUE(invalid->Attr("messaging.destination.name").is_null());
  // The failed request still produces a span under its command. Without a response it has no
  // status code, and its error type is "_OTHER".
  EXPECT_EQ(get->span["parentSpanId"], failed->span["spanId"]);
  EXPECT_EQ(get->Attr("error.type"), StringValue("_OTHER"));
  EXPECT_TRUE(get->Attr("http.response.status_code").is_null());
  EXPECT_EQ(get->span["status"]["code"], 2);
}

TEST_F(InitTracingTest, RootsAreSampledByTheRatioAndChildrenFollowTheirParent) {
  ScopedEnv ratio("OTEL_TRACES_SAMPLER_ARG", "0.25");
  Init();
  Tracer tracer = GetTracerProvider()->GetTracer("test");
  // Each root is ended as soon as it is started. At a ratio of 0.25 about 100 of the 400 should be
  // kept; the standard deviation is near 8.7, so the bounds of 60 and 140 lie about 4.6 deviations
  // away.
  for (int i = 0; i < 400; ++i) tracer.Start(Context::Background(), "root", SpanKind::kInternal);
  {
    // The parent's decision overrides the ratio in both directions: flag 01 is always exported,
    // and flag 00 drops both the command span and the request made under it.
    otel::CommandSpan sampled(Received({{"traceparent", {RemoteTraceParent("01")}}}), "s", "");
    sampled.End("sampled_parent", "success", "");
    otel::CommandSpan dropped(Received({{"traceparent", {RemoteTraceParent("00")}}}), "s", "");
    auto r = Send(dropped.context(), "GET", "/vault/v1/sys/health");
    ASSERT_TRUE(r);
    dropped.End("unsampled_parent", "success", "");
  }
  ASSERT_EQ(RunCleanup(), "");
  auto spans = Exported();
  size_t roots = 0;
  for (const auto& s : spans) roots += s.Name() == "root";
  EXPECT_GT(roots, 60u);  // 100 expected; far outside either bound by chance is ~1e-5
  EXPECT_LT(roots, 140u);
  EXPECT_NE(Find(spans, "sampled_parent"), nullptr);
  EXPECT_EQ(Find(spans, "unsampled_parent"), nullptr);
  EXPECT_EQ(Find(spans, "GET"), nullptr);
  // The unsampled trace still travels on, marked as not sampled.
  for (const auto& r : collector_.Requests()) {
    if (r.path == "/vault/v1/sys/health") {
      // The first 36 characters are the version and trace id with their dashes. The next 16 are
      // the new span's id, which is not exported and so cannot be compared, and the rest from
      // offset 52 is the flags.
      EXPECT_EQ(r.Header("traceparent").substr(0, 36), std::string("00-") + kRemoteTrace + "-");
      EXPECT_EQ(r.Header("traceparent").substr(52), "-00");
    }
  }
}

TEST_F(InitTracingTest, RatioZeroDropsRootsButNotSampledParents) {
  ScopedEnv ratio("OTEL_TRACES_SAMPLER_ARG", "0");
  Init();
  otel::CommandSpan root(Received({}), "s", "");
  // Has no parent, so the ratio of zero decides and the span is dropped. The next one has a
  // sampled parent and is kept.
  root.End("root_command", "success", "");
  otel::CommandSpan child(Received({{"traceparent", {RemoteTraceParent("01")}}}), "s", "");
  child.End("continued", "success", "");
  ASSERT_EQ(RunCleanup(), "");
  auto spans = Exported();
  EXPECT_EQ(Find(spans, "root_command"), nullptr);
  EXPECT_NE(Find(spans, "continued"), nullptr);
}

// The longest leading decimal number counts and the rest is ignored. "1e" has no exponent digits
// and gives 1, and "0x10" stops at the x and gives 0. Text without leading digits, including "inf"
// and "nan", is an error. Values outside 0 to 1, such as -3 and 20, are returned as they are.
TEST(SamplingRatio, ReadFromTheStartOfTheText) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0.25", 0.25},      {"0.5abc", 0.5},       {"  1e-1x", 0.1},      {"+.5", 0.5},
      {"5.", 5.0},         {"-3", -3.0},          {"1e", 1.0},           {"2E+1", 20.0},
      {"1.5.3", 1.5},      {"abc", std::nullopt}, {".", std::nullopt},   {"-", std::nullopt},
      {" ", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSamplingRatio(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_DOUBLE_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST_F(InitTracingTest, FailuresInstallNothing) {
  // One setting is broken in each case. The expected message starts with the step that failed, so
  // both the step and the reason are checked.
  struct Case {
    const char* variable;
    const char* value;
    std::string error;
  } cases[] = {
      {"OTEL_TRACES_SAMPLER_ARG", "abc", "parsing OTEL_TRACES_SAMPLER_ARG: invalid number \"abc\""},
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318",
       "creating OTLP trace exporter: invalid endpoint URL in OTEL_EXPORTER_OTLP_ENDPOINT: want "
       "http(s)://host[:port][/path]"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem",
       "creating OTLP trace exporter: cannot read /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv v(c.variable, c.value);
    // Called directly because Init() expects success and would replace the endpoint variable that
    // one of the cases sets.
    auto r = otel::InitTracing(Context::Background(), "keystrel");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(GetTracerProvider(), nullptr);
    // A valid sampled header must be ignored here, which shows that no propagator was left
    // installed by the failed call.
    Context got = Received({{"traceparent", {RemoteTraceParent("01")}}});
    EXPECT_FALSE(SpanContextFromContext(got).has_value());
  }
}

TEST_F(InitTracingTest, DisabledSdkKeepsPropagationAndExportsNothing) {
  for (const char* value : {"true", "TRUE"}) {
    SCOPED_TRACE(value);
    ScopedEnv off("OTEL_SDK_DISABLED", value);
    Init();
    EXPECT_EQ(GetTracerProvider(), nullptr);
    otel::CommandSpan span(Received({{"traceparent", {RemoteTraceParent("01")}}}), "s", "");
    auto sc = SpanContextFromContext(span.context());
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(ToHex(sc->traceId), kRemoteTrace);
    span.End("op", "success", "");
    EXPECT_EQ(RunCleanup(), "");
    EXPECT_TRUE(collector_.Requests().empty());
    SetTextMapPropagator(nullptr);
  }
}

TEST_F(InitTracingTest, CleanupReportsACollectorThatRefuses) {
  // A single refusal is scripted. A retry would receive the default 200 and nothing would be
  // printed, so the expected text also shows that status 400 is not retried.
  collector_.Script({{400, R"({"message":"no"})"}});
  Init();
  otel::CommandSpan(Received({}), "s", "").End("op", "success", "");
  // The collector's reason, "no", is taken from the "message" field of its JSON answer. The failed
  // export does not stop the cleanup from removing the provider.
  EXPECT_EQ(RunCleanup(), "TracerProvider shutdown: failed to send spans to " + collector_.URL() +
                              "/v1/traces: HTTP status 400: no\n");
  EXPECT_EQ(GetTracerProvider(), nullptr);
}

TEST_F(InitTracingTest, CleanupReturnsWithinItsDeadlineWhenTheCollectorNeverAnswers) {
  SilentCollector silent;
  endpoint_ = silent.URL();
  Init();
  for (int i = 0; i < 10; ++i) {
    otel::CommandSpan(Received({}), "s", "").End("op", "success", "");
  }
  auto start = std::chrono::steady_clock::now();
  std::string printed = RunCleanup();
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds surround a five-second limit: at least 4.5 s shows that the cleanup really waited
  // for an answer, and under 6.5 s that it then gave up.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6500ms);
  // rfind with position 0 matches at the start of the text alone, so this checks the prefix.
  EXPECT_EQ(printed.rfind("TracerProvider shutdown: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("context deadline exceeded\n"), std::string::npos) << printed;
  // Shows that the export did connect, so the time went into waiting for a reply and not into a
  // failed connection.
  EXPECT_GE(silent.Accepted(), 1);
}

}  // namespace
}  // namespace runkit::telemetry
