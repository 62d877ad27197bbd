// A command nested as deeply as the command reader allows, sent to the real keystrel over a real
// nats-server while keystrel's threads have small stacks: it is answered and acknowledged, and
// the process goes on answering and shuts down in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "runkit/nats/records.h"
#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

// The stack every thread of the launched keystrel gets (glibc takes a thread's default stack
// size from this limit): a quarter of what a per-level recursion over the command needs.
constexpr rlim_t kKeystrelStack = 512 * 1024;

class HostileInputE2ETest : public E2ETest {
 protected:
  // Launches keystrel with the stack limit `bytes`; the test process keeps its own limit.
  std::unique_ptr<KeystrelProcess> LaunchWithStack(const Env& env, rlim_t bytes) {
    rlimit saved{};
    EXPECT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
    auto p = Launch(env);  // forks: the child keeps the small limit
    EXPECT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
    if (!p) return nullptr;
    EXPECT_TRUE(WaitServing(port_)) << p->Stderr();
    EXPECT_TRUE(p->WaitForStderr("Subscribed to ")) << p->Stderr();
    return p;
  }
};

TEST_F(HostileInputE2ETest, ACommandAtTheNestingLimitIsAnsweredAndAcknowledged) {
  auto ks = LaunchWithStack(BaseEnv(), kKeystrelStack);
  ASSERT_TRUE(ks);
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();

  // The command object and "input_variables" are two levels of the limit.
  const int levels = runkit::nats::kMaxNestingDepth - 2;
  std::string metadata;
  for (int i = 0; i < levels; ++i) metadata += R"({"a":)";
  metadata += R"("x")" + std::string(levels, '}');
  ASSERT_TRUE((*client)->Publish(
      nats_->CommandSubject("set"),
      R"({"command_id":"c-deep","instance_id":"i-deep","operation":"set_secret",)"
      R"("input_variables":{"key":"k","value":"v","metadata":)" +
          metadata + "}}"));
  auto deep = (*client)->WaitForJSON(NatsServer::ResponseSubject("i-deep"));
  ASSERT_TRUE(deep) << deep.error().message() << "\n" << ks->Stderr().substr(0, 2000);
  EXPECT_EQ((*deep)["status"], "success");
  EXPECT_EQ((*deep)["output_variables"]["secretSet"], true);

  // The same process reads the secret back: it lived through the command.
  ASSERT_TRUE(
      (*client)->Publish(nats_->CommandSubject("get"),
                         R"({"command_id":"c-get","instance_id":"i-get","operation":"get_secret",)"
                         R"("input_variables":{"key":"k"}})"));
  auto got = (*client)->WaitForJSON(NatsServer::ResponseSubject("i-get"));
  ASSERT_TRUE(got) << got.error().message() << "\n" << ks->Stderr().substr(0, 2000);
  EXPECT_EQ((*got)["output_variables"]["value"], "v");

  // Both were acknowledged once; nothing waits for redelivery.
  // keystrel's durable consumer is named after its queue group (which holds no character that
  // a consumer name cannot).
  auto settled = (*client)->WaitSettled(kQueueGroup, 2);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->num_redelivered, 0);
  StopWith(*ks, SIGTERM);
}

}  // namespace
}  // namespace keystrel::testing
