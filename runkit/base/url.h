// URLs read the way Go's net/url reads them (the engine and Vault are Go programs, and the URLs
// keystrel is given are theirs to interpret), for the registry's requests and the tracing
// endpoints and spans.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace runkit {

// The parts of a URL text. Parts "as written" keep their escapes.
struct URL {
  std::string scheme;  // lower case; "" when the text has none
  // For "scheme:rest" where rest does not start with "/" ("localhost:8080/api"): the rest
  // before any "?", as written; "" otherwise. An opaque URL has no authority and no path.
  std::string opaque;
  bool hasAuthority = false;            // the text had "//" and an authority (maybe empty)
  std::optional<std::string> userinfo;  // before the last "@" of the authority, as written
  std::string host;                     // host and port as written ("[::1]:80"); "" without
  std::string rawPath;                  // as written; "" or "/..." when there is an authority
  std::string path;                     // rawPath decoded
  std::optional<std::string> query;     // after the first "?", as written, without fragment
  std::string fragment;                 // after the first "#", decoded

  // The host without its port and without IPv6 brackets ("::1" for "[::1]:80").
  std::string_view Hostname() const;
  // The port's digits, or "" when the host names none ("" for "host:" as well).
  std::string_view Port() const;
  // rawPath when it is a valid encoding of a path; otherwise `path` percent-encoded where a
  // path must be (a blank as "%20", non-ASCII bytes as "%XX" each).
  std::string EscapedPath() const;
};

// Parses `raw`. Errors (the text only, without the URL):
//   "net/url: invalid control character in URL"   a byte below 0x20, or 0x7f
//   "invalid URL escape \"%zz\""                   a "%" without two hex digits (path, host,
//                                                 fragment), or an escape of an ASCII byte in
//                                                 a host other than "%25"
//   "missing protocol scheme"                      the text starts with ":"
//   "first path segment in URL cannot contain colon"
//   "invalid port \":x\" after host", "invalid character \" \" in host name",
//   "missing ']' in host", "net/url: invalid userinfo"
// The query is not checked. A text without "//" after its scheme has no authority; without a
// scheme, "///x" is a path.
Result<URL> ParseURL(std::string_view raw);

// `digits` (a URL's Port()) as a TCP port from 1 to 65535, written with at most five digits;
// nullopt for anything else (empty, zero, too large, or not digits alone).
std::optional<int> PortNumber(std::string_view digits);

}  // namespace runkit
