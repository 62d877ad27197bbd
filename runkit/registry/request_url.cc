#include "runkit/registry/request_url.h"

#include "runkit/base/quote.h"
#include "runkit/base/url.h"

namespace runkit::registry {

Result<RequestURL> ParseRequestURL(std::string_view raw) {
  Result<URL> parsed = ParseURL(raw);
  if (!parsed) return Fail(parsed.error());
  const std::string_view withoutFragment = raw.substr(0, raw.find('#'));
  RequestURL url;
  url.scheme = parsed->scheme;
  url.host = parsed->host;
  if (!parsed->scheme.empty() && !parsed->hasAuthority && !parsed->rawPath.starts_with("/")) {
    url.wire = std::string(withoutFragment);  // opaque: nothing to re-encode, no host to send to
    return url;
  }
  std::string wire = parsed->scheme.empty() ? "" : parsed->scheme + ":";
  if (parsed->hasAuthority) {
    wire += "//";
    if (parsed->userinfo) wire += *parsed->userinfo + "@";
    wire += parsed->host;
  }
  wire += parsed->EscapedPath();
  if (parsed->query) wire += "?" + *parsed->query;
  url.wire = std::move(wire);
  return url;
}

Status CheckSendable(const RequestURL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail("unsupported protocol scheme " + Quote(url.scheme));
  }
  if (url.host.empty()) return Fail("http: no Host in request URL");
  return Ok();
}

}  // namespace runkit::registry
