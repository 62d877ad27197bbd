// The built-in operations and the Base64 codec behind encode_base64 and decode_base64.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/service/base64.h"
#include "internal/service/handler.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/clock.h"
#include "runkit/base/log.h"
#include "tests/internal/service/log_messages.h"

namespace keystrel::service {
namespace {

using keystrel::testing::LoggedBy;

// The second in which the fixture's clock starts. The clock is set 0.9 s past it, so an expected
// timestamp of exactly kNow shows that the fraction is dropped and not rounded up.
constexpr int64_t kNow = 1'700'000'123;

// Runs the built-in operations through a real Handler on in-memory storage and a fake clock. Run
// wraps an operation and its inputs in a command and returns the handler's response, so tests
// check statuses, outputs and error codes as a caller would get them.
class BuiltinTest : public ::testing::Test {
 protected:
  ServiceResponse Run(const std::string& operation, Json inputs = Json::object()) {
    WorkflowCommand cmd;
    cmd.CommandID = "cmd-1";
    cmd.InstanceID = "inst-1";
    cmd.Operation = operation;
    cmd.InputVariables = std::move(inputs);
    auto resp = handler_.HandleCommand(runkit::Context::Background(), cmd);
    EXPECT_TRUE(resp.has_value());
    // EXPECT_TRUE does not stop the test, so an absent response must not be dereferenced. The
    // default response lets the caller's own checks go on.
    return resp ? *resp : ServiceResponse{};
  }
  // Must stay the first member. Members are initialized in declaration order, and both the storage
  // and the handler are built with this clock.
  runkit::FakeClock clock_{runkit::Time::FromUnix(kNow, 900'000'000)};
  vault::MemoryStorage store_{clock_};
  Handler handler_{store_, "", nullptr, clock_};
};

TEST_F(BuiltinTest, EchoAnswersTheMessageOrItsOwnGreeting) {
  struct Case {
    const char* label;
    Json inputs;
    const char* want;
  };
  // Only a text that is not empty is echoed. A single space counts as a message because nothing is
  // trimmed. The last case passes null in place of the whole input object, which must work like an
  // empty one.
  const std::vector<Case> cases = {
      {"message", {{"message", "hello"}}, "hello"},
      {"blank message is kept", {{"message", " "}}, " "},
      {"empty message", {{"message", ""}}, "echo from keystrel"},
      {"number", {{"message", 42.0}}, "echo from keystrel"},
      {"null", {{"message", nullptr}}, "echo from keystrel"},
      {"array", {{"message", Json::array({"x"})}}, "echo from keystrel"},
      {"absent", Json::object(), "echo from keystrel"},
      {"no input map", nullptr, "echo from keystrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto resp = Run("echo", c.inputs);
    EXPECT_EQ(resp.Status, "success");
    EXPECT_EQ(resp.OutputVariables,
              (Json{{"echo", c.want}, {"service", "keystrel"}, {"timestamp", kNow}}));
  }
}

TEST_F(BuiltinTest, TimestampIsTakenWhenTheOutputIsBuilt) {
  // The clock moves after the handler was built, so a time stored at construction would show up as
  // kNow and not as kNow + 61.
  clock_.Advance(std::chrono::seconds(61));
  for (const char* op : {"echo", "info", "health_check"}) {
    SCOPED_TRACE(op);
    auto resp = Run(op);
    // The type is checked on its own because get<int64_t>() would also convert a floating-point
    // number.
    EXPECT_TRUE(resp.OutputVariables["timestamp"].is_number_integer());
    EXPECT_EQ(resp.OutputVariables["timestamp"].get<int64_t>(), kNow + 61);
  }
}

TEST_F(BuiltinTest, InfoListsItsFixedSeventeenNames) {
  // The names and their order are both fixed, since JSON arrays compare element by element. Adding
  // or moving an operation in the answer means changing this list and the count below.
  const Json want = {{"service_name", "keystrel"},
                     {"version", "1.0.0"},
                     {"operations",
                      {"echo", "info", "health_check", "compensate", "get_secret", "set_secret",
                       "delete_secret", "list_secrets", "encode_base64", "decode_base64",
                       "get_ad_password", "rotate_ad_password", "list_auth_methods",
                       "get_auth_method_roles", "init-team", "init-gitlab-jwt", "init-approle"}},
                     {"timestamp", kNow}};
  auto resp = Run("info", {{"operations", "ignored"}});
  EXPECT_EQ(resp.Status, "success");
  EXPECT_EQ(resp.OutputVariables, want);
  EXPECT_EQ(resp.OutputVariables["operations"].size(), 17u);
}

TEST_F(BuiltinTest, HealthCheckAndCompensate) {
  auto health = Run("health_check");
  EXPECT_EQ(health.Status, "success");
  // The two answers name the service under different keys: "service_name" here and "service" in
  // compensate, which also carries no timestamp.
  EXPECT_EQ(health.OutputVariables,
            (Json{{"status", "healthy"}, {"service_name", "keystrel"}, {"timestamp", kNow}}));

  auto comp = Run("compensate", {{"command_id", "earlier"}});
  EXPECT_EQ(comp.Status, "success");
  EXPECT_EQ(comp.OutputVariables, (Json{{"compensated", true}, {"service", "keystrel"}}));
}

TEST_F(BuiltinTest, OperationsThatNeverFailLogNothing) {
  for (const char* op : {"echo", "info", "health_check", "compensate"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(LoggedBy([&] { Run(op, {{"message", "m"}}); }), std::vector<std::string>{});
  }
}

TEST_F(BuiltinTest, EncodeBase64) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Covers each padding length and both symbols outside letters and digits. For "f", the bits
  // 01100110 split into 011001 and 10 filled up to 100000, which are 25 and 32, or "Zg", followed
  // by "==". The NUL case gives its length because a plain literal would end at the NUL. Bytes
  // that are not valid UTF-8 are encoded as they are.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
      {std::string("\0", 1), "AA=="},
      {"h\u00e9", "aMOp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    std::vector<std::string> log;
    ServiceResponse resp;
    // LoggedBy returns the messages of the call, so the response has to leave the lambda by
    // reference.
    log = LoggedBy([&] { resp = Run("encode_base64", {{"data", c.data}}); });
    EXPECT_EQ(resp.Status, "success");
    EXPECT_EQ(resp.OutputVariables, (Json{{"encoded", c.want}}));
    // The message is the same for every input, so the encoded data does not reach the log.
    EXPECT_EQ(log, std::vector<std::string>{"Encoded base64"});
  }
}

TEST_F(BuiltinTest, DecodeBase64) {
  struct Case {
    std::string encoded;
    std::string want;
  };
  // Carriage returns and newlines are skipped anywhere, even between two padding signs. In "Zh=="
  // the h is 33, or 100001. Only its first two bits belong to the byte and the remaining 0001 is
  // ignored, so the result is still "f".
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy", "foobar"},
      {"Z\r\nm9vYm\nFy\n", "foobar"},
      {"\n\r\n", ""},
      {"Zg=\n=", "f"},
      {"Zg\n=\r=\n", "f"},
      {"Zh==", "f"},  // non-zero padding bits are accepted
      {"Zm9=", "fo"},
      {"//79", "\xff\xfe\xfd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.encoded));
    std::vector<std::string> log;
    ServiceResponse resp;
    log = LoggedBy([&] { resp = Run("decode_base64", {{"encoded", c.encoded}}); });
    EXPECT_EQ(resp.Status, "success");
    EXPECT_EQ(resp.OutputVariables, (Json{{"decoded", c.want}}));
    EXPECT_EQ(log, std::vector<std::string>{"Decoded base64"});
  }
}

TEST_F(BuiltinTest, MissingInputsOfTheBase64Operations) {
  struct Case {
    const char* op;
    Json inputs;
    const char* message;
  };
  // An empty text is not a missing input: the tests above encode and decode it successfully. What
  // is refused here is an absent key, a value that is not a text, or the other operation's key.
  const std::vector<Case> cases = {
      {"encode_base64", Json::object(), "data is required"},
      {"encode_base64", {{"data", 42.0}}, "data is required"},
      {"encode_base64", {{"data", nullptr}}, "data is required"},
      {"encode_base64", {{"data", Json::array({"a"})}}, "data is required"},
      {"encode_base64", nullptr, "data is required"},
      {"encode_base64", {{"encoded", "Zg=="}}, "data is required"},
      {"decode_base64", Json::object(), "encoded is required"},
      {"decode_base64", {{"encoded", true}}, "encoded is required"},
      {"decode_base64", {{"encoded", {{"k", "v"}}}}, "encoded is required"},
      {"decode_base64", {{"data", "Zg=="}}, "encoded is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.inputs.dump());
    std::vector<std::string> log;
    ServiceResponse resp;
    log = LoggedBy([&] { resp = Run(c.op, c.inputs); });
    EXPECT_EQ(resp.Status, "error");
    EXPECT_EQ(resp.ErrorCode, "invalid_input");
    EXPECT_EQ(resp.ErrorMessage, c.message);
    EXPECT_TRUE(resp.OutputVariables.is_null());
    EXPECT_EQ(log, std::vector<std::string>{});
  }
}

TEST_F(BuiltinTest, DecodeErrorNamesTheByte) {
  // The complete text succeeds first, so the failure below comes from its unfinished last group,
  // which starts at byte 4 after "Zm9v".
  auto resp = Run("decode_base64", {{"encoded", "Zm9vYmFy"}});
  ASSERT_EQ(resp.Status, "success");
  resp = Run("decode_base64", {{"encoded", "Zm9vYg"}});  // "Zm9vYg==" without its padding
  EXPECT_EQ(resp.Status, "error");
  EXPECT_EQ(resp.ErrorCode, "decode_error");
  EXPECT_EQ(resp.ErrorMessage, "illegal base64 data at input byte 4");
  EXPECT_TRUE(resp.OutputVariables.is_null());
}

TEST_F(BuiltinTest, DecodedBytesThatAreNotUTF8AreReplacedWhenWritten) {
  auto resp = Run("decode_base64", {{"encoded", EncodeBase64("a\xff\xfe")}});
  ASSERT_EQ(resp.Status, "success");
  // The response still holds the raw bytes. The replacement happens only when it is written out,
  // where each of the two bad bytes becomes its own U+FFFD.
  EXPECT_EQ(resp.OutputVariables["decoded"].get<std::string>(), "a\xff\xfe");
  const std::string written = runkit::nats::EncodeResponse(resp);
  EXPECT_NE(written.find("\"decoded\":\"a\uFFFD\uFFFD\""), std::string::npos) << written;
}

// The codec itself. Offsets are those the engine's decoder reports for the same input.
TEST(Base64Test, DecodeFailures) {
  struct Case {
    std::string encoded;
    size_t position;
  };
  // The position depends on the kind of error. A group cut short without padding is blamed on the
  // input length minus its symbols, so "Zm\n" gives 3 - 2 = 1. In "Zg=\nx" the x sits at byte 4
  // and the byte before it, 3, is reported. Data after complete padding is blamed on itself, so
  // "Zg==\nx" gives 5. In "Zm\09v" the escape ends before the 9, which is not an octal digit, so
  // the text has five bytes.
  const std::vector<Case> cases = {
      {"Zg", 0},  // padding missing: blamed on the start of the group
      {"Zm8", 0},
      {"Z", 0},
      {"Zm9vZg", 4},
      {"Zm9vZm8", 4},
      {"Zm\n", 1},  // the group start as counted back from the end, newline included
      {"Zg=", 3},   // second "=" missing: the end of the input
      {"Zg=\n", 4},
      {"Zg=x", 2},  // a symbol where the second "=" belongs: the byte before it
      {"Zg=\nx", 3},
      {"Z===", 1},  // padding after one symbol
      {"====", 0},
      {"=", 0},
      {"Zm9v=", 4},
      {"Zg==Zg==", 4},  // anything after the padding
      {"Zm8=x", 4},
      {"Zg==\nx", 5},
      {"Zm8==", 4},
      {"Zm9v!", 4},  // bytes outside the alphabet
      {"Zm9v Zg==", 4},
      {" Zg==", 0},
      {"Zm\t9v", 2},
      {"Zm-_", 2},  // the URL-safe alphabet is not this one
      {std::string("Zm\09v", 5), 2},
      {"Zm9v\x80", 4},
      {"Zm9v\xc3\xa9", 4},
      {"ab=c", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.encoded));
    auto got = DecodeBase64(c.encoded);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.position));
  }
}

TEST(Base64Test, RoundTripOfRandomBytesAndLineBreaksAnywhere) {
  // The fixed seed keeps the inputs the same from run to run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (int n = 0; n < 300; ++n) {
    // Lengths run from 0 to 69, which takes in the empty text and every remainder modulo 3.
    std::string data(size_t(rng() % 70), '\0');
    for (auto& ch : data) ch = char(rng() % 256);
    const std::string encoded = EncodeBase64(data);
    ASSERT_EQ(encoded.size() % 4, 0u);
    auto decoded = DecodeBase64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, data);

    std::string wrapped = encoded;
    for (int k = 0; k < 4; ++k) {
      // The + 1 allows a break at the very end. A later break may land inside an earlier "\r\n",
      // which does no harm because both characters are skipped on their own.
      wrapped.insert(size_t(rng() % (wrapped.size() + 1)), rng() % 2 ? "\n" : "\r\n");
    }
    auto rewrapped = DecodeBase64(wrapped);
    ASSERT_TRUE(rewrapped.has_value()) << ::testing::PrintToString(wrapped);
    EXPECT_EQ(*rewrapped, data);
  }
}

TEST(Base64Test, EveryTruncationOfAPaddedEncodingFails) {
  const std::string full = EncodeBase64("keystrel!");   // 12 symbols, no padding
  const std::string padded = EncodeBase64("keystrel");  // ends in "="
  for (const std::string& s : {full, padded}) {
    // Starts at 1 because an empty text decodes successfully. Both encodings have 12 characters,
    // so lengths 4 and 8 are the whole groups skipped below. Length 11 of the padded text lacks
    // only its final "=" and must still fail.
    for (size_t len = 1; len < s.size(); ++len) {
      if (len % 4 == 0) continue;  // whole groups decode
      SCOPED_TRACE(s.substr(0, len));
      EXPECT_FALSE(DecodeBase64(s.substr(0, len)).has_value());
    }
  }
}

}  // namespace
}  // namespace keystrel::service
