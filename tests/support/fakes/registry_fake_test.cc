#include "tests/support/fakes/registry_fake.h"

#include <gtest/gtest.h>

#include <thread>

#include "runkit/base/context.h"
#include "runkit/http/client.h"

namespace keystrel::testing {
namespace {

using runkit::Context;
namespace http = runkit::http;

http::Response Call(const std::string& method, const std::string& url, std::string body = "") {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.hasBody = method != "GET";
  req.timeout = std::chrono::seconds(10);
  auto resp = http::Send(Context::Background(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().message();
  return resp ? *resp : http::Response{};
}

TEST(RegistryFakeTest, ClassifiesAndAnswersConfiguredStatuses) {
  RegistryFake fake;
  struct Case {
    const char* method;
    const char* path;
    RegistryFake::Kind kind;
    int status;
  } cases[] = {
      {"POST", "/api/v1/registry/services", RegistryFake::kRegister, 201},
      {"POST", "//api/v1/registry/services", RegistryFake::kRegister, 201},
      {"POST", "/api/v1/registry/services/svc/heartbeat", RegistryFake::kHeartbeat, 200},
      {"POST", "/api/v1/registry/services/a/b/heartbeat", RegistryFake::kHeartbeat, 200},
      {"DELETE", "/api/v1/registry/services/svc", RegistryFake::kUnregister, 204},
      {"GET", "/api/v1/registry/services", RegistryFake::kOther, 404},
      {"POST", "/api/v1/registry/services/heartbeat", RegistryFake::kOther, 404},
      {"POST", "/other", RegistryFake::kOther, 404},
      {"POST", "/engine/api/v1/registry/services", RegistryFake::kRegister, 201},
      {"POST", "/xapi/v1/registry/services", RegistryFake::kOther, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Leaves exactly one record per case, so reqs[0] is the request just sent.
    fake.Clear();
    const std::string body = std::string(c.method) == "GET" ? "" : "{\"a\":1}";
    EXPECT_EQ(Call(c.method, fake.URL() + c.path, body).status, c.status);
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.path);
    EXPECT_EQ(RegistryFake::Classify(reqs[0]), c.kind);
    EXPECT_EQ(reqs[0].body, body);
  }
  fake.SetStatus(RegistryFake::kHeartbeat, 404);
  EXPECT_EQ(Call("POST", fake.URL() + "/api/v1/registry/services/x/heartbeat").status, 404);
}

TEST(RegistryFakeTest, StalledRequestIsRecordedThenAnsweredOnRelease) {
  RegistryFake fake;
  fake.Stall(RegistryFake::kUnregister);
  long status = 0;
  // The call blocks until the fake answers, so it needs its own thread while this one waits for
  // the record and releases it.
  std::thread t(
      [&] { status = Call("DELETE", fake.URL() + "/api/v1/registry/services/s").status; });
  ASSERT_TRUE(fake.WaitForCount(RegistryFake::kUnregister, 1));
  // The request is recorded but still held, so Call cannot have returned yet.
  EXPECT_EQ(status, 0);
  fake.Release();
  t.join();
  EXPECT_EQ(status, 204);
}

TEST(RegistryFakeTest, RedirectsNamedPath) {
  RegistryFake fake;
  fake.Redirect("/old", "/api/v1/registry/services", 307);
  http::Request req;
  req.method = "POST";
  req.url = fake.URL() + "/old";
  req.body = "x";
  req.followRedirects = true;
  auto resp = http::Send(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 201);
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_EQ(fake.Requests()[1].body, "x");
}

}  // namespace
}  // namespace keystrel::testing
