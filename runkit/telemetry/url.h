// The parts of an absolute http or https URL that tracing needs: the collector endpoint and the
// url.full, server.address and server.port of HTTP client spans.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runkit::telemetry {

struct URLParts {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // "user:password", or "" (never shown or recorded)
  std::string host;      // without IPv6 brackets
  int port = 0;          // the explicit port, or 80 / 443
  bool explicitPort = false;
  std::string path;   // "" or starting with "/"
  std::string query;  // after "?", without the fragment

  // scheme://host[:port]path, without credentials, query or fragment.
  std::string WithoutQuery() const;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]" with scheme http or https
// (any letter case), a non-empty host and, when a port is written, a port of 1 to 65535;
// nullopt for anything else, and for any text runkit::ParseURL refuses.
std::optional<URLParts> ParseURL(std::string_view url);

}  // namespace runkit::telemetry
