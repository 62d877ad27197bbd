#include "runkit/nats/records.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "runkit/base/integer.h"
#include "runkit/base/utf8.h"

namespace runkit::nats {
namespace {

// The engine decodes commands with Go's encoding/json; the reader below follows that decoder's
// observable behaviour (what is accepted, what is kept on failure, the error texts) in two
// passes: a syntax check of the whole text, then one walk over the top-level members. Neither
// pass recurses, so no input can exhaust the stack.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte quoted as the engine's decoder quotes it in syntax errors.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + char(c) + "'";
  // A byte past ASCII is shown as the Latin-1 character of that value.
  if (c <= 0xA0 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string out = "'";
  AppendRune(out, c);
  out += "'";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pass 1: syntax check.

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // No value when the text is one valid JSON value (with surrounding white space).
  std::optional<std::string> Check() {
    enum class State { kValue, kAfterValue };
    State state = State::kValue;
    while (true) {
      skipSpace();
      if (state == State::kValue) {
        if (atEnd()) return kEnd;
        char c = s_[pos_];
        if (c == '{' || c == '[') {
          ++pos_;
          if (stack_.size() >= size_t(kMaxNestingDepth)) return "exceeded max depth";
          stack_.push_back(c);
          skipSpace();
          if (atEnd()) return kEnd;
          if (c == '{') {
            if (s_[pos_] == '}') {
              ++pos_;
              stack_.pop_back();
              state = State::kAfterValue;
              continue;
            }
            if (auto e = key("looking for beginning of object key string")) return e;
            continue;  // kValue
          }
          if (s_[pos_] == ']') {
            ++pos_;
            stack_.pop_back();
            state = State::kAfterValue;
          }
          continue;
        }
        if (auto e = scalar()) return e;
        state = State::kAfterValue;
        continue;
      }
      // kAfterValue
      if (stack_.empty()) {
        if (atEnd()) return std::nullopt;
        return invalid("after top-level value");
      }
      if (atEnd()) return kEnd;
      char c = s_[pos_];
      if (stack_.back() == '{') {
        if (c == ',') {
          ++pos_;
          skipSpace();
          if (auto e = key("looking for beginning of object key string")) return e;
          state = State::kValue;
        } else if (c == '}') {
          ++pos_;
          stack_.pop_back();
        } else {
          return invalid("after object key:value pair");
        }
      } else {
        if (c == ',') {
          ++pos_;
          state = State::kValue;
        } else if (c == ']') {
          ++pos_;
          stack_.pop_back();
        } else {
          return invalid("after array element");
        }
      }
    }
  }

 private:
  static constexpr const char* kEnd = "unexpected end of JSON input";

  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && IsSpace(s_[pos_])) ++pos_;
  }
  std::string invalid(std::string_view context) const {
    return fmt::format("invalid character {} {}", QuoteChar(s_[pos_]), context);
  }

  // An object key and its colon; `context` names what a missing key was expected as.
  std::optional<std::string> key(std::string_view context) {
    if (atEnd()) return kEnd;
    if (s_[pos_] != '"') return invalid(context);
    if (auto e = string()) return e;
    skipSpace();
    if (atEnd()) return kEnd;
    if (s_[pos_] != ':') return invalid("after object key");
    ++pos_;
    return std::nullopt;
  }

  std::optional<std::string> scalar() {
    char c = s_[pos_];
    if (c == '"') return string();
    if (c == '-' || IsDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid("looking for beginning of value");
  }

  std::optional<std::string> string() {
    ++pos_;  // opening quote
    while (true) {
      if (atEnd()) return kEnd;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return kEnd;
      char e = s_[pos_];
      if (e == 'u') {
        ++pos_;
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (atEnd()) return kEnd;
          if (!IsHex(s_[pos_])) return invalid("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return invalid("in string escape code");
      }
      ++pos_;
    }
  }

  std::optional<std::string> number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return kEnd;
      if (!IsDigit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return kEnd;
      if (!IsDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (!atEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return kEnd;
      if (!IsDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (!atEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::string> literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return kEnd;
      if (s_[pos_] != word[i]) {
        return invalid(fmt::format("in literal {} (expecting {})", word,
                                   QuoteChar(static_cast<unsigned char>(word[i]))));
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<char> stack_;
};

// ---------------------------------------------------------------------------------------------
// Pass 2: reading a text that pass 1 accepted.

enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

constexpr uint32_t kReplacement = 0xFFFD;

class Reader {
 public:
  // Holds a view, not a copy, so the text must outlive the reader and the views that RawString and
  // NumberText return.
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  char Peek() {
    SkipSpace();
    // No bounds test: this may be called only where the checked text still has a character to
    // come, such as before a value or inside an open container.
    return s_[pos_];
  }
  // Consumes the next structural character (',', ':', '}', ']') after white space.
  char Next() {
    SkipSpace();
    return s_[pos_++];
  }

  Kind PeekKind() {
    switch (Peek()) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      // What remains is '-' or a digit, as pass 1 refused every other start of a value.
      default:
        return Kind::kNumber;
    }
  }

  // The raw bytes of the string at the cursor, without its quotes and unescaped.
  std::string_view RawString() {
    SkipSpace();
    // A backslash is skipped together with the character behind it, so an escaped quote does not
    // end the string: for "a\"b" the view holds the four bytes a\"b. The closing quote needs no
    // bounds test because pass 1 found it.
    size_t start = ++pos_;
    while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    return s_.substr(start, pos_++ - start);
  }

  // The string at the cursor, unescaped; invalid UTF-8 bytes and lone surrogates become U+FFFD.
  std::string String() {
    std::string_view raw = RawString();
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
      size_t run = i;
      bool ascii = true;
      while (run < raw.size() && raw[run] != '\\') {
        if (static_cast<unsigned char>(raw[run]) >= 0x80) ascii = false;
        ++run;
      }
      if (run > i) {
        if (ascii) {
          out.append(raw.substr(i, run - i));
        } else {
          out += SanitizeUTF8(raw.substr(i, run - i));
        }
        i = run;
        continue;
      }
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t r = hex4(raw.substr(i, 4));
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            uint32_t low = 0;
            if (r < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' &&
                (low = hex4(raw.substr(i + 2, 4))) >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = kReplacement;
            }
          }
          AppendRune(out, r);
          break;
        }
        default:
          out.push_back(e);
          break;  // '"', '\\', '/'
      }
    }
    return out;
  }

  // The literal text of the number at the cursor.
  std::string_view NumberText() {
    SkipSpace();
    size_t start = pos_;
    // Takes the longest run of characters that can occur in a number without checking its form,
    // which is enough because pass 1 allows only white space, a comma, a closing bracket or the
    // end behind a number.
    while (pos_ < s_.size() && (IsDigit(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+' ||
                                s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  bool Bool() {
    SkipSpace();
    bool v = s_[pos_] == 't';
    pos_ += v ? 4 : 5;
    return v;
  }
  void Null() {
    SkipSpace();
    pos_ += 4;
  }

  // Skips the value at the cursor, however deeply nested.
  void Skip() {
    // A counter replaces recursion and need not know which bracket is open, as pass 1 matched
    // them. Object keys pass through the switch as if they were string values: for {"a":[1]} it
    // sees the object, "a", the array and 1, then two closing brackets bring depth back to 0.
    int depth = 0;
    while (true) {
      switch (PeekKind()) {
        case Kind::kObject:
        case Kind::kArray:
          ++pos_;
          ++depth;
          break;
        case Kind::kString:
          RawString();
          break;
        case Kind::kNumber:
          NumberText();
          break;
        case Kind::kBool:
          Bool();
          break;
        case Kind::kNull:
          Null();
          break;
      }
      // Closing brackets, and the separator before the next key or value.
      while (depth > 0) {
        char c = Peek();
        if (c == '}' || c == ']') {
          ++pos_;
          --depth;
          continue;
        }
        if (c == ',' || c == ':') ++pos_;
        break;
      }
      if (depth == 0) return;
    }
  }

  // The value at the cursor as a Json value, numbers as doubles. A number outside the double
  // range becomes null and is reported through `bad_number` (its text).
  Json Value(std::optional<std::string>& badNumber) {
    Json root;
    // Containers being filled, innermost last; a pointer stays valid because only the innermost
    // container grows.
    std::vector<Json*> open;
    Json* slot = &root;
    while (true) {
      switch (PeekKind()) {
        case Kind::kObject:
          ++pos_;
          *slot = Json::object();
          open.push_back(slot);
          break;
        case Kind::kArray:
          ++pos_;
          *slot = Json::array();
          open.push_back(slot);
          break;
        case Kind::kString:
          *slot = String();
          break;
        case Kind::kNumber:
          *slot = number(badNumber);
          break;
        case Kind::kBool:
          *slot = Bool();
          break;
        case Kind::kNull:
          Null();
          *slot = nullptr;
          break;
      }
      // Close finished containers; find the next slot to fill.
      slot = nullptr;
      while (!open.empty()) {
        Json& c = *open.back();
        char next = Peek();
        if (next == '}' || next == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (next == ',') ++pos_;
        if (c.is_object()) {
          std::string key = String();
          Next();  // ':'
          slot = &c[key];
          *slot = nullptr;  // a repeated key starts over
        } else {
          c.push_back(Json());
          slot = &c.back();
        }
        break;
      }
      if (slot == nullptr) return root;
    }
  }

 private:
  static uint32_t hex4(std::string_view h) {
    uint32_t v = 0;
    for (char c : h) {
      v <<= 4;
      if (IsDigit(c))
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else
        v |= uint32_t(c - 'A' + 10);
    }
    return v;
  }

  Json number(std::optional<std::string>& badNumber) {
    std::string text(NumberText());
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    // Underflow rounds toward zero and is accepted; overflow is a decoding failure.
    if (std::isinf(v)) {
      if (!badNumber) badNumber = text;
      return nullptr;
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The command's fields.

// The member of WorkflowCommand that a field fills; its type says how the value is read.
template <typename T>
using MemberOf = T WorkflowCommand::*;
using Target =
    std::variant<MemberOf<std::string>, MemberOf<Json>, MemberOf<Time>, MemberOf<int64_t>>;

struct Field {
  std::string_view name;
  Target target;
};

constexpr Field kFields[] = {
    {"command_id", &WorkflowCommand::CommandID},
    {"command_type", &WorkflowCommand::CommandType},
    {"instance_id", &WorkflowCommand::InstanceID},
    {"token_id", &WorkflowCommand::TokenID},
    {"node_id", &WorkflowCommand::NodeID},
    {"service_name", &WorkflowCommand::ServiceName},
    {"operation", &WorkflowCommand::Operation},
    {"input_variables", &WorkflowCommand::InputVariables},
    {"created_at", &WorkflowCommand::CreatedAt},
    {"expires_at", &WorkflowCommand::ExpiresAt},
    {"retry_count", &WorkflowCommand::RetryCount},
    {"max_retries", &WorkflowCommand::MaxRetries},
};

// The engine's name of the type of a member, as its decoder's errors give it.
constexpr std::string_view TypeName(const std::string&) { return "string"; }
constexpr std::string_view TypeName(const Json&) { return "map[string]interface {}"; }
constexpr std::string_view TypeName(const int64_t&) { return "int64"; }

// `key` folded for the case-insensitive match: ASCII letters lowered, and the two non-ASCII
// letters whose case folding reaches ASCII (U+017F long s, U+212A Kelvin sign) mapped to theirs.
std::string Fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(char(c - 'A' + 'a'));
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      // The Kelvin sign is three bytes long: two are skipped here and one by the loop. A key
      // spelled with it in place of the k in token_id thus folds to "token_id".
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.name == key) return &f;
  }
  // Reached only when no name matches exactly, so a folded copy is built just for other spellings
  // such as "Command_ID" and for unknown keys.
  std::string folded = Fold(key);
  for (const Field& f : kFields) {
    if (f.name == folded) return &f;
  }
  return nullptr;
}

std::string TypeError(std::string_view value, std::string_view field, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into Go struct field WorkflowCommand.{} of type {}",
                     value, field, type);
}

class CommandDecoder {
 public:
  CommandDecoder(std::string_view data, WorkflowCommand& out) : r_(data), out_(out) {}

  Status Decode() {
    Kind top = r_.PeekKind();
    if (top == Kind::kNull) return Ok();
    if (top != Kind::kObject) {
      return Fail(fmt::format(
          "json: cannot unmarshal {} into Go value of type nats.WorkflowCommand", KindName(top)));
    }
    r_.Next();  // '{'
    if (r_.Peek() == '}') return finish();
    do {
      std::string key = r_.String();
      r_.Next();  // ':'
      const Field* f = FindField(key);
      if (f == nullptr) {
        r_.Skip();
      } else if (auto stop = member(*f)) {
        return Fail(*stop);
      }
    } while (r_.Next() == ',');
    return finish();
  }

 private:
  Status finish() {
    if (firstMismatch_) return Fail(*firstMismatch_);
    return Ok();
  }

  void mismatch(std::string text) {
    if (!firstMismatch_) firstMismatch_ = std::move(text);
  }

  // Reads the value of field `f` into its member; an error text when decoding must stop here.
  std::optional<std::string> member(const Field& f) {
    Kind k = r_.PeekKind();
    // A null leaves every member but input_variables as it was.
    if (k == Kind::kNull && !std::holds_alternative<MemberOf<Json>>(f.target)) {
      r_.Null();
      return std::nullopt;
    }
    return std::visit([&](auto target) { return read(f.name, k, out_.*target); }, f.target);
  }

  std::optional<std::string> read(std::string_view name, Kind k, std::string& target) {
    if (k == Kind::kString) {
      target = r_.String();
    } else {
      mismatch(TypeError(KindName(k), name, TypeName(target)));
      r_.Skip();
    }
    return std::nullopt;
  }

  std::optional<std::string> read(std::string_view name, Kind k, int64_t& target) {
    if (k != Kind::kNumber) {
      mismatch(TypeError(KindName(k), name, TypeName(target)));
      r_.Skip();
      return std::nullopt;
    }
    std::string_view text = r_.NumberText();
    if (auto v = ParseInt64(text)) {
      target = *v;
    } else {
      mismatch(TypeError(fmt::format("number {}", text), name, TypeName(target)));
    }
    return std::nullopt;
  }

  std::optional<std::string> read(std::string_view, Kind k, Time& target) {
    // Like the engine's time type, anything but a text (or null) ends decoding here.
    if (k != Kind::kString) {
      r_.Skip();
      return "Time.UnmarshalJSON: input is not a JSON string";
    }
    // The engine's decoder parses the text between the quotes as it stands, escapes and all.
    auto t = ParseRFC3339(r_.RawString());
    if (!t) return t.error().message();
    target = *t;
    return std::nullopt;
  }

  // input_variables: null makes it null; an object's members are merged into what it holds.
  std::optional<std::string> read(std::string_view name, Kind k, Json& target) {
    if (k == Kind::kNull) {
      r_.Null();
      target = nullptr;
      return std::nullopt;
    }
    if (k != Kind::kObject) {
      mismatch(TypeError(KindName(k), name, TypeName(target)));
      r_.Skip();
      return std::nullopt;
    }
    if (!target.is_object()) target = Json::object();
    r_.Next();  // '{'
    if (r_.Peek() == '}') {
      r_.Next();
      return std::nullopt;
    }
    do {
      std::string key = r_.String();
      r_.Next();  // ':'
      std::optional<std::string> badNumber;
      target[key] = r_.Value(badNumber);
      if (badNumber) {
        mismatch(fmt::format(
            "json: cannot unmarshal number {} into Go struct field WorkflowCommand.{} of type "
            "float64",
            *badNumber, name));
      }
    } while (r_.Next() == ',');
    return std::nullopt;
  }

  Reader r_;
  WorkflowCommand& out_;
  std::optional<std::string> firstMismatch_;
};

void AppendMember(std::string& out, std::string_view key, std::string_view value, bool first) {
  // The caller says which member is the first, since out already holds the opening brace and can't
  // be tested for being empty.
  if (!first) out.push_back(',');
  AppendJSONString(out, key);
  out.push_back(':');
  AppendJSONString(out, value);
}

}  // namespace

Status DecodeCommand(std::string_view data, WorkflowCommand& out) {
  // Reset before anything can fail, so nothing of an earlier command survives: after a syntax
  // error out holds only defaults, and after a mismatch only what this text supplied.
  out = WorkflowCommand{};
  if (auto syntax = Checker(data).Check()) return Fail(*syntax);
  return CommandDecoder(data, out).Decode();
}

std::string EncodeResponse(const ServiceResponse& r) {
  std::string out;
  out.reserve(256);
  out.push_back('{');
  // These five members are written even when empty; only the variables and the two error members
  // below can be left out.
  AppendMember(out, "command_id", r.CommandID, true);
  AppendMember(out, "instance_id", r.InstanceID, false);
  AppendMember(out, "token_id", r.TokenID, false);
  AppendMember(out, "node_id", r.NodeID, false);
  AppendMember(out, "status", r.Status, false);
  // Null and {} both leave the member out, but other empty values do not: an empty array is
  // written as [].
  if (!r.OutputVariables.is_null() &&
      !(r.OutputVariables.is_object() && r.OutputVariables.empty())) {
    out += ",\"output_variables\":";
    AppendJSON(out, r.OutputVariables);
  }
  // Each is left out on its own when empty, so a message may appear without a code and the other
  // way round.
  if (!r.ErrorMessage.empty()) AppendMember(out, "error_message", r.ErrorMessage, false);
  if (!r.ErrorCode.empty()) AppendMember(out, "error_code", r.ErrorCode, false);
  AppendMember(out, "processed_at", FormatRFC3339NanoLocal(r.ProcessedAt), false);
  out.push_back('}');
  return out;
}

}  // namespace runkit::nats
