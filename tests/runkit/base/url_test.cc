// URL texts split into their parts the way Go's net/url splits them; the error texts are
// pinned by the registry's request URL tests, which read URLs through this parser.
#include "runkit/base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit {
namespace {

TEST(URLTest, SplitsATextIntoItsParts) {
  struct Case {
    std::string raw;
    std::string scheme, opaque;
    bool has_authority;
    std::optional<std::string> userinfo;
    std::string host, raw_path, path;
    std::optional<std::string> query;
    std::string fragment;
  } cases[] = {
      {"HTTPS://u:p%40w@Vault:8200/v1/a%2Fb?x=1#top", "https", "", true, "u:p%40w", "Vault:8200",
       "/v1/a%2Fb", "/v1/a/b", "x=1", "top"},
      {"http://e", "http", "", true, std::nullopt, "e", "", "", std::nullopt, ""},
      {"http://@e/?", "http", "", true, "", "e", "/", "/", "", ""},
      {"http:///api", "http", "", true, std::nullopt, "", "/api", "/api", std::nullopt, ""},
      {"http://[::1]:4318/v1", "http", "", true, std::nullopt, "[::1]:4318", "/v1", "/v1",
       std::nullopt, ""},
      {"localhost:8080/api?q", "localhost", "8080/api", false, std::nullopt, "", "", "", "q", ""},
      {"mailto:a@b", "mailto", "a@b", false, std::nullopt, "", "", "", std::nullopt, ""},
      {"/a/b%20c", "", "", false, std::nullopt, "", "/a/b%20c", "/a/b c", std::nullopt, ""},
      {"///x", "", "", false, std::nullopt, "", "///x", "///x", std::nullopt, ""},
      {"//h/x", "", "", true, std::nullopt, "h", "/x", "/x", std::nullopt, ""},
      {"a/b#f%20g", "", "", false, std::nullopt, "", "a/b", "a/b", std::nullopt, "f g"},
      {"http://e/a?x=%zz y#", "http", "", true, std::nullopt, "e", "/a", "/a", "x=%zz y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->hasAuthority, c.has_authority);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->rawPath, c.raw_path);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string raw, hostname, port;
  } cases[] = {
      {"http://e", "e", ""},
      {"http://e:8200", "e", "8200"},
      {"http://e:", "e", ""},
      {"http://[::1]", "::1", ""},
      {"http://[::1]:80", "::1", "80"},
      {"http://u:1@e:9", "e", "9"},  // the userinfo's colon is not the port's
      {"http:///x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(URLTest, EscapedPathKeepsAValidPathAndEncodesAnyOther) {
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"http://e//a/b%2Fc", "//a/b%2Fc"},
      {"http://e/a!$'()*+,;=:@[]", "/a!$'()*+,;=:@[]"},
      {"http://e/my service", "/my%20service"},
      {"http://e/caf\xc3\xa9", "/caf%C3%A9"},
      {"http://e/a b%41!", "/a%20bA%21"},  // re-encoded from the decoded form
      {"http://e", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->EscapedPath(), c.escaped);
  }
}

TEST(URLTest, RefusesWhatGoRefuses) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"http://e/\t", "net/url: invalid control character in URL"},
      {"http://e/#%zz", "invalid URL escape \"%zz\""},
      {"http://e%2e/", "invalid URL escape \"%2e\""},
      {"http://[fe80::1%25en0]/", ""},  // "%25" is the one ASCII escape a host may hold
      {"http://e\xc3%A9/", ""},
      {"::", "missing protocol scheme"},
      {"a:b", ""},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://e:8x", "invalid port \":8x\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://e<f>/", ""},
      {"http://e^f/", "invalid character \"^\" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a b@e/", "net/url: invalid userinfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    EXPECT_EQ(u ? "" : u.error().message(), c.want);
  }
}

}  // namespace
}  // namespace runkit
