/*
 * Turns the text of an access policy into a ParsedPolicy, a list of path rules with their
 * capabilities. Text that starts with "{" after whitespace is read and checked as JSON; other text
 * is cut into tokens by Scanner, built into a tree of Node and Item by Parser, and walked by
 * FromTree. Both routes share the tables of valid keys and capabilities and fill each rule through
 * AddCapabilities. Parser keeps its latest token in tok_, which its methods read after a call to
 * learn where that call stopped. Errors travel upwards as text, and ParsePolicyText puts a common
 * prefix on them.
 */
#include "tests/support/vault/policy_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "runkit/base/json.h"

namespace keystrel::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Scanner. Positions follow HCL v1: a character's position is its line and 1-based column; an
// error is reported at the position of the character read last.

enum class Tok {
  kEOF,
  kIllegal,
  kComment,
  kIdent,
  kNumber,
  kFloat,
  kBool,
  kString,
  kHeredoc,
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kComma,
  kAssign,
  kPeriod,
  kAdd,
  kSub
};

// The names appear as they are in parser messages such as "got: RBRACE". The switch has no
// default, so a compiler can warn when a new token type is not named here.
const char* TokName(Tok t) {
  switch (t) {
    case Tok::kEOF:
      return "EOF";
    case Tok::kIllegal:
      return "ILLEGAL";
    case Tok::kComment:
      return "COMMENT";
    case Tok::kIdent:
      return "IDENT";
    case Tok::kNumber:
      return "NUMBER";
    case Tok::kFloat:
      return "FLOAT";
    case Tok::kBool:
      return "BOOL";
    case Tok::kString:
      return "STRING";
    case Tok::kHeredoc:
      return "HEREDOC";
    case Tok::kLBrack:
      return "LBRACK";
    case Tok::kRBrack:
      return "RBRACK";
    case Tok::kLBrace:
      return "LBRACE";
    case Tok::kRBrace:
      return "RBRACE";
    case Tok::kComma:
      return "COMMA";
    case Tok::kAssign:
      return "ASSIGN";
    case Tok::kPeriod:
      return "PERIOD";
    case Tok::kAdd:
      return "ADD";
    case Tok::kSub:
      return "SUB";
  }
  return "?";
}

struct Pos {
  int offset = 0;
  int line = 0;
  int column = 0;
  std::string String() const { return fmt::format("{}:{}", line, column); }
};

// text is the raw slice of the source, with quotes, escapes and heredoc anchors still in it;
// Unquote turns it into a value.
struct Token {
  Tok type = Tok::kEOF;
  Pos pos;
  std::string text;
};

// Lies outside 0 to 255, so no byte of the text can be mistaken for it.
constexpr int kEofChar = -1;

class Scanner {
 public:
  // Only a view of the text is kept, so the text must outlive the scanner. Lines count from 1,
  // while the column starts at 0 because Next() raises it before a character's position is taken.
  explicit Scanner(std::string_view src) : src_(src) { src_pos_.line = 1; }

  // The last scanner error, as "At l:c: message"; later errors replace earlier ones.
  const std::optional<std::string>& error() const { return error_; }

  // Skips whitespace, then lets the first character choose the token type. The helpers read to the
  // end of the token and put back a character that does not belong to it, so that Text() can cut
  // the token out up to the read position. An error does not stop the scan: a token is still
  // returned, and the message waits in error_.
  Token Scan() {
    int ch = Next();
    while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') ch = Next();
    Token tok;
    // The read position is already past ch, so the start lies one character back. At the end of
    // the text nothing was consumed and last_char_len_ is 0.
    tok_start_ = src_pos_.offset - last_char_len_;
    tok.pos.offset = tok_start_;
    if (src_pos_.column > 0) {
      tok.pos.line = src_pos_.line;
      tok.pos.column = src_pos_.column;
    } else {
      tok.pos.line = src_pos_.line - 1;
      tok.pos.column = last_line_len_;
    }
    if (IsLetter(ch)) {
      tok.type = Tok::kIdent;
      ScanIdentifier();
      std::string text = Text();
      // As kBool these words can be values but not unquoted keys, since ObjectKey takes only
      // kIdent and kString.
      if (text == "true" || text == "false") tok.type = Tok::kBool;
    } else if (IsDecimal(ch)) {
      tok.type = ScanNumber(ch);
    } else {
      switch (ch) {
        case kEofChar:
          tok.type = Tok::kEOF;
          break;
        case '"':
          tok.type = Tok::kString;
          ScanString();
          break;
        case '#':
        case '/':
          tok.type = Tok::kComment;
          ScanComment(ch);
          break;
        case '.':
          tok.type = Tok::kPeriod;
          if (IsDecimal(Peek())) {
            tok.type = Tok::kFloat;
            ScanDigits();
          }
          break;
        case '<':
          tok.type = Tok::kHeredoc;
          ScanHeredoc();
          break;
        case '[':
          tok.type = Tok::kLBrack;
          break;
        case ']':
          tok.type = Tok::kRBrack;
          break;
        case '{':
          tok.type = Tok::kLBrace;
          break;
        case '}':
          tok.type = Tok::kRBrace;
          break;
        case ',':
          tok.type = Tok::kComma;
          break;
        case '=':
          tok.type = Tok::kAssign;
          break;
        case '+':
          tok.type = Tok::kAdd;
          break;
        case '-':
          // The sign joins the number only when a digit follows directly: "-5" is one token with
          // the text "-5", while "- 5" gives kSub and then a number.
          if (IsDecimal(Peek())) {
            tok.type = ScanNumber(Next());
          } else {
            tok.type = Tok::kSub;
          }
          break;
        default:
          Err(fmt::format("illegal char: {}", static_cast<char>(ch)));
          tok.type = Tok::kIllegal;
      }
    }
    tok.text = tok.type == Tok::kEOF ? "" : Text();
    return tok;
  }

 private:
  // Every byte from 0x80 up counts as a letter, which lets UTF-8 names through without decoding
  // them. Columns therefore count bytes: a two-byte character moves the column by 2.
  static bool IsLetter(int ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch >= 0x80;
  }
  static bool IsDecimal(int ch) { return ch >= '0' && ch <= '9'; }
  static bool IsHex(int ch) {
    return IsDecimal(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  }

  std::string Text() const {
    int end = std::min<int>(src_pos_.offset, static_cast<int>(src_.size()));
    return std::string(src_.substr(tok_start_, std::max(0, end - tok_start_)));
  }

  // Reads one byte and moves the position. A zero byte records an error and is returned as
  // kEofChar, so the helpers stop at it as they do at the end of the text.
  int Next() {
    if (src_pos_.offset >= static_cast<int>(src_.size())) {
      // Moves on all the same, so that an error at the end names the position after the text.
      prev_pos_ = src_pos_;
      src_pos_.column++;
      last_char_len_ = 0;
      return kEofChar;
    }
    int ch = static_cast<unsigned char>(src_[src_pos_.offset]);
    prev_pos_ = src_pos_;
    src_pos_.column++;
    last_char_len_ = 1;
    src_pos_.offset++;
    // A newline belongs to the line it ends. In "ab" plus newline it has column 3, which is saved
    // in last_line_len_; the column then restarts at 0 so that the next character gets column 1.
    if (ch == '\n') {
      src_pos_.line++;
      last_line_len_ = src_pos_.column;
      src_pos_.column = 0;
    }
    if (ch == 0) {
      Err("unexpected null character (0x00)");
      return kEofChar;
    }
    return ch;
  }
  // Goes back a single Next(), because prev_pos_ holds one step only. The helpers do not call it
  // after kEofChar.
  void Unread() { src_pos_ = prev_pos_; }
  int Peek() const {
    if (src_pos_.offset >= static_cast<int>(src_.size())) return kEofChar;
    return static_cast<unsigned char>(src_[src_pos_.offset]);
  }

  // Gives the position of the character read last. When that was a newline, src_pos_ is already on
  // the next line, so the saved column is used: for a string opened as "ab and cut off by a
  // newline, the newline is character 4 and the error reads "At 1:4". The last branch serves the
  // state before anything was read.
  Pos RecentPosition() const {
    Pos pos;
    pos.offset = src_pos_.offset - last_char_len_;
    if (src_pos_.column > 0) {
      pos.line = src_pos_.line;
      pos.column = src_pos_.column;
    } else if (last_line_len_ > 0) {
      pos.line = src_pos_.line - 1;
      pos.column = last_line_len_;
    } else {
      pos.line = 1;
      pos.column = 1;
    }
    return pos;
  }
  void Err(const std::string& msg) {
    error_ = fmt::format("At {}: {}", RecentPosition().String(), msg);
  }

  // After the first letter, digits, "-" and "." are accepted too, so a-b.c is one identifier.
  void ScanIdentifier() {
    int ch = Next();
    while (IsLetter(ch) || IsDecimal(ch) || ch == '-' || ch == '.') ch = Next();
    if (ch != kEofChar) Unread();
  }
  void ScanDigits() {
    int ch = Next();
    while (IsDecimal(ch)) ch = Next();
    if (ch != kEofChar) Unread();
  }
  // ch is the first digit, already read. "0x1F" stays kNumber; a "." or an exponent makes it
  // kFloat, as in "1.5e-3". The first character that does not fit is put back, so "12ab" yields
  // the number 12 and then an identifier.
  Tok ScanNumber(int ch) {
    if (ch == '0' && (Peek() == 'x' || Peek() == 'X')) {
      Next();
      int c = Next();
      while (IsHex(c)) c = Next();
      if (c != kEofChar) Unread();
      return Tok::kNumber;
    }
    int c = Next();
    while (IsDecimal(c)) c = Next();
    Tok type = Tok::kNumber;
    if (c == '.') {
      type = Tok::kFloat;
      c = Next();
      while (IsDecimal(c)) c = Next();
    }
    if (c == 'e' || c == 'E') {
      type = Tok::kFloat;
      c = Next();
      if (c == '-' || c == '+') c = Next();
      while (IsDecimal(c)) c = Next();
    }
    if (c != kEofChar) Unread();
    return type;
  }
  void ScanString() {
    // Depth of an open "${...}". While it is above 0, quotes and newlines do not end the literal,
    // so "${f("x")}" is one token: the depth goes to 1 at "${", the inner quotes are passed over,
    // and "}" brings it back to 0 before the closing quote.
    int braces = 0;
    for (;;) {
      int ch = Next();
      if ((ch == '\n' && braces == 0) || ch == kEofChar) {
        Err("literal not terminated");
        return;
      }
      if (ch == '"' && braces == 0) return;
      if (braces == 0 && ch == '$' && Peek() == '{') {
        braces++;
        Next();
      } else if (braces > 0 && ch == '{') {
        braces++;
      }
      if (braces > 0 && ch == '}') braces--;
      // Reads the escaped character here, so that the quote in \" is not taken for the end of the
      // literal.
      if (ch == '\\') ScanEscape();
    }
  }
  void ScanEscape() {
    int ch = Next();
    switch (ch) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
      case '"':
        return;
      case 'x':
        ScanHexDigits(2);
        return;
      case 'u':
        ScanHexDigits(4);
        return;
      case 'U':
        ScanHexDigits(8);
        return;
      default:
        // An octal escape has exactly three digits, as in \012: one is already read and the loop
        // demands two more.
        if (ch >= '0' && ch <= '7') {
          for (int i = 0; i < 2; i++) {
            int c = Next();
            if (c < '0' || c > '7') {
              Err("illegal char escape");
              return;
            }
          }
          return;
        }
        Err("illegal char escape");
    }
  }
  void ScanHexDigits(int n) {
    for (int i = 0; i < n; i++) {
      if (!IsHex(Next())) {
        Err("illegal char escape");
        return;
      }
    }
  }
  void ScanComment(int ch) {
    if (ch == '#' || (ch == '/' && Peek() != '*')) {
      if (ch == '/' && Peek() != '/') {
        Err("expected '/' for comment");
        return;
      }
      int c = Next();
      while (c != '\n' && c != kEofChar) c = Next();
      // The newline is put back, so the comment's text ends before it.
      if (c != kEofChar) Unread();
      return;
    }
    // "/*" comment: read the character after "/*", then look for "*/".
    Next();
    int c = Next();
    for (;;) {
      if (c == kEofChar) {
        Err("comment not terminated");
        return;
      }
      int c0 = c;
      c = Next();
      if (c0 == '*' && c == '/') return;
    }
  }
  // Accepts "<<ANCHOR" or "<<-ANCHOR", then reads whole lines until one equals the anchor. The
  // token's text runs from the first "<" through the closing anchor, and Unquote later removes
  // both anchor lines.
  void ScanHeredoc() {
    if (Next() != '<') {
      Err("heredoc expected second '<'");
      return;
    }
    int ch = Next();
    bool indented = false;
    if (ch == '-') {
      indented = true;
      ch = Next();
    }
    std::string anchor;
    while (IsLetter(ch) || IsDecimal(ch)) {
      anchor.push_back(static_cast<char>(ch));
      ch = Next();
    }
    // Accepts a CRLF line end after the anchor; a carriage return on its own falls through to the
    // error below.
    if (ch == '\r' && Peek() == '\n') ch = Next();
    if (ch != '\n' || anchor.empty()) {
      Err("invalid characters in heredoc anchor");
      return;
    }
    for (;;) {
      std::string line;
      int c = Next();
      while (c != '\n' && c != kEofChar) {
        line.push_back(static_cast<char>(c));
        c = Next();
      }
      // Only the comparison ignores a trailing carriage return and, for "<<-", leading blanks. The
      // token's text keeps them.
      std::string_view cmp = line;
      if (!cmp.empty() && cmp.back() == '\r') cmp.remove_suffix(1);
      if (indented) {
        while (!cmp.empty() && (cmp.front() == ' ' || cmp.front() == '\t')) cmp.remove_prefix(1);
      }
      if (cmp == anchor) {
        // Leaves the newline after the closing anchor outside the token, because Unquote cuts the
        // value at the last newline in the text. An anchor that ends the whole text without a
        // newline is accepted as well.
        if (c == '\n') Unread();
        return;
      }
      if (c == kEofChar) {
        Err("heredoc not terminated");
        return;
      }
    }
  }

  std::string_view src_;
  Pos src_pos_;
  Pos prev_pos_;
  // 1 after a byte was read, 0 after a read at the end of the text; used to step back from the
  // read position to the last character.
  int last_char_len_ = 0;
  // Column of the latest newline, needed to name its position once src_pos_ has moved to the next
  // line.
  int last_line_len_ = 0;
  int tok_start_ = 0;
  std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree and parser, with HCL v1's grammar and messages.

struct Node;
using NodePtr = std::shared_ptr<Node>;

// One entry of an object. `path "a" { ... }` has two keys and a block as its value; `policy =
// "read"` has one key and a literal. An item that ObjectItem accepts has at least one key and a
// value, and the tree walkers index keys[0] on that ground.
struct Item {
  std::vector<Token> keys;
  Pos assign;  // line of "=" (0 when the item is a block)
  NodePtr value;
};

// kind tells which member is filled: literal, list or items. pos stays unset on the root object,
// which has no opening brace.
struct Node {
  enum Kind { kLiteral, kList, kObject } kind = kLiteral;
  Token literal;
  std::vector<NodePtr> list;
  std::vector<Item> items;
  Pos pos;
};

struct ParseError {
  std::string message;  // "At l:c: ..." or a message without position
};

std::string PosErr(const Pos& pos, const std::string& msg) {
  return fmt::format("At {}: {}", pos.String(), msg);
}

// Recursive descent with one token of look-ahead. A method that handles a bracketed value is
// entered with the opening bracket already in tok_ and, on success, has consumed the closing one.
class Parser {
 public:
  explicit Parser(std::string_view src) : sc_(src) {}

  // Parses the whole text as the inside of an object without braces. Empty text gives an object
  // with no items, not an error.
  runkit::Result<NodePtr> Parse() {
    std::optional<std::string> err;
    NodePtr root = ObjectList(false, err);
    // The scanner's message goes first because a broken token usually causes a grammar error as
    // well. It is also the only trace of an unterminated comment, as comment tokens are dropped in
    // Scan().
    if (sc_.error()) return runkit::Fail(*sc_.error());
    if (err && *err != kEofError) return runkit::Fail(*err);
    return root;
  }

 private:
  // Marks the end of the text rather than a mistake. It is compared by value, so no other error
  // may use this wording.
  static constexpr const char* kEofError = "EOF token found";

  Token Scan() {
    if (buffered_) {
      buffered_ = false;
      return tok_;
    }
    tok_ = sc_.Scan();
    while (tok_.type == Tok::kComment) tok_ = sc_.Scan();
    return tok_;
  }
  // Makes the next Scan() return tok_ again. Calling it twice goes back no further than one token.
  void Unscan() { buffered_ = true; }

  // Reads items until the text ends or, when obj is true, until a "}", which is left for
  // ObjectType to consume. On an error the node returned holds only the items read so far.
  NodePtr ObjectList(bool obj, std::optional<std::string>& err) {
    auto node = std::make_shared<Node>();
    node->kind = Node::kObject;
    for (;;) {
      if (obj) {
        Token t = Scan();
        Unscan();
        if (t.type == Tok::kRBrace) break;
      }
      Item item;
      std::optional<std::string> item_err = ObjectItem(item);
      if (item_err && *item_err == kEofError) break;
      if (item_err) {
        err = item_err;
        return node;
      }
      node->items.push_back(std::move(item));
      Token t = Scan();
      // A comma between items is optional, and nothing else is demanded in its place: `a = 1 b =
      // 2` gives two items.
      if (t.type != Tok::kComma) Unscan();
    }
    return node;
  }

  // Reads keys, then the value. ObjectKey leaves the token that ended the keys in tok_, and its
  // type decides between "= value" and a block.
  std::optional<std::string> ObjectItem(Item& item) {
    std::optional<std::string> err = ObjectKey(item.keys);
    // Keys were read but the text ended before "=" or "{". Dropping the marker lets the switch
    // report the key; if it stayed, ObjectList would take this for a normal end and lose the key
    // silently.
    if (!item.keys.empty() && err && *err == kEofError) err.reset();
    // The same for keys followed by "}", as in `{ a }`. ObjectType passes over a list error while
    // tok_ is a "}", so the type is changed here to make sure that the error from the switch is
    // reported.
    if (!item.keys.empty() && err && tok_.type == Tok::kRBrace) {
      err.reset();
      tok_.type = Tok::kEOF;
    }
    if (err) return err;
    switch (tok_.type) {
      case Tok::kAssign: {
        item.assign = tok_.pos;
        auto value = Object(err);
        if (err) return err;
        item.value = value;
        break;
      }
      case Tok::kLBrace: {
        auto value = ObjectType(err);
        if (err) return err;
        item.value = value;
        break;
      }
      default: {
        std::string keys;
        // Uses the raw token text, so quoted keys keep their quotes: key 'path "a"' expected start
        // of object.
        for (const Token& k : item.keys) keys += (keys.empty() ? "" : " ") + k.text;
        return PosErr(
            tok_.pos,
            fmt::format("key '{}' expected start of object ('{{') or assignment ('=')", keys));
      }
    }
    // Look-ahead for a line comment, as HCL does; it may meet scanner errors early.
    Scan();
    Unscan();
    return std::nullopt;
  }

  // Collects keys up to "=" or "{", which stays in tok_ for the caller. Several keys are allowed
  // only before a block: `path "a" {` passes, `path "a" =` fails.
  std::optional<std::string> ObjectKey(std::vector<Token>& keys) {
    for (;;) {
      Token t = Scan();
      switch (t.type) {
        case Tok::kEOF:
          return std::string(kEofError);
        case Tok::kAssign:
          if (keys.size() > 1) {
            keys.clear();
            return PosErr(t.pos, "nested object expected: LBRACE got: ASSIGN");
          }
          if (keys.empty()) return PosErr(t.pos, "no object keys found!");
          return std::nullopt;
        case Tok::kLBrace:
          if (keys.empty()) return PosErr(t.pos, "expected: IDENT | STRING got: LBRACE");
          return std::nullopt;
        case Tok::kIdent:
        case Tok::kString:
          keys.push_back(t);
          break;
        case Tok::kIllegal:
          return PosErr(t.pos, "illegal character");
        default:
          return PosErr(t.pos, fmt::format("expected: IDENT | STRING | ASSIGN | LBRACE got: {}",
                                           TokName(t.type)));
      }
    }
  }

  NodePtr Object(std::optional<std::string>& err) {
    Token t = Scan();
    switch (t.type) {
      case Tok::kNumber:
      case Tok::kFloat:
      case Tok::kBool:
      case Tok::kString:
      case Tok::kHeredoc:
        return Literal(t);
      case Tok::kLBrace:
        return ObjectType(err);
      case Tok::kLBrack:
        return ListType(err);
      case Tok::kEOF:
        err = kEofError;
        return nullptr;
      default:
        break;
    }
    // Imitates a printed token structure; doubled braces are fmt's escape for single ones. For `a
    // = ,` it reads "Unknown token: {Type:COMMA Pos:{Filename: Offset:4 Line:1 Column:5} Text:,
    // JSON:false}".
    err =
        PosErr(t.pos, fmt::format("Unknown token: {{Type:{} Pos:{{Filename: Offset:{} Line:{} "
                                  "Column:{}}} Text:{} JSON:false}}",
                                  TokName(t.type), t.pos.offset, t.pos.line, t.pos.column, t.text));
    return nullptr;
  }

  NodePtr Literal(const Token& t) {
    auto node = std::make_shared<Node>();
    node->kind = Node::kLiteral;
    node->literal = t;
    node->pos = t.pos;
    return node;
  }

  NodePtr ObjectType(std::optional<std::string>& err) {
    // Taken before ObjectList overwrites tok_, which still holds the opening brace here.
    Pos lbrace = tok_.pos;
    std::optional<std::string> list_err;
    NodePtr list = ObjectList(true, list_err);
    if (list_err && tok_.type != Tok::kRBrace) {
      err = list_err;
      return nullptr;
    }
    Token t = Scan();
    if (t.type != Tok::kRBrace) {
      err = PosErr(t.pos, fmt::format("object expected closing RBRACE got: {}", TokName(t.type)));
      return nullptr;
    }
    list->pos = lbrace;
    return list;
  }

  NodePtr ListType(std::optional<std::string>& err) {
    auto node = std::make_shared<Node>();
    node->kind = Node::kList;
    node->pos = tok_.pos;
    // Set after a value, so `["a" "b"]` is refused. A comma clears it and "]" is accepted in
    // either state, so a trailing comma as in `["a",]` is fine.
    bool need_comma = false;
    for (;;) {
      Token t = Scan();
      if (need_comma && t.type != Tok::kComma && t.type != Tok::kRBrack) {
        err = PosErr(t.pos, fmt::format("error parsing list, expected comma or list end, got: {}",
                                        TokName(t.type)));
        return nullptr;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kNumber:
        case Tok::kFloat:
        case Tok::kString:
        case Tok::kHeredoc:
          node->list.push_back(Literal(t));
          need_comma = true;
          break;
        case Tok::kComma:
          Scan();
          Unscan();
          need_comma = false;
          break;
        case Tok::kLBrace: {
          std::optional<std::string> inner;
          NodePtr obj = ObjectType(inner);
          if (inner) {
            // The message carries two positions: that of the "{" in the list, and the inner one
            // that comes with the nested error.
            err = PosErr(t.pos, "error while trying to parse object within list: " + *inner);
            return nullptr;
          }
          node->list.push_back(obj);
          need_comma = true;
          break;
        }
        case Tok::kLBrack: {
          std::optional<std::string> inner;
          NodePtr sub = ListType(inner);
          if (inner) {
            err = PosErr(t.pos, "error while trying to parse list within list: " + *inner);
            return nullptr;
          }
          node->list.push_back(sub);
          break;
        }
        case Tok::kRBrack:
          return node;
        default:
          err = PosErr(t.pos,
                       fmt::format("unexpected token while parsing list: {}", TokName(t.type)));
          return nullptr;
      }
    }
  }

  Scanner sc_;
  Token tok_;
  bool buffered_ = false;
};

// The value of a key or string literal: quotes removed and escapes resolved.
std::string Unquote(const Token& t) {
  // Keeps what lies between the first newline and the last one, including the latter. A heredoc
  // with anchor E and the single line ab has "ab", a newline and "E" after its first line, and
  // gives "ab" plus a newline; one without lines gives an empty string.
  if (t.type == Tok::kHeredoc) {
    size_t nl = t.text.find('\n');
    std::string body = nl == std::string::npos ? "" : t.text.substr(nl + 1);
    size_t last = body.rfind('\n');
    return last == std::string::npos ? "" : body.substr(0, last + 1);
  }
  // Identifiers, numbers and booleans have no quotes and are returned as written.
  if (t.type != Tok::kString || t.text.size() < 2) return t.text;
  std::string out;
  std::string_view s(t.text);
  s = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      // Other escapes stay as they were written, backslash included.
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// What Vault does with the tree.

const std::set<std::string> kValidCapabilities = {"deny", "create", "read",  "update",   "delete",
                                                  "list", "sudo",   "patch", "subscribe"};
const std::set<std::string> kValidPathKeys = {"comment",
                                              "policy",
                                              "capabilities",
                                              "allowed_parameters",
                                              "denied_parameters",
                                              "required_parameters",
                                              "min_wrapping_ttl",
                                              "max_wrapping_ttl",
                                              "mfa_methods",
                                              "control_group",
                                              "subscribe_event_types",
                                              "subscribe_event_paths"};

// Lists the messages under a count, each on a line of its own that starts with a tab and "* ". The
// text ends with an empty line.
std::string MultiError(const std::vector<std::string>& errs) {
  std::string out =
      errs.size() == 1 ? "1 error occurred:\n" : fmt::format("{} errors occurred:\n", errs.size());
  for (const auto& e : errs) out += "\t* " + e + "\n";
  return out + "\n";
}

// Collects every unknown key of one object before failing, so that a single error names them all.
// Only the first key of an item is checked; for `path "a"` that is path.
std::optional<std::string> CheckKeys(const Node& obj, const std::set<std::string>& valid,
                                     const std::string& prefix) {
  std::vector<std::string> errs;
  for (const Item& item : obj.items) {
    if (item.keys.empty()) continue;
    std::string key = Unquote(item.keys[0]);
    if (!valid.count(key)) {
      // An assignment is reported on the line of its "=", a block on the line of its first key.
      int line = item.assign.line > 0 ? item.assign.line : item.keys[0].pos.line;
      errs.push_back(prefix + fmt::format("invalid key \"{}\" on line {}", key, line));
    }
  }
  if (errs.empty()) return std::nullopt;
  return MultiError(errs);
}

// Adds to what the rule already holds, in the order given and without duplicates. It stops at the
// first unknown word, and the words before it have then been added.
runkit::Status AddCapabilities(PolicyPathRule& rule, const std::vector<std::string>& caps) {
  for (const std::string& cap : caps) {
    if (!kValidCapabilities.count(cap)) {
      return runkit::Fail(fmt::format("path \"{}\": invalid capability \"{}\"", rule.path, cap));
    }
    // "deny" replaces what was collected and ends the loop, so words after it are not even
    // checked: read, deny, xyz gives just deny, whereas xyz, deny fails.
    if (cap == "deny") {
      rule.capabilities = {"deny"};
      return runkit::Ok();
    }
    if (std::find(rule.capabilities.begin(), rule.capabilities.end(), cap) ==
        rule.capabilities.end()) {
      rule.capabilities.push_back(cap);
    }
  }
  return runkit::Ok();
}

// Expands the older one-word form into capabilities. "read" becomes read and list, and "sudo" is
// the "write" set plus sudo. Going through AddCapabilities keeps its rules on deny and duplicates.
runkit::Status LegacyPolicy(PolicyPathRule& rule, const std::string& word) {
  if (word == "deny") return AddCapabilities(rule, {"deny"});
  if (word == "read") return AddCapabilities(rule, {"read", "list"});
  if (word == "write") return AddCapabilities(rule, {"create", "read", "update", "delete", "list"});
  if (word == "sudo") {
    return AddCapabilities(rule, {"create", "read", "update", "delete", "list", "sudo"});
  }
  if (word == "list") return AddCapabilities(rule, {"list"});
  return runkit::Fail(fmt::format("path \"{}\": invalid policy \"{}\"", rule.path, word));
}

// Lets a single value stand for a list of one: "read" and ["read"] give the same result. Numbers
// and booleans yield their source text, while objects and nested lists are skipped.
std::vector<std::string> StringsOf(const Node& value) {
  std::vector<std::string> out;
  if (value.kind == Node::kLiteral) {
    out.push_back(Unquote(value.literal));
  } else if (value.kind == Node::kList) {
    for (const NodePtr& n : value.list) {
      if (n->kind == Node::kLiteral) out.push_back(Unquote(n->literal));
    }
  }
  return out;
}

// Builds the rule for one path. Keys are checked before any value is read, so an unknown key is
// reported ahead of an invalid capability. Of the valid keys only policy and capabilities have an
// effect; the others are accepted and their values ignored. A body that is not an object gives a
// rule without capabilities.
runkit::Result<PolicyPathRule> PathBlock(const std::string& path, const Node& body) {
  PolicyPathRule rule;
  rule.path = path;
  if (body.kind != Node::kObject) return rule;
  if (auto err = CheckKeys(body, kValidPathKeys, fmt::format("path \"{}\": ", path))) {
    return runkit::Fail(*err);
  }
  for (const Item& item : body.items) {
    std::string key = Unquote(item.keys[0]);
    if (key == "policy") {
      for (const std::string& w : StringsOf(*item.value)) {
        if (auto st = LegacyPolicy(rule, w); !st) return runkit::Fail(st.error());
      }
    } else if (key == "capabilities") {
      if (auto st = AddCapabilities(rule, StringsOf(*item.value)); !st) {
        return runkit::Fail(st.error());
      }
    }
  }
  return rule;
}

// Walks the top level, where name is accepted but not used. Each path block gives its own rule in
// source order, so a path written twice appears twice.
runkit::Result<ParsedPolicy> FromTree(const Node& root) {
  if (auto err = CheckKeys(root, {"name", "path"}, "")) return runkit::Fail(*err);
  ParsedPolicy policy;
  for (const Item& item : root.items) {
    if (Unquote(item.keys[0]) != "path") continue;
    // `path "a" { ... }` holds the path as its second key; `path = { "a" = { ... } }` as items.
    if (item.keys.size() >= 2) {
      auto rule = PathBlock(Unquote(item.keys[1]), *item.value);
      if (!rule) return runkit::Fail(rule.error());
      policy.paths.push_back(*rule);
    } else if (item.value && item.value->kind == Node::kObject) {
      for (const Item& inner : item.value->items) {
        auto rule = PathBlock(Unquote(inner.keys[0]), *inner.value);
        if (!rule) return runkit::Fail(rule.error());
        policy.paths.push_back(*rule);
      }
    }
  }
  return policy;
}

runkit::Result<ParsedPolicy> FromJSON(std::string_view text) {
  auto parsed = runkit::ParseJSON(text);
  if (!parsed) return runkit::Fail(parsed.error());
  const runkit::Json& root = *parsed;
  if (!root.is_object()) return runkit::Fail("does not contain a root object");
  std::vector<std::string> errs;
  for (const auto& [key, value] : root.items()) {
    if (key != "name" && key != "path")
      errs.push_back(fmt::format("invalid key \"{}\" on line 1", key));
  }
  if (!errs.empty()) return runkit::Fail(MultiError(errs));
  ParsedPolicy policy;
  // A missing path, or one that is not an object, gives a policy without rules, not an error.
  if (!root.contains("path") || !root["path"].is_object()) return policy;
  for (const auto& [path, body] : root["path"].items()) {
    PolicyPathRule rule;
    rule.path = path;
    if (body.is_object()) {
      for (const auto& [k, v] : body.items()) {
        if (!kValidPathKeys.count(k)) {
          return runkit::Fail(
              MultiError({fmt::format("path \"{}\": invalid key \"{}\" on line 1", path, k)}));
        }
        // A string counts as a list of one. Array elements that are not strings are dropped,
        // unlike in StringsOf, which uses their text.
        std::vector<std::string> words;
        if (v.is_string()) words.push_back(v.get<std::string>());
        if (v.is_array()) {
          for (const auto& e : v) {
            if (e.is_string()) words.push_back(e.get<std::string>());
          }
        }
        runkit::Status st = runkit::Ok();
        if (k == "capabilities") st = AddCapabilities(rule, words);
        if (k == "policy") {
          for (const auto& w : words) {
            // Once a word has failed the rest are skipped, so that the first error is the one
            // returned.
            if (st) st = LegacyPolicy(rule, w);
          }
        }
        if (!st) return runkit::Fail(st.error());
      }
    }
    policy.paths.push_back(rule);
  }
  return policy;
}

}  // namespace

// Chooses the format by the first character that is not whitespace. Text that is empty or only
// whitespace takes the second route and gives a policy without rules.
runkit::Result<ParsedPolicy> ParsePolicyText(std::string_view text) {
  auto fail = [](const runkit::Error& e) {
    return runkit::Fail("failed to parse policy: " + e.message());
  };
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') {
    auto policy = FromJSON(text);
    if (!policy) return fail(policy.error());
    return policy;
  }
  Parser parser(text);
  auto root = parser.Parse();
  if (!root) return fail(root.error());
  auto policy = FromTree(**root);
  if (!policy) return fail(policy.error());
  return policy;
}

}  // namespace keystrel::testing
