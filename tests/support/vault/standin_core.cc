#include "tests/support/vault/standin_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>

namespace keystrel::testing::standin {

// ---------------------------------------------------------------------------------------------
// Replies.

Reply NoContent() { return Reply{}; }

// Setting envelope matters beyond the body: WarnIgnored adds warnings only to replies that have
// it.
Reply Ok(Json data) {
  Reply r;
  r.status = 200;
  r.envelope = true;
  r.data = std::move(data);
  return r;
}

// Goes through Ok to get the status and envelope, with null data beside the auth block.
Reply OkAuth(Json auth) {
  Reply r = Ok(nullptr);
  r.auth = std::move(auth);
  return r;
}

Reply Err(int status, std::string message) {
  Reply r;
  r.status = status;
  r.errors = std::vector<std::string>{std::move(message)};
  return r;
}

// Assigns an empty error list, so the reply has a status but no message; NotFound is built on
// this.
Reply ErrNone(int status) {
  Reply r;
  r.status = status;
  r.errors = std::vector<std::string>{};
  return r;
}

// Gives the text of Go's multierror list with one entry: "permission denied" becomes "1 error
// occurred:", a new line with a tab, "* permission denied", and two line breaks.
std::string MultiError(const std::string& message) {
  return "1 error occurred:\n\t* " + message + "\n\n";
}

Reply CodedErr(int status, const std::string& message) { return Err(status, MultiError(message)); }
Reply NotFound() { return ErrNone(404); }
Reply UnsupportedPath() { return CodedErr(404, "unsupported path"); }
Reply UnsupportedOperation() { return CodedErr(405, "unsupported operation"); }
Reply PermissionDenied() { return CodedErr(403, "permission denied"); }

// ---------------------------------------------------------------------------------------------
// Helpers.

bool HasPrefix(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Keeps empty segments, so the result has at least one element: "a//b/" gives {"a", "", "b", ""}
// and "" gives {""}.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = path.find('/', start);
    parts.push_back(path.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Accepts letters, digits and "_" anywhere, but "-" and "." only inside: "a-b.c" passes, "-a" and
// "a." do not. The empty check must come first, since front() and back() need a character.
bool ValidName(const std::string& name) {
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (name.empty() || !word(name.front()) || !word(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return word(c) || c == '-' || c == '.'; });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty listing is a 404 with no message, not a 200 with an empty "keys" array.
Reply ListReply(std::vector<std::string> keys) {
  if (keys.empty()) return NotFound();
  return Ok(Json{{"keys", keys}});
}

// Prints a value as Go's %v would, recursing into arrays and objects: ["a", 1] gives "[a 1]" and
// {"b": true, "a": null} gives "map[a:<nil> b:true]". Strings inside get no quotes.
std::string GoValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats print without a fraction or exponent, so 3.0 gives "3"; from 1e21 on the
    // default format takes over.
    if (std::floor(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + GoValue(v[i]);
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted, as Go prints them
    out += (first ? "" : " ") + k + ":" + GoValue(e);
    first = false;
  }
  return out + "]";
}

namespace {

// Numbers of all kinds are "float64", the type Go's JSON decoder gives them. Null would land there
// too, but Convert deals with null before it asks for a type name.
const char* GoTypeName(const Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  return "float64";
}

// Takes just the spellings of Go's strconv.ParseBool; "yes" or "tRUE" gives nullopt.
std::optional<bool> ParseGoBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// Checks that only digits follow an optional sign, because stoll by itself would accept leading
// blanks and ignore trailing text, reading "12h" as 12. A value beyond int64 makes stoll throw,
// which also ends as nullopt.
std::optional<int64_t> ParseGoInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
  }
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

// Go's time.ParseDuration, in whole seconds (fractions cut off).
std::optional<int64_t> ParseGoDuration(const std::string& text) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign. Other bare numbers fail
  // below on their empty unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  // Adds up number and unit pairs until the text is used up: "1h30m" gives 3600 + 30 * 60 = 5400.
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (start == i) return std::nullopt;
    std::string num = s.substr(start, i - start);
    // Without this check stold would throw on "." and would quietly read "1.2.3" as 1.2.
    if (std::count(num.begin(), num.end(), '.') > 1 || num == ".") return std::nullopt;
    // The unit reaches to the next digit or dot, which is where the following pair starts.
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') i++;
    std::string unit = s.substr(ustart, i - ustart);
    long double scale = 0;
    if (unit == "ns")
      scale = 1e-9L;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e-6L;
    else if (unit == "ms")
      scale = 1e-3L;
    else if (unit == "s")
      scale = 1;
    else if (unit == "m")
      scale = 60;
    else if (unit == "h")
      scale = 3600;
    else
      return std::nullopt;
    total += std::stold(num) * scale;
  }
  // The fraction is cut from the sum, not from single parts, and before the sign is applied:
  // "1m1500ms" is 61.5 and gives 61, and its negative gives -61.
  auto secs = static_cast<int64_t>(total);
  return neg ? -secs : secs;
}

std::string InvalidDuration(const std::string& s) {
  return fmt::format("time: invalid duration \"{}\"", s);
}

// The empty quotes at the start are part of the message; the field's name is added by ReadFields
// around this reason.
std::string Unconvertible(const char* want, const Json& v) {
  return fmt::format("'' expected type '{}', got unconvertible type '{}', value: '{}'", want,
                     GoTypeName(v), GoValue(v));
}

// Converts one value; the error is the reason part of Vault's message.
runkit::Result<Json> Convert(FieldType type, const Json& v) {
  // Null turns into the empty value of the wanted type: "", false, 0, [] or {}. Only kAny passes
  // it through as null. Failures carry a reason text without the field name.
  switch (type) {
    case FieldType::kAny:
      return v;
    case FieldType::kString:
    case FieldType::kLowerString: {
      std::string s;
      if (v.is_string())
        s = v.get<std::string>();
      else if (v.is_boolean())
        s = v.get<bool>() ? "1" : "0";
      else if (v.is_number())
        s = GoValue(v);
      else if (v.is_null())
        s = "";
      else
        return runkit::Fail(Unconvertible("string", v));
      // Lowercasing comes last, so it covers text made from numbers as well as text sent as a
      // string.
      return Json(type == FieldType::kLowerString ? Lower(s) : s);
    }
    case FieldType::kBool: {
      if (v.is_boolean()) return v;
      if (v.is_number()) return Json(v.get<double>() != 0);
      if (v.is_null()) return Json(false);
      if (v.is_string()) {
        auto b = ParseGoBool(v.get<std::string>());
        // ParseGoBool has no value for "", so this return must come before the check of b; an
        // empty string counts as false.
        if (v.get<std::string>().empty()) return Json(false);
        if (!b) {
          return runkit::Fail(fmt::format(
              "cannot parse '' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax",
              v.get<std::string>()));
        }
        return Json(*b);
      }
      return runkit::Fail(Unconvertible("bool", v));
    }
    case FieldType::kInt: {
      // Going through double drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
      if (v.is_number()) return Json(static_cast<int64_t>(v.get<double>()));
      if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
      if (v.is_null()) return Json(0);
      if (v.is_string()) {
        if (v.get<std::string>().empty()) return Json(0);
        auto n = ParseGoInt(v.get<std::string>());
        if (!n) {
          return runkit::Fail(fmt::format(
              "cannot parse '' as int: strconv.ParseInt: parsing \"{}\": invalid syntax",
              v.get<std::string>()));
        }
        return Json(*n);
      }
      return runkit::Fail(Unconvertible("int", v));
    }
    case FieldType::kDuration: {
      if (v.is_null()) return Json(0);
      auto secs = ParseDurationSeconds(v);
      if (!secs) {
        // Strings fail with Go's duration text; what remains here, such as a boolean, an array or
        // an object, fails as a type mismatch.
        if (v.is_string()) return runkit::Fail(InvalidDuration(v.get<std::string>()));
        return runkit::Fail(Unconvertible("int64", v));
      }
      return Json(*secs);
    }
    case FieldType::kCommaStrings:
    case FieldType::kStrings: {
      Json out = Json::array();
      if (v.is_null()) return out;
      if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // This type does not split: "a,b" stays one element, and even "" gives a list with one
        // empty string.
        if (type == FieldType::kStrings) {
          out.push_back(s);
          return out;
        }
        // Without this return the loop below would turn "" into a list with one empty item.
        if (s.empty()) return out;
        size_t start = 0;
        // Splits at commas and trims around them, keeping blank items: "a, ,b" gives ["a", "",
        // "b"].
        for (;;) {
          size_t at = s.find(',', start);
          std::string part =
              s.substr(start, at == std::string::npos ? std::string::npos : at - start);
          size_t b = part.find_first_not_of(" \t\r\n");
          size_t e = part.find_last_not_of(" \t\r\n");
          // A blank part has no first non-blank character, so b is npos and must not reach substr.
          out.push_back(b == std::string::npos ? "" : part.substr(b, e - b + 1));
          if (at == std::string::npos) break;
          start = at + 1;
        }
        return out;
      }
      if (v.is_array()) {
        // Elements follow the kString rules, so [1, true] gives ["1", "1"]. One nested array or
        // object fails the whole list.
        for (const Json& e : v) {
          auto s = Convert(FieldType::kString, e);
          if (!s) return runkit::Fail(s.error());
          // Elements of a real array are trimmed but not split, so ["a,b"] remains a single item.
          if (type == FieldType::kCommaStrings) {
            std::string t = s->get<std::string>();
            size_t b = t.find_first_not_of(" \t\r\n");
            size_t en = t.find_last_not_of(" \t\r\n");
            out.push_back(b == std::string::npos ? "" : t.substr(b, en - b + 1));
          } else {
            out.push_back(*s);
          }
        }
        return out;
      }
      if (v.is_number() || v.is_boolean()) {
        // The result is used unchecked because converting a number or boolean to a string has no
        // failing branch.
        auto s = Convert(FieldType::kString, v);
        out.push_back(*s);
        return out;
      }
      return runkit::Fail(Unconvertible("[]string", v));
    }
    case FieldType::kMap: {
      if (v.is_object()) return v;
      if (v.is_null()) return Json::object();
      return runkit::Fail(fmt::format("'' expected a map, got '{}'", v.is_array()     ? "slice"
                                                                     : v.is_string()  ? "string"
                                                                     : v.is_boolean() ? "bool"
                                                                                      : "float64"));
    }
    case FieldType::kStringMap: {
      if (v.is_null()) return Json::object();
      if (!v.is_object()) {
        return runkit::Fail(fmt::format("'' expected a map, got '{}'", v.is_array()    ? "slice"
                                                                       : v.is_string() ? "string"
                                                                       : v.is_boolean()
                                                                           ? "bool"
                                                                           : "float64"));
      }
      // Keys stay as they are and values become strings: {"a": 1, "b": true} gives {"a": "1", "b":
      // "1"}. A nested array or object fails the whole map.
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) {
        auto s = Convert(FieldType::kString, e);
        if (!s) return runkit::Fail(s.error());
        out[k] = *s;
      }
      return out;
    }
  }
  // The cases above all return, so this is reached only by a type that none of them names.
  return v;
}

}  // namespace

// Tries the forms from plain to complex: a JSON number or integer text is seconds, "" is 0, "2d"
// is 172800, and the rest goes to ParseGoDuration. Values that are neither number nor string give
// nullopt.
std::optional<int64_t> ParseDurationSeconds(const Json& v) {
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  if (s.empty()) return 0;
  if (auto n = ParseGoInt(s)) return *n;
  // Go durations have no day unit, so a whole number of days is handled here. Mixed text such as
  // "1d12h" is refused, because ParseGoDuration does not know "d".
  if (s.back() == 'd') {
    if (auto days = ParseGoInt(s.substr(0, s.size() - 1))) return *days * 86400;
  }
  return ParseGoDuration(s);
}

// A value of another type counts as absent and gives the default. The same holds for Bool and Int,
// so the schema's type for a field must agree with the getter used to read it.
std::string Fields::Str(const std::string& name, const std::string& def) const {
  auto it = values.find(name);
  return it == values.end() || !it->is_string() ? def : it->get<std::string>();
}

bool Fields::Bool(const std::string& name, bool def) const {
  auto it = values.find(name);
  return it == values.end() || !it->is_boolean() ? def : it->get<bool>();
}

int64_t Fields::Int(const std::string& name, int64_t def) const {
  auto it = values.find(name);
  return it == values.end() || !it->is_number() ? def : it->get<int64_t>();
}

// Missing fields and non-arrays give an empty list, and elements that are not strings are skipped
// without an error.
std::vector<std::string> Fields::Strings(const std::string& name) const {
  std::vector<std::string> out;
  auto it = values.find(name);
  if (it == values.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Gives null for a missing field, so a caller that must tell it from a stored null has to use Has.
Json Fields::Raw(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? Json() : *it;
}

namespace {

// The fields of `req` (with the path's captures) converted by `schema` into `out`; the reason
// of the first field that does not convert.
std::optional<std::string> ConvertFields(const Request& req, const Schema& schema, Fields& out,
                                         const Captures& captures) {
  out = Fields{};
  Json raw = req.fields;
  for (const auto& [name, value] : captures) {
    if (raw.contains(name) && !raw[name].is_null()) out.replaced.push_back(name);
    raw[name] = value;
  }
  for (const auto& [name, value] : raw.items()) {
    auto field = std::find_if(schema.begin(), schema.end(),
                              [&](const FieldRule& f) { return f.name == name; });
    if (field == schema.end()) {
      out.ignored.push_back(name);
      continue;
    }
    auto converted = Convert(field->type, value);
    if (!converted) {
      return fmt::format("error converting input {} for field \"{}\": {}", GoValue(value), name,
                         converted.error().message());
    }
    out.values[name] = *converted;
  }
  std::sort(out.ignored.begin(), out.ignored.end());
  return std::nullopt;
}

}  // namespace

std::optional<Reply> ReadFields(const Request& req, const Schema& schema, Fields& out,
                                const Captures& captures) {
  if (auto reason = ConvertFields(req, schema, out, captures)) {
    return Err(400, "Field validation failed: " + *reason);
  }
  return std::nullopt;
}

std::optional<std::string> ConversionError(const Request& req, const Schema& schema,
                                           const Captures& captures) {
  Fields unused;
  return ConvertFields(req, schema, unused, captures);
}

Existence CheckedExistence(const Request& req, const Schema& schema, const Captures& captures,
                           bool exists) {
  return Existence{exists, ConversionError(req, schema, captures)};
}

// Needs Fields already filled by ReadFields and a finished reply. Names are joined with blanks in
// brackets, the way Go prints a slice: [a b].
void WarnIgnored(Reply& reply, const Fields& fields) {
  if (!reply.envelope) return;
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  if (!fields.ignored.empty()) {
    reply.warnings.push_back(fmt::format("Endpoint ignored these unrecognized parameters: [{}]",
                                         joined(fields.ignored)));
  }
  if (!fields.replaced.empty()) {
    reply.warnings.push_back(
        fmt::format("Endpoint replaced the value of these parameters with the values captured "
                    "from the endpoint's path: [{}]",
                    joined(fields.replaced)));
  }
}

// ---------------------------------------------------------------------------------------------
// Token settings of roles.

const std::vector<std::string> kLegacyTokenFields = {"policies", "bound_cidrs", "num_uses",
                                                     "ttl",      "max_ttl",     "period"};

// Trims and lowercases names, drops blank ones, then sorts and removes duplicates: {" Dev", "ops",
// "", "dev"} gives {"dev", "ops"}.
std::vector<std::string> SanitizePolicies(const std::vector<std::string>& policies) {
  std::vector<std::string> out;
  for (const std::string& p : policies) {
    size_t b = p.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    std::string name = Lower(p.substr(b, p.find_last_not_of(" \t\r\n") - b + 1));
    // "root" makes other policies pointless, so the result is that name alone, whatever came
    // before or follows.
    if (name == "root") return {"root"};
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring duplicates, which is why the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Once a larger unit is present the smaller ones are printed even when zero, as Go does: 3600
// gives "1h0m0s", 90 gives "1m30s" and -90 gives "-1m30s".
std::string GoDurationText(int64_t secs) {
  if (secs == 0) return "0s";
  std::string sign = secs < 0 ? "-" : "";
  secs = secs < 0 ? -secs : secs;
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

// Adds the token_* fields plus the old unprefixed names the caller lists in `legacy`. Upgrade
// should get the same list, because it reads only names found there.
void TokenParams::AddSchema(Schema& schema, const std::vector<std::string>& legacy) {
  for (const char* name : {"token_policies", "token_bound_cidrs"}) {
    schema.push_back({name, FieldType::kCommaStrings});
  }
  for (const char* name :
       {"token_ttl", "token_max_ttl", "token_period", "token_explicit_max_ttl"}) {
    schema.push_back({name, FieldType::kDuration});
  }
  schema.push_back({"token_num_uses", FieldType::kInt});
  schema.push_back({"token_no_default_policy", FieldType::kBool});
  schema.push_back({"token_type", FieldType::kString});
  for (const std::string& name : legacy) {
    // Names other than the three tested here are taken as durations, so a new legacy field of
    // another type needs its own branch.
    FieldType type = name == "policies" || name == "bound_cidrs" ? FieldType::kCommaStrings
                     : name == "num_uses"                        ? FieldType::kInt
                                                                 : FieldType::kDuration;
    schema.push_back({name, type});
  }
}

// Assigns only fields present in the request, so an update keeps the other settings. Values
// assigned before a failing check stay in the object; a caller that must keep the old settings on
// error needs to parse into a copy. The order of the checks decides which message a request with
// several errors gets.
std::optional<Reply> TokenParams::Parse(const Fields& f) {
  auto fail = [](const std::string& text) { return std::optional<Reply>(Err(400, text)); };
  if (f.Has("token_bound_cidrs")) token_bound_cidrs = f.Strings("token_bound_cidrs");
  if (f.Has("token_explicit_max_ttl")) token_explicit_max_ttl = f.Int("token_explicit_max_ttl", 0);
  if (f.Has("token_max_ttl")) token_max_ttl = f.Int("token_max_ttl", 0);
  if (token_max_ttl < 0) return fail("'token_max_ttl' cannot be negative");
  if (f.Has("token_no_default_policy")) {
    token_no_default_policy = f.Bool("token_no_default_policy", false);
  }
  if (f.Has("token_period")) token_period = f.Int("token_period", 0);
  if (token_period < 0) return fail("'token_period' cannot be negative");
  if (f.Has("token_policies")) token_policies = f.Strings("token_policies");
  if (f.Has("token_type")) {
    std::string t = f.Str("token_type");
    // An explicit empty type means "default", so sending "" resets an earlier choice.
    if (t.empty()) t = "default";
    if (t != "default" && t != "service" && t != "batch") {
      return fail(fmt::format("invalid 'token_type' value \"{}\"", f.Str("token_type")));
    }
    token_type = t;
  }
  if (f.Has("token_num_uses")) token_num_uses = f.Int("token_num_uses", 0);
  if (token_num_uses < 0) return fail("'token_num_uses' cannot be negative");
  // Runs after type, period and use count are all read, because an update may send one of them and
  // conflict with another that was stored earlier.
  if (token_type == "batch") {
    if (token_period != 0) {
      return fail(
          "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens");
    }
    if (token_num_uses != 0) {
      return fail(
          "'token_type' cannot be 'batch' or 'default_batch' when set to generate tokens with "
          "limited use count");
    }
  }
  if (f.Has("token_ttl")) token_ttl = f.Int("token_ttl", 0);
  if (token_ttl < 0) return fail("'token_ttl' cannot be negative");
  // Zero means no limit was set, so the two are compared only when both are positive: 7200 with a
  // maximum of 3600 fails, 7200 with a maximum of 0 passes.
  if (token_ttl > 0 && token_max_ttl > 0 && token_ttl > token_max_ttl) {
    return fail("'token_ttl' cannot be greater than 'token_max_ttl'");
  }
  return std::nullopt;
}

// Brings old field names and token_* settings into line. It has to follow Parse, since it reads
// the token_* values Parse has just stored.
void TokenParams::Upgrade(const Fields& f, const std::vector<std::string>& legacy) {
  auto upgrade = [&](const std::string& old_name, auto& old_value, auto& new_value, auto read) {
    if (std::find(legacy.begin(), legacy.end(), old_name) == legacy.end()) return;
    // With ttl alone at 60, both values become 60. With token_ttl 90 and ttl 60, the new name wins
    // and both are 90. With token_ttl 90 alone, the old value is reset to 0. With neither, both
    // stay as they were.
    if (!f.Has("token_" + old_name)) {
      if (f.Has(old_name)) new_value = old_value = read(old_name);
    } else {
      old_value = f.Has(old_name) ? new_value : std::decay_t<decltype(old_value)>{};
    }
  };
  auto ints = [&](const std::string& n) { return f.Int(n, 0); };
  // Policies sent under the old name are cleaned up here, while Parse stores token_policies as
  // sent; IssueToken cleans the list again for the token.
  upgrade("policies", policies, token_policies,
          [&](const std::string& n) { return SanitizePolicies(f.Strings(n)); });
  upgrade("bound_cidrs", bound_cidrs, token_bound_cidrs,
          [&](const std::string& n) { return f.Strings(n); });
  upgrade("num_uses", num_uses, token_num_uses, ints);
  upgrade("ttl", ttl, token_ttl, ints);
  upgrade("max_ttl", max_ttl, token_max_ttl, ints);
  upgrade("period", period, token_period, ints);
}

void TokenParams::Describe(Json& data) const {
  data["token_bound_cidrs"] = token_bound_cidrs;
  data["token_explicit_max_ttl"] = token_explicit_max_ttl;
  data["token_max_ttl"] = token_max_ttl;
  data["token_no_default_policy"] = token_no_default_policy;
  data["token_period"] = token_period;
  data["token_policies"] = token_policies;
  data["token_type"] = token_type;
  data["token_ttl"] = token_ttl;
  data["token_num_uses"] = token_num_uses;
  // Old names are shown only while their old value is set, which Upgrade ensures by resetting them
  // once only the new name is used. The two lists show the token_* value.
  if (!policies.empty()) data["policies"] = token_policies;
  if (!bound_cidrs.empty()) data["bound_cidrs"] = token_bound_cidrs;
  if (ttl > 0) data["ttl"] = ttl;
  if (max_ttl > 0) data["max_ttl"] = max_ttl;
  if (period > 0) data["period"] = period;
  if (num_uses > 0) data["num_uses"] = num_uses;
}

// Overwrites the policies and limits of the passed token but leaves fields such as its display
// name or path to the caller. The result refers to the stored token, not to the argument.
Token& TokenParams::Issue(State& state, Token t) const {
  t.policies = token_policies;
  // The order does not matter, since IssueToken sorts the list and removes duplicates; if "root"
  // is among the policies, "default" disappears again.
  if (!token_no_default_policy) t.policies.push_back("default");
  t.orphan = true;
  t.renewable = true;
  t.num_uses = token_num_uses;
  t.period = token_period;
  t.explicit_max_ttl = token_explicit_max_ttl;
  if (token_type == "batch") {
    t.type = "batch";
    t.renewable = false;
  }
  return state.IssueToken(t, token_ttl, token_max_ttl);
}

// A mount's own limit counts only when it is a positive number. Absent or 0 falls back to the
// server-wide max_ttl.
int64_t State::MountMaxTTL(const Mount& mount) const {
  if (mount.config.is_object()) {
    auto it = mount.config.find("max_lease_ttl");
    if (it != mount.config.end() && it->is_number() && it->get<int64_t>() > 0) {
      return it->get<int64_t>();
    }
  }
  return max_ttl;
}

// ---------------------------------------------------------------------------------------------
// Mounts.

Json Mount::Describe() const {
  // Defaults are filled into a copy, so describing a mount does not turn unset settings into
  // stored ones.
  Json cfg = config.is_object() ? config : Json::object();
  if (!cfg.contains("default_lease_ttl")) cfg["default_lease_ttl"] = 0;
  if (!cfg.contains("max_lease_ttl")) cfg["max_lease_ttl"] = 0;
  if (!cfg.contains("force_no_cache")) cfg["force_no_cache"] = false;
  if (is_auth && !cfg.contains("token_type")) cfg["token_type"] = "default-service";
  // These four types are part of the server itself rather than plugins, which changes the reported
  // version and leaves out the deprecation status.
  bool builtin_plugin =
      type != "system" && type != "identity" && type != "cubbyhole" && type != "token";
  Json entry = {
      {"accessor", accessor},
      {"config", cfg},
      {"description", description},
      {"external_entropy_access", false},
      {"local", local},
      {"options", options},
      {"plugin_version", ""},
      {"running_plugin_version", builtin_plugin ? "v0.0.0+builtin" : "v1.19.0+builtin.vault"},
      {"running_sha256", ""},
      {"seal_wrap", seal_wrap},
      {"type", type},
      {"uuid", uuid},
  };
  if (builtin_plugin) entry["deprecation_status"] = type == "ad" ? "deprecated" : "supported";
  return entry;
}

// ---------------------------------------------------------------------------------------------
// State.

namespace {

// Vault's built-in "default" policy, the parts that concern tokens and the caller's own data.
constexpr const char* kDefaultPolicy = R"(# Allow tokens to look up their own properties
path "auth/token/lookup-self" {
    capabilities = ["read"]
}

# Allow tokens to renew themselves
path "auth/token/renew-self" {
    capabilities = ["update"]
}

# Allow tokens to revoke themselves
path "auth/token/revoke-self" {
    capabilities = ["update"]
}

# Allow a token to look up its own capabilities on a path
path "sys/capabilities-self" {
    capabilities = ["update"]
}

# Allow a token to renew a lease via lease_id in the request body
path "sys/leases/renew" {
    capabilities = ["update"]
}

# Allow looking up an incoming token to validate properties
path "sys/leases/lookup" {
    capabilities = ["update"]
}

# Allow a token to manage its own cubbyhole
path "cubbyhole/*" {
    capabilities = ["create", "read", "update", "delete", "list"]
}

# Allow a token to wrap arbitrary values in a response-wrapping token
path "sys/wrapping/wrap" {
    capabilities = ["update"]
}

# Allow a token to look up the creation time and TTL of a given response-wrapping token
path "sys/wrapping/lookup" {
    capabilities = ["update"]
}

# Allow a token to unwrap a response-wrapping token
path "sys/wrapping/unwrap" {
    capabilities = ["update"]
}

# Allow general purpose tools
path "sys/tools/hash" {
    capabilities = ["update"]
}
path "sys/tools/hash/*" {
    capabilities = ["update"]
}
)";

// Leaves the engine unset; whoever creates the mount has to attach one.
Mount MakeMount(State& state, std::string path, bool is_auth, std::string type,
                std::string description, Json options) {
  Mount m;
  m.path = std::move(path);
  m.is_auth = is_auth;
  m.type = std::move(type);
  m.description = std::move(description);
  // Reads m.type because `type` was moved from above. A token auth mount gets "auth_token_" and 8
  // hex digits, a kv mount "kv_" and 8 hex digits.
  m.accessor = (is_auth ? "auth_" : "") + m.type + "_" + state.RandomHex(8);
  m.uuid = state.Uuid();
  m.options = std::move(options);
  m.config = Json::object();
  return m;
}

bool GlobMatch(const std::string& pat, const std::string& path) {
  size_t i = 0, j = 0;
  while (i < pat.size()) {
    // Only a "*" at the very end is a wildcard, and it also matches nothing at all. Elsewhere it
    // is compared as an ordinary character.
    if (pat[i] == '*' && i + 1 == pat.size()) return true;
    bool seg_start = i == 0 || pat[i - 1] == '/';
    // "+" stands for a segment only when it fills one; in "a+b" it is literal.
    if (pat[i] == '+' && seg_start && (i + 1 == pat.size() || pat[i + 1] == '/')) {
      size_t end = path.find('/', j);
      if (end == std::string::npos) end = path.size();
      // "+" needs at least one character, so "a/+/b" does not match "a//b".
      if (end == j) return false;
      j = end;
      i++;
      continue;
    }
    if (j >= path.size() || pat[i] != path[j]) return false;
    i++;
    j++;
  }
  // Without a trailing "*" the whole path must be used up, so "secret/+" does not match
  // "secret/a/b".
  return j == path.size();
}

bool IsWildcard(const std::string& pat) {
  if (!pat.empty() && pat.back() == '*') return true;
  for (const std::string& seg : SplitPath(pat)) {
    if (seg == "+") return true;
  }
  return false;
}

// Vault's order among matching wildcard rules: a later first wildcard, no trailing "*", fewer
// "+" segments, a longer pattern, then the greater text win.
auto Priority(const std::string& pat) {
  size_t first = pat.find_first_of("+*");
  int plus = 0;
  for (const std::string& seg : SplitPath(pat)) plus += seg == "+";
  bool star = !pat.empty() && pat.back() == '*';
  // Tuples compare from the left and the greater one wins, hence the negated star and plus count.
  // "secret/a*" (first wildcard at 8) beats "secret/+/x" (at 7). Ending with the pattern itself
  // leaves no ties between different patterns.
  return std::make_tuple(first == std::string::npos ? pat.size() : first, !star, -plus, pat.size(),
                         pat);
}

// Covers paths below "sys/auth/" but not that path itself, so listing the auth mounts needs no
// "sudo".
bool RootProtected(const std::string& path) {
  return HasPrefix(path, "sys/auth/") && path.size() > std::string("sys/auth/").size();
}

}  // namespace

// Builds a server that is ready to use: the default policy, the root token and the standard
// mounts. The generator has a random seed, so ids and accessors differ between runs.
State::State(std::string root, runkit::Clock& clock)
    : root_token(std::move(root)), clock_(clock), rng_(std::random_device{}()) {
  auto parsed = ParsePolicyText(kDefaultPolicy);
  policies["default"] = StoredPolicy{"default", kDefaultPolicy, parsed ? *parsed : ParsedPolicy{}};

  // Stored directly instead of through IssueToken, which would replace the id the caller chose
  // with a random one.
  Token root_tok;
  root_tok.id = root_token;
  root_tok.accessor = RandomBase62(24);
  root_tok.policies = {"root"};
  root_tok.display_name = "root";
  root_tok.path = "auth/token/root";
  root_tok.issue_time = Now();
  root_tok.renewable = false;
  root_tok.orphan = true;
  root_tok.meta = nullptr;
  tokens_[root_tok.id] = root_tok;

  // Table keys end in "/", and auth paths omit the "auth/" prefix, which Route adds. `path` is
  // copied into MakeMount, not moved, because it is needed as the key afterwards.
  auto add = [&](std::map<std::string, Mount>& table, std::string path, bool is_auth,
                 std::string type, std::string desc, Json options, std::shared_ptr<Engine> engine) {
    Mount m = MakeMount(*this, path, is_auth, type, std::move(desc), std::move(options));
    m.engine = std::move(engine);
    table[path] = std::move(m);
  };
  add(mounts, "sys/", false, "system", "system endpoints used for control, policy and debugging",
      nullptr, NewSystemEngine());
  add(mounts, "cubbyhole/", false, "cubbyhole", "per-token private secret storage", nullptr,
      NewCubbyholeEngine());
  add(mounts, "identity/", false, "identity", "identity store", nullptr, NewIdentityEngine());
  // The version option and the engine's argument are given separately here, so they must be
  // changed together.
  add(mounts, "secret/", false, "kv", "key/value secret storage", Json{{"version", "2"}},
      NewKvEngine(2));
  add(auths, "token/", true, "token", "token based credentials", nullptr, NewTokenEngine());
}

std::string State::NowText() { return runkit::FormatRFC3339Nano(Now(), 0); }

std::string State::RandomHex(int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; i++) out.push_back(kHex[rng_() % 16]);
  return out;
}

std::string State::RandomBase62(int n) {
  static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < n; i++) out.push_back(kChars[rng_() % 62]);
  return out;
}

// Shapes 32 random hex digits as a version 4 UUID in groups of 8-4-4-4-12. Digit 12 is the
// version, and digit 16 is limited to 8, 9, a or b for the variant.
std::string State::Uuid() {
  std::string h = RandomHex(32);
  h[12] = '4';
  h[16] = "89ab"[rng_() % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

Token& State::IssueToken(Token t, int64_t ttl, int64_t max_ttl) {
  t.id = (t.type == "batch" ? "hvb." : "hvs.") + RandomBase62(24);
  t.accessor = RandomBase62(24);
  t.issue_time = Now();
  t.policies = SanitizePolicies(t.policies);
  bool root = std::find(t.policies.begin(), t.policies.end(), "root") != t.policies.end();
  int64_t cap = max_ttl > 0 ? max_ttl : this->max_ttl;
  if (t.explicit_max_ttl > 0) cap = std::min(cap, t.explicit_max_ttl);
  if (t.period > 0) {
    ttl = t.period;
  } else if (ttl <= 0) {
    ttl = root ? 0 : default_ttl;
  }
  if (ttl > 0 && t.period == 0) {
    ttl = std::min(ttl, cap);
    t.max_expire = runkit::Time::FromUnix(t.issue_time.sec + cap, t.issue_time.nsec);
  }
  t.ttl = ttl;
  t.creation_ttl = ttl;
  if (ttl > 0) t.expire_time = runkit::Time::FromUnix(t.issue_time.sec + ttl, t.issue_time.nsec);
  if (root && ttl == 0) t.renewable = false;
  auto [it, inserted] = tokens_.emplace(t.id, t);
  return it->second;
}

// Returns null for unknown, revoked and expired tokens. Expiry takes effect here: an outdated
// token is removed along with its children.
Token* State::LiveToken(const std::string& id) {
  auto it = tokens_.find(id);
  if (it == tokens_.end() || it->second.revoked) return nullptr;
  Token& t = it->second;
  if (t.ttl > 0 && Now() >= t.expire_time) {
    // The entry behind t is erased by this call, so t must not be used afterwards.
    RevokeToken(id);
    return nullptr;
  }
  return &t;
}

Token* State::TokenByAccessor(const std::string& accessor) {
  for (auto& [id, t] : tokens_) {
    // Returning at once matters, because LiveToken may erase entries from the map this loop walks.
    if (t.accessor == accessor) return LiveToken(id);
  }
  return nullptr;
}

// Removes a token and, recursively, its non-orphan children; orphans live on. An unknown id does
// nothing.
void State::RevokeToken(const std::string& id) {
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return;
  std::vector<std::string> children;
  // Children are gathered before the erase, since `id` may refer to the key inside the erased
  // entry, as it does when called through TokenByAccessor. Their ids are copied so that the
  // recursion does not depend on the map.
  for (const auto& [cid, t] : tokens_) {
    if (t.parent == id && !t.orphan) children.push_back(cid);
  }
  tokens_.erase(it);
  for (const auto& c : children) RevokeToken(c);
}

// Works in whole seconds. A result of 0 can mean either no expiry or already expired.
int64_t State::RemainingTTL(const Token& t) {
  if (t.ttl == 0) return 0;
  int64_t left = t.expire_time.sec - Now().sec;
  return left > 0 ? left : 0;
}

Json State::AuthBlock(const Token& t, const Json& metadata) {
  return Json{
      {"client_token", t.id},       {"accessor", t.accessor},
      {"policies", t.policies},     {"token_policies", t.policies},
      {"metadata", metadata},       {"lease_duration", RemainingTTL(t)},
      {"renewable", t.renewable},   {"entity_id", t.entity_id},
      {"token_type", t.type},       {"orphan", t.orphan},
      {"mfa_requirement", nullptr}, {"num_uses", t.num_uses},
  };
}

bool State::Allowed(const Token& token, const std::string& operation, const std::string& path) {
  if (std::find(token.policies.begin(), token.policies.end(), "root") != token.policies.end()) {
    return true;
  }
  // Rules of the same pattern from several policies add up; "deny" wins.
  std::map<std::string, std::set<std::string>> rules;
  for (const std::string& name : token.policies) {
    auto it = policies.find(name);
    if (it == policies.end()) continue;
    for (const PolicyPathRule& r : it->second.parsed.paths) {
      if (r.path.find("{{") != std::string::npos) continue;  // templates need an entity
      rules[r.path].insert(r.capabilities.begin(), r.capabilities.end());
    }
  }
  // A listing's path ends in "/"; rules for the folder without it count too.
  std::vector<std::string> forms = {path};
  if (operation == "list" && path.size() > 1 && path.back() == '/') {
    forms.insert(forms.begin(), path.substr(0, path.size() - 1));
  }
  const std::set<std::string>* caps = nullptr;
  for (const std::string& form : forms) {
    if (auto exact = rules.find(form); exact != rules.end() && !IsWildcard(form)) {
      caps = &exact->second;
      break;
    }
  }
  if (!caps) {
    const std::string* best = nullptr;
    for (const auto& [pat, c] : rules) {
      if (!IsWildcard(pat)) continue;
      bool match = std::any_of(forms.begin(), forms.end(),
                               [&](const std::string& f) { return GlobMatch(pat, f); });
      if (match && (!best || Priority(pat) > Priority(*best))) {
        best = &pat;
        caps = &c;
      }
    }
  }
  if (!caps || caps->count("deny")) return false;
  if (RootProtected(path) && !caps->count("sudo")) return false;
  static const std::set<std::string> kOperations = {"read",   "list",   "create",
                                                    "update", "delete", "patch"};
  return kOperations.count(operation) > 0 && caps->count(operation) > 0;
}

std::optional<Reply> State::CheckAccess(const Token& token, const Request& req) {
  std::string operation = req.operation;
  std::string mount_path;
  Mount* mount = operation == "update" ? Route(req.path, &mount_path) : nullptr;
  if (mount && req.path.size() >= mount_path.size()) {
    if (auto found = mount->engine->Exists(req, req.path.substr(mount_path.size()))) {
      if (found->invalid) return Err(400, *found->invalid);
      operation = found->exists ? "update" : "create";
    }
  }
  if (!Allowed(token, operation, req.path)) return PermissionDenied();
  return std::nullopt;
}

// Finds the mount with the longest matching prefix over both tables: "auth/token/lookup-self"
// gives the token mount and "auth/token/". With no match it returns null and sets *mount_path to
// "".
Mount* State::Route(const std::string& path, std::string* mount_path) {
  Mount* best = nullptr;
  std::string best_path;
  auto consider = [&](std::map<std::string, Mount>& table, const std::string& prefix) {
    for (auto& [p, m] : table) {
      std::string full = prefix + p;
      // The second test lets a mount be addressed without its final slash, so "sys" reaches
      // "sys/".
      if ((HasPrefix(path, full) || full == path + "/") && full.size() > best_path.size()) {
        best = &m;
        best_path = full;
      }
    }
  };
  consider(mounts, "");
  consider(auths, "auth/");
  if (mount_path) *mount_path = best_path;
  return best;
}

// Auth mounts are searched first and get their "auth/" prefix back in *path. If nothing matches,
// *path is left untouched.
Mount* State::MountByAccessor(const std::string& accessor, std::string* path) {
  if (Mount* m = AuthByAccessor(accessor)) {
    if (path) *path = "auth/" + m->path;
    return m;
  }
  for (auto& [p, m] : mounts) {
    if (m.accessor != accessor) continue;
    if (path) *path = p;
    return &m;
  }
  return nullptr;
}

Mount* State::AuthByAccessor(const std::string& accessor) {
  for (auto& [p, m] : auths) {
    if (m.accessor == accessor) return &m;
  }
  return nullptr;
}

// Maps a mount type to a new engine, or null for a type not known here. Types listed in the two
// sets share one generic engine.
std::shared_ptr<Engine> State::NewEngine(const std::string& type, bool is_auth,
                                         const Json& options) {
  static const std::set<std::string> kSecretsGeneric = {
      "pki",       "transit",    "database", "ssh",      "totp",        "aws",  "azure",
      "gcp",       "gcpkms",     "consul",   "nomad",    "rabbitmq",    "ldap", "openldap",
      "terraform", "kubernetes", "kmip",     "alicloud", "mongodbatlas"};
  static const std::set<std::string> kAuthGeneric = {
      "userpass", "ldap",   "github",   "cert", "aws", "gcp",     "azure",
      "okta",     "radius", "alicloud", "cf",   "oci", "kerberos"};
  // The kind of mount has to be settled first, since names such as "aws", "ldap" and "kubernetes"
  // exist on both sides with different meanings.
  if (is_auth) {
    if (type == "approle") return NewAppRoleEngine();
    if (type == "kubernetes") return NewKubernetesEngine();
    if (type == "jwt" || type == "oidc") return NewJwtEngine();
    if (kAuthGeneric.count(type)) return NewGenericEngine();
    return nullptr;
  }
  if (type == "kv") {
    // Only the text "2" selects version 2; missing options or a missing version give version 1.
    bool v2 = options.is_object() && options.value("version", "") == "2";
    return NewKvEngine(v2 ? 2 : 1);
  }
  if (type == "ad") return NewAdEngine();
  if (kSecretsGeneric.count(type)) return NewGenericEngine();
  return nullptr;
}

}  // namespace keystrel::testing::standin
