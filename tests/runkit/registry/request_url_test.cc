/*
 * Table-driven tests for turning raw text into a request URL with ParseRequestURL and for judging
 * the result with CheckSendable. The tables separate text that parses and keeps its spelling, text
 * that parses but has its path re-encoded, and text that is refused with an exact message. The
 * last test chains the two calls: a URL must parse first, and only then is it asked whether it can
 * be sent, so a relative path passes the first step and fails the second.
 */
#include "runkit/registry/request_url.h"

#include <gtest/gtest.h>

namespace runkit::registry {
namespace {

TEST(RequestURLTest, KeepsValidURLsAsWritten) {
  // The expected wire form differs from the raw text in two rows: an upper-case scheme is lowered
  // while the host keeps its case, and "#frag" is dropped. The %zz row parses because the bad
  // escape stands in the query; the same escape in a path is an error in the rejection table.
  struct Case {
    std::string_view raw;
    const char* wire;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"http://e:8080/api/v1/registry/services", "http://e:8080/api/v1/registry/services", "http",
       "e:8080"},
      {"http://e//api/v1/x", "http://e//api/v1/x", "http", "e"},
      {"HTTPS://E/a", "https://E/a", "https", "E"},
      {"http://e/a/b%2Fc/heartbeat", "http://e/a/b%2Fc/heartbeat", "http", "e"},
      {"http://e/a!b$c'(d)*+,;=:@[x]/", "http://e/a!b$c'(d)*+,;=:@[x]/", "http", "e"},
      {"http://u:p@e/a", "http://u:p@e/a", "http", "e"},
      {"http://[::1]:80/a", "http://[::1]:80/a", "http", "[::1]:80"},
      {"http://e/a?x=%zz y", "http://e/a?x=%zz y", "http", "e"},
      {"http://e/a#frag", "http://e/a", "http", "e"},
      {"/api/v1/registry/services", "/api/v1/registry/services", "", ""},
      {"localhost:8080/api", "localhost:8080/api", "localhost", ""},
      {"http:///api", "http:///api", "http", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    auto got = ParseRequestURL(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->wire, c.wire);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
  }
}

TEST(RequestURLTest, EncodesPathsThatAreNotValidURLPaths) {
  // In the last row the blank forces re-encoding, so the path is first decoded: "%41" becomes a
  // plain "A", and "!" comes out as "%21" although it is kept as written in a path that needs no
  // encoding.
  struct Case {
    std::string_view raw;
    const char* wire;
  } cases[] = {
      {"http://e/services/my service/heartbeat", "http://e/services/my%20service/heartbeat"},
      {"http://e/s/caf\xc3\xa9", "http://e/s/caf%C3%A9"},
      {"http://e/s/a\"b<c>", "http://e/s/a%22b%3Cc%3E"},
      // Once the path must be re-encoded, it is encoded from its decoded form.
      {"http://e/s/a b%41!", "http://e/s/a%20bA%21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    auto got = ParseRequestURL(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->wire, c.wire);
  }
}

TEST(RequestURLTest, RejectsUnparsableURLs) {
  struct Case {
    std::string_view raw;
    const char* want;
  } cases[] = {
      {"http://e/a\nb", "net/url: invalid control character in URL"},
      {"http://e/a\x7f", "net/url: invalid control character in URL"},
      {std::string_view("http://e/\0", 10), "net/url: invalid control character in URL"},
      {"http://e/a%zz/heartbeat", "invalid URL escape \"%zz\""},
      {"http://e/a%4", "invalid URL escape \"%4\""},
      {"http://e/a%", "invalid URL escape \"%\""},
      {"http://e/a#%g1", "invalid URL escape \"%g1\""},
      {"http://e%41/a", "invalid URL escape \"%41\""},
      {":8080/api", "missing protocol scheme"},
      {"_x:y/c", "first path segment in URL cannot contain colon"},
      {"1a:b/c", "first path segment in URL cannot contain colon"},
      {"http://e:abc/a", "invalid port \":abc\" after host"},
      {"http://e f/a", "invalid character \" \" in host name"},
      {"http://[::1/a", "missing ']' in host"},
      {"http://u{s@e/a", "net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    auto got = ParseRequestURL(c.raw);
    ASSERT_FALSE(got.has_value()) << got->wire;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(RequestURLTest, OnlyHTTPWithAHostCanBeSent) {
  struct Case {
    std::string_view raw;
    const char* want;  // "" when sendable
  } cases[] = {
      {"http://e/a", ""},
      {"https://e/a", ""},
      {"/api/v1/registry/services", "unsupported protocol scheme \"\""},
      {"ftp://e/a", "unsupported protocol scheme \"ftp\""},
      {"localhost:8080/api", "unsupported protocol scheme \"localhost\""},
      {"http:///api", "http: no Host in request URL"},
      {"http:opaque", "http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    auto url = ParseRequestURL(c.raw);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto st = CheckSendable(*url);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace runkit::registry
