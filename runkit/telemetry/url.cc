#include "runkit/telemetry/url.h"

#include "runkit/base/url.h"

namespace runkit::telemetry {

std::string URLParts::WithoutQuery() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) out += ":" + std::to_string(port);
  out += path;
  return out;
}

std::optional<URLParts> ParseURL(std::string_view url) {
  Result<URL> parsed = runkit::ParseURL(url);
  if (!parsed || !parsed->hasAuthority) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  URLParts u;
  u.scheme = parsed->scheme;
  u.userinfo = parsed->userinfo.value_or("");
  u.host = std::string(parsed->Hostname());
  // Only a bracketed (IPv6) host holds a colon; "host:" names no port and is refused.
  const bool bracketed = parsed->host.starts_with('[');
  if (u.host.empty() || (!bracketed && u.host.find(':') != std::string::npos)) return std::nullopt;
  // The URL reader takes "[[x]" as a bracketed "[x", which WithoutQuery could not write back.
  if (u.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  u.explicitPort = parsed->host.size() > (bracketed ? parsed->host.find(']') + 1 : u.host.size());
  if (u.explicitPort) {
    std::optional<int> port = PortNumber(parsed->Port());
    if (!port) return std::nullopt;
    u.port = *port;
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  u.path = parsed->rawPath;
  u.query = parsed->query.value_or("");
  return u;
}

}  // namespace runkit::telemetry
