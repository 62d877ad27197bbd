#include "runkit/base/json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace runkit
