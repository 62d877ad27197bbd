// The Vault adapter's retries: which failures are sent again for which requests, the waits
// (on a fake clock, so a test of seconds of waiting runs in milliseconds), Retry-After, the
// deadline, the standby's redirect, and what a retry leaves behind (count, log line, trace
// note). Against the Vault stand-in's real answers of a sealed, standby or rate-limited node.
#include "internal/vault/retry.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/vault/hashicorp_api.h"
#include "runkit/base/context.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/http/client.h"
#include "tests/internal/vault/recording_clock.h"
#include "tests/support/vault/vault_standin.h"
#include "tests/support/wait.h"

namespace keystrel::vault {
namespace {

using namespace std::chrono_literals;
using runkit::Json;
using runkit::http::TransportFailure;
using ::testing::HasSubstr;
using testing::kWait;
using ::testing::Not;
using testing::RecordedRequest;
using testing::VaultStandin;

// ---- the rules

TEST(RetryRules, WhatEachFailureSaysAboutTheRequest) {
  struct Case {
    long status;
    std::vector<std::string> errors;
    FailureClass want;
  } cases[] = {
      {503, {"Vault is sealed"}, FailureClass::kNotCarriedOut},
      {503, {"no active Vault instance found"}, FailureClass::kNotCarriedOut},
      {503, {"node is not active"}, FailureClass::kNotCarriedOut},
      {500,
       {"local node not active but active cluster node not found"},
       FailureClass::kNotCarriedOut},
      {429,
       {"request path \"kv/data/x\": rate limit quota exceeded"},
       FailureClass::kNotCarriedOut},
      {429, {}, FailureClass::kNotCarriedOut},
      {307, {}, FailureClass::kNotCarriedOut},
      {503, {"upstream connect error"}, FailureClass::kMaybeCarriedOut},
      {503, {}, FailureClass::kMaybeCarriedOut},
      {502, {}, FailureClass::kMaybeCarriedOut},
      {504, {"Vault is sealed"}, FailureClass::kMaybeCarriedOut},
      {500, {"internal error"}, FailureClass::kLasting},
      {500, {"1 error occurred:\n\t* Vault is sealed\n\n"}, FailureClass::kLasting},
      {501, {}, FailureClass::kLasting},
      {400, {"Vault is sealed"}, FailureClass::kLasting},
      {403, {"permission denied"}, FailureClass::kLasting},
      {404, {}, FailureClass::kLasting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.status) + " " + ::testing::PrintToString(c.errors));
    EXPECT_EQ(ClassifyAnswer(c.status, c.errors), c.want);
  }
  EXPECT_EQ(ClassifyTransport(TransportFailure::kNotConnected), FailureClass::kNotCarriedOut);
  EXPECT_EQ(ClassifyTransport(TransportFailure::kNoAnswer), FailureClass::kMaybeCarriedOut);
  EXPECT_EQ(ClassifyTransport(TransportFailure::kOther), FailureClass::kLasting);
}

TEST(RetryRules, WaitsDoubleUpToTheMostAndTakeBetweenHalfAndAllOfIt) {
  const RetrySettings s{.retries = 5, .wait = 1000ms, .maxWait = 5000ms};
  struct Case {
    int n;
    double jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, 0.0, 500ms},  {1, 1.0, 1000ms}, {1, 0.5, 750ms},  {2, 0.0, 1000ms},  {2, 1.0, 2000ms},
      {3, 1.0, 4000ms}, {4, 1.0, 5000ms}, {4, 0.0, 2500ms}, {30, 1.0, 5000ms}, {1, 7.0, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.n) + " " + ::testing::PrintToString(c.jitter));
    EXPECT_EQ(BackOff(s, c.n, c.jitter), c.want);
  }
}

TEST(RetryRules, RetryAfterIsWholeSecondsOrAnHTTPDate) {
  const runkit::Time now = runkit::Time::FromUnix(1'136'214'240);  // 2006-01-02T15:04:00Z
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {"3", 3000ms},
      {"0", 0ms},
      {" 12 ", 12000ms},
      {"Mon, 02 Jan 2006 15:04:05 GMT", 5000ms},
      {"Mon, 02 Jan 2006 15:04:05 UTC", 5000ms},  // Go's RFC 1123 with its zone name
      {"Mon, 02 Jan 2006 15:03:05 GMT", 0ms},     // passed already
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 CET", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfter(c.value, now), c.want);
  }
}

// ---- the adapter

// An HTTP server that reads each request on a fresh connection and closes the connection
// without answering, `drops` times; then it answers 200 with `body`.
class DroppingServer {
 public:
  DroppingServer(int drops, std::string body) : drops_(drops), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  void Loop() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      if (drops_ > 0) {
        --drops_;
      } else {
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int drops_;
  std::string body_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Records what the HTTP client's observer sees of each request.
class ResendObserver : public runkit::http::RequestObserver {
 public:
  ResendObserver() { runkit::http::SetRequestObserver(this); }
  ~ResendObserver() override { runkit::http::SetRequestObserver(nullptr); }
  std::unique_ptr<runkit::http::RequestScope> Start(const runkit::Context&,
                                                    runkit::http::Request& req) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(req.resendCount, req.resendReason);
    return nullptr;
  }
  std::vector<std::pair<int, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> seen_;
};

// The outcome of one adapter call: its error text ("" for success), and the waits between sends.
struct Outcome {
  std::string error;
  std::vector<std::chrono::nanoseconds> waits;
};

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vault_.Start().has_value());
    ASSERT_EQ(
        vault_.Call("POST", "sys/mounts/kv", {{"type", "kv"}, {"options", {{"version", "2"}}}})
            .status,
        204);
    ASSERT_EQ(vault_.Call("POST", "sys/auth/approle", {{"type", "approle"}}).status, 204);
    ASSERT_LT(vault_.Call("POST", "auth/approle/role/app", {{"token_policies", "default"}}).status,
              300);
    role_id_ = vault_.Call("GET", "auth/approle/role/app/role-id").body["data"]["role_id"];
    ASSERT_EQ(vault_.Call("PUT", "kv/data/app", {{"data", {{"v", 0}}}}).status, 200);
    api_ = Adapter(vault_.Address(), RetrySettings{});
    vault_.ClearRequests();
  }

  std::unique_ptr<HashiCorpVaultAPI> Adapter(const std::string& address, RetrySettings retry) {
    auto api = NewHashiCorpVaultAPI(address, "", retry, clock_);
    EXPECT_TRUE(api.has_value());
    if (!api) return nullptr;
    (*api)->setToken(vault_.RootToken());
    return std::move(*api);
  }

  // Runs `call` on a thread of its own under a context of `deadline`, letting each wait it
  // begins run out on the fake clock; `at_wait` runs on this thread before each wait ends.
  Outcome Run(const std::function<runkit::Status(const runkit::Context&)>& call,
              std::chrono::milliseconds deadline = kWait,
              const std::function<void(size_t)>& at_wait = {}) {
    const size_t before = clock_.Sleeps().size();
    std::atomic<bool> done{false};
    Outcome out;
    std::thread worker([&] {
      auto [ctx, cancel] = runkit::WithTimeout(runkit::Context::Background(), deadline);
      runkit::CancelOnExit release(cancel);
      runkit::Status st = call(ctx);
      out.error = st ? "" : st.error().message();
      done = true;
    });
    size_t finished = before;
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < until) {
      auto sleeps = clock_.Sleeps();
      if (sleeps.size() > finished && clock_.Sleepers() >= 1) {
        if (at_wait) at_wait(finished - before);
        clock_.Advance(sleeps[finished]);
        ++finished;
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    worker.join();
    auto sleeps = clock_.Sleeps();
    out.waits.assign(sleeps.begin() + long(before), sleeps.end());
    return out;
  }

  // The requests the stand-in received for `path` (after "/v1/").
  std::vector<RecordedRequest> Sent(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : vault_.Requests()) {
      if (r.path == "/v1/" + path) out.push_back(r);
    }
    return out;
  }

  std::string URL(const std::string& path) { return vault_.Address() + "/v1/" + path; }

  RecordingClock clock_;
  VaultStandin vault_;
  std::unique_ptr<HashiCorpVaultAPI> api_;
  std::string role_id_;
};

using Call = std::function<runkit::Status(HashiCorpVaultAPI&, const runkit::Context&)>;

runkit::Status ReadOf(HashiCorpVaultAPI& api, const runkit::Context& ctx, const std::string& p) {
  auto r = api.Read(ctx, p);
  if (!r) return runkit::Fail(r.error());
  return runkit::Ok();
}

runkit::Status WriteOf(HashiCorpVaultAPI& api, const runkit::Context& ctx, const std::string& p,
                       const Json& body) {
  auto r = api.Write(ctx, p, body);
  if (!r) return runkit::Fail(r.error());
  return runkit::Ok();
}

// The requests of the table below: a read, a write that replaces a whole object, a write that
// makes something new each time (under WithoutWriteReplays), and a login.
struct Kind {
  const char* name;
  const char* path;
  Call call;
};
std::vector<Kind> Kinds(const std::string& role_id) {
  return {
      {"read", "kv/data/app", [](auto& api, auto& ctx) { return ReadOf(api, ctx, "kv/data/app"); }},
      {"replacing write", "kv/data/app",
       [](auto& api, auto& ctx) {
         return WriteOf(api, ctx, "kv/data/app", {{"data", {{"v", 1}}}});
       }},
      {"new each time", "auth/approle/role/app/secret-id",
       [](auto& api, auto& ctx) {
         return WriteOf(api, WithoutWriteReplays(ctx), "auth/approle/role/app/secret-id", {});
       }},
      {"login", "auth/approle/login",
       [role_id](auto& api, auto& ctx) -> runkit::Status {
         auto secret = api.Write(ctx, "auth/approle/role/app/secret-id", {});
         if (!secret) return runkit::Fail(secret.error());
         auto login = api.Login(
             ctx, "approle",
             {{"role_id", role_id}, {"secret_id", (*secret)->Data.value("secret_id", "")}});
         if (!login) return runkit::Fail(login.error());
         return runkit::Ok();
       }},
  };
}

// Each fault answers twice, then Vault answers as usual: a request sent again after both is
// carried out once; one that may not be sent again fails with the fault's text after one send.
TEST_F(RetryTest, TransientFailuresAreSentAgainWhereARepeatCannotDoubleTheirEffect) {
  struct Fault {
    int status;
    std::string message;
    bool not_carried_out;  // so every kind of request is sent again
  } faults[] = {
      {503, "Vault is sealed", true},
      {503, "no active Vault instance found", true},
      {500, "local node not active but active cluster node not found", true},
      {429, "request path \"x\": rate limit quota exceeded", true},
      {502, "", false},
      {503, "upstream unavailable", false},
      {504, "", false},
  };
  for (const Fault& f : faults) {
    for (const Kind& k : Kinds(role_id_)) {
      SCOPED_TRACE(std::to_string(f.status) + " " + f.message + ", " + k.name);
      vault_.ClearFaults();
      vault_.ClearRequests();
      api_->setToken(vault_.RootToken());  // a login of an earlier row took its own
      vault_.FailPath("", k.path, f.status, f.message, 2);
      Outcome o = Run([&](const runkit::Context& ctx) { return k.call(*api_, ctx); });
      auto sent = Sent(k.path);
      const bool replays = f.not_carried_out || std::string(k.name) == "read" ||
                           std::string(k.name) == "replacing write";
      if (replays) {
        EXPECT_EQ(o.error, "");
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[2].status, 200);
        ASSERT_EQ(o.waits.size(), 2u);
        EXPECT_GE(o.waits[0], 500ms);
        EXPECT_LE(o.waits[0], 1000ms);
        EXPECT_GE(o.waits[1], 1000ms);
        EXPECT_LE(o.waits[1], 2000ms);
      } else {
        EXPECT_THAT(o.error, HasSubstr("Code: " + std::to_string(f.status) + "."));
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_TRUE(o.waits.empty());
      }
    }
  }
}

TEST_F(RetryTest, LastingFailuresAndTheLastRetryGiveTheirOwnText) {
  for (int status : {400, 403, 404, 500}) {
    SCOPED_TRACE(status);
    vault_.ClearFaults();
    vault_.ClearRequests();
    vault_.FailPath("", "kv/data/app", status, "refused here", 1);
    Outcome o = Run([&](const runkit::Context& ctx) {
      return WriteOf(*api_, ctx, "kv/data/app", {{"data", {{"v", 1}}}});
    });
    EXPECT_EQ(o.error, "Error making API request.\n\nURL: PUT " + URL("kv/data/app") +
                           "\nCode: " + std::to_string(status) + ". Errors:\n\n* refused here");
    EXPECT_EQ(Sent("kv/data/app").size(), 1u);
  }
  // Still sealed after the last retry: the third answer's text.
  vault_.ClearFaults();
  vault_.ClearRequests();
  vault_.SetNodeState(VaultStandin::NodeState::kSealed);
  Outcome o = Run([&](const runkit::Context& ctx) { return ReadOf(*api_, ctx, "kv/data/app"); });
  EXPECT_EQ(o.error, "Error making API request.\n\nURL: GET " + URL("kv/data/app") +
                         "\nCode: 503. Errors:\n\n* Vault is sealed");
  EXPECT_EQ(Sent("kv/data/app").size(), 3u);
  EXPECT_EQ(o.waits.size(), 2u);
}

TEST_F(RetryTest, RefusedConnectionsAreSentAgainForEveryRequest) {
  const int port = vault_.Port();
  for (const Kind& k : Kinds(role_id_)) {
    SCOPED_TRACE(k.name);
    vault_.ClearRequests();
    api_->setToken(vault_.RootToken());
    vault_.Stop();
    // Vault comes back during the second wait.
    Outcome o = Run([&](const runkit::Context& ctx) { return k.call(*api_, ctx); }, kWait,
                    [&](size_t wait) {
                      if (wait == 1) {
                        ASSERT_TRUE(vault_.Start(port).has_value());
                      }
                    });
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.waits.size(), 2u);
    auto sent = Sent(k.path);
    ASSERT_EQ(sent.size(), 1u) << "refused sends never reach Vault";
    EXPECT_EQ(sent[0].status, 200);
  }
}

TEST_F(RetryTest, AConnectionBrokenBeforeTheAnswerIsSentAgainOnlyWhereARepeatIsHarmless) {
  const std::string secret = R"({"data":{"secret_id":"s"}})";
  struct Case {
    const char* name;
    std::function<runkit::Status(HashiCorpVaultAPI&, const runkit::Context&)> call;
    int connections;
    bool ok;
  } cases[] = {
      {"read", [](auto& api, auto& ctx) { return ReadOf(api, ctx, "kv/data/app"); }, 2, true},
      {"delete", [](auto& api, auto& ctx) { return api.Delete(ctx, "kv/data/app"); }, 2, true},
      {"new each time",
       [](auto& api, auto& ctx) {
         return WriteOf(api, WithoutWriteReplays(ctx), "auth/approle/role/app/secret-id", {});
       },
       1, false},
      {"login",
       [](auto& api, auto& ctx) -> runkit::Status {
         auto login = api.Login(ctx, "approle", {{"role_id", "r"}, {"secret_id", "s"}});
         if (!login) return runkit::Fail(login.error());
         return runkit::Ok();
       },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server(1, secret);
    auto api = Adapter(server.Address(), RetrySettings{});
    Outcome o = Run([&](const runkit::Context& ctx) { return c.call(*api, ctx); });
    EXPECT_EQ(server.Connections(), c.connections);
    if (c.ok) {
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_THAT(o.error, HasSubstr("Empty reply from server"));
    }
  }
}

TEST_F(RetryTest, RetryAfterIsWaitedForAndNoWaitReachesPastTheDeadline) {
  // Blocked for 4 s after the first request (Retry-After 3, as the server cuts the fraction):
  // the retry waits exactly that, not the back-off.
  vault_.SetRateLimitQuota(
      VaultStandin::RateLimitQuota{.rate = 1, .interval = 60s, .block_interval = 4s});
  ASSERT_TRUE(ReadOf(*api_, runkit::Context::Background(), "kv/data/app").has_value());
  Outcome o = Run([&](const runkit::Context& ctx) { return ReadOf(*api_, ctx, "kv/data/app"); },
                  kWait, [&](size_t) { vault_.SetRateLimitQuota(std::nullopt); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.waits, (std::vector<std::chrono::nanoseconds>{3s}));

  // A Retry-After longer than what is left before the deadline: the 429 at once.
  vault_.ClearRequests();
  vault_.SetRateLimitQuota(
      VaultStandin::RateLimitQuota{.rate = 1, .interval = 60s, .block_interval = 20s});
  ASSERT_TRUE(ReadOf(*api_, runkit::Context::Background(), "kv/data/app").has_value());
  o = Run([&](const runkit::Context& ctx) { return ReadOf(*api_, ctx, "kv/data/app"); }, 5s);
  EXPECT_EQ(o.error, "Error making API request.\n\nURL: GET " + URL("kv/data/app") +
                         "\nCode: 429. Errors:\n\n* request path \"kv/data/app\": rate limit quota "
                         "exceeded");
  EXPECT_TRUE(o.waits.empty());
  EXPECT_EQ(Sent("kv/data/app").size(), 2u);
  vault_.SetRateLimitQuota(std::nullopt);

  // A back-off wait (at least 500 ms) that would end after the deadline: the last failure.
  vault_.ClearRequests();
  vault_.SetNodeState(VaultStandin::NodeState::kSealed);
  o = Run([&](const runkit::Context& ctx) { return ReadOf(*api_, ctx, "kv/data/app"); }, 400ms);
  EXPECT_EQ(o.error, "Error making API request.\n\nURL: GET " + URL("kv/data/app") +
                         "\nCode: 503. Errors:\n\n* Vault is sealed");
  EXPECT_TRUE(o.waits.empty());
  EXPECT_EQ(Sent("kv/data/app").size(), 1u);
}

TEST_F(RetryTest, NoRetriesSendsEveryRequestOnce) {
  auto once = Adapter(vault_.Address(), RetrySettings{.retries = 0});
  vault_.SetNodeState(VaultStandin::NodeState::kSealed);
  Outcome o = Run([&](const runkit::Context& ctx) { return ReadOf(*once, ctx, "kv/data/app"); });
  EXPECT_THAT(o.error, HasSubstr("Code: 503."));
  EXPECT_TRUE(o.waits.empty());
  EXPECT_EQ(Sent("kv/data/app").size(), 1u);
  EXPECT_EQ(once->RequestRetries(), 0u);
}

// A standby that does not forward sends the client to the active node, once; a second
// redirect is not followed and counts as a failure that passes.
TEST_F(RetryTest, AStandbysRedirectIsFollowedOnceWithTheSameRequest) {
  VaultStandin active("root-token"), other("root-token");
  ASSERT_TRUE(active.Start().has_value());
  ASSERT_TRUE(other.Start().has_value());
  ASSERT_EQ(active.Call("POST", "sys/mounts/kv", {{"type", "kv"}, {"options", {{"version", "2"}}}})
                .status,
            204);
  vault_.SetNodeState(VaultStandin::NodeState::kStandby, active.Address());
  Outcome o = Run([&](const runkit::Context& ctx) {
    return WriteOf(*api_, ctx, "kv/data/app", {{"data", {{"v", "x"}}}});
  });
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.waits.empty());
  ASSERT_EQ(Sent("kv/data/app").size(), 1u);
  EXPECT_EQ(Sent("kv/data/app")[0].status, 307);
  auto reached = active.Requests();
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].method, "PUT");
  EXPECT_EQ(reached[0].Json(), Json({{"data", {{"v", "x"}}}}));
  EXPECT_EQ(reached[0].headers.at("x-vault-token"), vault_.RootToken());
  EXPECT_EQ(active.Call("GET", "kv/data/app").body["data"]["data"], Json({{"v", "x"}}));
  EXPECT_EQ(api_->RequestRetries(), 0u);

  // To another standby: not followed again; sent again after the waits, then given up.
  vault_.ClearRequests();
  vault_.SetNodeState(VaultStandin::NodeState::kStandby, other.Address());
  other.SetNodeState(VaultStandin::NodeState::kStandby, active.Address());
  o = Run([&](const runkit::Context& ctx) -> runkit::Status {
    auto listed = api_->List(ctx, "kv/metadata/");
    if (!listed) return runkit::Fail(listed.error());
    return runkit::Ok();
  });
  // The redirect kept the query.
  EXPECT_THAT(o.error,
              HasSubstr("URL: GET " + other.Address() + "/v1/kv/metadata/?list=true\nCode: 307."));
  EXPECT_EQ(o.waits.size(), 2u);
  EXPECT_EQ(Sent("kv/metadata/").size(), 3u);
  EXPECT_EQ(other.Requests().size(), 3u);
}

TEST_F(RetryTest, EachRetryIsCountedLoggedOnceAndNotedOnItsRequest) {
  ResendObserver observer;
  runkit::LogCapture log;
  vault_.FailPath("GET", "kv/data/app", 503, "Vault is sealed", 1);
  vault_.FailPath("GET", "kv/data/app", 502, "", 1);
  Outcome o = Run([&](const runkit::Context& ctx) { return ReadOf(*api_, ctx, "kv/data/app"); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(api_->RequestRetries(), 2u);
  EXPECT_EQ(observer.Seen(), (std::vector<std::pair<int, std::string>>{
                                 {0, ""}, {1, "503 \"Vault is sealed\""}, {2, "502"}}));
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Vault request retried: GET " + URL("kv/data/app") +
                              ": attempt 1: 503 \"Vault is sealed\"; attempt 2: 502; attempt 3: "
                              "answered\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_THAT(text, Not(HasSubstr(vault_.RootToken())));

  // A request answered at once is not logged.
  ASSERT_TRUE(ReadOf(*api_, runkit::Context::Background(), "kv/data/app").has_value());
  const std::string after = log.Text();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
}

}  // namespace
}  // namespace keystrel::vault
