// docs/operations.md against the code: every name of the dispatcher's table has a section and no
// section names an operation that does not exist; aliases share a section exactly when they
// share a handler; every section has its parts and an example; the examples' error codes and
// output names are documented; and the codes the handlers really answer, run against failing
// and accepting stores and Vaults, are the ones their sections list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/service/handler.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "tests/docs/doc_files.h"

namespace keystrel::testing {
namespace {

using runkit::Json;
using service::Handler;

constexpr char kDoc[] = "docs/operations.md";
// The backtick separates operation headings from other "### " headings, which ParseDoc treats as
// the end of a section.
constexpr std::string_view kOperationHeading = "### `";

// One operation's section of the document.
struct Section {
  std::vector<std::string> names;  // from the heading, aliases included
  std::string group;               // the "## " heading above it
  // The body below the heading, up to the next "## " or "### " line.
  std::vector<std::string> lines;
  std::set<std::string> codes;  // first cells of its "Error code" tables
};

// The codes of the tables whose header's first cell is "Error code".
std::set<std::string> ErrorCodes(const std::vector<std::string>& lines) {
  std::set<std::string> codes;
  // Set by a header row and cleared by the first line that is no table row, so rows of the input
  // and output tables are not taken for codes.
  bool inTable = false;
  for (const auto& line : lines) {
    auto cells = TableCells(line);
    if (cells.empty()) {
      inTable = false;
      continue;
    }
    if (cells[0] == "Error code") {
      inTable = true;
      continue;
    }
    // Skips rows of other tables and the "---" separator under the header. A separator with an
    // alignment colon in its first cell would be taken for a data row.
    if (!inTable || cells[0].starts_with("---")) continue;
    auto words = BacktickedWords(cells[0]);
    // The first cell must hold one backticked code. With several the test fails and the first is
    // kept; with none the row adds nothing.
    EXPECT_EQ(words.size(), 1u) << "error table row without one `code`: " << line;
    if (!words.empty()) codes.insert(words[0]);
  }
  return codes;
}

// The parsed document. The tests parse it afresh, so they share no state.
struct Doc {
  std::vector<Section> sections;
  std::set<std::string> commonCodes;  // the table of failures every operation can give
};

Doc ParseDoc() {
  Doc doc;
  const auto lines = Lines(ReadSourceFile(kDoc));
  std::string group;
  std::vector<std::string> preamble;
  // The section that receives lines, or null outside an operation.
  Section* current = nullptr;
  // Fences are not tracked here, so an example line that starts with "## " or "### " would end its
  // section.
  for (const auto& line : lines) {
    if (line.starts_with("## ")) {
      group = line.substr(3);
      current = nullptr;
      continue;
    }
    // Must be tested before the plain "### " case below, which would match these headings too.
    if (line.starts_with(kOperationHeading)) {
      // A heading such as "### `a`, `b`" gives one section with two names. The codes stay empty
      // until all the lines are gathered.
      doc.sections.push_back({BacktickedWords(line), group, {}, {}});
      // Taken again after each push_back, because growth of the vector may move the sections and
      // leave the old pointer dangling.
      current = &doc.sections.back();
      continue;
    }
    if (line.starts_with("### ")) {
      current = nullptr;
      continue;
    }
    if (current != nullptr) {
      current->lines.push_back(line);
    } else if (group == "Failures every operation can give") {
      preamble.push_back(line);
    }
  }
  // Error tables can be read only now, when the sections have their full text.
  for (auto& s : doc.sections) s.codes = ErrorCodes(s.lines);
  doc.commonCodes = ErrorCodes(preamble);
  return doc;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Groups count as needing Vault unless they are named here. A new "## " group whose operations
// work without Vault has to be added, or AnsweredCodesAreTheDocumentedOnes will expect
// vault_not_configured from them.
bool IsVaultGroup(const std::string& group) {
  return group != "Built-in operations" && group != "Secret operations";
}

// The operation name and arguments of the first keystrelctl command of a shell block, with
// options (and their values) left out and backslash continuations joined.
struct ExampleCommand {
  std::string operation;
  std::vector<std::string> args;
};

// Splits a shell line into words, honouring single quotes (the documents quote JSON so).
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // any records that a word has begun, so '' gives an empty word while a run of blanks gives none.
  bool quoted = false, any = false;
  for (char c : line) {
    // Quotes are dropped and may start inside a word: a='x y' is the single word "a=x y". Double
    // quotes and backslashes are ordinary characters here.
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

std::optional<ExampleCommand> FirstCommand(const std::vector<FencedBlock>& blocks) {
  // Options that take the next word as their value. One missing from this set would be skipped
  // like a flag, and its value would then be read as the operation or as an argument.
  static const std::set<std::string> kWithValue = {
      "--nats",   "--subject-prefix", "--reply-to", "--timeout",
      "--stream", "--reply-prefix",   "--file"};
  for (const auto& b : blocks) {
    if (b.info != "sh") continue;
    // Joins lines that end in a backslash, so that a command spread over several lines is split as
    // one.
    std::string text = std::regex_replace(b.text, std::regex("\\\\\n"), " ");
    for (const auto& line : Lines(text)) {
      auto words = ShellWords(line);
      for (size_t i = 0; i < words.size(); ++i) {
        // Matching the end of the word also accepts a path in front of the program's name.
        if (!words[i].ends_with("keystrelctl")) continue;
        ExampleCommand cmd;
        for (size_t j = i + 1; j < words.size(); ++j) {
          if (kWithValue.contains(words[j])) {
            // Skips the value as well: in "keystrelctl --timeout 5s get key=a" the operation is
            // "get" and the one argument is "key=a".
            ++j;
          } else if (words[j].starts_with("--")) {
            continue;
          } else if (cmd.operation.empty()) {
            cmd.operation = words[j];
          } else {
            cmd.args.push_back(words[j]);
          }
        }
        // Later commands in the section are not examined, so the section's own operation must come
        // first.
        return cmd;
      }
    }
  }
  return std::nullopt;
}

// Input variables as keystrelctl builds them: name=value a text, name:=json a JSON value.
Json InputsOf(const ExampleCommand& cmd) {
  Json vars = Json::object();
  for (const auto& arg : cmd.args) {
    size_t eq = arg.find('=');
    // eq == 0 means an empty name; refusing it also keeps arg[eq - 1] below in range.
    if (eq == std::string::npos || eq == 0) {
      ADD_FAILURE() << "example argument is not name=value: " << arg;
      continue;
    }
    // For "ttl:=5" eq is 4 and arg[3] is the colon, so the name is the first three characters and
    // "5" is parsed as JSON. A text value may contain further "=" signs, since the first one
    // splits.
    if (arg[eq - 1] == ':') {
      auto v = runkit::ParseJSON(arg.substr(eq + 1));
      EXPECT_TRUE(v.has_value()) << "example argument is not JSON: " << arg;
      // The check above does not stop the function, so a failed parse must not be dereferenced.
      if (v) vars[arg.substr(0, eq - 1)] = *v;
    } else {
      vars[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }
  runkit::NumbersToDouble(vars);
  return vars;
}

// The table's row of `name`; nullptr for a name outside the table.
const service::OperationRow* RowOf(std::string_view name) {
  for (const auto& e : Handler::Table()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Whether two rows run one function: the mark of an alias.
bool SameFunction(const service::OperationRow* a, const service::OperationRow* b) {
  // Two unknown names compare equal, and an unknown name differs from a known one. A heading that
  // mixes the two therefore fails the alias test.
  if (a == nullptr || b == nullptr) return a == b;
  return a->local == b->local && a->vault == b->vault;
}

TEST(OperationsDoc, NamesTheDispatchersTableExactly) {
  const Doc doc = ParseDoc();
  // A multiset, so that a name documented twice counts as 2 and fails; a set would hide the
  // repetition.
  std::multiset<std::string> documented;
  for (const auto& s : doc.sections) documented.insert(s.names.begin(), s.names.end());
  std::set<std::string> table;
  for (const auto& e : Handler::Table()) table.emplace(e.name);

  for (const auto& name : table) {
    EXPECT_EQ(documented.count(name), 1u)
        << "operation " << name << " must have exactly one section in " << kDoc;
  }
  for (const auto& name : documented) {
    EXPECT_TRUE(table.contains(name))
        << kDoc << " documents " << name << ", which is not in the operation table";
  }
  EXPECT_EQ(documented.size(), table.size());
}

TEST(OperationsDoc, AliasesShareASectionExactlyWhenTheyShareAHandler) {
  const Doc doc = ParseDoc();
  // Function pointers have no order, so the rows seen so far are searched one by one.
  std::vector<const service::OperationRow*> sectionRows;
  for (const auto& s : doc.sections) {
    ASSERT_FALSE(s.names.empty());
    // The first name stands for the whole section: the others are compared with it, and it is
    // compared with the sections before.
    const service::OperationRow* first = RowOf(s.names[0]);
    for (const auto& name : s.names) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(SameFunction(RowOf(name), first)) << "the names of one heading must be aliases";
    }
    // A name outside the table has no function to compare; NamesTheDispatchersTableExactly reports
    // it.
    if (first == nullptr) continue;
    // Sections are compared in pairs, so two that run the same function fail wherever they stand
    // in the document.
    for (const service::OperationRow* seen : sectionRows) {
      EXPECT_FALSE(SameFunction(seen, first))
          << s.names[0] << " and " << seen->name << " are aliases: document them in one heading";
    }
    sectionRows.push_back(first);
  }
}

TEST(OperationsDoc, EverySectionHasItsPartsAndAnExample) {
  // Binding to a member of the temporary Doc keeps the whole Doc alive for the loop. Reaching the
  // sections through a function call would not.
  for (const auto& s : ParseDoc().sections) {
    SCOPED_TRACE(s.names[0]);
    const std::string text = Joined(s.lines);
    for (const char* part :
         {"**Inputs**", "**Outputs**", "**Errors**", "**Vault requests**", "**Example**"}) {
      EXPECT_NE(text.find(part), std::string::npos) << "missing " << part;
    }
    // An empty code set may also mean a table that was not recognised, so a section without codes
    // has to say so in words.
    if (s.codes.empty()) {
      EXPECT_NE(text.find("**Errors**: none"), std::string::npos)
          << "no error table and no \"**Errors**: none\"";
    }
    const auto blocks = FencedBlocks(s.lines);
    auto cmd = FirstCommand(blocks);
    ASSERT_TRUE(cmd.has_value()) << "no keystrelctl example";
    // Any of the heading's aliases will do as the example's operation.
    EXPECT_NE(std::find(s.names.begin(), s.names.end(), cmd->operation), s.names.end())
        << "the example runs " << cmd->operation;
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const FencedBlock& b) {
      return b.info == "json";
    })) << "no example response";
  }
}

TEST(OperationsDoc, ExampleResponsesUseDocumentedCodesAndOutputs) {
  const Doc doc = ParseDoc();
  for (const auto& s : doc.sections) {
    SCOPED_TRACE(s.names[0]);
    const std::string text = Joined(s.lines);
    for (const auto& b : FencedBlocks(s.lines)) {
      if (b.info != "json") continue;
      auto parsed = runkit::ParseJSON(b.text);
      ASSERT_TRUE(parsed.has_value()) << "example response is not JSON:\n" << b.text;
      ASSERT_TRUE(parsed->is_object());
      // A missing status reads as "" and fails the check on the next line.
      const std::string status = parsed->value("status", "");
      ASSERT_TRUE(status == "success" || status == "error") << b.text;
      if (status == "error") {
        // An example may show a common failure, so both the section's codes and the common table
        // are accepted.
        const std::string code = parsed->value("error_code", "");
        EXPECT_TRUE(s.codes.contains(code) || doc.commonCodes.contains(code))
            << "example error code " << code << " is not documented";
        EXPECT_FALSE(parsed->contains("output_variables"));
        continue;
      }
      ASSERT_TRUE(parsed->contains("output_variables")) << b.text;
      for (const auto& [name, value] : (*parsed)["output_variables"].items()) {
        // The name must stand in backticks somewhere in the section. The example's JSON has it in
        // double quotes and so does not count as its own documentation.
        EXPECT_NE(text.find("`" + name + "`"), std::string::npos)
            << "output " << name << " of the example is not documented";
      }
    }
  }
}

// The error-code literals of the operation handlers and the transport: the codes that
// fail() is called with, and every text that ends in _error or not_found.
std::set<std::string> CodesInTheCode() {
  std::set<std::string> codes;
  // These patterns work on source text, so a code must appear as a literal in one of these forms
  // to be found. The \s* also allows the literal on the line after "resp,".
  const std::regex failCall(R"re(fail\(resp,\s*"([a-z0-9_]+)")re");
  const std::regex errorLiteral(R"re("([a-z0-9]+(?:_[a-z0-9]+)*_error)")re");
  // Matches "not_found" alone and with words before it, such as "key_not_found".
  const std::regex notFoundLiteral(R"re("((?:[a-z0-9]+_)*not_found)")re");
  const std::regex transport(R"re(sendErrorResponse\(command,\s*"([a-z_]+)")re");
  auto collect = [&](const std::string& text, const std::regex& re) {
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      codes.insert((*it)[1]);
    }
  };
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() / "internal/service")) {
    if (entry.path().extension() != ".cc") continue;
    // Made relative again because ReadSourceFile puts the source root in front.
    const std::string text = ReadSourceFile(entry.path().lexically_relative(SourceDir()));
    collect(text, failCall);
    collect(text, errorLiteral);
    collect(text, notFoundLiteral);
  }
  collect(ReadSourceFile("internal/nats/consumer.cc"), transport);
  // Codes the transport answers with of its own accord, named as constants.
  const std::regex codeConstant(R"re(k[A-Za-z]*Code = "([a-z_]+)")re");
  // Finds constants written like kBusyCode = "busy"; a constant whose name does not end in Code is
  // missed.
  collect(ReadSourceFile("internal/nats/responder.cc"), codeConstant);
  collect(ReadSourceFile("internal/nats/consumer.cc"), codeConstant);
  return codes;
}

TEST(OperationsDoc, ErrorCodesMatchTheCode) {
  const Doc doc = ParseDoc();
  // Joins all the tables, so this test does not notice a code listed under the wrong operation.
  // AnsweredCodesAreTheDocumentedOnes checks codes section by section.
  std::set<std::string> documented = doc.commonCodes;
  for (const auto& s : doc.sections) documented.insert(s.codes.begin(), s.codes.end());
  const std::set<std::string> inCode = CodesInTheCode();
  // If the scan found little or nothing, the first loop below would pass without proving much.
  ASSERT_GT(inCode.size(), 20u) << "the code scan found too little; has the layout changed?";
  for (const auto& code : inCode) {
    EXPECT_TRUE(documented.contains(code)) << "code " << code << " is not documented";
  }
  for (const auto& code : documented) {
    EXPECT_TRUE(inCode.contains(code))
        << kDoc << " documents " << code << ", which the code never answers";
  }
}

// A Vault that refuses every request.
class RefusingVault : public vault::VaultAPI {
 public:
  runkit::Status Delete(const runkit::Context&, const std::string&) override { return denied(); }
  runkit::Result<std::optional<vault::VaultSecret>> List(const runkit::Context&,
                                                         const std::string&) override {
    return denied();
  }
  runkit::Result<vault::LoginResult> Login(const runkit::Context&, const std::string&,
                                           const Json&) override {
    return denied();
  }
  runkit::Result<std::optional<vault::VaultSecret>> Read(const runkit::Context&,
                                                         const std::string&) override {
    return denied();
  }
  runkit::Result<std::chrono::nanoseconds> RenewToken(const runkit::Context&, const std::string&,
                                                      std::chrono::nanoseconds) override {
    return denied();
  }
  runkit::Status RevokeToken(const runkit::Context&, const std::string&) override {
    return denied();
  }
  runkit::Result<std::optional<vault::VaultSecret>> Write(const runkit::Context&,
                                                          const std::string&,
                                                          const Json&) override {
    return denied();
  }

 private:
  // An unexpected value converts to Status and to each Result type above, so one helper serves all
  // the methods.
  static std::unexpected<runkit::Error> denied() { return runkit::Fail("permission denied"); }
};

// A Vault that accepts every write and delete and has nothing to read or list.
class EmptyVault : public vault::VaultAPI {
 public:
  runkit::Status Delete(const runkit::Context&, const std::string&) override {
    return runkit::Ok();
  }
  runkit::Result<std::optional<vault::VaultSecret>> List(const runkit::Context&,
                                                         const std::string&) override {
    // A success that holds no secret: the caller is told that nothing is there, which is a
    // different answer from an error.
    return std::optional<vault::VaultSecret>();
  }
  runkit::Result<vault::LoginResult> Login(const runkit::Context&, const std::string&,
                                           const Json&) override {
    // Login and renewal both succeed with a lifetime of one hour.
    return vault::LoginResult{"t", std::chrono::hours(1)};
  }
  runkit::Result<std::optional<vault::VaultSecret>> Read(const runkit::Context&,
                                                         const std::string&) override {
    return std::optional<vault::VaultSecret>();
  }
  runkit::Result<std::chrono::nanoseconds> RenewToken(const runkit::Context&, const std::string&,
                                                      std::chrono::nanoseconds) override {
    return std::chrono::nanoseconds(std::chrono::hours(1));
  }
  runkit::Status RevokeToken(const runkit::Context&, const std::string&) override {
    return runkit::Ok();
  }
  runkit::Result<std::optional<vault::VaultSecret>> Write(const runkit::Context&,
                                                          const std::string&,
                                                          const Json&) override {
    return std::optional<vault::VaultSecret>();
  }
};

// A secret store that is down.
class FailingStorage : public vault::Storage {
 public:
  runkit::Status Delete(const runkit::Context&, const std::string&) override { return down(); }
  runkit::Result<vault::Secret> Get(const runkit::Context&, const std::string&) override {
    return down();
  }
  runkit::Result<std::vector<vault::Secret>> List(const runkit::Context&,
                                                  const std::string&) override {
    return down();
  }
  runkit::Status Set(const runkit::Context&, const std::string&, const std::string&,
                     const std::optional<vault::Metadata>&) override {
    return down();
  }

 private:
  static std::unexpected<runkit::Error> down() { return runkit::Fail("store down"); }
};

TEST(OperationsDoc, AnsweredCodesAreTheDocumentedOnes) {
  const Doc doc = ParseDoc();
  RefusingVault refusing;
  EmptyVault empty;
  FailingStorage failing;
  // One store serves two of the settings and all the sections, so what one command writes is still
  // there for the commands after it.
  auto memory = vault::NewMemoryStorage();

  struct Setting {
    const char* name;
    vault::Storage* storage;
    vault::VaultAPI* vault;
  };
  // The entries hold plain pointers, so the stores and Vaults above must outlive the loops.
  const Setting settings[] = {
      {"store down, Vault refusing", &failing, &refusing},
      {"empty store, empty Vault", memory.get(), &empty},
      {"in-memory store without Vault", memory.get(), nullptr},
  };
  runkit::LogCapture quiet;
  for (const auto& s : doc.sections) {
    auto example = FirstCommand(FencedBlocks(s.lines));
    ASSERT_TRUE(example.has_value()) << s.names[0];
    // The documented example should get past input checks, while the empty object and null
    // exercise missing inputs.
    const Json inputs[] = {InputsOf(*example), Json::object(), Json(nullptr)};
    for (const auto& setting : settings) {
      // The handler is built anew for each section and setting, but the store behind it is not.
      Handler handler(*setting.storage, "", setting.vault, runkit::SystemClock());
      for (const auto& name : s.names) {
        for (const auto& in : inputs) {
          SCOPED_TRACE(name + " with " + in.dump() + ", " + setting.name);
          runkit::nats::WorkflowCommand cmd;
          cmd.Operation = name;
          cmd.InputVariables = in;
          auto resp = handler.HandleCommand(runkit::Context::Background(), cmd);
          // A failing operation must still give a response with an error status; an error in place
          // of the response stops the test.
          ASSERT_TRUE(resp.has_value());
          // Without a Vault the operations of these groups must answer this one code whatever
          // their input, so the section's own list is not consulted.
          if (setting.vault == nullptr && IsVaultGroup(s.group)) {
            EXPECT_EQ(resp->ErrorCode, "vault_not_configured");
            continue;
          }
          // Success is accepted for any input. The test shows that the codes answered are listed,
          // not that each listed code can be provoked.
          if (resp->Status == "success") continue;
          EXPECT_EQ(resp->Status, "error");
          // The common table is not accepted here, so a section must list each code these runs
          // draw from it, even one that is also common.
          EXPECT_TRUE(s.codes.contains(resp->ErrorCode))
              << "answered " << resp->ErrorCode << " (" << resp->ErrorMessage
              << "), which its section does not list";
        }
      }
    }
  }
}

}  // namespace
}  // namespace keystrel::testing
