#include "runkit/base/url.h"

#include <algorithm>

#include "runkit/base/ascii.h"
#include "runkit/base/integer.h"
#include "runkit/base/percent.h"
#include "runkit/base/quote.h"

namespace runkit {
namespace {

bool IsHex(char c) { return HexDigitValue(c) >= 0; }
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only kHost changes what Unescape accepts; kPath and kFragment decode alike.
enum class Part { kPath, kHost, kFragment };

bool InSet(unsigned char c, std::string_view set) {
  return set.find(char(c)) != std::string_view::npos;
}

// True when byte `c` must be percent-encoded in a path.
bool PathNeedsEscape(unsigned char c) { return !IsAlnum(c) && !InSet(c, "-_.~$&+,/:;=@"); }

// True when byte `c` (ASCII) may not appear in a host name.
bool HostForbids(unsigned char c) { return !IsAlnum(c) && !InSet(c, "!$&'()*+,;=:[]<>\"-_.~"); }

// Checks the escapes of one part and returns its decoded bytes.
Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      // The length test comes first so that no digit is read past the end: "a%4" fails with i = 1,
      // as i + 2 equals the size.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // In a host, escapes are only for non-ASCII bytes, and "%25" for IPv6 zones.
      if (part == Part::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80: "%41" fails, "%C3" passes.
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 3;
      continue;
    }
    if (part == Part::kHost && c < 0x80 && HostForbids(c)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out += char(c);
    ++i;
  }
  return out;
}

// True when `s` holds only bytes a path may carry as they are (escapes included).
bool PathIsValidEncoding(std::string_view s) {
  // A "%" passes without a look at its digits; ParseURL has already run Unescape over the same
  // text.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = ch;
    return InSet(c, "!$&'()*+,;=:@[]%") || !PathNeedsEscape(c);
  });
}

std::string EscapePath(std::string_view decoded) {
  return PercentEncode(decoded, [](unsigned char c) { return !PathNeedsEscape(c); });
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const unsigned char c = ch;
    if (IsAlnum(c)) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(char(c)) != std::string_view::npos;
  });
}

Status CheckHost(std::string_view host) {
  // Colons inside brackets belong to the address, so the port is sought only after the "]":
  // "[::1]:80" gives ":80".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quote(port) + " after host");
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quote(port) + " after host");
  }
  // Decoding serves only as a check here; the result is dropped and ParseURL stores the host as
  // written.
  if (auto decoded = Unescape(host, Part::kHost); !decoded) return Fail(decoded.error());
  return Ok();
}

// The scheme and the rest, or no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none; ParseURL then refuses it for its
      // colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{AsciiLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

// Go's splitHostPort: the port is what follows the last ":" when it is digits only.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  std::string_view port;
  // The port goes first so that "]" becomes the last character: "[::1]:80" turns into "[::1]",
  // then "::1". A bare "[::1]" keeps its colons, since "1]" is not digits only.
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

// The view points into `host`, so it holds only while this URL lives and `host` is unchanged.
std::string_view URL::Hostname() const { return SplitHostPort(host).first; }

std::string_view URL::Port() const { return SplitHostPort(host).second; }

std::optional<int> PortNumber(std::string_view digits) {
  std::optional<uint64_t> port = digits.size() <= 5 ? ParseUint64(digits) : std::nullopt;
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return int(*port);
}

std::string URL::EscapedPath() const {
  return PathIsValidEncoding(rawPath) ? rawPath : EscapePath(path);
}

Result<URL> ParseURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("net/url: invalid control character in URL");
  }
  URL url;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment) return Fail(fragment.error());
    url.fragment = std::move(*fragment);
    raw = raw.substr(0, hash);
  }

  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  url.scheme = split->first;
  std::string_view rest = split->second;

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return Fail("net/url: invalid userinfo");
      url.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (auto st = CheckHost(host); !st) return Fail(st.error());
    url.hasAuthority = true;
    url.host = std::string(host);
  }

  auto decoded = Unescape(rest, Part::kPath);
  if (!decoded) return Fail(decoded.error());
  url.rawPath = std::string(rest);
  url.path = std::move(*decoded);
  return url;
}

}  // namespace runkit
