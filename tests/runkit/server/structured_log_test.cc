// The runner's structured log: member order, escaping, time form, one line per write.
#include "runkit/server/structured_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runkit/base/json.h"
#include "runkit/base/time.h"

namespace runkit::server {
namespace {

// Feeds a StructuredLog from a stopped clock and collects what it hands to its sink, one string
// for each event. The tests compare the raw text where member order and the time form matter, and
// parse it back where escaping matters. The expected time is worked out with the machine's own UTC
// offset, so the order test holds in whatever zone it runs.
class StructuredLogTest : public ::testing::Test {
 protected:
  // 2023-11-14T22:13:20.75Z
  FakeClock clock_{Time::FromUnix(1'700'000'000, 750'000'000)};
  std::vector<std::string> lines_;
  StructuredLog log_{"keystrel", clock_, [this](std::string_view l) { lines_.emplace_back(l); }};
  // Built from the whole second, although the clock stands 0.75 s later: the log is expected to
  // drop the fraction.
  std::string time_ = FormatRFC3339Nano(Time::FromUnix(1'700'000'000),
                                        LocalOffsetSeconds(Time::FromUnix(1'700'000'000)));
};

// The fixed order is level, service, then error or signal if there is one, then time and message.
// Each line ends in a newline that belongs to the same write.
TEST_F(StructuredLogTest, MembersInOrder) {
  log_.Info("Starting keystrel...");
  log_.Warn("Failed to unregister", Error("failed to unregister service: refused"));
  log_.Error("NATS consumer error", Error("failed to subscribe: x"));
  log_.InfoSignal("Received shutdown signal", "terminated");
  log_.Warn("Consumer readiness timeout, continuing anyway");
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0], R"({"level":"info","service":"keystrel","time":")" + time_ +
                           R"(","message":"Starting keystrel..."})" + "\n");
  EXPECT_EQ(
      lines_[1],
      R"({"level":"warn","service":"keystrel","error":"failed to unregister service: refused","time":")" +
          time_ + R"(","message":"Failed to unregister"})" + "\n");
  EXPECT_EQ(lines_[2],
            R"({"level":"error","service":"keystrel","error":"failed to subscribe: x","time":")" +
                time_ + R"(","message":"NATS consumer error"})" + "\n");
  EXPECT_EQ(lines_[3], R"({"level":"info","service":"keystrel","signal":"terminated","time":")" +
                           time_ + R"(","message":"Received shutdown signal"})" + "\n");
  EXPECT_EQ(lines_[4], R"({"level":"warn","service":"keystrel","time":")" + time_ +
                           R"(","message":"Consumer readiness timeout, continuing anyway"})" +
                           "\n");
}

TEST_F(StructuredLogTest, TimeIsWholeSecondsInTheLocalZone) {
  // A zone east of UTC gives an offset, UTC gives "Z".
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; after that, old serves just to
  // tell whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library read TZ again, so the change takes effect for the next Format call.
  tzset();
  std::string berlin = log_.Format("info", "", "", "m");
  setenv("TZ", "UTC", 1);
  tzset();
  std::string utc = log_.Format("info", "", "", "m");
  // The zone is put back before the checks, and a variable that was unset becomes unset again, not
  // empty.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // 22:13:20 UTC is 23:13:20 in Berlin, one hour ahead in November. The clock's extra 0.75 s is
  // cut off, not rounded up to 21.
  EXPECT_NE(berlin.find(R"("time":"2023-11-14T23:13:20+01:00")"), std::string::npos) << berlin;
  EXPECT_NE(utc.find(R"("time":"2023-11-14T22:13:20Z")"), std::string::npos) << utc;
}

TEST_F(StructuredLogTest, EscapesAsJSONRequires) {
  log_.Warn("Failed to stop HTTP server",
            Error("quote \" backslash \\ newline \n tab \t ctl \x01 bad \xff"));
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& line = lines_[0];
  ASSERT_EQ(line.back(), '\n');
  // The line break inside the error must have become an escape, leaving the final one as the only
  // real newline.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
  auto parsed = ParseJSON(line);
  ASSERT_TRUE(parsed) << line;
  // The other characters come back unchanged, but the byte 0xFF is not valid UTF-8 and is replaced
  // by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ((*parsed)["error"],
            "quote \" backslash \\ newline \n tab \t ctl \x01 bad \xEF\xBF\xBD");
}

TEST_F(StructuredLogTest, ServiceNameIsEscapedToo) {
  std::vector<std::string> lines;
  // The service name is fixed at construction, so this test needs a log and a sink of its own.
  StructuredLog log("we\"ird", clock_, [&](std::string_view l) { lines.emplace_back(l); });
  log.Info("Starting we\"ird...");
  ASSERT_EQ(lines.size(), 1u);
  auto parsed = ParseJSON(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  EXPECT_EQ((*parsed)["service"], "we\"ird");
  EXPECT_EQ((*parsed)["message"], "Starting we\"ird...");
}

}  // namespace
}  // namespace runkit::server
