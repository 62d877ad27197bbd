// keystrel's container image as it is shipped, against a real nats-server on loopback: the
// image's keystrelctl creates the stream, and the image's keystrel, started with the image's
// entry point, user and environment from the image's own read-only file system, becomes ready
// and answers a command. The image is read from buildah's store, where scripts/build-image.sh
// puts it; without it the tests skip (scripts/test.sh --image builds it and runs them, and
// sets KEYSTREL_IMAGE_REQUIRED, which turns the skip into a failure).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/keystrel_process.h"
#include "tests/image/buildah_image.h"
#include "tests/image/chroot_process.h"
#include "tests/support/nats/js_client.h"
#include "tests/support/nats/nats_server.h"

namespace keystrel::testing {
namespace {

using namespace std::chrono_literals;

// The one bound of every wait on the image's programs (they start from a fresh mount).
constexpr std::chrono::milliseconds kImageWait{30000};

std::string ImageName() {
  const char* name = std::getenv("KEYSTREL_IMAGE");
  return name != nullptr && *name != '\0' ? name : "keystrel:1.0.0";
}

// `base` with the variables of `overrides` set, as a runtime's --env does.
std::vector<std::string> WithEnv(const std::vector<std::string>& base,
                                 const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (const auto& e : base) {
    if (!overrides.contains(e.substr(0, e.find('=')))) out.push_back(e);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// The value of field `name` ("Uid:", "NoNewPrivs:") of /proc/<pid>/status, without the blanks
// around it.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    const size_t start = line.find_first_not_of(" \t", name.size());
    const size_t end = line.find_last_not_of(" \t");
    return start == std::string::npos ? "" : line.substr(start, end + 1 - start);
  }
  return "";
}

// The full path of `program` in this process's PATH, or "".
std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto image = BuildahImage::Find(ImageName(), &why);
    ASSERT_TRUE(image) << image.error().message();
    if (!*image && std::getenv("KEYSTREL_IMAGE_REQUIRED") != nullptr) {
      FAIL() << why << " (KEYSTREL_IMAGE_REQUIRED is set: the image should be there)";
    }
    if (!*image) {
      GTEST_SKIP() << why << ": scripts/test.sh --image builds the image and runs these tests";
    }
    image_.emplace(std::move(**image));
    ASSERT_EQ(::geteuid(), 0u) << "the image's programs run in a chroot, which needs root";
    auto mounted = image_->Mount();
    ASSERT_TRUE(mounted) << "image " << image_->Name()
                         << " is built but cannot be mounted: " << mounted.error().message();
    container_ = std::move(*mounted);
    auto user = ImageUser(container_->Root(), image_->Config().user);
    ASSERT_TRUE(user) << user.error().message();
    user_ = *user;
    dir_ = MakeTempDir("keystrel-image");
    ASSERT_FALSE(dir_.empty());
    NatsServerOptions options;
    options.create_stream = false;  // the image's keystrelctl makes it
    auto nats = NatsServer::Start(options);
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = std::move(*nats);
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // `argv` (argv[0] an absolute path in the image) as the image's user, with the image's
  // environment and `env`; output in <dir>/<log>.
  runkit::Result<std::unique_ptr<ChrootProcess>> Run(std::vector<std::string> argv,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& log) {
    const ImageConfig& config = image_->Config();
    ChrootLaunch launch{.root = container_->Root(),
                        .uid = user_.uid,
                        .gid = user_.gid,
                        .env = WithEnv(config.env, env),
                        .argv = std::move(argv),
                        .working_dir = config.working_dir.empty() ? "/" : config.working_dir};
    return ChrootProcess::Start(launch, dir_ + "/" + log);
  }

  // The image's entry point and command.
  std::vector<std::string> EntryPoint() const {
    std::vector<std::string> argv = image_->Config().entrypoint;
    argv.insert(argv.end(), image_->Config().cmd.begin(), image_->Config().cmd.end());
    return argv;
  }

  // A program that lies beside the entry point's in the image.
  std::string Beside(const std::string& program) const {
    const auto entry = EntryPoint();
    if (entry.empty()) return "/" + program;
    return (std::filesystem::path(entry[0]).parent_path() / program).string();
  }

  std::optional<BuildahImage> image_;
  std::unique_ptr<MountedContainer> container_;
  Credentials user_;
  std::string dir_;
  std::unique_ptr<NatsServer> nats_;
};

TEST_F(ImageTest, KeystrelRunsAsTheImageUserBecomesReadyAndAnswersACommand) {
  ASSERT_NE(user_.uid, 0u) << "the image runs as root (USER " << image_->Config().user << ")";
  ASSERT_FALSE(EntryPoint().empty()) << "the image has no entry point";

  auto ctl =
      Run({Beside("keystrelctl"), "--nats", nats_->Url(), "create-stream"}, {}, "keystrelctl.log");
  ASSERT_TRUE(ctl) << ctl.error().message();
  ASSERT_EQ((*ctl)->Wait(kImageWait), 0) << (*ctl)->Log();
  EXPECT_NE((*ctl)->Log().find("stream KEYSTREL captures"), std::string::npos) << (*ctl)->Log();

  const int port = FreePort();
  ClosedPort registry;
  auto started = Run(EntryPoint(),
                     {{"NATS_URL", nats_->Url()},
                      {"SERVER_HOST", "127.0.0.1"},
                      {"SERVER_PORT", std::to_string(port)},
                      {"ENGINE_URL", registry.Url("http")},
                      {"OTEL_SDK_DISABLED", "true"}},
                     "keystrel.log");
  ASSERT_TRUE(started) << started.error().message();
  ChrootProcess& keystrel = **started;

  int ready = 0;
  for (auto until = std::chrono::steady_clock::now() + kImageWait;
       ready != 200 && std::chrono::steady_clock::now() < until && !keystrel.Wait(0ms);) {
    auto answer = HttpGet(port, "/ready");
    if (answer) ready = answer->status;
    if (ready != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ready, 200) << "/ready of the image's keystrel\n" << keystrel.Log();

  const std::string uid = std::to_string(user_.uid), gid = std::to_string(user_.gid);
  EXPECT_EQ(StatusField(keystrel.Pid(), "Uid:"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusField(keystrel.Pid(), "Gid:"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(StatusField(keystrel.Pid(), "Groups:"), gid);
  EXPECT_EQ(StatusField(keystrel.Pid(), "NoNewPrivs:"), "1");

  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Publish(
      nats_->CommandSubject("echo"),
      R"({"command_id":"c-image","instance_id":"i-image","token_id":"t-1","node_id":"n-1",)"
      R"("operation":"echo","input_variables":{"message":"from the image"}})"));
  auto resp = (*client)->WaitForJSON(NatsServer::ResponseSubject("i-image"), kImageWait);
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << keystrel.Log();
  EXPECT_EQ((*resp)["status"], "success");
  EXPECT_EQ((*resp)["command_id"], "c-image");
  EXPECT_EQ((*resp)["output_variables"]["echo"], "from the image");

  keystrel.Signal(SIGTERM);
  EXPECT_EQ(keystrel.Wait(kImageWait), 0) << keystrel.Log();
}

TEST_F(ImageTest, ProgramsComeFromTheImageNotFromThisMachine) {
  // nats-server is on this machine (the fixture runs it) and not in the image.
  const std::string host_program = OnPath("nats-server");
  ASSERT_FALSE(host_program.empty()) << "no nats-server on PATH";
  auto run = Run({host_program, "--version"}, {}, "nats-server.log");
  ASSERT_FALSE(run) << "a program of this machine ran in the image";
  EXPECT_EQ(run.error().message(), "cannot run " + host_program +
                                       " in the image: executing the program: No such file or "
                                       "directory");
}

}  // namespace
}  // namespace keystrel::testing
