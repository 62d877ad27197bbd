// The wire contract with the engine: how commands are read and responses written.
#include "runkit/nats/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <random>
#include <string>

#include "tests/support/small_stack.h"

namespace runkit::nats {
namespace {

// The decode result as one comparable line: the error text (or "ok") and the fields.
std::string Decoded(std::string_view json, WorkflowCommand* out = nullptr) {
  WorkflowCommand c;
  c.Operation = "stale";  // DecodeCommand must reset what was there
  Status s = DecodeCommand(json, c);
  if (out != nullptr) *out = std::move(c);  // a move: copies of deep values recurse
  return s ? "ok" : s.error().message();
}

TEST(DecodeCommandTest, ReadsEveryField) {
  WorkflowCommand c;
  ASSERT_EQ(Decoded(R"({
      "command_id": "c-1", "command_type": "service_task", "instance_id": "i-1",
      "token_id": "t-1", "node_id": "n-1", "service_name": "keystrel", "operation": "echo",
      "input_variables": {"s": "x", "i": 7, "f": 1.25, "b": true, "n": null,
                          "l": [1, "two", {"k": 3}], "m": {"deep": [[-0]]}},
      "created_at": "2024-05-01T10:00:00.5+02:00", "expires_at": "2020-01-01T00:00:00Z",
      "retry_count": 2, "max_retries": -9223372036854775808})",
                    &c),
            "ok");
  EXPECT_EQ(c.CommandID, "c-1");
  EXPECT_EQ(c.CommandType, "service_task");
  EXPECT_EQ(c.InstanceID, "i-1");
  EXPECT_EQ(c.TokenID, "t-1");
  EXPECT_EQ(c.NodeID, "n-1");
  EXPECT_EQ(c.ServiceName, "keystrel");
  EXPECT_EQ(c.Operation, "echo");
  EXPECT_EQ(c.CreatedAt, Time::FromUnix(1714550400, 500000000));
  EXPECT_EQ(c.ExpiresAt, Time::FromUnix(1577836800));
  EXPECT_EQ(c.RetryCount, 2);
  EXPECT_EQ(c.MaxRetries, INT64_MIN);

  const Json& in = c.InputVariables;
  ASSERT_TRUE(in.is_object());
  EXPECT_EQ(in["s"], "x");
  EXPECT_TRUE(in["i"].is_number_float()) << "integers arrive as doubles";
  EXPECT_EQ(in["i"].get<double>(), 7.0);
  EXPECT_EQ(in["f"].get<double>(), 1.25);
  EXPECT_EQ(in["b"], true);
  EXPECT_TRUE(in.contains("n") && in["n"].is_null()) << "a null input is a present entry";
  EXPECT_TRUE(in["l"][0].is_number_float());
  EXPECT_TRUE(in["l"][2]["k"].is_number_float());
  EXPECT_TRUE(std::signbit(in["m"]["deep"][0][0].get<double>()));
}

TEST(DecodeCommandTest, InputVariablesAbsentOrNullGiveNoMap) {
  for (const char* json :
       {R"({"operation":"echo"})", R"({"operation":"echo","input_variables":null})",
        R"({"input_variables":{"a":1},"input_variables":null})"}) {
    SCOPED_TRACE(json);
    WorkflowCommand c;
    ASSERT_EQ(Decoded(json, &c), "ok");
    EXPECT_TRUE(c.InputVariables.is_null());
  }
  WorkflowCommand c;
  ASSERT_EQ(Decoded(R"({"input_variables":{}})", &c), "ok");
  EXPECT_TRUE(c.InputVariables.is_object() && c.InputVariables.empty());
}

TEST(DecodeCommandTest, MatchesKeysExactlyOrIgnoringCaseAndLastWins) {
  struct Case {
    const char* json;
    const char* operation;
    const char* instance;
  } cases[] = {
      {R"({"Operation":"a","INSTANCE_ID":"i"})", "a", "i"},
      {R"({"oPeRaTiOn":"a","operation":"b"})", "b", ""},
      {R"({"operation":"b","OPERATION":"c"})", "c", ""},
      {R"({"op\u0065ration":"escaped key"})", "escaped key", ""},
      // U+017F (long s) and U+212A (Kelvin sign) fold to ASCII letters as the engine folds them.
      {"{\"in\xC5\xBFtance_id\":\"i\"}", "", "i"},
      {"{\"operation\":\"x\",\"unknown\":{\"deep\":[[[{\"a\":[]}]]]},\"instance_id\":\"i\"}", "x",
       "i"},
      {R"({"operation ":"not this","instance-id":"nor this"})", "", ""},
      {R"({"operation":null})", "", ""},
      {R"({"operation":"kept","operation":null})", "kept", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    ASSERT_EQ(Decoded(tc.json, &c), "ok");
    EXPECT_EQ(c.Operation, tc.operation);
    EXPECT_EQ(c.InstanceID, tc.instance);
  }
}

TEST(DecodeCommandTest, RepeatedInputVariablesAddToTheMap) {
  WorkflowCommand c;
  ASSERT_EQ(
      Decoded(R"({"input_variables":{"a":1,"b":2},"input_variables":{"b":3,"c":{"x":1},"c":4}})",
              &c),
      "ok");
  EXPECT_EQ(c.InputVariables, Json::parse(R"({"a":1.0,"b":3.0,"c":4.0})"));
}

TEST(DecodeCommandTest, SyntaxErrorsFailWholeAndLeaveEveryFieldEmpty) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {R"({"command_id":"c1","instance_id":"i1")", "unexpected end of JSON input"},
      {R"({"command_id":"c1","instance_id":"i1"}x)", "invalid character 'x' after top-level value"},
      {R"({"command_id":"c1"}{})", "invalid character '{' after top-level value"},
      {R"({"command_id" "c1"})", "invalid character '\"' after object key"},
      {R"({"command_id":"c1" "x":1})", "invalid character '\"' after object key:value pair"},
      {R"({"instance_id":"i1","a":[1 2]})", "invalid character '2' after array element"},
      {R"({"instance_id":"i1","a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"instance_id\":\"i1\",\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{\"a\":\"unterminated", "unexpected end of JSON input"},
      // The syntax check comes first: a later bad timestamp or mismatch is not what is reported.
      {R"({"operation":5,"created_at":"bad",})",
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    EXPECT_EQ(Decoded(tc.json, &c), tc.error);
    EXPECT_EQ(c.CommandID, "");
    EXPECT_EQ(c.InstanceID, "");
    EXPECT_EQ(c.Operation, "");
    EXPECT_TRUE(c.InputVariables.is_null());
  }
}

TEST(DecodeCommandTest, WrongKindFailsAfterTheWholeObjectWasRead) {
  struct Case {
    const char* json;
    const char* error;
    const char* operation;  // what the field kept
  } cases[] = {
      {R"({"operation":5,"instance_id":"i1"})",
       "json: cannot unmarshal number into Go struct field WorkflowCommand.operation of type "
       "string",
       ""},
      {R"({"operation":"kept","operation":[1],"instance_id":"i1"})",
       "json: cannot unmarshal array into Go struct field WorkflowCommand.operation of type string",
       "kept"},
      {R"({"operation":"a","retry_count":1.5,"instance_id":"i1"})",
       "json: cannot unmarshal number 1.5 into Go struct field WorkflowCommand.retry_count of type "
       "int64",
       "a"},
      {R"({"operation":"a","retry_count":"3","instance_id":"i1"})",
       "json: cannot unmarshal string into Go struct field WorkflowCommand.retry_count of type "
       "int64",
       "a"},
      {R"({"operation":"a","max_retries":1e2,"instance_id":"i1"})",
       "json: cannot unmarshal number 1e2 into Go struct field WorkflowCommand.max_retries of type "
       "int64",
       "a"},
      {R"({"operation":"a","max_retries":9223372036854775808,"instance_id":"i1"})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "WorkflowCommand.max_retries of type int64",
       "a"},
      {R"({"operation":"a","input_variables":[1],"instance_id":"i1"})",
       "json: cannot unmarshal array into Go struct field WorkflowCommand.input_variables of type "
       "map[string]interface {}",
       "a"},
      // The first mismatch is the one reported.
      {R"({"operation":true,"retry_count":"x","instance_id":"i1"})",
       "json: cannot unmarshal bool into Go struct field WorkflowCommand.operation of type string",
       ""},
      {R"({"input_variables":{"big":1e400,"ok":2},"operation":"a","instance_id":"i1"})",
       "json: cannot unmarshal number 1e400 into Go struct field WorkflowCommand.input_variables "
       "of type float64",
       "a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    EXPECT_EQ(Decoded(tc.json, &c), tc.error);
    EXPECT_EQ(c.Operation, tc.operation);
    EXPECT_EQ(c.InstanceID, "i1") << "members after the mismatch are still decoded";
  }
  WorkflowCommand c;
  Decoded(R"({"input_variables":{"big":-1e400,"ok":2,"tiny":1e-400}})", &c);
  EXPECT_TRUE(c.InputVariables["big"].is_null());
  EXPECT_EQ(c.InputVariables["ok"], 2.0);
  EXPECT_EQ(c.InputVariables["tiny"], 0.0) << "underflow rounds to zero, as the engine reads it";
}

TEST(DecodeCommandTest, IntegerFieldsTakeIntegerLiteralsInRange) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},     {"-0", true, 0},   {"9223372036854775807", true, INT64_MAX},
      {"1.0", false, 0},  {"1E3", false, 0}, {"-9223372036854775809", false, 0},
      {"true", false, 0}, {"{}", false, 0},  {"null", true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    WorkflowCommand c;
    std::string json = std::string(R"({"retry_count":)") + tc.value + "}";
    EXPECT_EQ(Decoded(json, &c) == "ok", tc.ok);
    EXPECT_EQ(c.RetryCount, tc.want);
  }
}

TEST(DecodeCommandTest, BadTimestampStopsAtThatMember) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"command_id":"c1","created_at":"yesterday","instance_id":"i1"})",
       R"(parsing time "yesterday": not in RFC 3339 form)"},
      {R"({"command_id":"c1","expires_at":"2024-01-01T00:00:00","instance_id":"i1"})",
       R"(parsing time "2024-01-01T00:00:00": missing zone offset)"},
      {R"({"command_id":"c1","created_at":12,"instance_id":"i1"})",
       "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"command_id":"c1","created_at":{"a":1},"instance_id":"i1"})",
       "Time.UnmarshalJSON: input is not a JSON string"},
      // A stop wins over an earlier mismatch.
      {R"({"command_id":"c1","operation":1,"created_at":"bad","instance_id":"i1"})",
       R"(parsing time "bad": not in RFC 3339 form)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    EXPECT_EQ(Decoded(tc.json, &c), tc.error);
    EXPECT_EQ(c.CommandID, "c1") << "members before the timestamp keep their values";
    EXPECT_EQ(c.InstanceID, "") << "members after it are not read";
  }
  WorkflowCommand c;
  ASSERT_EQ(
      Decoded(R"({"created_at":null,"expires_at":"1999-12-31T23:59:59Z","instance_id":"i"})", &c),
      "ok")
      << "null leaves a timestamp unset; a past expiry is just a value";
  EXPECT_TRUE(c.CreatedAt.IsZero());
  EXPECT_EQ(c.ExpiresAt, Time::FromUnix(946684799));
}

TEST(DecodeCommandTest, TopLevelNullIsEmptyAndOtherKindsFail) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {" null ", "ok"},
      {"[1]", "json: cannot unmarshal array into Go value of type nats.WorkflowCommand"},
      {R"("x")", "json: cannot unmarshal string into Go value of type nats.WorkflowCommand"},
      {"12", "json: cannot unmarshal number into Go value of type nats.WorkflowCommand"},
      {"true", "json: cannot unmarshal bool into Go value of type nats.WorkflowCommand"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    EXPECT_EQ(Decoded(tc.json, &c), tc.error);
    EXPECT_EQ(c.Operation, "");
  }
}

TEST(DecodeCommandTest, StringsKeepEveryByteSafely) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"operation":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"operation":"\u0041\u00e9\u20ac"})", "A\xC3\xA9\xE2\x82\xAC"},
      {R"({"operation":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"operation":"\ud800x"})", "\xEF\xBF\xBDx"},
      {R"({"operation":"\udc00\ud800\u0041"})",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {R"({"operation":"\u0000"})", std::string(1, '\0')},
      {"{\"operation\":\"a\xFF"
       "b\xE2\x82"
       "c\"}",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c"},
      {"{\"operation\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"operation\":\"\xE2\x80\xA8<&>\"}", "\xE2\x80\xA8<&>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    WorkflowCommand c;
    ASSERT_EQ(Decoded(tc.json, &c), "ok");
    EXPECT_EQ(c.Operation, tc.want);
  }
}

TEST(DecodeCommandTest, NestingIsBoundedAndNeverExhaustsTheStack) {
  auto nested = [](int arrays) {
    return R"({"instance_id":"i1","input_variables":{"a":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  // The command object and "input_variables" are two levels of the limit.
  WorkflowCommand c;
  ASSERT_EQ(Decoded(nested(kMaxNestingDepth - 2), &c), "ok");
  const Json* v = &c.InputVariables["a"];
  int depth = 0;
  while (v->is_array() && !v->empty()) {
    v = &(*v)[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxNestingDepth - 3);
  EXPECT_EQ(Decoded(nested(kMaxNestingDepth - 1), &c), "exceeded max depth");
  EXPECT_EQ(c.InstanceID, "");

  // Unknown members are skipped without building anything, at any allowed depth.
  std::string skipped = R"({"x":)" + std::string(kMaxNestingDepth - 1, '[') +
                        std::string(kMaxNestingDepth - 1, ']') + R"(,"operation":"after"})";
  ASSERT_EQ(Decoded(skipped, &c), "ok");
  EXPECT_EQ(c.Operation, "after");

  // As deep as the broker's 1 MB message limit allows, opened and never closed, or closed.
  const size_t kMB = 1 << 20;
  EXPECT_EQ(Decoded(std::string(kMB, '[')), "exceeded max depth");
  EXPECT_EQ(Decoded(std::string(kMB / 2, '[') + std::string(kMB / 2, ']')), "exceeded max depth");
  std::string objects;
  while (objects.size() < kMB) objects += R"({"a":)";
  EXPECT_EQ(Decoded(objects), "exceeded max depth");
}

// A command at the reader's nesting limit is read, written back as the outputs of its answer,
// and released on a small stack.
TEST(RecordsRoundTripTest, ValuesAtTheNestingLimitNeedNoDeepStack) {
  // The command object and "input_variables" are two levels of the limit.
  const int levels = kMaxNestingDepth - 2;
  std::string inner;
  for (int i = 0; i < levels; ++i) inner += i % 2 == 0 ? R"({"a":)" : "[";
  inner += R"("<x>")";
  for (int i = levels - 1; i >= 0; --i) inner += i % 2 == 0 ? "}" : "]";
  const std::string text = R"({"instance_id":"i1","input_variables":{"m":)" + inner + "}}";
  // How the answer writes the string at the bottom.
  std::string written = inner;
  written.replace(written.find("<x>"), 3, R"(\u003cx\u003e)");

  std::string problem = keystrel::testing::RunOnStack(keystrel::testing::kSmallStack, [&] {
    WorkflowCommand c;
    ASSERT_EQ(Decoded(text, &c), "ok");
    ServiceResponse r{.InstanceID = c.InstanceID,
                      .Status = "success",
                      .OutputVariables = std::move(c.InputVariables)};
    const std::string got = EncodeResponse(r);
    EXPECT_NE(got.find(R"("output_variables":{"m":)" + written + "}"), std::string::npos);
  });
  EXPECT_EQ(problem, "");
}

TEST(DecodeCommandTest, LargeInputsDecode) {
  std::string big(900 * 1024, 'x');
  WorkflowCommand c;
  ASSERT_EQ(Decoded(R"({"operation":")" + big + R"(","instance_id":"i1"})", &c), "ok");
  EXPECT_EQ(c.Operation.size(), big.size());

  std::string many = R"({"input_variables":{"l":[)";
  for (int i = 0; i < 100000; ++i) many += (i ? ",1" : "1");
  many += "]}}";
  ASSERT_EQ(Decoded(many, &c), "ok");
  EXPECT_EQ(c.InputVariables["l"].size(), 100000u);
}

// The syntax check must accept exactly the JSON texts a conforming parser accepts: mutations
// of a real command, compared with nlohmann's validator (valid UTF-8, no lone surrogates, so
// both rule sets agree).
TEST(DecodeCommandTest, SyntaxCheckAgreesWithAConformingParserOnMutations) {
  const std::string seed =
      R"({"command_id":"c1","operation":"echo","input_variables":{"a":[1,-2.5e3,true,null,)"
      R"("x\n"],"b":{}},"retry_count":0,"created_at":"2024-01-01T00:00:00Z"})";
  const std::string alphabet = "{}[],:\"\\ a1-.eE0tnrulfs";
  std::mt19937 rng(20240501);
  int disagreements = 0;
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text[at] = c;
          break;
      }
    }
    if (i % 7 == 0) text.resize(rng() % (text.size() + 1));  // truncations
    std::string got = Decoded(text);
    bool syntax_ok = got.rfind("invalid character", 0) != 0 && got.rfind("unexpected end", 0) != 0;
    accepted += syntax_ok;
    if (syntax_ok != Json::accept(text)) {
      ADD_FAILURE() << "text: " << text << "\ndecoder: " << got;
      if (++disagreements > 5) break;
    }
  }
  EXPECT_GT(accepted, 1000) << "the mutations must reach both sides";
  EXPECT_LT(accepted, 19000);
}

class EncodeResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC0"); }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetZone(const char* tz) {
    if (!captured_) {
      captured_ = true;
      if (const char* old = getenv("TZ")) saved_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool captured_ = false;
  std::optional<std::string> saved_;
};

TEST_F(EncodeResponseTest, AlwaysWritesIdentifiersStatusAndTime) {
  EXPECT_EQ(EncodeResponse(ServiceResponse{}),
            R"({"command_id":"","instance_id":"","token_id":"","node_id":"","status":"",)"
            R"("processed_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(EncodeResponseTest, WritesFieldsInOrderAndLeavesOutEmptyOnes) {
  ServiceResponse r{.CommandID = "c",
                    .InstanceID = "i",
                    .TokenID = "t",
                    .NodeID = "n",
                    .Status = "error",
                    .OutputVariables = Json::object(),
                    .ErrorMessage = "key is required",
                    .ErrorCode = "invalid_input",
                    .ProcessedAt = Time::FromUnix(1700000000)};
  EXPECT_EQ(EncodeResponse(r),
            R"({"command_id":"c","instance_id":"i","token_id":"t","node_id":"n","status":"error",)"
            R"("error_message":"key is required","error_code":"invalid_input",)"
            R"("processed_at":"2023-11-14T22:13:20Z"})");

  r.Status = "success";
  r.ErrorMessage.clear();
  r.ErrorCode.clear();
  r.OutputVariables = nullptr;
  EXPECT_EQ(EncodeResponse(r).find("output_variables"), std::string::npos);
  r.OutputVariables = {{"z", 1}, {"a", Json()}, {"m", Json::array()}};
  EXPECT_EQ(EncodeResponse(r),
            R"({"command_id":"c","instance_id":"i","token_id":"t","node_id":"n",)"
            R"("status":"success","output_variables":{"a":null,"m":[],"z":1},)"
            R"("processed_at":"2023-11-14T22:13:20Z"})");
}

TEST_F(EncodeResponseTest, WritesValuesInTheWireDialect) {
  ServiceResponse r{.CommandID = "<&>", .Status = "success"};
  r.OutputVariables = {
      {"text", "a<b>&c\xE2\x80\xA8\xE2\x80\xA9\xFF\"\\\n"},
      {"count", int64_t{9007199254740993}},
      {"ratio", 0.5},
      {"whole", 3.0},
      {"unset_list", Json()},
      {"list", {"x", "y"}},
      {"maps", {{{"b", 1}, {"a", 2}}}},
  };
  std::string got = EncodeResponse(r);
  EXPECT_NE(got.find(R"("command_id":"\u003c\u0026\u003e")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("output_variables":{"count":9007199254740993,"list":["x","y"],)"
                     R"("maps":[{"a":2,"b":1}],"ratio":0.5,)"
                     R"("text":"a\u003cb\u003e\u0026c\u2028\u2029)"
                     "\xEF\xBF\xBD"
                     R"(\"\\\n","unset_list":null,"whole":3})"),
            std::string::npos)
      << got;
}

TEST_F(EncodeResponseTest, ProcessedAtInLocalTimeWithTrimmedFraction) {
  struct Case {
    const char* tz;
    Time t;
    const char* want;
  } cases[] = {
      {"UTC0", Time::FromUnix(1700000000), "2023-11-14T22:13:20Z"},
      {"UTC0", Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {"UTC0", Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", Time::FromUnix(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
      {"KST-9", Time::FromUnix(1700000000), "2023-11-15T07:13:20+09:00"},
      {"NST+3:30", Time::FromUnix(1700000000, 10), "2023-11-14T18:43:20.00000001-03:30"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    SetZone(tc.tz);
    ServiceResponse r{.ProcessedAt = tc.t};
    std::string got = EncodeResponse(r);
    EXPECT_NE(got.find(std::string(R"("processed_at":")") + tc.want + "\"}"), std::string::npos)
        << got;
  }
}

TEST(RecordsRoundTripTest, AnEchoedInputSurvivesTheWireUnchanged) {
  WorkflowCommand c;
  ASSERT_EQ(Decoded(R"({"input_variables":{"a":[1,2.5,"x",{"b":null}],"c":"\u2028"}})", &c), "ok");
  ServiceResponse r{.Status = "success", .OutputVariables = c.InputVariables};
  std::string got = EncodeResponse(r);
  EXPECT_NE(got.find(R"("output_variables":{"a":[1,2.5,"x",{"b":null}],"c":"\u2028"})"),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace runkit::nats
