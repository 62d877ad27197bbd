#include "runkit/server/request_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "runkit/base/ascii.h"
#include "runkit/base/integer.h"
#include "runkit/base/percent.h"
#include "runkit/base/split.h"

namespace runkit::server {
namespace {

// A chunk's size line with its extensions; no client needs more.
constexpr size_t kMaxChunkLine = 1024;

bool ListHas(std::string_view value, std::string_view element) {
  for (std::string_view item : SplitList(value)) {
    if (EqualFoldAscii(item, element)) return true;
  }
  return false;
}

bool IsTokenChar(char c) { return IsHttpToken(std::string_view(&c, 1)); }

// A control byte other than the tab that field values and chunk extensions may hold.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

RequestReader::RequestReader(RequestLimits limits, BodyFilter keepsBody)
    : limits_(limits), filter_(std::move(keepsBody)) {}

size_t RequestReader::Feed(std::string_view bytes) {
  size_t taken = 0;
  while (state_ == State::kNeedMore && taken < bytes.size()) {
    std::string_view rest = bytes.substr(taken);
    switch (step_) {
      case Step::kLeading:
        taken += feedLeading(rest);
        break;
      case Step::kHead:
        taken += feedHead(rest);
        break;
      case Step::kLength:
        taken += feedLength(rest);
        break;
      case Step::kChunkSize:
        taken += feedChunkSize(rest);
        break;
      case Step::kChunkData:
        taken += feedChunkData(rest);
        break;
      case Step::kChunkEnd:
        taken += feedChunkEnd(rest);
        break;
      case Step::kTrailers:
        taken += feedTrailers(rest);
        break;
      case Step::kEnd:
        return taken;
    }
  }
  return taken;
}

bool RequestReader::WantsContinue() const {
  return wantsContinue_ && HeadRead() && state_ == State::kNeedMore;
}

size_t RequestReader::Held() const {
  size_t fields = request_.Method.size() + request_.Target.size() + request_.Path.size() +
                  request_.Query.size() + request_.Body.size();
  return head_.size() + line_.size() + fields + headerBytes_;
}

HttpRequest RequestReader::TakeRequest() {
  headerBytes_ = 0;
  return std::move(request_);
}

void RequestReader::Reset() {
  RequestReader next(limits_, std::move(filter_));
  *this = std::move(next);
}

bool RequestReader::fits(size_t n, int status) {
  if (n <= limits_.MaxRequestBytes - total_) return true;
  fail(status);
  return false;
}

bool RequestReader::headFits(size_t n) {
  if (n <= limits_.MaxHeadBytes - std::min(total_, limits_.MaxHeadBytes)) return fits(n, 431);
  fail(431);
  return false;
}

void RequestReader::fail(int status) {
  failStatus_ = status;
  state_ = State::kFailed;
  step_ = Step::kEnd;
}

void RequestReader::finish() {
  state_ = State::kDone;
  step_ = Step::kEnd;
}

// Blank lines before a request line are to be ignored; they count as head bytes.
size_t RequestReader::feedLeading(std::string_view bytes) {
  size_t blanks = std::min(bytes.find_first_not_of("\r\n"), bytes.size());
  if (!headFits(blanks)) return blanks;
  total_ += blanks;
  if (blanks < bytes.size()) step_ = Step::kHead;
  return blanks;
}

// Takes the head's bytes line by line (a line ends in LF, with an optional CR before it) up to
// the empty line, looking at each byte once here and once more in parseHead.
size_t RequestReader::feedHead(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + taken, '\n', bytes.size() - taken);
    size_t end = nl ? size_t(static_cast<const char*>(nl) - bytes.data()) + 1 : bytes.size();
    size_t n = end - taken;
    if (!headFits(n)) return taken;
    head_.append(bytes.substr(taken, n));
    total_ += n;
    taken = end;
    if (nl == nullptr) break;
    std::string_view line(head_.data() + lineStart_, head_.size() - lineStart_ - 1);
    lineStart_ = head_.size();
    if (line.empty() || line == "\r") {
      if (int status = parseHead(); status != 0) {
        fail(status);
        return taken;
      }
      std::string().swap(head_);
      startBody();
      return taken;
    }
  }
  return taken;
}

void RequestReader::startBody() {
  switch (body_) {
    case Body::kNone:
      return finish();
    case Body::kLength:
      step_ = Step::kLength;
      if (keepsBody_) request_.Body.reserve(size_t(left_));
      return;
    case Body::kChunked:
      step_ = Step::kChunkSize;
      return;
  }
}

size_t RequestReader::feedLength(std::string_view bytes) {
  size_t n = size_t(std::min<uint64_t>(left_, bytes.size()));
  if (!fits(n, 413)) return 0;
  if (keepsBody_) request_.Body.append(bytes.substr(0, n));
  total_ += n;
  left_ -= n;
  if (left_ == 0) finish();
  return n;
}

size_t RequestReader::feedChunkSize(std::string_view bytes) {
  size_t nl = bytes.find('\n');
  size_t n = nl == std::string_view::npos ? bytes.size() : nl + 1;
  // Whichever limit the line passes first decides, however the bytes were split.
  size_t lineRoom = kMaxChunkLine - line_.size();
  size_t requestRoom = limits_.MaxRequestBytes - total_;
  if (n > lineRoom || n > requestRoom) {
    fail(lineRoom <= requestRoom ? 400 : 413);
    return 0;
  }
  line_.append(bytes.substr(0, n));
  total_ += n;
  if (nl != std::string_view::npos) chunkSizeLine();
  return n;
}

// Reads the size line in line_ (its LF included): hex digits, then optional extensions after
// ";", which are dropped. Blanks around the size are allowed; a CR anywhere but before the LF,
// or any other control byte, is not.
void RequestReader::chunkSizeLine() {
  std::string_view line(line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (unsigned char c : line) {
    if (IsControl(c)) return fail(400);
  }
  std::string_view digits = TrimBlanks(line.substr(0, line.find(';')));
  std::optional<uint64_t> size = ParseUint64(digits, 16);
  if (!size) return fail(400);
  line_.clear();
  if (*size == 0) {
    step_ = Step::kTrailers;
    trailerLength_ = 0;
    trailerValue_ = false;
    sawCR_ = false;
    return;
  }
  if (*size > limits_.MaxRequestBytes - total_) return fail(413);
  left_ = *size;
  step_ = Step::kChunkData;
}

size_t RequestReader::feedChunkData(std::string_view bytes) {
  size_t n = size_t(std::min<uint64_t>(left_, bytes.size()));
  if (!fits(n, 413)) return 0;
  if (keepsBody_) request_.Body.append(bytes.substr(0, n));
  total_ += n;
  left_ -= n;
  if (left_ == 0) {
    step_ = Step::kChunkEnd;
    sawCR_ = false;
  }
  return n;
}

// A chunk's bytes end in CRLF, or a bare LF.
size_t RequestReader::feedChunkEnd(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    char c = bytes[taken];
    if (!fits(1, 413)) return taken;
    if (c == '\r' && !sawCR_) {
      sawCR_ = true;
    } else if (c == '\n') {
      step_ = Step::kChunkSize;
      ++total_;
      return taken + 1;
    } else {
      fail(400);
      return taken;
    }
    ++total_;
    ++taken;
  }
  return taken;
}

// Trailer fields are read as header fields are (a token, ":", a value without control bytes;
// no folded lines, no bare CR) and dropped, up to the empty line that ends the request.
size_t RequestReader::feedTrailers(std::string_view bytes) {
  size_t allowed = std::min(bytes.size(), limits_.MaxRequestBytes - total_);
  for (size_t i = 0; i < allowed; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    ++total_;
    if (sawCR_ && c != '\n') {
      fail(400);
      return i + 1;
    }
    if (c == '\n') {
      if (trailerLength_ == 0) {
        finish();
        return i + 1;
      }
      if (!trailerValue_) {
        fail(400);
        return i + 1;
      }
      trailerLength_ = 0;
      trailerValue_ = false;
      sawCR_ = false;
      continue;
    }
    if (c == '\r') {
      sawCR_ = true;
      continue;
    }
    if (badTrailerByte(c)) {
      fail(400);
      return i + 1;
    }
    if (c == ':') trailerValue_ = true;
    ++trailerLength_;
  }
  if (allowed < bytes.size()) fail(413);
  return allowed;
}

bool RequestReader::badTrailerByte(unsigned char c) const {
  if (trailerValue_) return IsControl(c);
  if (c == ':') return trailerLength_ == 0;
  return !IsTokenChar(char(c));
}

// Parses the request line and the header fields in head_; 0, or the status of the refusal.
int RequestReader::parseHead() {
  std::string_view head(head_);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return 400;
    lines.push_back(line);
    head.remove_prefix(nl + 1);
  }
  lines.pop_back();  // the empty line
  if (int status = parseRequestLine(lines.front()); status != 0) return status;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (int status = parseHeader(lines[i]); status != 0) return status;
  }
  return parseFraming();
}

int RequestReader::parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsHttpToken(method) || target.empty()) return 400;
  for (unsigned char c : target) {
    if (c < 0x21 || c == 0x7F) return 400;
  }
  if (version == "HTTP/1.1") {
    http10_ = false;
  } else if (version == "HTTP/1.0") {
    http10_ = true;
  } else {
    bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") &&
                      std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                      std::isdigit(static_cast<unsigned char>(version[7]));
    return wellFormed ? 505 : 400;
  }
  request_.Method = std::string(method);
  request_.Target = std::string(target);
  return parseTarget(target);
}

int RequestReader::parseTarget(std::string_view target) {
  // The absolute form names the server as well; the route is its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFoldAscii(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (target.front() == '?') return 400;
      break;
    }
  }
  size_t question = target.find('?');
  if (question != std::string_view::npos) {
    request_.Query = std::string(target.substr(question + 1));
    target = target.substr(0, question);
  }
  std::optional<std::string> path = PercentDecode(target);
  if (!path) return 400;
  request_.Path = std::move(*path);
  return 0;
}

int RequestReader::parseHeader(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  std::string_view name = line.substr(0, colon);
  if (!IsHttpToken(name)) return 400;  // also a folded line or a blank before the colon
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (unsigned char c : value) {
    if (IsControl(c)) return 400;
  }
  request_.Headers.emplace_back(AsciiLower(name), std::string(value));
  headerBytes_ += name.size() + value.size();
  return 0;
}

// Body framing, keep-alive and Expect, from the headers.
int RequestReader::parseFraming() {
  std::string transferCoding;
  std::optional<uint64_t> length;
  std::string connection;
  for (const auto& [name, value] : request_.Headers) {
    if (name == "transfer-encoding") {
      transferCoding += transferCoding.empty() ? value : "," + value;
    } else if (name == "content-length") {
      std::vector<std::string_view> items = SplitList(value);
      if (items.empty()) return 400;
      for (std::string_view item : items) {
        std::optional<uint64_t> n = ParseUint64(item);
        if (!n || (length && *length != *n)) return 400;
        length = n;
      }
    } else if (name == "connection") {
      connection += "," + value;
    } else if (name == "expect") {
      wantsContinue_ = !http10_ && EqualFoldAscii(value, "100-continue");
    }
  }
  framing_.Head = request_.Method == "HEAD";
  framing_.Close = http10_ ? !ListHas(connection, "keep-alive") : ListHas(connection, "close");
  framing_.KeepAliveHeader = http10_ && !framing_.Close;

  if (!transferCoding.empty()) {
    std::vector<std::string_view> codings = SplitList(transferCoding);
    if (http10_ || codings.empty() || !EqualFoldAscii(codings.back(), "chunked")) return 400;
    body_ = Body::kChunked;
    // A length beside a transfer coding is a sign of a message meant to be read two ways:
    // this one is read by its chunks and the connection is not trusted any further.
    if (length) framing_.Close = true;
  } else if (length && *length > 0) {
    // Refused before a byte of it is read.
    if (*length > limits_.MaxRequestBytes - total_) return 413;
    body_ = Body::kLength;
    left_ = *length;
  }
  if (body_ == Body::kNone) wantsContinue_ = false;
  keepsBody_ = !filter_ || filter_(request_);
  return 0;
}

}  // namespace runkit::server
