// The probe endpoints over real HTTP: status, exact body and content type of each route.
#include "runkit/server/health.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "runkit/base/json.h"

namespace runkit::server {
namespace {

using namespace std::chrono_literals;

class ProbeServer {
 public:
  ProbeServer(std::function<std::vector<DependencyCheck>()> deps, Time start, Clock& clock,
              std::function<bool()> alive = {})
      : server_(routes(std::move(deps), start, clock, std::move(alive))) {
    auto st = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ProbeServer() {
    server_.Stop();
    thread_.join();
  }
  httplib::Result Get(const std::string& path) { return client().Get(path); }
  httplib::Result Post(const std::string& path) { return client().Post(path, "x", "text/plain"); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.Port());
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    return c;
  }

 private:
  static Router routes(std::function<std::vector<DependencyCheck>()> deps, Time start, Clock& clock,
                       std::function<bool()> alive) {
    Router router;
    RegisterHealthEndpoints(router, "probe-test", start, std::move(deps), clock, std::move(alive));
    return router;
  }
  HttpServer server_;
  std::thread thread_;
};

// A fixed start time makes the expected uptimes exact.
const Time kStart = Time::FromUnix(1'700'000'000);

TEST(HealthResponseTest, EncodesMembersInOrderWithSortedChecks) {
  HealthResponse r = MakeHealthResponse("svc", kStart, Time::FromUnix(1'700'000'059, 900'000'000),
                                        {{"nats", true}, {"dependencies", true}, {"a<b", true}});
  std::string body = EncodeHealthResponse(r);
  std::string ts = FormatRFC3339NanoLocal(Time::FromUnix(1'700'000'059, 900'000'000));
  EXPECT_EQ(body, "{\"status\":\"healthy\",\"service_name\":\"svc\",\"timestamp\":\"" + ts +
                      "\",\"uptime_seconds\":59,\"checks\":{\"a\\u003cb\":true,"
                      "\"dependencies\":true,\"nats\":true}}\n");
}

TEST(HealthResponseTest, StatusAndUptimeRules) {
  // The elapsed time is in milliseconds and is multiplied into nanoseconds below. For 59'900 that
  // is 59'900'000'000, too large for 32 bits, hence int64_t, and well over one second, so the
  // expected 59 also needs the surplus nanoseconds to count as whole seconds.
  struct Case {
    const char* name;
    std::vector<DependencyCheck> deps;
    int64_t elapsedMs;
    std::string status;
    int64_t uptime;
    std::map<std::string, bool> checks;
  };
  const Case cases[] = {
      {"no checks", {}, 0, "healthy", 0, {}},
      {"one failing",
       {{"nats", false}, {"dependencies", true}},
       1000,
       "unhealthy",
       1,
       {{"dependencies", true}, {"nats", false}}},
      {"fraction cut off", {{"nats", true}}, 59'900, "healthy", 59, {{"nats", true}}},
      // The map shows the last record of a name, but any failing record makes it unhealthy.
      {"later duplicate replaces", {{"x", false}, {"x", true}}, 500, "unhealthy", 0, {{"x", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthResponse r = MakeHealthResponse(
        "svc", kStart, Time::FromUnix(kStart.sec, c.elapsedMs * 1'000'000), c.deps);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.UptimeSeconds, c.uptime);
    EXPECT_EQ(r.Checks, c.checks);
  }
}

TEST(HealthEndpointsTest, HealthyAnswers) {
  FakeClock clock(kStart);
  // The clock is moved before the server starts and then left alone, so clock.Now() in the
  // expected body gives the same instant the handler saw.
  clock.Advance(59'900ms);
  // Atomic because the callback runs on the server's side while the test thread reads the count.
  std::atomic<int> calls{0};
  ProbeServer server(
      [&] {
        ++calls;
        return std::vector<DependencyCheck>{{"nats", true}, {"dependencies", true}};
      },
      kStart, clock);

  auto health = server.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(health->body,
            "{\"status\":\"healthy\",\"service_name\":\"probe-test\",\"timestamp\":\"" +
                FormatRFC3339NanoLocal(clock.Now()) +
                "\",\"uptime_seconds\":59,\"checks\":{\"dependencies\":true,\"nats\":true}}\n");
  // The count shows that the checks run anew for each /health and /ready request: 1 after the
  // first, 2 after the second, and still 2 after /live.
  EXPECT_EQ(calls.load(), 1);

  auto ready = server.Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"ready\"}\n");
  EXPECT_EQ(ready->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(calls.load(), 2);

  auto live = server.Get("/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "{\"status\":\"alive\"}\n");
  EXPECT_EQ(calls.load(), 2);  // no check for liveness
}

// A failing check turns /health and /ready into 503, but /live must stay 200: it reports only that
// the process answers, whatever its dependencies do.
TEST(HealthEndpointsTest, UnhealthyAnswers) {
  FakeClock clock(kStart);
  ProbeServer server([] { return std::vector<DependencyCheck>{{"nats", false}}; }, kStart, clock);
  auto health = server.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  // Parsed rather than compared as text, so only the status and the checks are pinned here; the
  // exact bytes are covered by the healthy case.
  auto body = ParseJSON(health->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["status"], "unhealthy");
  EXPECT_EQ((*body)["checks"], Json::parse(R"({"nats":false})"));

  auto ready = server.Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "{\"status\":\"not ready\"}\n");

  auto live = server.Get("/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "{\"status\":\"alive\"}\n");
}

TEST(HealthEndpointsTest, LiveFailsOnceTheProcessCannotRecover) {
  FakeClock clock(kStart);
  std::atomic<bool> alive{true};
  ProbeServer server(
      [] {
        return std::vector<DependencyCheck>{{"nats", false}};
      },
      kStart, clock, [&] { return alive.load(); });
  auto live = server.Get("/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  alive = false;
  live = server.Get("/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 503);
  EXPECT_EQ(live->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(live->body, "{\"status\":\"dead\"}\n");
}

// With no checks nothing can fail, so the service counts as ready, and "checks" must still be
// written as an empty object, not left out or null.
TEST(HealthEndpointsTest, ReadyWithoutChecks) {
  FakeClock clock(kStart);
  ProbeServer server([] { return std::vector<DependencyCheck>{}; }, kStart, clock);
  auto ready = server.Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"ready\"}\n");
  auto health = server.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"checks\":{}}\n"), std::string::npos) << health->body;
}

TEST(HealthEndpointsTest, EveryMethodSameAnswerAndExactPaths) {
  FakeClock clock(kStart);
  ProbeServer server([] { return std::vector<DependencyCheck>{{"nats", true}}; }, kStart, clock);
  for (const char* path : {"/health", "/ready", "/live"}) {
    SCOPED_TRACE(path);
    auto get = server.Get(path);
    ASSERT_TRUE(get);
    // One client sends the PUT, DELETE, PATCH and OPTIONS requests in turn, while POST goes
    // through a client of its own.
    auto c = server.client();
    std::vector<httplib::Result> others;
    others.push_back(server.Post(path));
    others.push_back(c.Put(path, "", "text/plain"));
    others.push_back(c.Delete(path));
    others.push_back(c.Patch(path, "", "text/plain"));
    others.push_back(c.Options(path));
    for (const auto& res : others) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, get->status);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      // The /health body carries a timestamp, so only its status and content type are compared
      // across methods.
      if (std::string(path) != "/health") {
        EXPECT_EQ(res->body, get->body);
      }
    }
    // For "/live" these are "/live/", "/live/x", "/livez" and "/x/live". They must all give 404,
    // so a route matches neither as a prefix nor as a suffix.
    for (std::string other : {std::string(path) + "/", std::string(path) + "/x",
                              std::string(path) + "z", "/x" + std::string(path)}) {
      SCOPED_TRACE(other);
      auto res = server.Get(other);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
    }
  }
}

}  // namespace
}  // namespace runkit::server
