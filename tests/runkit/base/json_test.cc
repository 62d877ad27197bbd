#include "runkit/base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/small_stack.h"

namespace runkit {
namespace {

TEST(JsonTest, WritesTheWireDialect) {
  struct Case {
    Json value;
    const char* want;
  } cases[] = {
      {Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {Json("line\u2028sep\u2029"), R"("line\u2028sep\u2029")"},
      {Json(std::string("bad\xff\xc0x")), "\"bad\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {Json(std::string("\x01\n\t\"\\")), R"("\u0001\n\t\"\\")"},
      {Json(1.0), "1"},
      {Json(2.5), "2.5"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(123456789.0), "123456789"},
      {Json(int64_t{-42}), "-42"},
      {Json::parse(R"({"b":1,"a":[true,null],"B":{}})"), R"({"B":{},"a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJSON(c.value), c.want);
  }
}

TEST(JsonTest, ParseErrorsAreCleanMessages) {
  auto r = ParseJSON("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
}

// A value `levels` deep, arrays and objects in turn from the outside, with the integer 7 at
// the bottom, built without recursion; and its wire text.
struct Nested {
  Json value;
  std::string text;
};
Nested NestedValue(int levels) {
  Nested n;
  n.value = 7;
  for (int level = levels - 1; level >= 0; --level) {
    Json outer = level % 2 == 0 ? Json::array() : Json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(n.value));
    } else {
      outer["k"] = std::move(n.value);
    }
    n.value = std::move(outer);
  }
  for (int level = 0; level < levels; ++level) n.text += level % 2 == 0 ? "[" : R"({"k":)";
  n.text += "7";
  for (int level = levels - 1; level >= 0; --level) n.text += level % 2 == 0 ? "]" : "}";
  return n;
}

// Values far deeper than any command may carry (a handler's outputs and Vault's answers have
// no reader limit) are written, converted and read on a small stack.
TEST(JsonTest, DeepValuesNeedNoDeepStack) {
  constexpr int kLevels = 200000;
  Nested n = NestedValue(kLevels);
  std::string problem = keystrel::testing::RunOnStack(keystrel::testing::kSmallStack, [&] {
    EXPECT_EQ(ToJSON(n.value), n.text);

    NumbersToDouble(n.value);
    const Json* bottom = &n.value;
    while (bottom->is_structured()) bottom = &bottom->front();
    EXPECT_TRUE(bottom->is_number_float());
    EXPECT_EQ(ToJSON(n.value), n.text);

    auto parsed = ParseJSON(n.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(ToJSON(*parsed), n.text);
    // The parsed value and `n.value` are destroyed here too, on the small stack.
    n.value = nullptr;
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace runkit
