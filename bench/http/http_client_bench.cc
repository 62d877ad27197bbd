// The cost of one request through runkit/http against the test listener on loopback (the
// listener's answer: 200 with a short JSON body), over plain HTTP and TLS:
//
//   Send/plain/kept      runkit::http::Send on a kept connection (what a Vault read costs now)
//   Send/tls/kept        the same over TLS
//   Send/tls/new_handle  TLS, every kept handle closed after each request: a new connection,
//                        whose handshake resumes the session and loads the CA file again
//   Curl/plain/kept      the floor: one curl handle with only the URL set, reused
//   Curl/tls/kept        the same over TLS
//
// The listener's threads run in this process too: CPU time is this thread's, real time the
// whole round trip.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "runkit/base/context.h"
#include "runkit/http/client.h"
#include "tests/runkit/http/test_certificates.h"
#include "tests/support/vault/http_listener.h"

namespace {

using keystrel::testing::HttpListener;
using keystrel::testing::HttpReply;
using keystrel::testing::HttpRequest;

enum class Mode { kPlainKept, kTlsKept, kTlsNewHandle };

runkit::http::TestCertificates& Certificates() {
  static auto* certs = new runkit::http::TestCertificates;
  return *certs;
}

std::unique_ptr<HttpListener> StartListener(bool tls) {
  auto listener = std::make_unique<HttpListener>([](const HttpRequest&) {
    return HttpReply{200,
                     {{"Content-Type", "application/json"}},
                     R"({"data":{"data":{"value":"bench-value"},"metadata":{"version":1}}})"};
  });
  runkit::Status st = tls ? listener->StartTls(0, {Certificates().File("server.pem"),
                                                   Certificates().File("server.key"), ""})
                          : listener->Start(0);
  if (!st) return nullptr;
  return listener;
}

std::string URL(const HttpListener& l, bool tls) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(l.Port()) +
         "/v1/secret/data/bpmn/bench";
}

void Send(benchmark::State& state, Mode mode) {
  const bool tls = mode != Mode::kPlainKept;
  auto listener = StartListener(tls);
  if (!listener) {
    state.SkipWithError("listener did not start");
    return;
  }
  runkit::http::Request req;
  req.url = URL(*listener, tls);
  req.headers = {{"X-Vault-Token", "token"}, {"X-Vault-Request", "true"}};
  req.timeout = std::chrono::seconds(10);
  if (tls) req.tls.caFile = Certificates().File("ca.pem");
  for (auto _ : state) {
    auto resp = runkit::http::Send(runkit::Context::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    if (mode == Mode::kTlsNewHandle) runkit::http::CloseIdleConnections();
  }
  state.counters["connections"] = listener->ConnectionsAccepted();
  runkit::http::CloseIdleConnections();
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void Curl(benchmark::State& state, bool tls) {
  auto listener = StartListener(tls);
  if (!listener) {
    state.SkipWithError("listener did not start");
    return;
  }
  const std::string url = URL(*listener, tls);
  const std::string ca = Certificates().File("ca.pem");
  CURL* h = curl_easy_init();
  for (auto _ : state) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    if (tls) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(h);
  state.counters["connections"] = listener->ConnectionsAccepted();
}

BENCHMARK_CAPTURE(Send, plain / kept, Mode::kPlainKept)->UseRealTime();
BENCHMARK_CAPTURE(Send, tls / kept, Mode::kTlsKept)->UseRealTime();
BENCHMARK_CAPTURE(Send, tls / new_handle, Mode::kTlsNewHandle)->UseRealTime();
BENCHMARK_CAPTURE(Curl, plain / kept, false)->UseRealTime();
BENCHMARK_CAPTURE(Curl, tls / kept, true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!Certificates().ok()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
