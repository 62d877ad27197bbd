// keystrel over the Vault stand-in while Vault fails: answering 500, down, and back. Each
// failing command gets an error response, the process stays up, and the next command after
// Vault recovers succeeds.
#include <gtest/gtest.h>

#include "tests/reliability/vault_fixture.h"

namespace keystrel::testing {
namespace {

TEST_F(VaultFaultsTest, Vault500UnderLoadGivesErrorResponsesThenRecovers) {
  Worker w = StartKeystrel(VaultEnv());
  ASSERT_EQ(Command("set_secret", {{"key", "bench"}, {"value", "bench-value"}})["status"],
            "success");

  vault_.FailPath("GET", "secret/data/", 500, "internal error");
  bench::LoadOptions o = Load(1000, 16, "v500");
  o.workload = bench::Workload::kGet;  // its one set_secret still succeeds: only reads fail
  bench::LoadReport failing = RunLoad(o);
  EXPECT_EQ(failing.answered, 1000u) << failing.Summary();
  EXPECT_EQ(failing.notSuccess, 1000u) << "every read fails while Vault answers 500";
  runkit::Json resp = Command("get_secret", {{"key", "bench"}});
  EXPECT_EQ(resp["status"], "error");
  EXPECT_EQ(resp["error_code"], "secret_not_found");
  EXPECT_TRUE(w.process->Running());

  vault_.ClearFaults();
  bench::LoadOptions again = Load(1000, 16, "vok");
  again.workload = bench::Workload::kGet;
  bench::LoadReport recovered = RunLoad(again);
  EXPECT_EQ(recovered.answered, 1000u) << recovered.Summary();
  EXPECT_EQ(recovered.notSuccess, 0u) << recovered.Summary();
  EXPECT_EQ(w.process->Stderr().find("bench-value"), std::string::npos) << "secret in the log";
}

TEST_F(VaultFaultsTest, VaultDownGivesErrorResponsesAndTheNextCommandAfterItsReturnWorks) {
  Worker w = StartKeystrel(VaultEnv());
  ASSERT_EQ(Command("set_secret", {{"key", "db"}, {"value", "s3cret-value"}})["status"], "success");
  // The running keystrel keeps the address it was started with, so Vault has to come back on this
  // same port.
  const int port = vault_.Port();
  vault_.Stop();

  struct Case {
    const char* operation;
    runkit::Json inputs;
    const char* code;
  };
  // Each operation has its own error code for the same outage. The delete has to fail for the last
  // step too, which reads "db" again.
  const Case cases[] = {
      {"get_secret", {{"key", "db"}}, "secret_not_found"},
      {"set_secret", {{"key", "db2"}, {"value", "v"}}, "storage_error"},
      {"list_secrets", {{"prefix", ""}}, "list_error"},
      {"delete_secret", {{"key", "db"}}, "deletion_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    runkit::Json resp = Command(c.operation, c.inputs);
    EXPECT_EQ(resp["status"], "error") << resp.dump();
    EXPECT_EQ(resp["error_code"], c.code) << resp.dump();
    EXPECT_FALSE(resp.value("error_message", "").empty());
  }
  EXPECT_TRUE(w.process->Running());

  ASSERT_TRUE(vault_.Start(port));
  // Sent once with no retry, so the very first command after the return must succeed, and it must
  // find the value stored before the stop.
  runkit::Json resp = Command("get_secret", {{"key", "db"}});
  EXPECT_EQ(resp["status"], "success") << resp.dump();
  EXPECT_EQ(resp["output_variables"]["value"], "s3cret-value");
}

}  // namespace
}  // namespace keystrel::testing
