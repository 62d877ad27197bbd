// keystrelctl against a running keystrel: it creates the stream on a bare nats-server, sends
// commands built from its arguments or a file, and reports the response and its status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "tests/e2e/fixture.h"

namespace keystrel::testing {
namespace {

struct CtlResult {
  int code = -1;
  std::string out;
};

// Runs keystrelctl with `args`; its exit status and standard output.
CtlResult keystrelctl(const std::string& args) {
  const char* dir = std::getenv("KEYSTREL_BUILD_DIR");
  std::string cmd =
      std::string(dir && *dir ? dir : "build") + "/keystrelctl " + args + " 2>/dev/null";
  CtlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class KeystrelctlTest : public E2ETest {
 protected:
  void SetUp() override {
    NatsServerOptions opts;
    opts.create_stream = false;  // keystrelctl makes it
    auto nats = NatsServer::Start(opts);
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
    port_ = FreePort();
  }
  std::string natsArg() const { return "--nats " + nats_->Url() + " --timeout 10 "; }
};

TEST_F(KeystrelctlTest, CreatesTheStreamAndSendsCommands) {
  // Without a stream a command cannot be published.
  CtlResult none = keystrelctl(natsArg() + "echo message=hi");
  EXPECT_EQ(none.code, 2);

  CtlResult created = keystrelctl(natsArg() + "create-stream");
  ASSERT_EQ(created.code, 0);
  EXPECT_EQ(created.out, "stream KEYSTREL captures wf.cmd.keystrel.> wf.resp.> wf.reply.>\n");
  EXPECT_EQ(keystrelctl(natsArg() + "create-stream").code, 0) << "again: updated, no error";

  auto ks = LaunchRunning(BaseEnv());
  ASSERT_TRUE(ks);

  CtlResult echo = keystrelctl(natsArg() + "echo message=hi count:=3");
  ASSERT_EQ(echo.code, 0) << echo.out << ks->Stderr();
  auto resp = runkit::ParseJSON(echo.out);
  ASSERT_TRUE(resp) << echo.out;
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_EQ((*resp)["output_variables"]["echo"], "hi");

  // An error response gives status 1.
  CtlResult missing = keystrelctl(natsArg() + "get_secret key=nothing-here");
  EXPECT_EQ(missing.code, 1) << missing.out;
  auto err = runkit::ParseJSON(missing.out);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error_code"], "secret_not_found");

  // A reply subject gets the answer instead.
  CtlResult reply = keystrelctl(natsArg() + "--reply-to wf.reply.ctl-test echo message=sync");
  ASSERT_EQ(reply.code, 0) << reply.out;
  EXPECT_EQ((*runkit::ParseJSON(reply.out))["output_variables"]["echo"], "sync");

  // A whole command from a file.
  std::string file = ks->Dir() + "/cmd.json";
  std::ofstream(file) << R"({"operation":"set_secret","instance_id":"from-file",)"
                         R"("input_variables":{"key":"k","value":"v"}})";
  CtlResult fromFile = keystrelctl(natsArg() + "--file " + file);
  ASSERT_EQ(fromFile.code, 0) << fromFile.out;
  EXPECT_EQ((*runkit::ParseJSON(fromFile.out))["instance_id"], "from-file");
  CtlResult get = keystrelctl(natsArg() + "get_secret key=k");
  EXPECT_EQ((*runkit::ParseJSON(get.out))["output_variables"]["value"], "v");

  StopWith(*ks, SIGTERM);
}

TEST_F(KeystrelctlTest, UsageErrors) {
  EXPECT_EQ(keystrelctl("--help").code, 0);
  EXPECT_NE(keystrelctl("--help").out.find("Usage:"), std::string::npos);
  for (const char* args : {"", "--bogus echo", "echo novalue", "echo =x", "--timeout x echo",
                           "--file /nonexistent/cmd.json"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(keystrelctl(natsArg() + args).code, 2);
  }
  // No response within the time-out: nothing consumes the commands.
  ASSERT_EQ(keystrelctl(natsArg() + "create-stream").code, 0);
  EXPECT_EQ(keystrelctl("--nats " + nats_->Url() + " --timeout 1 echo").code, 2);
}

}  // namespace
}  // namespace keystrel::testing
