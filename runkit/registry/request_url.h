// How the registry client turns a URL text into the URL it sends. The engine URL and the
// service name are joined as plain text, so the result is checked here the way the engine's
// own HTTP clients check a URL: parse errors mean the request cannot be built, a missing or
// unsupported scheme or a missing host mean it cannot be sent.
#pragma once

#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace runkit::registry {

struct RequestURL {
  std::string scheme;  // lower case; "" when the text has none
  std::string host;    // host and port as written; "" when there is no authority
  std::string wire;    // the URL to send: the path percent-encoded where it must be, no fragment
};

// Parses `raw`. Errors (the text only, without the URL):
//   "net/url: invalid control character in URL"   a byte below 0x20, or 0x7f
//   "invalid URL escape \"%zz\""                   a "%" without two hex digits (path, host,
//                                                 fragment)
//   "missing protocol scheme"                      the text starts with ":"
//   "first path segment in URL cannot contain colon"
//   "invalid port \":x\" after host", "invalid character \" \" in host name",
//   "missing ']' in host", "net/url: invalid userinfo"
// A path that holds bytes not allowed in a URL path (a blank, '"', '<', non-ASCII, ...) is
// sent percent-encoded; a path that is already valid is sent exactly as written, with its
// double slashes and escapes.
Result<RequestURL> ParseRequestURL(std::string_view raw);

// Whether `url` can be sent over HTTP: "unsupported protocol scheme \"<scheme>\"" for any
// scheme but http and https, "http: no Host in request URL" without a host.
Status CheckSendable(const RequestURL& url);

}  // namespace runkit::registry
