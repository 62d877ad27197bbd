// The HTTP client's kept connections, over plain HTTP and over TLS, against the test listener,
// which counts the connections it accepts: requests one after another share one connection,
// threads too; a connection that the server closed is replaced without failing the request; an
// unused one is closed after the idle limit; deadlines, cancellation and each request's own
// options hold on a reused connection.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/http/client.h"
#include "tests/runkit/http/recording_server.h"
#include "tests/runkit/http/test_certificates.h"
#include "tests/support/wait.h"

namespace runkit::http {
namespace {

using namespace std::chrono_literals;

using keystrel::testing::kWait;

// Sets the client's idle limit for the life of the guard.
class ScopedIdleLimit {
 public:
  explicit ScopedIdleLimit(std::chrono::milliseconds limit) { SetIdleConnectionLimit(limit); }
  ~ScopedIdleLimit() { SetIdleConnectionLimit(90s); }
};

// Every test runs over plain HTTP and over TLS (a server certificate from a test CA that each
// request trusts).
class KeptConnections : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCertificates; }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    ASSERT_TRUE(certs_->ok());
    Status started = Start(server_);
    ASSERT_TRUE(started) << started.error().message();
  }

  Status Start(RecordingServer& server) const {
    if (!GetParam()) return server.Start();
    return server.StartTls({certs_->File("server.pem"), certs_->File("server.key"), ""});
  }
  Request Make(const RecordingServer& server, const std::string& method, const std::string& path,
               const std::string& body = "") const {
    Request req;
    req.method = method;
    req.url = server.URL(path);
    req.body = body;
    req.hasBody = !body.empty();
    req.timeout = kWait;
    if (GetParam()) req.tls.caFile = certs_->File("ca.pem");
    return req;
  }
  Request Make(const std::string& method, const std::string& path,
               const std::string& body = "") const {
    return Make(server_, method, path, body);
  }
  // Sends `req`, expecting the recording server's 200 answer with the target as the body.
  static void SendOk(const Request& req, const Context& ctx = Context::Background()) {
    Result<Response> resp = Send(ctx, req);
    ASSERT_TRUE(resp) << req.method << " " << req.url << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << req.url;
  }
  HttpListener& listener() { return server_.listener(); }

  static TestCertificates* certs_;
  RecordingServer server_;
};
TestCertificates* KeptConnections::certs_ = nullptr;

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeptConnections, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(KeptConnections, RequestsOneAfterAnotherShareOneConnection) {
  SendOk(Make("GET", "/a"));
  SendOk(Make("PUT", "/b", R"({"value":"x"})"));
  SendOk(Make("POST", "/c"));
  SendOk(Make("DELETE", "/d"));
  SendOk(Make("GET", "/e?list=true"));

  std::vector<HttpRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const HttpRequest& r : seen) EXPECT_EQ(r.connection, 1u) << r.method << " " << r.target;
  EXPECT_EQ(seen[1].body, R"({"value":"x"})");
  EXPECT_EQ(listener().ConnectionsAccepted(), 1);
}

TEST_P(KeptConnections, ThreadsReuseConnectionsAndOpenNoMoreThanTheyUseAtOnce) {
  // One after another on different threads: one connection.
  for (const char* path : {"/first-thread", "/second-thread"}) {
    std::thread t([&] { SendOk(Make("GET", path)); });
    t.join();
  }
  EXPECT_EQ(listener().ConnectionsAccepted(), 1);

  // Side by side: no more connections than requests at once.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        SendOk(Make("PUT", "/t" + std::to_string(t) + "/" + std::to_string(i), "body"));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(server_.Requests().size(), 2u + kThreads * kEach);
  EXPECT_LE(listener().ConnectionsAccepted(), kThreads);
}

TEST_P(KeptConnections, ServerClosedConnectionIsReplacedWithoutFailingTheRequest) {
  enum class Close { kWhileIdle, kAsTheRequestArrives };
  struct Case {
    const char* name;
    Close close;
    const char* method;
    std::string body;
  };
  const std::string big(100'000, 'b');  // more than one write's worth: sent again whole
  const Case cases[] = {
      {"idle close, GET", Close::kWhileIdle, "GET", ""},
      {"idle close, PUT with a body", Close::kWhileIdle, "PUT", big},
      {"closed on arrival, GET", Close::kAsTheRequestArrives, "GET", ""},
      {"closed on arrival, PUT with a body", Close::kAsTheRequestArrives, "PUT", big},
      {"closed on arrival, POST with a body", Close::kAsTheRequestArrives, "POST", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    ASSERT_TRUE(Start(server));
    SendOk(Make(server, "GET", "/first"));
    if (c.close == Close::kWhileIdle) {
      EXPECT_EQ(server.listener().CloseIdleConnections(), 1);
    } else {
      server.listener().DropNextReusedRequests(1);
    }

    SendOk(Make(server, c.method, "/second", c.body));
    SendOk(Make(server, "GET", "/third"));  // on the new connection, which is kept in turn

    std::vector<HttpRequest> seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);  // a dropped request never reaches the handler
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
    EXPECT_EQ(seen[1].connection, 2u);
    EXPECT_EQ(seen[2].connection, 2u);
    EXPECT_EQ(server.listener().ConnectionsAccepted(), 2);
  }
}

TEST_P(KeptConnections, UnusedConnectionIsClosedAfterTheIdleLimit) {
  ScopedIdleLimit limit(200ms);
  SendOk(Make("GET", "/a"));
  ASSERT_EQ(listener().ConnectionsOpen(), 1);
  std::this_thread::sleep_for(600ms);  // past the limit: what is measured is what follows

  // The next use of the client, for another server, closes the expired connection.
  RecordingServer other;
  ASSERT_TRUE(Start(other));
  SendOk(Make(other, "GET", "/b"));
  auto until = std::chrono::steady_clock::now() + kWait;
  while (listener().ConnectionsOpen() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(listener().ConnectionsOpen(), 0);

  SendOk(Make("GET", "/c"));
  EXPECT_EQ(listener().ConnectionsAccepted(), 2);
}

TEST_P(KeptConnections, DeadlineAndCancellationEndARequestOnAReusedConnection) {
  SendOk(Make("GET", "/warm"));

  Request slow = Make("GET", "/slow-deadline");
  slow.timeout = 0ms;  // only the context's deadline limits it
  auto [deadline_ctx, release_deadline] = WithTimeout(Context::Background(), 300ms);
  CancelOnExit release1(release_deadline);
  Result<Response> timed_out = Send(deadline_ctx, slow);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(DeadlineExceeded())) << timed_out.error().message();

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  CancelOnExit release2(cancel);
  std::thread canceller([&, cancel = cancel] {
    if (server_.WaitSlow(2, kWait)) cancel();
  });
  Result<Response> cancelled = Send(cancel_ctx, Make("GET", "/slow-cancel"));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Canceled())) << cancelled.error().message();

  SendOk(Make("GET", "/after"));
  std::vector<HttpRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/slow-deadline");
  EXPECT_EQ(seen[1].connection, 1u);  // the first request's connection, reused
  EXPECT_EQ(seen[3].target, "/after");
}

TEST_P(KeptConnections, OptionsOfOneRequestDoNotCarryOverToTheNext) {
  struct Step {
    const char* what;
    Request req;
    long status;
    std::string answer;       // the body of the answer
    std::string seen_method;  // what the server saw last ("" when the step sends nothing new)
    std::string seen_target;
    std::string seen_body;
  };
  Request put = Make("PUT", "/one", "payload");
  put.headers = {{"X-Only-Once", "1"}};
  Request follow = Make("GET", "/redirect");
  follow.followRedirects = true;
  Request as_is = Make("GET", "/a/../b");
  as_is.pathAsIs = true;
  Request head = Make("HEAD", "/head");
  const Step steps[] = {
      {"PUT with a body and a header", put, 200, "/one", "PUT", "/one", "payload"},
      {"GET after it: no body, no header", Make("GET", "/two"), 200, "/two", "GET", "/two", ""},
      {"redirect followed", follow, 200, "/landed", "GET", "/landed", ""},
      {"redirect not followed", Make("GET", "/redirect"), 307, "", "GET", "/redirect", ""},
      {"path as written", as_is, 200, "/a/../b", "GET", "/a/../b", ""},
      {"path squashed", Make("GET", "/a/../b"), 200, "/b", "GET", "/b", ""},
      {"HEAD", head, 200, "", "HEAD", "/head", ""},
      {"GET after HEAD has a body", Make("GET", "/three"), 200, "/three", "GET", "/three", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Result<Response> resp = Send(Context::Background(), s.req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, s.status);
    EXPECT_EQ(resp->body, s.answer);
    HttpRequest last = server_.Requests().back();
    EXPECT_EQ(last.method, s.seen_method);
    EXPECT_EQ(last.target, s.seen_target);
    EXPECT_EQ(last.body, s.seen_body);
    EXPECT_EQ(last.headers.count("x-only-once"), s.req.headers.empty() ? 0u : 1u);
  }
  EXPECT_EQ(listener().ConnectionsAccepted(), 1);
}

TEST_P(KeptConnections, KeptConnectionsDoNotPassToChildProcesses) {
  SendOk(Make("GET", "/a"));
  ASSERT_EQ(listener().ConnectionsOpen(), 1);
  int network_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    if (domain != AF_INET && domain != AF_INET6) continue;
    ++network_sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
  }
  EXPECT_GE(network_sockets, 2);  // the client's end of the kept connection, and the server's
}

}  // namespace
}  // namespace runkit::http
