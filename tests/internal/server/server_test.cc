// keystrel's HTTP server over real HTTP: routes, exact bodies for every method, IPv4 and IPv6 on
// an empty host, probes while slow clients hold connections, start failure, stop.
#include "internal/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "runkit/base/json.h"
#include "tests/support/build_info.h"
#include "tests/support/http/raw_http.h"
#include "tests/support/wait.h"

namespace keystrel::server {
namespace {

using namespace std::chrono_literals;
using runkit::Time;
using testing::Exchange;
using testing::HaveIPv6Loopback;
using testing::RawResponse;
using testing::Tricklers;

using testing::kWait;

// Runs Start on a thread of its own and stops the server when it goes away.
class Running {
 public:
  Running(Server& server, std::function<bool()> nats, std::function<bool()> dep,
          Time start = Time::FromUnix(1'700'000'000))
      : server_(server) {
    // The check functions and the start time are copied into the task, but the server is held by
    // reference. Declare the server before its Running, so that it is destroyed after it.
    done_ = std::async(std::launch::async, [=, &server] { server.Start(start, nats, dep); });
  }
  // Stop must come first: Start returns because of it, and the destructor of done_ waits for
  // Start.
  ~Running() {
    (void)server_.Stop();
    done_.wait_for(kWait);
  }
  // Waits until the server listens; its port, or 0.
  int Port() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (server_.Port() == 0 && std::chrono::steady_clock::now() < deadline) {
      // This wait is the pause between polls and also notices a Start that has already returned,
      // so a failed start gives 0 at once instead of after kWait.
      if (done_.wait_for(1ms) == std::future_status::ready) return 0;
    }
    return server_.Port();
  }
  // Does not call Stop itself; it tells whether Start has returned by the end of the given time.
  bool Ended(std::chrono::milliseconds within) {
    return done_.wait_for(within) == std::future_status::ready;
  }

 private:
  Server& server_;
  std::future<void> done_;
};

// The limits turn a server that hangs into a failed request instead of a stuck test.
httplib::Client clientFor(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(5s);
  return c;
}

// Redirects standard output into a file while it lives.
class StdoutCapture {
 public:
  // Works on descriptor 1 and not on the stdout object, so it catches output of the whole process,
  // from other threads too.
  StdoutCapture() {
    // Text buffered earlier belongs to the old output; without this flush it would land in the
    // file.
    std::fflush(stdout);
    char name[] = "/tmp/keystrel-stdout-XXXXXX";
    // The name is removed right after creation, so nothing stays behind in /tmp, while the open
    // descriptor keeps the file usable.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // Keeps the real standard output reachable, so that restore() can put it back.
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~StdoutCapture() { restore(); }
  // Ends the capture before reading, so later output goes to the real stdout. The seek to 0 is
  // needed because descriptor 1 shared its file offset with fd_, which stands at the end after the
  // writes.
  std::string Text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    // Stops at end of file (0) and on an error (-1); the buffer is not null-terminated, so exactly
    // n bytes are appended.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  // Runs from both Text() and the destructor; saved_ below 0 marks the work as done. The flush
  // comes before the descriptors are switched back, or captured text still in the buffer would go
  // to the real output.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

TEST(ServerTest, InfoDocumentExactlyForEveryMethod) {
  auto server = NewServer("127.0.0.1:0");
  Running run(
      *server, [] { return true; }, [] { return true; });
  int port = run.Port();
  ASSERT_GT(port, 0);
  auto c = clientFor(port);
  std::vector<httplib::Result> answers;
  answers.push_back(c.Get("/info"));
  answers.push_back(c.Post("/info", "", "text/plain"));
  answers.push_back(c.Put("/info", "", "text/plain"));
  answers.push_back(c.Delete("/info"));
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, testing::ExpectedInfoDocument());
  }
  for (const char* path : {"/info/", "/info/x", "/", "/metrics"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);  // no metrics without Metrics
  }
}

// Every route gives every method the answer of GET, a POST or PATCH without a body and without
// a length included; HEAD gets its headers.
TEST(ServerTest, EveryRouteAnswersEveryMethodAlike) {
  // A clock that stands still keeps the timestamp and uptime in /health equal between requests, so
  // bodies can be compared byte for byte. With Running's default start time the uptime is 100
  // seconds.
  runkit::FakeClock clock(Time::FromUnix(1'700'000'100));
  auto metrics = std::make_shared<Metrics>(std::vector<std::string>{"echo"});
  auto server = NewServer("127.0.0.1:0", metrics, clock);
  Running run(
      *server, [] { return true; }, [] { return true; });
  int port = run.Port();
  ASSERT_GT(port, 0);
  struct Method {
    const char* name;
    // Follows directly after the Host line, so a bare "\r\n" ends the headers. An entry with
    // headers of its own must bring the blank line itself.
    std::string rest;  // headers and body after the request line
  };
  const Method methods[] = {
      {"HEAD", "\r\n"},
      {"POST", "\r\n"},
      {"POST", "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"PUT", "Content-Length: 0\r\n\r\n"},
      {"PATCH", "\r\n"},
      {"DELETE", "\r\n"},
      {"OPTIONS", "\r\n"},
      {"TRACE", "\r\n"},
      {"PROPFIND", "\r\n"},
      {"PURGE", "\r\n"},
  };
  for (const char* path : {"/health", "/ready", "/live", "/info", "/metrics"}) {
    SCOPED_TRACE(path);
    // Begins with a space so that a method name can be put in front: "PUT" gives "PUT /health
    // HTTP/1.1".
    const std::string line = std::string(" ") + path + " HTTP/1.1\r\nHost: probe\r\n";
    // The GET answer is the yardstick for the other methods. Requests are written out by hand so
    // that cases such as a POST without Content-Length reach the server as they stand.
    auto get = Exchange("127.0.0.1", port, "GET" + line + "\r\n");
    ASSERT_TRUE(get) << get.error().message();
    EXPECT_EQ(get->status, 200);
    for (const auto& m : methods) {
      SCOPED_TRACE(std::string(m.name) + " with " + m.rest);
      // A HEAD answer announces the length of the GET body but sends none, so the length matches
      // while the expected body is empty.
      const bool head = std::string_view(m.name) == "HEAD";
      auto res = Exchange("127.0.0.1", port, m.name + line + m.rest, head);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, get->status);
      EXPECT_EQ(res->Header("Content-Type"), get->Header("Content-Type"));
      EXPECT_EQ(res->Header("Content-Length"), get->Header("Content-Length"));
      EXPECT_EQ(res->body, head ? "" : get->body);
    }
  }
}

TEST(ServerTest, EmptyHostServesIPv4AndIPv6) {
  // An empty host means all local addresses, so one port has to answer on both loopbacks.
  auto server = NewServer(":0");
  Running run(
      *server, [] { return true; }, nullptr);
  int port = run.Port();
  ASSERT_GT(port, 0);
  // ASSERT_TRUE returns from the lambda alone, so a failure for one peer does not keep the test
  // from going on to the next.
  auto probe = [port](const std::string& peer) {
    SCOPED_TRACE(peer);
    for (const char* path : {"/live", "/ready", "/info"}) {
      auto res = Exchange(peer, port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200) << path;
    }
  };
  probe("127.0.0.1");
  // Placed after the IPv4 probe, so that half is checked even on a machine where the rest is
  // skipped.
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine: IPv4 only";
  probe("::1");
}

// Slow clients that trickle their headers hold connections, never the probes: /live, /ready and
// /health answer while 32 of them are mid-request.
TEST(ServerTest, ProbesAnswerWhileSlowClientsHoldConnections) {
  auto server = NewServer("127.0.0.1:0");
  Running run(
      *server, [] { return true; }, [] { return true; });
  int port = run.Port();
  ASSERT_GT(port, 0);
  // Declared after run, so the slow clients are destroyed before Running stops the server.
  Tricklers slow("127.0.0.1", port, 32, std::chrono::milliseconds(500));
  ASSERT_EQ(slow.Opened(), 32);
  // Probing before the slow clients have begun to send would test an idle server and prove
  // nothing.
  ASSERT_TRUE(slow.WaitSent(2));
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/live", "/ready", "/health"}) {
      SCOPED_TRACE(path);
      // A new connection for each probe: the server has to accept and answer it while the slow
      // ones stay open.
      auto conn = testing::RawConnection::Open("127.0.0.1", port);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
      // The limit makes a starved probe fail after five seconds instead of waiting for the slow
      // clients to finish.
      auto res = (*conn)->Read(false, 5s);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
    }
  }
}

TEST(ServerTest, ChecksFromTheRunnersFunctions) {
  struct Case {
    const char* name;
    std::function<bool()> nats;
    std::function<bool()> dep;
    int status;
    // Expected JSON of the checks object, compared with the parsed value and also with the raw
    // body.
    std::string checks;
    std::string ready;
  };
  // The two functions differ when null: without a nats function the check is reported as false and
  // gives 503, while without a dependency function its key is left out and readiness depends on
  // nats alone.
  const Case cases[] = {
      {"all up", [] { return true; }, [] { return true; }, 200,
       R"({"dependencies":true,"nats":true})", "{\"status\":\"ready\"}\n"},
      {"nats down", [] { return false; }, [] { return true; }, 503,
       R"({"dependencies":true,"nats":false})", "{\"status\":\"not ready\"}\n"},
      {"no consumer function", nullptr, [] { return true; }, 503,
       R"({"dependencies":true,"nats":false})", "{\"status\":\"not ready\"}\n"},
      {"no dependency check", [] { return true; }, nullptr, 200, R"({"nats":true})",
       "{\"status\":\"ready\"}\n"},
      {"dependency down", [] { return true; }, [] { return false; }, 503,
       R"({"dependencies":false,"nats":true})", "{\"status\":\"not ready\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions are handed over at Start, so each case gets a server of its own.
    auto server = NewServer("127.0.0.1:0");
    Running run(*server, c.nats, c.dep);
    int port = run.Port();
    ASSERT_GT(port, 0);
    auto client = clientFor(port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, c.status);
    auto body = runkit::ParseJSON(health->body);
    ASSERT_TRUE(body) << health->body;
    EXPECT_EQ((*body)["service_name"], "keystrel");
    EXPECT_EQ((*body)["checks"].dump(), c.checks);
    // Parsing hides layout; the raw search also fixes that checks is the last member and that the
    // body ends with a newline.
    EXPECT_NE(health->body.find(",\"checks\":" + c.checks + "}\n"), std::string::npos);
    auto ready = client.Get("/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, c.status);
    EXPECT_EQ(ready->body, c.ready);
    auto live = client.Get("/live");
    ASSERT_TRUE(live);
    // Liveness ignores both checks: it stays 200 in the cases where /health and /ready give 503.
    EXPECT_EQ(live->status, 200);
    EXPECT_EQ(live->body, "{\"status\":\"alive\"}\n");
  }
}

TEST(ServerTest, ChecksAreCalledAtEveryRequest) {
  // Declared before run, because the server's thread reads it until Running has stopped the
  // server.
  std::atomic<bool> up{false};
  auto server = NewServer("127.0.0.1:0");
  Running run(
      *server, [&] { return up.load(); }, nullptr);
  int port = run.Port();
  ASSERT_GT(port, 0);
  auto c = clientFor(port);
  EXPECT_EQ(c.Get("/ready")->status, 503);
  // The same server must now answer 200; a result kept from the first request would still give
  // 503.
  up = true;
  EXPECT_EQ(c.Get("/ready")->status, 200);
}

TEST(ServerTest, UptimeFromTheStartTime) {
  runkit::FakeClock clock(Time::FromUnix(1'700'000'100));
  auto server = NewServer("127.0.0.1:0", nullptr, clock);
  Running run(
      *server, [] { return true; }, nullptr, Time::FromUnix(1'700'000'000, 100'000'000));
  int port = run.Port();
  ASSERT_GT(port, 0);
  auto health = clientFor(port).Get("/health");
  ASSERT_TRUE(health);
  auto body = runkit::ParseJSON(health->body);
  ASSERT_TRUE(body);
  // From 1,700,000,000.1 to 1,700,000,100 is 99.9 seconds; the fraction is cut off, where rounding
  // would give 100.
  EXPECT_EQ((*body)["uptime_seconds"], 99);
  // The timestamp must come from the injected clock, written in local time, and not from the
  // system clock.
  EXPECT_EQ((*body)["timestamp"], runkit::FormatRFC3339NanoLocal(clock.Now()));
}

TEST(ServerTest, SecondServerOnTheSameAddressReportsAndReturns) {
  auto first = NewServer("127.0.0.1:0");
  Running run(*first, nullptr, nullptr);
  int port = run.Port();
  ASSERT_GT(port, 0);

  // The port the first server really got, so the second one is certain to find it taken.
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto second = NewServer(addr);
  std::string out;
  {
    StdoutCapture capture;
    // Start runs on another thread so that a call that wrongly keeps serving fails the timed wait.
    auto done = std::async(std::launch::async, [&] { second->Start(Time{}, nullptr, nullptr); });
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "Start must return";
    // Read after Start has returned, when its message has been written in full.
    out = capture.Text();
  }
  EXPECT_EQ(out, "Failed to start HTTP server: listen tcp " + addr + ": Address already in use\n");
  // A failed start leaves the port at 0, the same value as before listening.
  EXPECT_EQ(second->Port(), 0);
  // The first one still serves.
  auto res = clientFor(port).Get("/live");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, BadAddressReportsAndReturns) {
  // A negative port, a missing colon, a port above 65535 and a port that is no number. NewServer
  // takes them all; the error appears when Start runs.
  for (const char* addr : {"127.0.0.1:-1", "nocolon", "127.0.0.1:70000", "127.0.0.1:x"}) {
    SCOPED_TRACE(addr);
    auto server = NewServer(addr);
    StdoutCapture capture;
    auto done = std::async(std::launch::async, [&] { server->Start(Time{}, nullptr, nullptr); });
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    std::string out = capture.Text();
    // rfind from position 0 can match at the very start alone, so this is a prefix check. The rest
    // of the message depends on the address.
    EXPECT_EQ(out.rfind("Failed to start HTTP server: listen tcp ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
  }
}

TEST(ServerTest, StopEndsServingAndClosesTheListener) {
  auto server = NewServer("127.0.0.1:0");
  // Start is run without Running here because the test itself calls Stop and checks its result.
  auto done = std::async(std::launch::async, [&] {
    server->Start(
        Time{}, [] { return true; }, nullptr);
  });
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (server->Port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  int port = server->Port();
  ASSERT_GT(port, 0);
  // Proves that the port answered before Stop, so the failure afterwards is due to Stop.
  ASSERT_TRUE(clientFor(port).Get("/live"));
  EXPECT_TRUE(server->Stop());
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  // A new client has to open a new connection, which shows that the listener is closed and not
  // just an old connection.
  auto res = clientFor(port).Get("/live");
  EXPECT_FALSE(res) << "nothing listens after Stop";
  EXPECT_TRUE(server->Stop()) << "a second Stop is harmless";
}

TEST(ServerTest, StopBeforeStartIsNoErrorAndStartThenReturns) {
  auto server = NewServer("127.0.0.1:0");
  EXPECT_TRUE(server->Stop());
  // The earlier Stop is remembered: Start returns by itself, without another Stop, and Port stays
  // 0.
  auto done = std::async(std::launch::async, [&] { server->Start(Time{}, nullptr, nullptr); });
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(server->Port(), 0);
}

TEST(ServerTest, StopRacingStartNeverLeavesItServing) {
  // Stop may land anywhere in Start's set-up; Start must return every time.
  for (int i = 0; i < 50; ++i) {
    // A new server for each round, since one that was stopped does not serve again.
    auto server = NewServer("127.0.0.1:0");
    auto done = std::async(std::launch::async, [&] { server->Start(Time{}, nullptr, nullptr); });
    // Odd rounds wait from 50 up to 2450 microseconds (50 * 49) to let Stop land at different
    // points; even rounds call it at once, possibly before Start has begun.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    EXPECT_TRUE(server->Stop());
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "round " << i;
  }
}

TEST(ListenAddressTest, Forms) {
  struct Case {
    const char* addr;
    bool ok;
    std::string host;
    int port;
  };
  // 0 and 65535 are the accepted limits, and 65536 is refused. An empty host is valid but an empty
  // port is not, IPv6 brackets are stripped from the host, and the trailing space in "host:8080 "
  // shows that the whole port text must be a number.
  const Case cases[] = {
      {":8080", true, "", 8080},
      {":0", true, "", 0},
      {"127.0.0.1:80", true, "127.0.0.1", 80},
      {"[::1]:9", true, "::1", 9},
      {"localhost:65535", true, "localhost", 65535},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:8080 ", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ParseListenAddress(c.addr);
    ASSERT_EQ(bool(a), c.ok);
    // A failed parse holds no address to look at, so the host and port in those rows are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace keystrel::server
