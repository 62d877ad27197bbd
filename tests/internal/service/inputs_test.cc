/*
 * Checks how the inputs of a workflow command are turned into texts, flags, objects and lists, and
 * how a missing input becomes an error response. Most tests put one value under one name, pass the
 * command to a reader and compare the result, often over a table that covers the JSON kinds.
 * Optional readers report absence through an empty optional, a null pointer, an empty list or a
 * fallback, while the required ones also fill the ServiceResponse they are given. List inputs
 * build on shared rules for trimming, comma splitting and JSON array texts, each tested alone as
 * well.
 */
#include "internal/service/inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keystrel::service {
namespace {

using Strings = std::vector<std::string>;

// A command whose input map holds `name` -> `value`.
WorkflowCommand with(const std::string& name, Json value) {
  // The map holds this one name, so asking for another name tests an absent input.
  WorkflowCommand cmd;
  cmd.InputVariables = Json::object();
  cmd.InputVariables[name] = std::move(value);
  return cmd;
}

// The values of every JSON kind that the command reader delivers, by a short label.
struct KindCase {
  const char* label;
  Json value;
};
// Numbers are doubles because that is how the command reader delivers them. The texts "true" and
// "[\"x\"]" are there to show that the plain readers do not convert: each is a string and neither
// a boolean nor an array. The empty values show that a reader goes by kind and not by content.
std::vector<KindCase> everyKind() {
  return {{"string", "text"},
          {"empty string", ""},
          {"number", 42.0},
          {"zero", 0.0},
          {"true", true},
          {"false", false},
          {"null", nullptr},
          {"array", Json::array({"x"})},
          {"object", {{"k", "v"}}},
          {"text true", "true"},
          {"text array", "[\"x\"]"},
          {"empty array", Json::array()},
          {"empty object", Json::object()}};
}

TEST(InputsTest, RawInputDistinguishesAbsentFromNull) {
  WorkflowCommand none;
  EXPECT_EQ(rawInput(none, "k"), nullptr);
  WorkflowCommand empty;
  empty.InputVariables = Json::object();
  EXPECT_EQ(rawInput(empty, "k"), nullptr);
  auto nul = with("k", nullptr);
  // An input given as null yields a pointer to a null Json, while an absent one yields nullptr.
  // Callers that treat the two alike have to check both.
  ASSERT_NE(rawInput(nul, "k"), nullptr);
  EXPECT_TRUE(rawInput(nul, "k")->is_null());
  EXPECT_EQ(rawInput(nul, "K"), nullptr);  // names are exact
}

TEST(InputsTest, EachReaderTakesOnlyItsOwnKind) {
  for (const auto& c : everyKind()) {
    SCOPED_TRACE(c.label);
    auto cmd = with("in", c.value);
    const bool isString = c.value.is_string();
    ASSERT_EQ(stringInput(cmd, "in").has_value(), isString);
    if (isString) {
      EXPECT_EQ(*stringInput(cmd, "in"), c.value.get<std::string>());
    }
    // False stands for a false input, an absent one and one of another kind, so the result does
    // not tell a caller which it was.
    EXPECT_EQ(boolInput(cmd, "in"), c.value.is_boolean() && c.value.get<bool>());
    EXPECT_EQ(objectInput(cmd, "in") != nullptr, c.value.is_object());
    EXPECT_EQ(arrayInput(cmd, "in") != nullptr, c.value.is_array());
  }
}

TEST(InputsTest, TextMembersAreStringsOfObjectsOnly) {
  for (const auto& c : everyKind()) {
    SCOPED_TRACE(c.label);
    const Json object{{"k", c.value}};
    const std::string* text = textMember(object, "k");
    ASSERT_EQ(text != nullptr, c.value.is_string());
    if (text != nullptr) {
      EXPECT_EQ(*text, c.value.get<std::string>());
      // The pointer leads into the object itself, so it must not be used after that object is gone
      // or changed.
      EXPECT_EQ(text, &object["k"].get_ref<const std::string&>()) << "not a copy";
    }
    // Gives "" for a member that is missing or no text, just as for an empty text; textMember is
    // the one that keeps them apart.
    EXPECT_EQ(stringMember(object, "k"), text ? *text : "");
    EXPECT_EQ(textMember(object, "K"), nullptr);  // names are exact
    // The object kind is left out because it has a text member "k" of its own, which would rightly
    // be found.
    if (!c.value.is_object()) {  // nothing is a member of a value that is no object
      EXPECT_EQ(textMember(c.value, "k"), nullptr);
      EXPECT_EQ(stringMember(c.value, "k"), "");
    }
  }
}

// "<code>: <message>" of a filled failure; "untouched" for a response no reader filled.
std::string describe(const ServiceResponse& resp) {
  // An empty Status is the mark of a response that no reader has written to. For a filled one the
  // checks below also hold every failure to the same form: status "error" and no output.
  if (resp.Status.empty()) return "untouched";
  EXPECT_EQ(resp.Status, "error");
  EXPECT_TRUE(resp.OutputVariables.is_null());
  return resp.ErrorCode + ": " + resp.ErrorMessage;
}

TEST(InputsTest, RequiredInputsTakeTextsAndNameWhatIsMissing) {
  for (const auto& c : everyKind()) {
    SCOPED_TRACE(c.label);
    const auto cmd = with("role_name", c.value);
    const bool isText = c.value.is_string();
    // The two required readers differ on the empty text alone: requiredInput accepts it,
    // requiredNonEmpty refuses it with the same message as a missing input.
    const bool isNonEmptyText = isText && !c.value.get<std::string>().empty();

    ServiceResponse present;
    auto value = requiredInput(cmd, "role_name", present);
    EXPECT_EQ(value.has_value(), isText);
    if (value) {
      EXPECT_EQ(*value, c.value.get<std::string>());
    }
    EXPECT_EQ(describe(present), isText ? "untouched" : "invalid_input: role_name is required");

    // A response of its own, because the first reader may already have filled `present` and
    // "untouched" could then not be seen.
    ServiceResponse nonEmpty;
    value = requiredNonEmpty(cmd, "role_name", nonEmpty);
    EXPECT_EQ(value.has_value(), isNonEmptyText);
    if (value) {
      EXPECT_EQ(*value, c.value.get<std::string>());
    }
    EXPECT_EQ(describe(nonEmpty),
              isNonEmptyText ? "untouched" : "invalid_input: role_name is required");
  }
  // Nothing is trimmed: a blank text is a text.
  ServiceResponse resp;
  EXPECT_EQ(requiredNonEmpty(with("k", " "), "k", resp), " ");
  EXPECT_EQ(describe(resp), "untouched");
  // Without an input map every input is missing.
  EXPECT_FALSE(requiredInput(WorkflowCommand{}, "key", resp).has_value());
  EXPECT_EQ(describe(resp), "invalid_input: key is required");
}

TEST(InputsTest, RequiredDerivedValuesCarryTheirOwnMessage) {
  ServiceResponse resp;
  // This overload takes a value already worked out and the whole message, where the other takes a
  // command and a name and builds the message from the name. Success writes nothing, so the same
  // response can serve the failing call next.
  EXPECT_EQ(requiredNonEmpty("t", "team_name (or team) is required", resp), "t");
  EXPECT_EQ(describe(resp), "untouched");
  EXPECT_FALSE(requiredNonEmpty("", "team_name (or team) is required", resp).has_value());
  EXPECT_EQ(describe(resp), "invalid_input: team_name (or team) is required");
}

TEST(InputsTest, FirstNonEmptyInputPrefersTheFirstName) {
  struct Case {
    const char* label;
    Json inputs;
    const char* want;
  } cases[] = {
      {"both", {{"a", "x"}, {"b", "y"}}, "x"},
      {"first empty", {{"a", ""}, {"b", "y"}}, "y"},
      {"first a number", {{"a", 1.0}, {"b", "y"}}, "y"},
      {"second only", {{"b", "y"}}, "y"},
      {"second empty", {{"a", nullptr}, {"b", ""}}, ""},
      {"neither", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowCommand cmd;
    cmd.InputVariables = c.inputs;
    EXPECT_EQ(firstNonEmptyInput(cmd, "a", "b"), c.want);
  }
}

TEST(InputsTest, EveryReaderFindsNothingWithoutAnInputMap) {
  WorkflowCommand cmd;  // "input_variables" absent or null
  EXPECT_FALSE(stringInput(cmd, "in").has_value());
  EXPECT_FALSE(boolInput(cmd, "in"));
  EXPECT_EQ(objectInput(cmd, "in"), nullptr);
  EXPECT_EQ(arrayInput(cmd, "in"), nullptr);
  EXPECT_EQ(commaList(cmd, "in"), Strings{});
  EXPECT_EQ(stringInputOr(cmd, "in", "fb"), "fb");
}

TEST(InputsTest, StringValuesAreUsedAsTheyArrive) {
  // Trimming belongs to the list readers; a single text keeps its blanks, so a padded name stays
  // padded.
  auto cmd = with("in", "  padded\t");
  EXPECT_EQ(*stringInput(cmd, "in"), "  padded\t");
}

TEST(InputsTest, FallbacksOfStringInputs) {
  struct Case {
    const char* label;
    Json value;
    const char* orFallback;
    const char* nonEmptyOrFallback;
  };
  // The columns differ in one row only: an empty text is kept by stringInputOr and replaced by
  // nonEmptyInputOr. A blank text counts as non-empty for both, and a value of another kind is
  // treated as absent.
  const std::vector<Case> cases = {
      {"text", "x", "x", "x"},     {"empty text", "", "", "fb"},  {"blank text", " ", " ", " "},
      {"number", 1.0, "fb", "fb"}, {"null", nullptr, "fb", "fb"}, {"bool", true, "fb", "fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cmd = with("in", c.value);
    EXPECT_EQ(stringInputOr(cmd, "in", "fb"), c.orFallback);
    EXPECT_EQ(nonEmptyInputOr(cmd, "in", "fb"), c.nonEmptyOrFallback);
  }
  EXPECT_EQ(nonEmptyInputOr(with("other", "x"), "in", "fb"), "fb");
}

TEST(InputsTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  // Every white-space character, alone at each end.
  const std::vector<std::string> spaces = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const auto& sp : spaces) {
    SCOPED_TRACE(testing::PrintToString(sp));
    EXPECT_EQ(trimSpace(sp + "a b" + sp), "a b");
    EXPECT_EQ(trimSpace(sp), "");
  }
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming goes by whole UTF-8 characters, not by single bytes. In the last row the bytes are C3
  // 82 C2 A0: the final pair is U+00A0 and goes, and C3 82 stays as the letter. Broken sequences
  // are kept as they are, even when they begin like a white-space character, as E3 80 does for
  // U+3000. The NUL row needs an explicit length, or the string would end at its first byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {" \t\u00A0\u3000x y\u2003\r\n ", "x y"},
      {"a\u00A0b", "a\u00A0b"},            // inner white space stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\u180Ex", "\u180Ex"},              // nor is the Mongolian vowel separator
      {"\u00ADx", "\u00ADx"},              // nor the soft hyphen
      {"\x1C x \x1F", "\x1C x \x1F"},      // nor the ASCII information separators
      {"\xA0x\xA0", "\xA0x\xA0"},          // a lone continuation byte is not U+00A0
      {"\xC2x\xC2", "\xC2x\xC2"},          // nor a truncated sequence
      {"\xE2\x80x", "\xE2\x80x"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\xff \xff", "\xff \xff"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // NUL is not white space
      {"\u00C2\u00A0", "\u00C2"},  // "Â" then NBSP: the NBSP goes, the letter stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(InputsTest, CommaListSplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    const char* label;
    Json value;
    Strings want;
  };
  // Each piece is trimmed first and dropped if nothing is left. " a, ,b ,," splits into five
  // pieces, " a", " ", "b ", "" and "", of which "a" and "b" remain. Brackets and quotes have no
  // meaning here, and a real JSON array gives an empty list because this reader takes texts only.
  const std::vector<Case> cases = {
      {"plain", "a,b,c", {"a", "b", "c"}},
      {"blanks and empties", " a, ,b ,,", {"a", "b"}},
      {"only commas", ",,,", {}},
      {"empty", "", {}},
      {"blank", "   ", {}},
      {"one", "single", {"single"}},
      {"duplicates stay", "p,p, p", {"p", "p", "p"}},
      {"order stays", "z,a,m", {"z", "a", "m"}},
      {"unicode blanks", "\u00A0a\u3000,\u2003b\u0085", {"a", "b"}},
      {"inner blanks stay", "read only, write", {"read only", "write"}},
      {"brackets are text", "[a,b]", {"[a", "b]"}},
      {"array text is not parsed", "[\"a\",\"b\"]", {"[\"a\"", "\"b\"]"}},
      {"number", 3.0, {}},
      {"array", Json::array({"a", "b"}), {}},
      {"null", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(commaList(with("policies", c.value), "policies"), c.want);
  }
  EXPECT_EQ(commaList(with("other", "a"), "policies"), Strings{});
  EXPECT_EQ(splitCommaList(" x ,y"), (Strings{"x", "y"}));
}

TEST(InputsTest, NormalizeStringList) {
  struct Case {
    const char* label;
    Json value;
    Strings want;
  };
  // A text is read as JSON only if it is an array as a whole; otherwise all of it falls back to
  // the comma rule. So ["a", 1e400] keeps its brackets and quotes, since the number overflows and
  // the parse fails. The text null stays the word "null", although parseJSONArray would accept it
  // as an empty list. In both kinds of array, elements that are no text are skipped, nested arrays
  // are not flattened, and the remaining texts are trimmed and dropped if empty, but not split at
  // commas.
  const std::vector<Case> cases = {
      // Texts: the comma rule.
      {"comma text", " a, ,b ,,", {"a", "b"}},
      {"comma text keeps duplicates", "b,a,b", {"b", "a", "b"}},
      {"blank text", " \t\u00A0", {}},
      {"empty text", "", {}},
      {"text null", "null", {"null"}},
      {"unicode blanks", "\u2028x\u2029,\u205Fy", {"x", "y"}},
      // Texts that are JSON arrays.
      {"array text", "[\"x\", 1, \" y \"]", {"x", "y"}},
      {"array text with blanks around", "  [\"x\"]\n", {"x"}},
      {"empty array text", "[]", {}},
      {"array text of blanks", "[\" \", \"\", \"\u3000\"]", {}},
      {"array text of other kinds", "[1, true, null, [\"n\"], {\"k\": \"v\"}]", {}},
      {"array text with commas inside strings", "[\"a,b\", \"c\"]", {"a,b", "c"}},
      {"array text keeps duplicates", "[\"q\",\"q\"]", {"q", "q"}},
      {"array text with escapes", "[\"\\u00e9t\\u00e9\", \"tab\\t\"]", {"\u00E9t\u00E9", "tab"}},
      {"array text with bytes that are not UTF-8", "[\"a\xff\"]", {"a\uFFFD"}},
      // Bracketed texts that are not JSON: the comma rule, brackets kept.
      {"bracketed bare words", "[x, y]", {"[x", "y]"}},
      {"bracketed trailing comma", "[\"a\", ]", {"[\"a\"", "]"}},
      {"bracketed number overflow", "[\"a\", 1e400]", {"[\"a\"", "1e400]"}},
      {"lone bracket", "[", {"["}},
      {"bracket pair with space", "[ ]", {}},
      {"object text", "{\"a\": \"b\"}", {"{\"a\": \"b\"}"}},
      {"unclosed array", "[\"a\"", {"[\"a\""}},
      // JSON arrays.
      {"array", Json::array({" a ", "", "b", " "}), {"a", "b"}},
      {"array of mixed kinds",
       Json::array({"x", 1.0, true, nullptr, Json::array({"n"}), Json::object({{"k", "v"}}), "y"}),
       {"x", "y"}},
      {"array keeps duplicates and order", Json::array({"b", "a", "b"}), {"b", "a", "b"}},
      {"array of unicode-blank strings", Json::array({"\u00A0", "\u3000z"}), {"z"}},
      {"empty array", Json::array(), {}},
      // Everything else.
      {"number", 7.0, {}},
      {"true", true, {}},
      {"false", false, {}},
      {"null", nullptr, {}},
      {"object", {{"a", "b"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalizeStringList(&c.value), c.want);
  }
  // A null pointer is what rawInput gives for an absent input, so its result can be passed on
  // unchecked.
  EXPECT_EQ(normalizeStringList(nullptr), Strings{});
}

TEST(InputsTest, ParseJSONArrayGivesTheElements) {
  auto got = parseJSONArray(" [\"a\", 1, 2.5, true, null, [3], {\"k\": 4}] ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 7u);
  EXPECT_EQ((*got)[0], "a");
  EXPECT_TRUE((*got)[1].is_number_float());  // numbers come back as the reader gives them
  EXPECT_EQ((*got)[1].get<double>(), 1.0);
  EXPECT_EQ((*got)[2].get<double>(), 2.5);
  EXPECT_EQ((*got)[3], true);
  EXPECT_TRUE((*got)[4].is_null());
  EXPECT_TRUE((*got)[5][0].is_number_float());
  EXPECT_TRUE((*got)[6]["k"].is_number_float());

  // JSON null counts as an empty array, so a caller cannot tell it from [].
  auto nul = parseJSONArray("null");
  ASSERT_TRUE(nul.has_value());
  EXPECT_TRUE(nul->empty());
  auto empty = parseJSONArray("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(InputsTest, ParseJSONArrayRejectsEverythingElse) {
  // Besides other kinds and broken syntax, this covers text after a complete array, a number too
  // large for a double and a number with a leading zero. One bad element fails the whole text;
  // there is no partial result.
  for (const char* text : {"", " ", "{}", "{\"a\": 1}", "\"[1]\"", "1", "true", "[1,", "[1] x",
                           "[1] [2]", "[x]", "[1e400]", "[\"a\",]", "nul", "[01]"}) {
    SCOPED_TRACE(text);
    auto got = parseJSONArray(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST(InputsTest, FailAndSucceedSetTheResponseForms) {
  ServiceResponse resp;
  resp.CommandID = "c1";
  succeed(resp, {{"a", 1}});
  EXPECT_EQ(resp.Status, "success");
  EXPECT_EQ(resp.OutputVariables, (Json{{"a", 1}}));

  // Run on a response that already succeeded, to show that a failure drops the earlier output and
  // leaves the command's ID alone.
  fail(resp, "invalid_input", "key is required");
  EXPECT_EQ(resp.Status, "error");
  EXPECT_EQ(resp.ErrorCode, "invalid_input");
  EXPECT_EQ(resp.ErrorMessage, "key is required");
  EXPECT_TRUE(resp.OutputVariables.is_null());
  EXPECT_EQ(resp.CommandID, "c1");

  ServiceResponse bare;
  succeed(bare);
  EXPECT_EQ(bare.Status, "success");
  // Without an argument the output stays null and does not become an empty object.
  EXPECT_TRUE(bare.OutputVariables.is_null());
}

TEST(InputsTest, StringArrayKeepsOrderAndGivesAnArrayWhenEmpty) {
  EXPECT_EQ(stringArray({"b", "a"}), Json::array({"b", "a"}));
  // Checked apart from empty(), which is true for a null Json as well.
  EXPECT_TRUE(stringArray({}).is_array());
  EXPECT_TRUE(stringArray({}).empty());
}

}  // namespace
}  // namespace keystrel::service
