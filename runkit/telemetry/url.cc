#include "runkit/telemetry/url.h"

#include <cctype>

#include "runkit/base/ascii.h"
namespace runkit::telemetry {

std::string URLParts::WithoutQuery() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port) out += ":" + std::to_string(port);
  out += path;
  return out;
}

std::optional<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = AsciiLower(url.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);

  size_t fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      u.explicit_port = true;
    }
  } else {
    size_t pc = authority.find(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      u.explicit_port = true;
    }
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '@') return std::nullopt;
  }
  if (u.explicit_port) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    u.port = p;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  return u;
}

}  // namespace runkit::telemetry
