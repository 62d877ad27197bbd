// Tracing as keystrel's start-up and exit steps handle it: a set-up failure is one warning and
// the service runs; a collector that cannot be reached delays the exit by at most the flush
// limit and is reported on standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

class TracingE2ETest : public E2ETest {};

TEST_F(TracingE2ETest, SetUpFailureOnlyWarns) {
  Env env = BaseEnv();
  env["OTEL_TRACES_SAMPLER_ARG"] = "abc";
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  StopWith(*ks, SIGTERM);
  auto plain = ks->PlainLog();
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0], "Starting keystrel...");
  EXPECT_EQ(plain[1].rfind("Warning: Failed to initialize OTel tracing: parsing "
                           "OTEL_TRACES_SAMPLER_ARG: ",
                           0),
            0u)
      << plain[1];
  EXPECT_EQ(plain[2], "Using in-memory storage (secrets will be lost on restart)");
  EXPECT_EQ(ks->Stdout(), "") << "no tracing shutdown without tracing";
}

TEST_F(TracingE2ETest, UnreachableCollectorAtExit) {
  Env env = BaseEnv();
  env["OTEL_TRACES_SAMPLER_ARG"] = "1";
  ClosedPort collector;
  env["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.Url("http");
  auto ks = LaunchRunning(env);
  ASSERT_TRUE(ks);
  auto client = nats_->Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Publish(nats_->CommandSubject("echo"),
                                 R"({"instance_id":"i-traced","operation":"echo"})"));
  ASSERT_TRUE((*client)->WaitForJSON(NatsServer::ResponseSubject("i-traced")));
  auto before = std::chrono::steady_clock::now();
  StopWith(*ks, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 12s) << "flush bounded by 5 seconds";
  EXPECT_EQ(ks->Stdout().rfind("TracerProvider shutdown: ", 0), 0u) << ks->Stdout();
  EXPECT_EQ(ks->StructuredMessages().back(), "Shutting down...");
}

}  // namespace
}  // namespace keystrel::testing
