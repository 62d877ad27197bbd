#include "runkit/base/json.h"

#include <charconv>
#include <cmath>

#include "runkit/base/utf8.h"

namespace runkit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no form for these; never produced by the reader
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": the exponent without a leading zero.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = DecodeRune(s.substr(i)).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

namespace {

// The wire writer as a walk: containers and separators here, scalars below.
class WireWriter {
 public:
  explicit WireWriter(std::string& out) : out_(out) {}

  void Scalar(const Json& v) {
    switch (v.type()) {
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        AppendNumber(out_, v.get<double>());
        break;
      case Json::value_t::string:
        AppendJSONString(out_, v.get_ref<const std::string&>());
        break;
      default:  // null, and the kinds JSON has no form for (binary, discarded)
        out_ += "null";
        break;
    }
  }
  // nlohmann keeps object members in a std::map: ascending byte order already.
  void Open(const Json& v) { out_.push_back(v.is_object() ? '{' : '['); }
  void Member(size_t index, const std::string* key) {
    if (index > 0) out_.push_back(',');
    if (key != nullptr) {
      AppendJSONString(out_, *key);
      out_.push_back(':');
    }
  }
  void Close(const Json& v) { out_.push_back(v.is_object() ? '}' : ']'); }

 private:
  std::string& out_;
};

}  // namespace

void AppendJSON(std::string& out, const Json& v) {
  WireWriter writer(out);
  WalkJSON(v, writer);
}

std::string ToJSON(const Json& value) {
  std::string out;
  AppendJSON(out, value);
  return out;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i)).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the text, so "[]\0junk" would read as
  // "[]". JSON has no place for a raw NUL byte (inside strings it must be escaped).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(fmt::format("syntax error at byte {}: unexpected NUL byte", nul + 1));
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
    if (auto close = what.find("] ");
        what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return Fail(what);
  }
}

void NumbersToDouble(Json& value) {
  // A list of values still to visit instead of recursion, so that no depth exhausts the stack.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json& v = *todo.back();
    todo.pop_back();
    switch (v.type()) {
      case Json::value_t::number_integer:
        v = static_cast<double>(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        v = static_cast<double>(v.get<uint64_t>());
        break;
      case Json::value_t::array:
      case Json::value_t::object:
        for (auto& e : v) todo.push_back(&e);
        break;
      default:
        break;
    }
  }
}

}  // namespace runkit
