/*
 * Exercises the registry client's register, heartbeat and unregister calls, its heartbeat loop,
 * and the UUID generator behind its IDs. Tests that send a request point a client at a fake
 * registry, then check the returned status text, the requests recorded there and the captured log.
 * The loop runs on a thread of the fixture and is paced by a fake clock: a test waits until the
 * loop sleeps, advances the time, then waits for the effect. Request limits and the waits
 * themselves run on real time, so those tests measure with the steady clock. A loop thread must be
 * joined before the fixture's members go away, which the fixture's destructor sees to.
 */
#include "runkit/registry/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "runkit/base/log.h"
#include "runkit/registry/uuid.h"
#include "tests/support/fakes/registry_fake.h"
#include "tests/support/wait.h"

namespace runkit::registry {
namespace {

using keystrel::testing::RegistryFake;
using keystrel::testing::RegistryRequest;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using keystrel::testing::kWait;
// The fixed 4 is the version digit, and the [89ab] after the next dash holds the variant bits.
// Only lower-case hex passes. It is used with regex_match, so text before or after the UUID also
// fails.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string because the pointer from getenv may go stale once setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; without it, local-time conversions could keep using the
    // previous zone.
    tzset();
  }
  ~ScopedTZ() {
    // An empty optional means TZ was not set at all, which differs from a TZ set to an empty
    // string, so it is removed rather than set.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A loopback port on which nothing listens.
int ClosedPort() {
  // The zeroed sin_port asks the kernel to choose a free port at bind, and getsockname then reads
  // back which one it chose. The socket is closed without a call to listen, so a later connection
  // to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is held in network byte order and has to be converted before it goes into a URL.
  return ntohs(addr.sin_port);
}

class ClientTest : public ::testing::Test {
 protected:
  // Release comes first so that a heartbeat held by the fake can finish, then the loop is stopped
  // and joined. Both happen in the destructor body, while the fake, the clock and the clients
  // still exist. Destroying a std::thread that is still joinable would end the process.
  ~ClientTest() override {
    fake_.Release();
    StopLoop();
  }

  // A client owned by the fixture, so that it outlives the loop thread.
  Client* Make(std::string url, std::string name = "keystrel",
               std::optional<Metadata> metadata = std::nullopt,
               milliseconds timeout = kRequestTimeout) {
    // Type and endpoint are the same for each client made here, so tests can compare against fixed
    // text. The returned pointer stays valid when the vector grows, since only the unique_ptrs
    // move and not the clients.
    clients_.push_back(NewClient(std::move(url), std::move(name), "secrets", "http://keystrel:8080",
                                 std::move(metadata), clock_, timeout));
    return clients_.back().get();
  }
  Client* Make() { return Make(fake_.URL()); }

  // The error text of a call, or "OK".
  static std::string Text(const Status& st) { return st ? "OK" : st.error().message(); }

  // The log's messages, without their date prefix.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::istringstream in(log_.Text());
    for (std::string line; std::getline(in, line);) {
      // The prefix is taken to be 20 characters wide. A shorter line is kept whole, because substr
      // would throw for a start beyond its end.
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
  // Waits until the log holds at least `n` lines.
  bool WaitForLogLines(size_t n) {
    // The bound is in real time, because the fake clock moves only when a test advances it. The
    // log is polled every 2 ms.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (LogLines().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  // Runs client->StartHeartbeat(ctx, interval) on a thread of the fixture.
  void StartLoop(Client& client, nanoseconds interval, Context ctx = Context::Background()) {
    // The previous loop must have been joined, as assigning to a joinable std::thread ends the
    // process. The client is captured by reference and must outlive the thread, while the context
    // is copied. The flag is cleared before the thread starts, so that a quick loop's true is not
    // overwritten.
    loop_client_ = &client;
    loop_done_ = false;
    loop_ = std::thread([this, &client, interval, ctx] {
      client.StartHeartbeat(ctx, interval);
      loop_done_ = true;
    });
  }
  // Joins the loop thread within the bound; false when it did not end.
  bool JoinLoop() {
    // std::thread has no timed join, so the flag is polled and join is called only once the loop
    // has returned. On false the thread stays joinable, and StopLoop in the destructor stops and
    // joins it. With no loop ever started, this waits out the bound and returns false.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!loop_done_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (!loop_done_) return false;
    if (loop_.joinable()) loop_.join();
    return true;
  }
  void StopLoop() {
    // Covers both a test that started no loop, where loop_client_ is still null, and one that has
    // already joined it through JoinLoop.
    if (!loop_.joinable()) return;
    loop_client_->Stop();
    loop_.join();
  }

  RegistryFake fake_;
  // 1,700,000,000 is 2023-11-14T22:13:20 UTC, and the 123,456,000 ns show up as .123456 in the
  // expected timestamps.
  FakeClock clock_{Time::FromUnix(1'700'000'000, 123'456'000)};
  LogCapture log_;
  // Declared after the fake, the clock and the log, so the clients are destroyed before the things
  // they work with.
  std::vector<std::unique_ptr<Client>> clients_;

 private:
  std::thread loop_;
  Client* loop_client_ = nullptr;
  // Set by the loop thread and read by the test thread, hence atomic.
  std::atomic<bool> loop_done_{false};
};

TEST_F(ClientTest, RegisterSendsTheServiceRecordInMemberOrder) {
  // POSIX offsets count westward, so -2 lies two hours east of UTC: 22:13:20Z becomes 00:13:20 on
  // the next day.
  ScopedTZ tz("EET-2");  // a fixed +02:00
  auto client = Make(fake_.URL(), "keystrel", Metadata{{"team", "platform"}, {"b&c", "<x>"}});
  ASSERT_EQ(Text(client->Register(Context::Background())), "OK");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RegistryRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/registry/services");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  std::smatch m;
  // The ID differs on each run, so it is split off and checked by form, while the rest is compared
  // as raw text. Parsing the body as JSON would hide the member order and the escapes.
  ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"re(\{"id":"([^"]*)",(.*)\})re"))) << r.body;
  EXPECT_TRUE(std::regex_match(m[1].str(), kUUID)) << m[1];
  EXPECT_EQ(m[2].str(),
            R"("name":"keystrel","type":"secrets","endpoint":"http://keystrel:8080",)"
            R"("metadata":{"b\u0026c":"\u003cx\u003e","team":"platform"},"status":"active",)"
            R"("heartbeat_at":"2023-11-15T00:13:20.123456+02:00",)"
            R"("registered_at":"2023-11-15T00:13:20.123456+02:00")");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Service keystrel registered successfully at "
                                                 "http://keystrel:8080"});
}

// The fraction loses its trailing zeros and vanishes when it is zero: 500,000,000 ns gives .5 and
// 120 ns gives .00000012. A zero offset is written as Z. With IST-5:30, 22:13:20Z plus five and a
// half hours is 03:43:20 on the next day.
TEST_F(ClientTest, RegisterWritesTimesInTheLocalZone) {
  struct Case {
    const char* tz;
    Time now;
    const char* want;
  } cases[] = {
      {"UTC0", Time::FromUnix(1'700'000'000), "2023-11-14T22:13:20Z"},
      {"UTC0", Time::FromUnix(1'700'000'000, 500'000'000), "2023-11-14T22:13:20.5Z"},
      {"EST5", Time::FromUnix(1'700'000'000, 1), "2023-11-14T17:13:20.000000001-05:00"},
      {"IST-5:30", Time::FromUnix(1'700'000'000, 120), "2023-11-15T03:43:20.00000012+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    // Each case needs its own time, so the client is built directly rather than through Make,
    // which passes the fixture's clock.
    FakeClock clock(c.now);
    // Drops the earlier rounds' requests, so that at(0) below is the one from this case.
    fake_.Clear();
    auto client = NewClient(fake_.URL(), "s", "t", "e", std::nullopt, clock);
    ASSERT_EQ(Text(client->Register(Context::Background())), "OK");
    const Json body = fake_.Requests().at(0).Json();
    EXPECT_EQ(body["heartbeat_at"], c.want);
    EXPECT_EQ(body["registered_at"], c.want);
  }
}

// An absent map and an empty map are different inputs and must stay distinct on the wire, as null
// and {}. The comma in each expected text pins the end of the value, so {} cannot match the start
// of a longer object.
TEST_F(ClientTest, MetadataIsNullWhenAbsentAndAnObjectWhenGiven) {
  struct Case {
    std::optional<Metadata> metadata;
    const char* want;
  } cases[] = {
      {std::nullopt, R"("metadata":null,)"},
      {Metadata{}, R"("metadata":{},)"},
      {Metadata{{"k", "v"}}, R"("metadata":{"k":"v"},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.Clear();
    ASSERT_EQ(Text(Make(fake_.URL(), "keystrel", c.metadata)->Register(Context::Background())),
              "OK");
    EXPECT_NE(fake_.Requests().at(0).body.find(c.want), std::string::npos)
        << fake_.Requests().at(0).body;
  }
}

// The ID belongs to a registration, not to the client: one client registers five times, and a
// repeated ID would leave fewer than five in the set.
TEST_F(ClientTest, EveryRegistrationHasAFreshID) {
  auto client = Make();
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Text(client->Register(Context::Background())), "OK");
  for (const auto& r : fake_.Requests()) ids.insert(r.Json()["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 5u);
}

// Needs neither registry nor clock, so it runs without the fixture. NewUUID can fail, and its
// result is checked before it is dereferenced.
TEST(UUIDTest, VersionFourTextFormAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_TRUE(std::regex_match(*id, kUUID)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The pair 399 and 400 pins the boundary: a status below 400 counts as success even outside the
// 2xx range.
TEST_F(ClientTest, RegisterSucceedsBelow400AndFailsFrom400) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "OK"},
      {201, "OK"},
      {204, "OK"},
      {399, "OK"},
      {400, "registration failed with status: 400"},
      {404, "registration failed with status: 404"},
      {500, "registration failed with status: 500"},
      {503, "registration failed with status: 503"},
  };
  auto client = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.SetStatus(RegistryFake::kRegister, c.status);
    const size_t before = LogLines().size();
    EXPECT_EQ(Text(client->Register(Context::Background())), c.want);
    // Success adds one log line and failure none, as the failure is reported through the returned
    // status alone. The std::string makes this a comparison of text; two char pointers would be
    // compared by address.
    EXPECT_EQ(LogLines().size() - before, c.want == std::string("OK") ? 1u : 0u);
  }
}

// An empty body is still announced with an explicit Content-Length of 0, and no Content-Type is
// sent. A heartbeat that is accepted leaves no trace in the log.
TEST_F(ClientTest, HeartbeatPostsAnEmptyRequestByName) {
  auto client = Make();
  ASSERT_EQ(Text(client->Heartbeat(Context::Background())), "OK");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/registry/services/keystrel/heartbeat");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_TRUE(LogLines().empty());
}

// An answer of 400 or above still returns OK, unlike a transport failure, which returns an error.
// The log line is the only sign of the rejection.
TEST_F(ClientTest, RejectedHeartbeatIsLoggedNotAnError) {
  auto client = Make();
  for (int status : {400, 404, 500}) {
    SCOPED_TRACE(status);
    fake_.SetStatus(RegistryFake::kHeartbeat, status);
    EXPECT_EQ(Text(client->Heartbeat(Context::Background())), "OK");
    EXPECT_EQ(LogLines().back(), "Heartbeat failed with status: " + std::to_string(status) +
                                     " (service may need re-registration)");
  }
  EXPECT_EQ(LogLines().size(), 3u);
  EXPECT_EQ(fake_.Count(RegistryFake::kRegister), 0u);  // no re-registration
}

// Once the registry has answered, the outcome is OK. Even a 500 is neither returned nor logged.
TEST_F(ClientTest, UnregisterDeletesByNameWhateverTheStatus) {
  auto client = Make();
  for (int status : {204, 404, 500}) {
    SCOPED_TRACE(status);
    fake_.Clear();
    fake_.SetStatus(RegistryFake::kUnregister, status);
    EXPECT_EQ(Text(client->Unregister(Context::Background())), "OK");
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/api/v1/registry/services/keystrel");
    EXPECT_EQ(reqs[0].body, "");
  }
  EXPECT_TRUE(LogLines().empty());
}

// The base URL and the name are joined without cleaning up: a trailing slash yields a double
// slash, a/b becomes two path segments, %2F is not escaped again and .. is not resolved. Only the
// space is changed, to %20, as it cannot stand in a request target.
TEST_F(ClientTest, EngineURLAndNameAreInsertedAsPlainText) {
  struct Case {
    std::string base_suffix;
    std::string name;
    const char* reg;
    std::string beat;
    std::string del;
  } cases[] = {
      {"/", "keystrel", "//api/v1/registry/services",
       "//api/v1/registry/services/keystrel/heartbeat", "//api/v1/registry/services/keystrel"},
      {"/engine", "a/b", "/engine/api/v1/registry/services",
       "/engine/api/v1/registry/services/a/b/heartbeat", "/engine/api/v1/registry/services/a/b"},
      {"", "ns%2Fsvc", "/api/v1/registry/services", "/api/v1/registry/services/ns%2Fsvc/heartbeat",
       "/api/v1/registry/services/ns%2Fsvc"},
      {"", "..", "/api/v1/registry/services", "/api/v1/registry/services/../heartbeat",
       "/api/v1/registry/services/.."},
      {"", "my svc", "/api/v1/registry/services", "/api/v1/registry/services/my%20svc/heartbeat",
       "/api/v1/registry/services/my%20svc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_suffix + " " + c.name);
    fake_.Clear();
    auto client = Make(fake_.URL() + c.base_suffix, c.name);
    EXPECT_EQ(Text(client->Register(Context::Background())), "OK");
    EXPECT_EQ(Text(client->Heartbeat(Context::Background())), "OK");
    EXPECT_EQ(Text(client->Unregister(Context::Background())), "OK");
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, c.reg);
    EXPECT_EQ(reqs[1].target, c.beat);
    EXPECT_EQ(reqs[2].target, c.del);
  }
}

// These URLs cannot be parsed, so the calls fail while building the request and nothing reaches
// the fake. The cases cover a newline, the control character 0x7f and a percent sign without two
// hex digits after it.
TEST_F(ClientTest, UnparsableURLFailsToBuildTheRequest) {
  struct Case {
    std::string name;
    const char* cause;
  } cases[] = {
      {"bad\nname", "net/url: invalid control character in URL"},
      {"bad\x7fname", "net/url: invalid control character in URL"},
      {"bad%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make(fake_.URL(), c.name);
    EXPECT_EQ(Text(client->Heartbeat(Context::Background())),
              std::string("failed to create heartbeat request: ") + c.cause);
    EXPECT_EQ(Text(client->Unregister(Context::Background())),
              std::string("failed to create unregister request: ") + c.cause);
  }
  // Register does not put the name in its path, so the bad character goes into the base URL
  // instead.
  EXPECT_EQ(Text(Make(fake_.URL() + "/\x01")->Register(Context::Background())),
            "failed to create request: net/url: invalid control character in URL");
  EXPECT_TRUE(fake_.Requests().empty());
}

// These URLs do parse and fail only when the request is sent, hence the prefixes differ from those
// of an unparsable URL. In localhost:8080 the part before the colon is read as the scheme.
TEST_F(ClientTest, URLWithoutUsableSchemeIsATransportFailure) {
  struct Case {
    std::string url;
    const char* cause;
  } cases[] = {
      {"", "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:1", "unsupported protocol scheme \"ftp\""},
      {"localhost:8080", "unsupported protocol scheme \"localhost\""},
      {"http://", "http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Make(c.url);
    EXPECT_EQ(Text(client->Register(Context::Background())),
              std::string("failed to register service: ") + c.cause);
    EXPECT_EQ(Text(client->Heartbeat(Context::Background())),
              std::string("failed to send heartbeat: ") + c.cause);
    EXPECT_EQ(Text(client->Unregister(Context::Background())),
              std::string("failed to unregister service: ") + c.cause);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(ClientTest, UnreachableRegistryFailsEveryRequest) {
  auto client = Make("http://127.0.0.1:" + std::to_string(ClosedPort()));
  // The cause comes from the system and may vary, so only the prefix is fixed and some text must
  // follow it. rfind with position 0 looks only at the start of the message.
  auto starts = [](const Status& st, const std::string& prefix) {
    return !st && st.error().message().rfind(prefix, 0) == 0 &&
           st.error().message().size() > prefix.size();
  };
  EXPECT_TRUE(starts(client->Register(Context::Background()), "failed to register service: "));
  EXPECT_TRUE(starts(client->Heartbeat(Context::Background()), "failed to send heartbeat: "));
  EXPECT_TRUE(starts(client->Unregister(Context::Background()), "failed to unregister service: "));
  EXPECT_TRUE(LogLines().empty());
}

// A 307 keeps the method and the body, so the second request must be a POST with the same bytes as
// the first. Both hops are recorded, which makes two requests for one call.
TEST_F(ClientTest, RedirectsAreFollowedAndTheFinalStatusCounts) {
  fake_.Redirect("/old/api/v1/registry/services", "/api/v1/registry/services", 307);
  auto client = Make(fake_.URL() + "/old");
  ASSERT_EQ(Text(client->Register(Context::Background())), "OK");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/v1/registry/services");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  // The redirect still applies, so this status is the answer of the second hop, and it decides the
  // result.
  fake_.SetStatus(RegistryFake::kRegister, 500);
  EXPECT_EQ(Text(client->Register(Context::Background())), "registration failed with status: 500");
}

TEST_F(ClientTest, ContextDeadlineAndCancellationAbandonTheRequest) {
  auto client = Make();
  fake_.Stall(RegistryFake::kRegister);
  fake_.Stall(RegistryFake::kHeartbeat);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(200));
    CancelOnExit release(cancel);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Text(client->Register(ctx)), "failed to register service: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel waits until the heartbeat has reached the fake, so that it hits a request in
    // flight. That wait is bounded and cancels either way, so the call below cannot hang on it.
    // The copy in the capture list is needed because C++17 does not let a lambda capture a
    // structured binding by name.
    std::thread canceller([&, cancel = cancel] {
      fake_.WaitForCount(RegistryFake::kHeartbeat, 1, kWait);
      cancel();
    });
    EXPECT_EQ(Text(client->Heartbeat(ctx)), "failed to send heartbeat: context canceled");
    canceller.join();
  }
  {
    // Unregister is not stalled here; the error comes from a context that was already canceled
    // before the call.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(Text(client->Unregister(ctx)), "failed to unregister service: context canceled");
  }
}

// The background context has no deadline, so the 250 ms given to the client are what ends the
// call, with the same text as an expired context. The lower bound of 240 ms leaves a little room
// for timer rounding.
TEST_F(ClientTest, EachExchangeIsLimitedByTheClient) {
  auto client = Make(fake_.URL(), "keystrel", std::nullopt, milliseconds(250));
  fake_.Stall(RegistryFake::kUnregister);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(client->Unregister(Context::Background())),
            "failed to unregister service: context deadline exceeded");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(240));
  EXPECT_LT(took, seconds(5));
}

// A client made without a limit of its own gives each exchange ten seconds, so a registry
// that never answers holds up a shutdown no longer than that.
TEST_F(ClientTest, WithoutALimitOfItsOwnAnExchangeIsGivenTenSeconds) {
  // Built without the timeout argument, which Make would fill in. The limit runs on real time, so
  // this test takes about ten seconds.
  auto client =
      NewClient(fake_.URL(), "keystrel", "secrets", "http://keystrel:8080", std::nullopt, clock_);
  fake_.Stall(RegistryFake::kUnregister);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(client->Unregister(Context::Background())),
            "failed to unregister service: context deadline exceeded");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, seconds(10) + kWait);
}

TEST_F(ClientTest, HeartbeatsFollowTheIntervalFromTheStart) {
  auto client = Make();
  StartLoop(*client, seconds(30));
  // The loop has to be asleep on the fake clock before time moves; otherwise its first period
  // might be counted from a later moment.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(fake_.Count(RegistryFake::kHeartbeat), 0u);  // nothing at once

  clock_.Advance(seconds(30) - nanoseconds(1));
  // A real pause, giving a heartbeat that came too early the time to show up.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(fake_.Count(RegistryFake::kHeartbeat), 0u);  // not before the period

  clock_.Advance(nanoseconds(1));
  ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, 1));
  // The second to fourth heartbeats fall at 60, 90 and 120 seconds from the start. The next
  // advance can follow as soon as the request arrives, because the ticks are counted from the
  // start and not from the end of the last heartbeat.
  for (size_t n = 2; n <= 4; ++n) {
    clock_.Advance(seconds(30));
    ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, n));
  }
  client->Stop();
  EXPECT_TRUE(JoinLoop());
  EXPECT_EQ(fake_.Count(RegistryFake::kHeartbeat), 4u);
  EXPECT_EQ(fake_.Requests().back().target, "/api/v1/registry/services/keystrel/heartbeat");
  EXPECT_TRUE(LogLines().empty());
}

// Ticks fall at 10, 20, 30 and 40 seconds, and at most one is kept while a heartbeat is running.
// After a slow heartbeat the registry therefore gets one late request and not a burst.
TEST_F(ClientTest, TicksMissedDuringASlowHeartbeatCollapseIntoOne) {
  auto client = Make();
  StartLoop(*client, seconds(10));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  fake_.Stall(RegistryFake::kHeartbeat);
  clock_.Advance(seconds(10));  // t=10: first heartbeat, held by the registry
  ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, 1));
  clock_.Advance(seconds(25));  // t=35: the ticks of 20 and 30 fall while it is held
  fake_.Release();
  ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, 2));  // one pending tick, at once
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(fake_.Count(RegistryFake::kHeartbeat), 2u);  // the other was dropped
  // Five seconds are enough because the schedule did not shift; a period restarted at 35 would
  // bring the next heartbeat only at 45.
  clock_.Advance(seconds(5));                            // t=40: back on the schedule
  ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, 3));
}

TEST_F(ClientTest, LoopLogsHeartbeatErrorsAndGoesOn) {
  // A URL without a scheme makes each heartbeat fail before anything is sent. The fake has no
  // requests to count, so the test follows the loop through the log.
  auto client = Make("");
  StartLoop(*client, seconds(5));
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(5));
    ASSERT_TRUE(WaitForLogLines(n));
  }
  for (const auto& line : LogLines()) {
    EXPECT_EQ(line, "Heartbeat error: failed to send heartbeat: unsupported protocol scheme \"\"");
  }
}

TEST_F(ClientTest, LoopGoesOnAfterRejectedHeartbeats) {
  fake_.SetStatus(RegistryFake::kHeartbeat, 404);
  auto client = Make();
  StartLoop(*client, seconds(5));
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(5));
    ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, n));
    // The line is written only after the answer has come back, so the request count alone does not
    // show that it is there yet.
    ASSERT_TRUE(WaitForLogLines(n));
  }
  EXPECT_EQ(LogLines().back(),
            "Heartbeat failed with status: 404 (service may need re-registration)");
}

// A stop is remembered by the client: a loop started afterwards returns without waiting for the
// clock, which this test does not advance.
TEST_F(ClientTest, StopEndsTheLoopAndIsIdempotent) {
  auto client = Make();
  client->Stop();
  client->Stop();
  StartLoop(*client, seconds(1));
  EXPECT_TRUE(JoinLoop());  // stopped before it started: returns at once
  client->Stop();
  EXPECT_EQ(fake_.Requests().size(), 0u);
  EXPECT_TRUE(LogLines().empty());
}

// The fake is not released before the loop is joined, so the loop must end by dropping the request
// and not by receiving an answer.
TEST_F(ClientTest, StopAbandonsAHeartbeatInFlight) {
  auto client = Make();
  fake_.Stall(RegistryFake::kHeartbeat);
  StartLoop(*client, seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, 1));
  const auto t0 = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_TRUE(JoinLoop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
  EXPECT_TRUE(LogLines().empty());  // a stop is not a heartbeat error
}

// The clock is not advanced, so the cancel itself has to wake the sleeping loop. The client's Stop
// is not called before the join.
TEST_F(ClientTest, EndOfContextEndsTheLoop) {
  auto client = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  StartLoop(*client, seconds(1), ctx);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel();
  EXPECT_TRUE(JoinLoop());
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// The loop returns by itself, without Stop, after logging the reason. One client runs it twice,
// which works because JoinLoop joins the first thread before the second starts.
TEST_F(ClientTest, NonPositiveIntervalSendsNoHeartbeats) {
  auto client = Make();
  for (nanoseconds interval : {nanoseconds(0), nanoseconds(-seconds(1))}) {
    SCOPED_TRACE(interval.count());
    StartLoop(*client, interval);
    EXPECT_TRUE(JoinLoop());
  }
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Heartbeats disabled: heartbeat interval 0s is not positive",
                            "Heartbeats disabled: heartbeat interval -1s is not positive"}));
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// One client is used from two threads at once: the registrar sends ten registrations in real time
// while the loop sends one heartbeat for each second of the fake clock. The exact counts show that
// no call was lost or doubled.
TEST_F(ClientTest, RequestsMayRunConcurrentlyWithTheLoop) {
  auto client = Make();
  StartLoop(*client, seconds(1));
  std::thread registrar([&] {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Text(client->Register(Context::Background())), "OK");
  });
  for (size_t n = 1; n <= 10; ++n) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(fake_.WaitForCount(RegistryFake::kHeartbeat, n));
  }
  registrar.join();
  EXPECT_EQ(fake_.Count(RegistryFake::kRegister), 10u);
}

}  // namespace
}  // namespace runkit::registry
