#include "fuzz/checks.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/service/base64.h"
#include "internal/service/handler.h"
#include "internal/service/inputs.h"
#include "internal/vault/memory_storage.h"
#include "runkit/base/ascii.h"
#include "runkit/base/clock.h"
#include "runkit/base/duration.h"
#include "runkit/base/json.h"
#include "runkit/base/log.h"
#include "runkit/base/url.h"
#include "runkit/nats/records.h"
#include "runkit/server/request_reader.h"
#include "runkit/telemetry/baggage.h"
#include "runkit/telemetry/span_context.h"
#include "runkit/telemetry/url.h"
#include "tests/internal/service/log_messages.h"

namespace keystrel::fuzz {
namespace {

using runkit::Json;
using runkit::nats::WorkflowCommand;

bool ValidUTF8(std::string_view s) { return runkit::SanitizeUTF8(s) == s; }

bool SameCommand(const WorkflowCommand& a, const WorkflowCommand& b) {
  return a.CommandID == b.CommandID && a.CommandType == b.CommandType &&
         a.InstanceID == b.InstanceID && a.TokenID == b.TokenID && a.NodeID == b.NodeID &&
         a.ServiceName == b.ServiceName && a.Operation == b.Operation &&
         a.InputVariables == b.InputVariables && a.CreatedAt == b.CreatedAt &&
         a.ExpiresAt == b.ExpiresAt && a.RetryCount == b.RetryCount && a.MaxRetries == b.MaxRetries;
}

// The strict reader's verdict, without exceptions: the text is one JSON value. (nlohmann takes
// a NUL byte for the end of the text, which the engine's reader does not: such texts count as
// no JSON here.)
bool StrictlyJSON(std::string_view text, Json* out) {
  *out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out->is_discarded() && text.find('\0') == std::string_view::npos;
}

// The deepest nesting of arrays and objects in `v` (a scalar is 0), by a walk: fuzzed values
// are as deep as their bytes allow.
int Depth(const Json& v) {
  struct Deepest {
    int depth = 0;
    int deepest = 0;
    void Scalar(const Json&) {}
    void Open(const Json&) { deepest = std::max(deepest, ++depth); }
    void Member(size_t, const std::string*) {}
    void Close(const Json&) { --depth; }
  } walk;
  runkit::WalkJSON(v, walk);
  return walk.deepest;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

using runkit::server::HttpRequest;
using runkit::server::RequestLimits;
using runkit::server::RequestReader;

constexpr RequestLimits kFuzzLimits{.MaxHeadBytes = 512, .MaxRequestBytes = 2048};

// One request of a stream as the reader saw it: "failed <status>", "need more", or its fields.
struct ReadOutcome {
  std::string text;
  HttpRequest request;
  bool done = false;
};

std::string Describe(const HttpRequest& r, const runkit::server::ResponseFraming& f,
                     bool withBody) {
  std::string out = r.Method + " " + r.Target + " " + r.Path + " ?" + r.Query;
  for (const auto& [n, v] : r.Headers) out += "|" + n + ":" + v;
  if (withBody) out += " [" + r.Body + "]";
  return out + (f.Head ? " head" : "") + (f.Close ? " close" : "") +
         (f.KeepAliveHeader ? " keep-alive" : "");
}

// Reads every request of `stream`, feeding it `piece` bytes at a time (0: all at once), with
// bodies kept or dropped. Sets `broken` when a property of one read breaks.
std::vector<ReadOutcome> ReadStream(std::string_view stream, size_t piece, bool keep,
                                    std::string& broken) {
  std::vector<ReadOutcome> out;
  RequestReader reader(kFuzzLimits, [keep](const HttpRequest&) { return keep; });
  size_t at = 0;
  while (true) {
    while (at < stream.size() && reader.state() == RequestReader::State::kNeedMore) {
      std::string_view next = stream.substr(at, piece == 0 ? std::string_view::npos : piece);
      size_t n = reader.Feed(next);
      if (n > next.size()) broken = "Feed took more than it was given";
      at += n;
      // The head, the fields made of it and a chunk size line at most.
      if (!keep && reader.Held() > kFuzzLimits.MaxHeadBytes * 3 + 1024) {
        broken = "a dropped body held";
      }
      if (n < next.size()) break;
    }
    if (reader.Taken() > kFuzzLimits.MaxRequestBytes) broken = "a request over the limit";
    ReadOutcome o;
    switch (reader.state()) {
      case RequestReader::State::kNeedMore:
        o.text = "need more";
        break;
      case RequestReader::State::kFailed:
        o.text = fmt::format("failed {}", reader.FailStatus());
        break;
      case RequestReader::State::kDone:
        o.done = true;
        o.request = reader.TakeRequest();
        o.text = Describe(o.request, reader.AnswerFraming(), keep);
        break;
    }
    out.push_back(std::move(o));
    if (!out.back().done || at == stream.size()) return out;
    reader.Reset();
  }
}

// `r` as a plain request: its method, target and headers, with its body framed by length.
std::string Plain(const HttpRequest& r) {
  std::string out = r.Method + " " + r.Target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : r.Headers) {
    if (n == "content-length" || n == "transfer-encoding") continue;
    out += n + ": " + v + "\r\n";
  }
  return out + fmt::format("content-length: {}\r\n\r\n", r.Body.size()) + r.Body;
}

}  // namespace

std::string CheckDecodeCommand(std::string_view data) {
  WorkflowCommand cmd;
  auto st = runkit::nats::DecodeCommand(data, cmd);

  // The same bytes into a command that already holds values give the same result.
  WorkflowCommand again;
  again.CommandID = "stale";
  again.InputVariables = Json::object({{"stale", true}});
  again.RetryCount = 7;
  auto st2 = runkit::nats::DecodeCommand(data, again);
  if (bool(st) != bool(st2)) return "decoding twice gave different verdicts";
  if (!st && st.error().message() != st2.error().message()) return "different error texts";
  if (!SameCommand(cmd, again)) return "decoding did not reset its output";

  if (!st) {
    if (st.error().message().empty()) return "failure without text";
    // A text the strict reader takes as an object of modest depth is well-formed: it may only
    // fail for a member of the wrong kind or a bad time.
    Json strict;
    if (ValidUTF8(data) && StrictlyJSON(data, &strict) && strict.is_object() &&
        Depth(strict) < 1000) {
      const std::string& m = st.error().message();
      if (!StartsWith(m, "json: cannot unmarshal") && !StartsWith(m, "parsing time") &&
          !StartsWith(m, "Time.UnmarshalJSON")) {
        return "well-formed object refused: " + m;
      }
    }
    return "";
  }

  for (const std::string* s : {&cmd.CommandID, &cmd.CommandType, &cmd.InstanceID, &cmd.TokenID,
                               &cmd.NodeID, &cmd.ServiceName, &cmd.Operation}) {
    if (!ValidUTF8(*s)) return "decoded text is not valid UTF-8";
  }
  if (!cmd.InputVariables.is_null() && !cmd.InputVariables.is_object()) {
    return "input_variables neither absent nor an object";
  }

  // The echo path: the inputs written back as outputs make valid JSON with the identifiers.
  runkit::nats::ServiceResponse resp;
  resp.CommandID = cmd.CommandID;
  resp.InstanceID = cmd.InstanceID;
  resp.TokenID = cmd.TokenID;
  resp.NodeID = cmd.NodeID;
  resp.Status = std::string(runkit::nats::kStatusSuccess);
  resp.OutputVariables = std::move(cmd.InputVariables);  // a copy of deep inputs would recurse
  const std::string wire = runkit::nats::EncodeResponse(resp);
  Json back;
  if (!StrictlyJSON(wire, &back) || !back.is_object()) return "response is not JSON: " + wire;
  if (back.value("command_id", "\x01") != cmd.CommandID ||
      back.value("instance_id", "\x01") != cmd.InstanceID) {
    return "response lost the identifiers";
  }
  return "";
}

std::string CheckInputs(std::string_view data) {
  Json value;
  if (!StrictlyJSON(data, &value)) value = runkit::SanitizeUTF8(data);
  for (const std::string& e : service::normalizeStringList(&value)) {
    if (e.empty()) return "empty entry";
    if (service::trimSpace(e) != e) return "untrimmed entry \"" + e + "\"";
  }

  auto parsed = service::parseJSONArray(data);
  if (parsed) {
    for (const Json& e : *parsed) {
      if (e.is_number_integer() || e.is_number_unsigned()) return "number not a double";
    }
  } else if (parsed.error().message().empty()) {
    return "failure without text";
  }
  if (ValidUTF8(data)) {
    Json strict;
    const bool isJson = StrictlyJSON(data, &strict);
    const bool array = isJson && (strict.is_array() || strict.is_null());
    if (array != bool(parsed)) {
      return fmt::format("parseJSONArray {} what the strict reader reads as {}",
                         parsed ? "accepted" : "refused", isJson ? strict.type_name() : "no JSON");
    }
    if (parsed && strict.is_array() && parsed->size() != strict.size()) {
      return "parseJSONArray lost elements";
    }
  }
  return "";
}

namespace {

// The fuzz bytes read in order; past their end every read gives zero.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  uint8_t Byte() { return pos_ < data_.size() ? uint8_t(data_[pos_++]) : 0; }
  uint64_t Word() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  // A text of up to 31 bytes, any bytes.
  std::string Text() {
    std::string s;
    for (size_t n = Byte() % 32; n > 0 && !Done(); --n) s.push_back(char(Byte()));
    return s;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The longest run of nested containers one instruction opens: far past the command reader's
// limit, since outputs and Vault's answers have none.
constexpr size_t kLongestRun = 40000;

// The output variables the bytes describe, as instructions: open an array or object, close the
// innermost one, add a text, a double, a signed or unsigned integer, a boolean or null, or open
// a run of nested containers at once. Inside an object each value takes a key first; a key whose
// written form (invalid UTF-8 replaced) another key of that object already has is dropped with
// its value, as the text could not hold both.
// `invalidKeys` tells whether some key is not valid UTF-8.
Json OutputsFrom(ByteReader& in, bool& invalidKeys) {
  Json root = Json::object();
  struct Open {
    Json* container;
    std::set<std::string> writtenKeys;
  };
  // Only the innermost container grows, so the pointers into its parents stay valid.
  std::vector<Open> open{{&root, {}}};
  auto nextSlot = [&](std::optional<std::string> key = std::nullopt) -> Json* {
    Open& top = open.back();
    if (top.container->is_array()) {
      top.container->push_back(nullptr);
      return &top.container->back();
    }
    std::string k = key ? *key : in.Text();
    std::string written = runkit::SanitizeUTF8(k);
    if (written != k) invalidKeys = true;
    if (!top.writtenKeys.insert(std::move(written)).second) return nullptr;
    return &(*top.container)[k];
  };
  while (!in.Done()) {
    const uint8_t op = in.Byte() % 10;
    if (op == 2) {
      if (open.size() > 1) open.pop_back();
      continue;
    }
    Json* slot = nextSlot();
    if (slot == nullptr) continue;
    switch (op) {
      case 0:
        *slot = Json::array();
        open.push_back({slot, {}});
        break;
      case 1:
        *slot = Json::object();
        open.push_back({slot, {}});
        break;
      case 3:
        *slot = in.Text();
        break;
      case 4: {
        const uint64_t bits = in.Word();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        // -0 is written "-0", as the engine writes it, and reads back as the integer 0.
        *slot = d == 0 ? 0.0 : d;
        break;
      }
      case 5:
        *slot = static_cast<int64_t>(in.Word());
        break;
      case 6:
        *slot = in.Word();
        break;
      case 7:
        *slot = bool(in.Byte() & 1);
        break;
      case 8:
        *slot = nullptr;
        break;
      case 9: {
        // Mostly short runs, some of tens of thousands of levels.
        const size_t power = in.Byte() % 16;
        const size_t levels = std::min(kLongestRun, (size_t(1) << power) + in.Byte());
        for (size_t i = 0; i < levels && slot != nullptr; ++i) {
          *slot = i % 2 == 0 ? Json::array() : Json::object();
          open.push_back({slot, {}});
          slot = nextSlot(std::string("k"));
        }
        if (slot != nullptr) *slot = in.Text();
        break;
      }
    }
  }
  return root;
}

// "" when `read` (what the written text reads back as) holds `written`'s values: texts and keys
// with invalid UTF-8 replaced, numbers equal, numbers without a JSON form as null. Else what
// differs. A walk with its own stack, at any depth.
std::string ReadBackDiffers(const Json& written, const Json& read) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&written, &read}};
  while (!todo.empty()) {
    auto [w, r] = todo.back();
    todo.pop_back();
    if (w->is_number_float() && !std::isfinite(w->get<double>())) {
      if (!r->is_null()) return "a non-finite number is not written as null";
    } else if (w->is_number_float()) {
      if (!r->is_number() || r->get<double>() != w->get<double>()) {
        return "number " + w->dump() + " reads back as " + r->dump();
      }
    } else if (w->is_string()) {
      if (!r->is_string() || r->get_ref<const std::string&>() !=
                                 runkit::SanitizeUTF8(w->get_ref<const std::string&>())) {
        return "text " + w->dump(-1, ' ', true, Json::error_handler_t::replace) +
               " reads back as " + r->dump(-1, ' ', true, Json::error_handler_t::replace);
      }
    } else if (w->is_array()) {
      if (!r->is_array() || r->size() != w->size()) return "an array reads back otherwise";
      for (size_t i = 0; i < w->size(); ++i) todo.push_back({&(*w)[i], &(*r)[i]});
    } else if (w->is_object()) {
      if (!r->is_object() || r->size() != w->size()) return "an object reads back otherwise";
      for (auto it = w->begin(); it != w->end(); ++it) {
        auto found = r->find(runkit::SanitizeUTF8(it.key()));
        if (found == r->end()) return "a key is lost";
        todo.push_back({&*it, &*found});
      }
    } else if (!(*w == *r)) {  // integers, booleans, null: scalar comparisons
      return "value " + w->dump() + " reads back as " + r->dump();
    }
  }
  return "";
}

// The text under `key` of `object`, or nullopt.
std::optional<std::string> TextMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text no fuzz input holds: it changes with every process, so what a run learns of it cannot
// turn up in the inputs of the next.
const std::string& SecretMarker() {
  static const std::string kMarker = [] {
    std::random_device random;
    return fmt::format("secret-{:08x}{:08x}", random(), random());
  }();
  return kMarker;
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Runs set_secret on `cmd` (its "value" input, when it is a text or a container, replaced by
// one that holds SecretMarker()) and checks the answer and the log. The log messages, so that
// the caller can look further.
std::string SetSecretHolds(WorkflowCommand cmd, std::vector<std::string>& messages) {
  cmd.Operation = "set_secret";
  std::string others;  // everything the log may show
  if (cmd.InputVariables.is_object()) {
    for (auto it = cmd.InputVariables.begin(); it != cmd.InputVariables.end(); ++it) {
      Json& v = it.value();
      if (it.key() == "value") {
        if (v.is_string()) v = SecretMarker();
        if (v.is_array()) v = Json::array({SecretMarker()});
        if (v.is_object()) v = Json{{"k", SecretMarker()}};
      } else {
        others += it.key() + runkit::ToJSON(v);
      }
    }
  }

  runkit::FakeClock clock;
  vault::MemoryStorage storage(clock);
  service::Handler handler(storage, "", nullptr, clock);
  runkit::LogCapture log;
  auto resp = handler.HandleCommand(runkit::Context::Background(), cmd);
  messages = testing::LogMessages(log.Text());
  if (!resp) return "set_secret failed as a call: " + resp.error().message();
  if (resp->Status == "success") {
    if (!resp->OutputVariables.is_object() ||
        resp->OutputVariables.value("secretSet", false) != true) {
      return "success without secretSet";
    }
  } else if (resp->Status != "error" || resp->ErrorCode != "invalid_input") {
    return "unexpected answer " + resp->Status + " " + resp->ErrorCode;
  }
  Json back;
  if (!StrictlyJSON(runkit::nats::EncodeResponse(*resp), &back)) return "answer is not JSON";

  if (others.find(SecretMarker()) == std::string::npos &&
      log.Text().find(SecretMarker()) != std::string::npos) {
    return "the secret value reached the log";
  }
  if (!cmd.InputVariables.is_object()) return "";
  std::vector<std::string> names;
  for (auto it = cmd.InputVariables.begin(); it != cmd.InputVariables.end(); ++it) {
    names.push_back(it.key());
  }
  if (messages.size() < names.size() + 1) return "an input is missing from the log";
  for (size_t i = 0; i < names.size(); ++i) {
    if (HasControl(names[i])) continue;  // the log writes those as escapes
    const Json& v = cmd.InputVariables[names[i]];
    const std::string head = "handleSetSecret: input " + names[i] + ": type=" + KindName(v);
    const std::string& line = messages[i + 1];
    if (names[i] == "value" ? line != head + " (content not logged)"
                            : !StartsWith(line, head + " value=")) {
      return "log line \"" + line + "\" does not begin with \"" + head + "\"";
    }
  }
  return "";
}

}  // namespace

std::string CheckResponseWriter(std::string_view data) {
  ByteReader in(data);
  runkit::nats::ServiceResponse resp;
  resp.CommandID = in.Text();
  resp.InstanceID = in.Text();
  resp.TokenID = in.Text();
  resp.NodeID = in.Text();
  resp.Status = (in.Byte() & 1) ? "success" : "error";
  resp.ErrorMessage = in.Text();
  resp.ErrorCode = in.Text();
  resp.ProcessedAt =
      runkit::Time::FromUnix(int64_t(in.Word() % 10'000'000'000), in.Word() % 1'000'000'000);
  bool invalidKeys = false;
  resp.OutputVariables = OutputsFrom(in, invalidKeys);

  const std::string wire = runkit::nats::EncodeResponse(resp);
  if (!ValidUTF8(wire)) return "response is not valid UTF-8";
  Json read;
  if (!StrictlyJSON(wire, &read) || !read.is_object()) return "response is not a JSON object";
  struct Field {
    const char* key;
    const std::string* value;
    bool always;
  };
  for (const Field& f :
       {Field{"command_id", &resp.CommandID, true}, Field{"instance_id", &resp.InstanceID, true},
        Field{"token_id", &resp.TokenID, true}, Field{"node_id", &resp.NodeID, true},
        Field{"status", &resp.Status, true}, Field{"error_message", &resp.ErrorMessage, false},
        Field{"error_code", &resp.ErrorCode, false}}) {
    auto got = TextMember(read, f.key);
    if (!f.always && f.value->empty()) {
      if (read.contains(f.key)) return std::string("empty ") + f.key + " is written";
    } else if (got != runkit::SanitizeUTF8(*f.value)) {
      return std::string(f.key) + " reads back otherwise";
    }
  }
  auto processed = TextMember(read, "processed_at");
  if (!processed) return "no processed_at";
  auto when = runkit::ParseRFC3339(*processed);
  if (!when || when->sec != resp.ProcessedAt.sec || when->nsec != resp.ProcessedAt.nsec)
    return "processed_at reads back otherwise";

  const bool outputs = !resp.OutputVariables.empty();
  if (read.contains("output_variables") != outputs)
    return "output_variables written when empty, or left out";
  if (outputs) {
    if (auto d = ReadBackDiffers(resp.OutputVariables, read["output_variables"]); !d.empty())
      return d;
  }

  // What was read, written again, is the same text. (Not where a key is not valid UTF-8: keys
  // are ordered by their bytes before the replacement, as the engine's own writer orders them,
  // so the replaced keys read back can sort otherwise.)
  if (invalidKeys) return "";
  // (Built field by field: a copy of deep outputs would recurse once per level.)
  runkit::nats::ServiceResponse again;
  again.Status = resp.Status;
  again.ProcessedAt = resp.ProcessedAt;
  again.CommandID = *TextMember(read, "command_id");
  again.InstanceID = *TextMember(read, "instance_id");
  again.TokenID = *TextMember(read, "token_id");
  again.NodeID = *TextMember(read, "node_id");
  again.ErrorMessage = TextMember(read, "error_message").value_or("");
  again.ErrorCode = TextMember(read, "error_code").value_or("");
  if (outputs) again.OutputVariables = std::move(read["output_variables"]);
  if (const std::string rewritten = runkit::nats::EncodeResponse(again); rewritten != wire) {
    size_t at = 0;
    while (at < wire.size() && at < rewritten.size() && wire[at] == rewritten[at]) ++at;
    const size_t from = at < 40 ? 0 : at - 40;
    return fmt::format("the text read back is written otherwise from byte {}: {} became {}", at,
                       wire.substr(from, 80), rewritten.substr(from, 80));
  }
  return "";
}

std::string CheckSetSecret(std::string_view data) {
  WorkflowCommand cmd;
  if (!runkit::nats::DecodeCommand(data, cmd)) return "";
  std::vector<std::string> messages;
  if (auto broken = SetSecretHolds(std::move(cmd), messages); !broken.empty()) return broken;

  // The same inputs once more, as the metadata of a command at the reader's nesting limit: the
  // command object and "input_variables" are two of its levels.
  WorkflowCommand inputsOnly;
  if (!runkit::nats::DecodeCommand(data, inputsOnly)) return "";
  if (!inputsOnly.InputVariables.is_object()) return "";
  const int levels = runkit::nats::kMaxNestingDepth - 2 - Depth(inputsOnly.InputVariables);
  if (levels < 1) return "";
  const std::string deep = R"({"operation":"set_secret","input_variables":{"key":"k","value":"v",)"
                           R"("metadata":)" +
                           std::string(size_t(levels), '[') +
                           runkit::ToJSON(inputsOnly.InputVariables) +
                           std::string(size_t(levels), ']') + "}}";
  WorkflowCommand deepCmd;
  if (auto read = runkit::nats::DecodeCommand(deep, deepCmd); !read) {
    return "a command at the nesting limit is refused: " + read.error().message();
  }
  if (auto broken = SetSecretHolds(std::move(deepCmd), messages); !broken.empty()) {
    return "at the nesting limit: " + broken;
  }
  // The log shows the whole deep input.
  const std::string head =
      "handleSetSecret: input metadata: type=list value=" + std::string(size_t(levels), '[') +
      "map[";
  const std::string tail = std::string(size_t(levels), ']');
  if (messages.size() < 3 || !StartsWith(messages[2], head) || messages[2].size() < tail.size() ||
      messages[2].compare(messages[2].size() - tail.size(), tail.size(), tail) != 0) {
    return "the deep input is not logged whole";
  }
  return "";
}

std::string CheckBase64(std::string_view data) {
  const std::string encoded = service::EncodeBase64(data);
  if (encoded.size() != (data.size() + 2) / 3 * 4) return "encoding of the wrong length";
  auto round = service::DecodeBase64(encoded);
  if (!round || *round != data) return "encoding does not decode back";

  auto decoded = service::DecodeBase64(data);
  if (!decoded) {
    const std::string& m = decoded.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    if (!StartsWith(m, kPrefix)) return "unexpected error text: " + m;
    size_t offset = std::strtoull(m.c_str() + kPrefix.size(), nullptr, 10);
    if (offset > data.size()) return "error offset beyond the input: " + m;
    return "";
  }
  auto again = service::DecodeBase64(service::EncodeBase64(*decoded));
  if (!again || *again != *decoded) return "decoded bytes do not survive a round trip";
  size_t significant = 0;
  for (char c : data) significant += (c != '\r' && c != '\n');
  if (service::EncodeBase64(*decoded).size() != significant) return "decoded length mismatch";
  return "";
}

std::string CheckDuration(std::string_view data) {
  auto d = runkit::ParseDuration(data);
  if (d) {
    const std::string text = runkit::FormatDuration(*d);
    auto back = runkit::ParseDuration(text);
    if (!back || *back != *d) return "\"" + text + "\" does not parse back";
  } else if (!StartsWith(d.error().message(), "time: ")) {
    return "unexpected error text: " + d.error().message();
  }

  if (data.size() >= 8) {
    int64_t n = 0;
    std::memcpy(&n, data.data(), sizeof n);
    const std::chrono::nanoseconds any(n);
    const std::string text = runkit::FormatDuration(any);
    auto back = runkit::ParseDuration(text);
    if (!back) return "\"" + text + "\" is refused: " + back.error().message();
    if (*back != any) return fmt::format("\"{}\" reads back as {} not {}", text, back->count(), n);
  }
  return "";
}

std::string CheckConfig(std::string_view data) {
  config::Config a;
  config::Config b;
  config::Warnings warnings;
  auto sa = config::DecodeYAML(data, a);
  auto sb = config::DecodeYAML(data, b, &warnings);
  if (bool(sa) != bool(sb) || !(a == b)) return "decoding is not deterministic, or warned";
  for (const std::string& w : warnings) {
    if (!w.starts_with("line ") || w.find('\n') != std::string::npos) {
      return "a warning that is not one line naming its line: " + w;
    }
  }
  if (!sa && sa.error().message().empty()) return "failure without text";
  (void)a.Validate();

  // The first line as the value of an integer and a duration variable.
  std::string line(data.substr(0, std::min(data.find('\n'), data.size())));
  if (line.find('\0') != std::string::npos) return "";
  ::setenv("KEYSTREL_FUZZ_VALUE", line.c_str(), 1);
  int64_t parsed = config::getEnvAsInt("KEYSTREL_FUZZ_VALUE", -42);
  int64_t expected = -42;
  std::string_view digits = line;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::string text = (negative ? "-" : "") + std::string(digits);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) expected = v;
  }
  if (parsed != expected)
    return fmt::format("getEnvAsInt(\"{}\") = {}, not {}", line, parsed, expected);

  auto d = config::getEnvAsDuration("KEYSTREL_FUZZ_VALUE", std::chrono::nanoseconds(-42));
  auto want = runkit::ParseDuration(line);
  if (d != (want ? *want : std::chrono::nanoseconds(-42))) return "getEnvAsDuration disagrees";
  ::unsetenv("KEYSTREL_FUZZ_VALUE");
  return "";
}

std::string CheckRequestReader(std::string_view data) {
  if (data.empty()) return "";
  const size_t piece = size_t(static_cast<unsigned char>(data[0]) % 17) + 1;
  const std::string_view stream = data.substr(1);
  std::string broken;
  auto whole = ReadStream(stream, 0, true, broken);
  auto pieces = ReadStream(stream, piece, true, broken);
  auto dropped = ReadStream(stream, piece, false, broken);
  if (!broken.empty()) return broken;
  if (whole.size() != pieces.size()) return "a different number of requests in pieces";
  if (whole.size() != dropped.size()) return "a different number of requests, bodies dropped";
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].text != pieces[i].text) {
      return fmt::format("request {} reads {:?} whole, {:?} in pieces", i, whole[i].text,
                         pieces[i].text);
    }
    if (!whole[i].done) {
      if (dropped[i].text != whole[i].text) return "dropping bodies changed a refusal";
      continue;
    }
    if (!dropped[i].done) return "dropping bodies refused a request";
    if (!dropped[i].request.Body.empty()) return "a dropped body reached the request";
    HttpRequest r = whole[i].request;
    r.Body.clear();
    if (Describe(r, {}, false) != Describe(dropped[i].request, {}, false)) {
      return "dropping the body changed the request";
    }
    // The request written out plainly reads back the same, unless that form is over a limit
    // the original was not (CRLF for LF, a length for chunks, a blank after each colon).
    const std::string plain = Plain(whole[i].request);
    if (plain.size() > kFuzzLimits.MaxRequestBytes ||
        plain.size() - whole[i].request.Body.size() > kFuzzLimits.MaxHeadBytes) {
      continue;
    }
    std::string again;
    auto back = ReadStream(plain, 0, true, again);
    if (back.empty() || !back[0].done) return "the plain form is refused: " + back[0].text;
    const HttpRequest& b = back[0].request;
    if (b.Method != whole[i].request.Method || b.Target != whole[i].request.Target ||
        b.Path != whole[i].request.Path || b.Query != whole[i].request.Query ||
        b.Body != whole[i].request.Body) {
      return "the plain form reads back differently";
    }
  }
  return "";
}

std::string CheckParseURL(std::string_view data) {
  auto a = runkit::ParseURL(data);
  auto b = runkit::ParseURL(data);
  if (bool(a) != bool(b)) return "ParseURL is not deterministic";
  if (!a) {
    static constexpr std::string_view kErrors[] = {
        "net/url: invalid control character in URL",
        "invalid URL escape ",
        "missing protocol scheme",
        "first path segment in URL cannot contain colon",
        "invalid port ",
        "invalid character ",
        "missing ']' in host",
        "net/url: invalid userinfo",
    };
    const std::string& m = a.error().message();
    for (std::string_view e : kErrors) {
      if (StartsWith(m, e)) return "";
    }
    return "undocumented error: " + m;
  }
  for (unsigned char c : data) {
    if (c < 0x20 || c == 0x7F) return "a control byte was accepted";
  }
  if (a->scheme != b->scheme || a->host != b->host || a->path != b->path || a->query != b->query ||
      a->fragment != b->fragment) {
    return "ParseURL is not deterministic";
  }
  (void)a->Hostname();
  (void)a->Port();
  (void)a->EscapedPath();

  auto parts = runkit::telemetry::ParseURL(data);
  if (!parts) return "";
  if (parts->scheme != "http" && parts->scheme != "https") return "a scheme other than http(s)";
  if (parts->host.empty()) return "an empty host";
  if (parts->port < 1 || parts->port > 65535) return "a port out of range";
  if (!parts->path.empty() && parts->path.front() != '/') return "a path without its slash";
  const std::string again = parts->WithoutQuery();
  auto back = runkit::telemetry::ParseURL(again);
  if (!back) return "\"" + again + "\" is refused";
  if (back->scheme != parts->scheme || back->host != parts->host || back->port != parts->port ||
      back->explicitPort != parts->explicitPort || back->path != parts->path ||
      !back->query.empty() || !back->userinfo.empty()) {
    return "\"" + again + "\" reads back to other parts";
  }
  return "";
}

std::string CheckBaggage(std::string_view data) {
  using runkit::telemetry::Baggage;
  const Baggage parsed = runkit::telemetry::ParseBaggage(data);
  const auto& members = parsed.Members();
  if (members.size() > runkit::telemetry::kMaxBaggageMembers) return "too many members";
  std::set<std::string> keys;
  for (const Baggage::Member& m : members) {
    if (!runkit::IsHttpToken(m.key)) return "a key that is not a token: " + m.key;
    if (!keys.insert(m.key).second) return "a key twice: " + m.key;
    if (!ValidUTF8(m.value)) return "a value that is not UTF-8";
  }
  const std::string text = runkit::telemetry::FormatBaggage(parsed);
  if (text.size() > runkit::telemetry::kMaxBaggageBytes) return "formatted over the limit";
  const Baggage back = runkit::telemetry::ParseBaggage(text);
  if (text.size() == 0 && !members.empty()) return "members lost in formatting";
  if (back.Members() != members) return "\"" + text + "\" reads back to other members";
  return "";
}

std::string CheckTraceState(std::string_view data) {
  auto normal = runkit::telemetry::NormalizeTraceState(data);
  if (!normal) return "";
  // Values may hold blanks, but no member begins or ends with one.
  if (normal->find('\t') != std::string::npos || normal->starts_with(' ') ||
      normal->ends_with(' ') || normal->find(" ,") != std::string::npos ||
      normal->find(", ") != std::string::npos) {
    return "blanks kept around members";
  }
  size_t members =
      normal->empty() ? 0 : size_t(std::count(normal->begin(), normal->end(), ',')) + 1;
  if (members > 32) return "more than 32 members";
  std::set<std::string> keys;
  for (std::string_view rest = *normal; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view member = rest.substr(0, comma);
    if (!keys.insert(std::string(member.substr(0, member.find('=')))).second) return "a key twice";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto again = runkit::telemetry::NormalizeTraceState(*normal);
  if (!again || *again != *normal) return "\"" + *normal + "\" does not normalize to itself";
  return "";
}

}  // namespace keystrel::fuzz
