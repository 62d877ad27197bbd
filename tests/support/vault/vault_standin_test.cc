// The stand-in against the Vault server's documented answers: each table row is a request and
// the status and body the real server gives for it.
#include "tests/support/vault/vault_standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/http/client.h"

namespace keystrel::testing {
namespace {

using runkit::Json;
using namespace std::chrono_literals;

constexpr const char* kRoot = "root-token";
// The refusal for a live token whose policies do not grant the path. A request with no token at
// all gets the bare text "permission denied" instead, so a test that mixes up the two cases fails
// on the body even though both answer 403.
const std::string kMultiDenied = "1 error occurred:\n\t* permission denied\n\n";
// The refusal for a token that is unknown, revoked or expired. The three cases share one text, so
// a caller cannot tell from the answer which of them it hit.
const std::string kBadToken = "2 errors occurred:\n\t* permission denied\n\t* invalid token\n\n";
// Answered with 404 when the mount exists but no path of it matches. A path under no mount gets
// the "no handler for route" text instead.
const std::string kUnsupportedPath = "1 error occurred:\n\t* unsupported path\n\n";
// Answered with 405 when the path exists but not for the method used, as for a POST to
// identity/group/name.
const std::string kUnsupportedOperation = "1 error occurred:\n\t* unsupported operation\n\n";

// Go's multierror text for a single error.
std::string OneError(const std::string& message) {
  // The tab, the star and the closing empty line all belong to the text, because RunTable compares
  // whole bodies. OneError("x") gives "1 error occurred:", a line with a tab and "* x", then an
  // empty line.
  return "1 error occurred:\n\t* " + message + "\n\n";
}

// True when `s` is `prefix` followed by exactly `n` lower-case hex digits.
bool HasHexTail(const std::string& s, const std::string& prefix, size_t n) {
  // rfind with start 0 can match only at the very beginning, so it works as a "starts with" test.
  // The length check makes the digit count exact: "auth_kubernetes_" has 16 characters, so with n
  // = 8 only a text of 24 characters passes.
  if (s.rfind(prefix, 0) != 0 || s.size() != prefix.size() + n) return false;
  // The search starts behind the prefix, since letters such as "u" and "_" in the prefix are no
  // hex digits and would fail the test. Upper-case digits fail as well.
  return s.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// What Send returns. A request that got no response leaves the default status 0, which equals no
// HTTP status, so the caller's own status check fails too.
struct Answer {
  int status = 0;
  Json body;  // null when empty; the raw text when not JSON
  std::string location;
  // The body's bytes before parsing. They tell an empty body from a JSON null, which look the same
  // in `body`, and they are printed when an expectation fails.
  std::string raw;
};

// One row: a request and the answer expected. `error` set: {"errors":[error]}; `no_errors`:
// {"errors":[]}; otherwise only the status is checked (and `data_has` names a data member).
struct Row {
  // Names the row in the failure trace. It is not sent, so it can say what the case is about.
  const char* what;
  const char* method;
  // Goes into the URL as it stands after "/v1/", so it may carry a query, and special characters
  // must already be percent-encoded.
  std::string path;
  // An empty text sends no body, which differs from "{}". The KV rows "no data" and "empty body"
  // cover one form each.
  std::string body;
  int status;
  // Rows fill the members by position, so a row that needs no_errors or data_has has to write
  // std::nullopt here first. When it is set, the whole body must equal the error object, and an
  // extra member such as "warnings" fails the row.
  std::optional<std::string> error = std::nullopt;
  // Looked at only when `error` is not set.
  bool no_errors = false;
  // Checked independently of the two members above, and only for presence: the value under that
  // name is not compared.
  const char* data_has = nullptr;
};

class StandinTest : public ::testing::Test {
 protected:
  // vault_ reads the time from clock_ for as long as it lives, which works because clock_ is
  // declared first: members are built in that order and destroyed in reverse.
  StandinTest() : vault_(kRoot, clock_) {}
  // Start takes its default port 0, so tests running at the same time do not compete for a port. A
  // fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(vault_.Start().has_value()); }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = kRoot, runkit::http::Headers extra = {}) {
    runkit::http::Request req;
    req.method = method;
    req.url = vault_.Address() + "/v1/" + path;
    if (!token.empty()) req.headers.emplace_back("X-Vault-Token", token);
    for (auto& h : extra) req.headers.push_back(h);
    req.body = body;
    req.hasBody = !body.empty();
    req.timeout = 10s;
    auto resp = runkit::http::Send(runkit::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    Answer out;
    if (!resp) return out;
    out.status = static_cast<int>(resp->status);
    out.location = resp->Header("location");
    out.raw = resp->body;
    if (!resp->body.empty()) {
      auto parsed = runkit::ParseJSON(resp->body);
      out.body = parsed ? *parsed : Json(resp->body);
    }
    return out;
  }

  // Set-up through Call, asserting success (2xx).
  Json Setup(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // Call runs with the root token, unrecorded and without faults, so set-up steps do not show up
    // in Requests() and do not use up a FailPath count.
    StandinResponse r = vault_.Call(method, path, body);
    // Only 200 and 204 count as success. The failure is not fatal: the test goes on with whatever
    // body came back, so the first reported failure is the one to look at.
    EXPECT_TRUE(r.status == 200 || r.status == 204)
        << method << " " << path << " -> " << r.status << " " << r.body.dump();
    return r.body;
  }

  void RunTable(const std::vector<Row>& rows, const std::string& token = kRoot) {
    for (const Row& row : rows) {
      // Applies to the failures of this loop pass only, so a failed check names its row although
      // every row shares the same source lines.
      SCOPED_TRACE(std::string(row.what) + ": " + row.method + " " + row.path);
      Answer a = Send(row.method, row.path, row.body, token);
      EXPECT_EQ(a.status, row.status) << a.raw;
      if (row.error) {
        // The extra parentheses around the JSON value are needed: braces do not protect commas
        // from the preprocessor, which would otherwise split the value into several macro
        // arguments. The same holds for the other comparisons in this style.
        EXPECT_EQ(a.body, (Json{{"errors", {*row.error}}})) << a.raw;
      } else if (row.no_errors) {
        EXPECT_EQ(a.body, (Json{{"errors", Json::array()}})) << a.raw;
      }
      if (row.data_has) {
        // The order matters: the operands are evaluated left to right, so "data" is read only once
        // it is known to exist, and searched by name only once it is known to be an object.
        EXPECT_TRUE(a.body.contains("data") && a.body["data"].is_object() &&
                    a.body["data"].contains(row.data_has))
            << a.raw;
      }
    }
  }

  // A request of `target` sent as is: "<status line>|location: <value>|<body>" ("" when
  // absent); with `content_type`, "|content-type: <value>" after the location.
  std::string RawGet(const std::string& target, const std::string& method = "GET",
                     bool content_type = false) {
    // Speaks HTTP by hand over a socket so that the target reaches the server unchanged. The parts
    // of the answer are joined into one text, which lets a test compare status line, redirect
    // target and body in a single expectation.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(vault_.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each read to ten seconds. When it runs out, read returns -1, the loop below ends, and
    // the test fails on an incomplete answer instead of hanging.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The explicit zero length tells the server that no body follows, also for PUT. The token is
    // the root token, so a 404 or 400 seen through this helper does not come from a refused token.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-Vault-Token: " + kRoot +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string resp;
    char buf[4096];
    // Read until the whole answer (its Content-Length) is in, or the peer closes.
    for (ssize_t n; !AnswerComplete(resp) && (n = read(fd, buf, sizeof buf)) > 0;) {
      resp.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // With no line break found, substr gets npos as its length and returns everything, so an empty
    // answer gives an empty status and not an exception.
    std::string status = resp.substr(0, resp.find("\r\n"));
    std::string location;
    if (size_t at = resp.find("Location: "); at != std::string::npos) {
      // "Location: " is 10 characters long. For "Location: /elsewhere" at position 0 the line
      // break is at 20, so the value starts at 10 and has 20 - 0 - 10 = 10 characters,
      // "/elsewhere".
      location = "location: " + resp.substr(at + 10, resp.find("\r\n", at) - at - 10);
    }
    if (content_type) {
      size_t at = resp.find("Content-Type: ");
      // The label is added even when the header is missing, so its absence shows as
      // "|content-type: " with nothing behind it. The PUT redirect in RoutingAndRequestRules
      // expects just that.
      location +=
          "|content-type: " +
          (at == std::string::npos ? "" : resp.substr(at + 14, resp.find("\r\n", at) - at - 14));
    }
    size_t body = resp.find("\r\n\r\n");
    // The blank line that ends the header block is four characters, "\r\n\r\n", and is skipped. An
    // answer that broke off inside the headers gives an empty body part.
    return status + "|" + location + "|" + (body == std::string::npos ? "" : resp.substr(body + 4));
  }

  // Tells RawGet when to stop reading. It answers false while the headers are incomplete and also
  // when they give no length; in that case reading goes on until the peer closes or the timeout
  // strikes.
  static bool AnswerComplete(const std::string& resp) {
    size_t head = resp.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t at = resp.find("Content-Length: ");
    // A match behind the end of the headers is part of the body and must not be taken for the
    // header.
    if (at == std::string::npos || at > head) return false;
    // "Content-Length: " is 16 characters, and stoul stops at the carriage return after the
    // digits. With the blank line at 60 and a length of 5 the answer is complete at 60 + 4 + 5 =
    // 69 bytes. The subtraction cannot wrap, because the four bytes of the blank line have been
    // found.
    return resp.size() - head - 4 >= std::stoul(resp.substr(at + 16));
  }

  static std::vector<std::string> Warnings(const Answer& a) {
    std::vector<std::string> out;
    // The object test comes first because the body may be null or, for an answer that was not
    // JSON, a plain string. A null "warnings" gives an empty list, the same as no warning.
    if (a.body.is_object() && a.body["warnings"].is_array()) {
      for (const auto& w : a.body["warnings"]) out.push_back(w.get<std::string>());
    }
    return out;
  }

  void EnableAppRole() {
    Setup("POST", "sys/auth/approle", {{"type", "approle"}});
    Setup("POST", "auth/approle/role/app",
          {{"token_policies", {"default", "app"}}, {"token_ttl", 3600}, {"token_max_ttl", 7200}});
  }

  // Must stay declared before vault_, which keeps a reference to it. Its start time is what the KV
  // tests spell out as 2023-11-14T22:13:20Z, so a different start would break those expectations.
  runkit::FakeClock clock_;
  VaultStandin vault_;
};

// ---------------------------------------------------------------------------------------------
// Token checks, routing and request rules.

TEST_F(StandinTest, TokenFailures) {
  // An empty policy list still yields a token with "default", as the last check of this test
  // shows. This token has an hour to live and is refused only because of the revocation below.
  std::string revoked = vault_.CreateToken({}, 1h);
  Setup("POST", "auth/token/revoke", {{"token", revoked}});
  std::string expiring = vault_.CreateToken({}, 10s);
  // Takes the 10-second token one second past its end. The one-hour tokens are not affected, so
  // the revoked token fails for its revocation and not for its age.
  clock_.Advance(11s);
  std::string plain = vault_.CreateToken({}, 1h);
  // Pairs each token with its error text. The status is 403 in all five cases, so the text is what
  // tells them apart.
  const std::pair<std::string, std::string> cases[] = {
      {"", "permission denied"}, {"hvs.bogus", kBadToken}, {revoked, kBadToken},
      {expiring, kBadToken},     {plain, kMultiDenied},  // valid token, the default policy does not
                                                         // grant sys/mounts
  };
  for (const auto& [token, error] : cases) {
    SCOPED_TRACE("token=" + token);
    Answer a = Send("GET", "sys/mounts", "", token);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, (Json{{"errors", {error}}}));
  }
  // The ACL comes before routing: a denied token never learns whether a path exists.
  Answer a = Send("GET", "nowhere/at/all", "", plain);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, (Json{{"errors", {kMultiDenied}}}));
  // The default policy lets a token look itself up.
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", plain).status, 200);
}

TEST_F(StandinTest, RoutingAndRequestRules) {
  // The rows separate the stages a request passes: an unknown method or a malformed body is
  // refused as such, a path under no mount names the route, and a path within a mount that matches
  // nothing is "unsupported path". In the LIST row the route in the message has gained a slash,
  // because a listing works on a folder.
  RunTable({
      {"no mount", "GET", "nowhere/x", "", 404,
       "no handler for route \"nowhere/x\". route entry not found."},
      {"no mount, list adds a slash", "LIST", "nowhere/x", "", 404,
       "no handler for route \"nowhere/x/\". route entry not found."},
      {"sys path that does not exist", "GET", "sys/nothing", "", 404, kUnsupportedPath},
      {"token path that does not exist", "POST", "auth/token/nothing", "{}", 404, kUnsupportedPath},
      {"method Vault does not know", "FOO", "sys/mounts", "", 405, std::nullopt, true},
      {"write to a path ending in a slash", "PUT", "secret/data/", R"({"data":{"a":"b"}})", 400,
       "cannot write to a path ending in '/'"},
      {"body that is not an object", "PUT", "sys/policies/acl/x", "[1,2]", 400,
       "error parsing JSON"},
      {"body that is not JSON", "PUT", "sys/policies/acl/x", "{nope", 400, "error parsing JSON"},
      {"unparsable list flag", "GET", "secret/metadata/x?list=maybe", "", 400, std::nullopt, true},
  });
  // libcurl resolves dot segments itself, so these go out on a plain socket.
  // A path that is not clean is redirected to the cleaned one before anything else looks at
  // it (no token check, no routing): GET gets the short page, other methods nothing.
  EXPECT_EQ(RawGet("/v1/../elsewhere"),
            "HTTP/1.1 301 Moved Permanently|location: /elsewhere|"
            "<a href=\"/elsewhere\">Moved Permanently</a>.\n\n");
  // Both "./" and the double slash go, while the query is carried over untouched. The "&" stays as
  // it is in the Location header but is written as "&amp;" in the page, where it stands inside
  // HTML.
  EXPECT_EQ(RawGet("/v1/secret/./data//x?version=1&a=b", "GET", true),
            "HTTP/1.1 301 Moved Permanently|location: /v1/secret/data/x?version=1&a=b"
            "|content-type: text/html; charset=utf-8|"
            "<a href=\"/v1/secret/data/x?version=1&amp;a=b\">Moved Permanently</a>.\n\n");
  // The slash at the end survives the cleaning, and an answer without a page carries no content
  // type either.
  EXPECT_EQ(RawGet("/v1/auth//approle/role/", "PUT", true),
            "HTTP/1.1 301 Moved Permanently|location: /v1/auth/approle/role/|content-type: |");
  // On the clean path this method gets 405, as in the table above; here the redirect wins.
  EXPECT_EQ(RawGet("/v1/sys//mounts", "FOO"),
            "HTTP/1.1 301 Moved Permanently|location: /v1/sys/mounts|");
  // An encoded zero byte is refused with a plain 400 that has no JSON body, hence nothing after
  // the last bar.
  EXPECT_EQ(RawGet("/v1/secret/data/a%00b"), "HTTP/1.1 400 Bad Request||");
  // Paths outside "/v1/" get the JSON form with an empty error list, and not the "no handler for
  // route" text.
  EXPECT_EQ(RawGet("/elsewhere"), "HTTP/1.1 404 Not Found||{\"errors\":[]}\n");
}

// ---------------------------------------------------------------------------------------------
// KV version 2.

TEST_F(StandinTest, KvWriteReadDeleteAsVaultAnswers) {
  // keystrel's store writes "metadata" beside "data": ignored, with the warning.
  Answer w = Send("PUT", "secret/data/bpmn/db/main",
                  R"({"data":{"value":"s3"},"metadata":{"created_at":"x"}})");
  ASSERT_EQ(w.status, 200) << w.raw;
  EXPECT_EQ(w.body["data"]["version"], 1);
  EXPECT_EQ(w.body["data"]["deletion_time"], "");
  EXPECT_EQ(w.body["data"]["destroyed"], false);
  EXPECT_TRUE(w.body["data"]["custom_metadata"].is_null());
  EXPECT_EQ(w.body["data"]["created_time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(Warnings(w),
            std::vector<std::string>{"Endpoint ignored these unrecognized parameters: [metadata]"});
  EXPECT_EQ(w.body["mount_type"], "kv");
  EXPECT_EQ(w.body["lease_duration"], 0);

  Answer r = Send("GET", "secret/data/bpmn/db/main");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["data"], (Json{{"value", "s3"}}));
  EXPECT_EQ(r.body["data"]["metadata"]["version"], 1);
  EXPECT_FALSE(r.body["data"]["metadata"].contains("created_at"));

  clock_.Advance(5s);
  Answer w2 = Send("PUT", "secret/data/bpmn/db/main", R"({"data":{"value":"s4"}})");
  EXPECT_EQ(w2.body["data"]["version"], 2);
  EXPECT_TRUE(w2.body["warnings"].is_null());
  EXPECT_EQ(Send("GET", "secret/data/bpmn/db/main?version=1").body["data"]["data"]["value"], "s3");

  Answer del = Send("DELETE", "secret/data/bpmn/db/main");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.raw.empty());
  // A soft-deleted version: 404 with the envelope and the metadata, and no "errors".
  Answer gone = Send("GET", "secret/data/bpmn/db/main");
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.body.contains("errors"));
  EXPECT_FALSE(gone.body.contains("mount_type"));
  EXPECT_TRUE(gone.body["data"]["data"].is_null());
  EXPECT_EQ(gone.body["data"]["metadata"]["deletion_time"], "2023-11-14T22:13:25Z");
  EXPECT_EQ(Send("DELETE", "secret/data/bpmn/db/main").status, 204);

  RunTable({
      {"never written", "GET", "secret/data/bpmn/none", "", 404, std::nullopt, true},
      {"unknown version", "GET", "secret/data/bpmn/db/main?version=9", "", 404, std::nullopt, true},
      {"no data", "PUT", "secret/data/x", "{}", 400, "no data provided"},
      {"empty body", "PUT", "secret/data/x", "", 400, "no data provided"},
      {"unknown version number", "GET", "secret/data/bpmn/db/main?version=-1", "", 404},
      // The fields are converted by the existence check, before the handler (and before the
      // token's policies are looked at), which gives the reason without the handler's prefix.
      {"data not an object", "PUT", "secret/data/x", R"({"data":"v"})", 400,
       "error converting input v for field \"data\": '' expected a map, got 'string'"},
      {"delete of a missing path", "DELETE", "secret/data/none", "", 204},
  });
}

// A version's deletion time is set when it is written (or undeleted) under
// delete_version_after, the smaller of the engine's and the key's; changing the setting later
// leaves it.
TEST_F(StandinTest, KvDeletionTimesAndVersionVerbs) {
  auto at = [&](std::chrono::seconds after) {
    runkit::Time now = clock_.Now();
    return runkit::FormatRFC3339Nano(runkit::Time::FromUnix(now.sec + after.count(), now.nsec), 0);
  };
  auto deletion = [&](int version) {
    return vault_.Call("GET", "secret/metadata/dva")
        .body["data"]["versions"][std::to_string(version)]["deletion_time"];
  };
  const Json data = {{"data", {{"v", "1"}}}};
  Setup("POST", "secret/config", {{"delete_version_after", "1h"}});
  EXPECT_EQ(Setup("PUT", "secret/data/dva", data)["data"]["deletion_time"], at(1h));
  const Json first = at(1h);
  Setup("POST", "secret/config", {{"delete_version_after", "10m"}});
  EXPECT_EQ(deletion(1), first);
  Setup("PUT", "secret/data/dva", data);
  EXPECT_EQ(deletion(2), at(10min));
  Setup("POST", "secret/metadata/dva", {{"delete_version_after", "5m"}});
  Setup("PUT", "secret/data/dva", data);
  EXPECT_EQ(deletion(3), at(5min));
  Setup("POST", "secret/config", {{"delete_version_after", "-1s"}});  // turned off
  Setup("PUT", "secret/data/dva", data);
  EXPECT_EQ(deletion(4), "");

  Setup("POST", "secret/config", {{"delete_version_after", "1h"}});
  Setup("POST", "secret/delete/dva", {{"versions", {4}}});
  EXPECT_EQ(deletion(4), at(0s));
  clock_.Advance(1s);
  Setup("POST", "secret/undelete/dva", {{"versions", {4}}});
  EXPECT_EQ(deletion(4), at(5min));  // rescheduled from now
  EXPECT_EQ(Send("GET", "secret/data/dva").status, 200);
  clock_.Advance(5min);
  EXPECT_EQ(Send("GET", "secret/data/dva").status, 404);  // its time has come

  const Json scheduled = deletion(3);
  ASSERT_NE(scheduled, "");
  RunTable({
      {"destroy without versions", "POST", "secret/destroy/dva", "{}", 400,
       "no version number provided"},
      {"delete without versions", "POST", "secret/delete/dva", "{}", 400,
       "No version number provided"},
      {"undelete without versions", "POST", "secret/undelete/dva", "{}", 400,
       "No version number provided"},
      {"destroy", "POST", "secret/destroy/dva", R"({"versions":[3]})", 204},
  });
  Json destroyed = vault_.Call("GET", "secret/metadata/dva").body["data"]["versions"]["3"];
  EXPECT_EQ(destroyed["destroyed"], true);
  EXPECT_EQ(destroyed["deletion_time"], scheduled);  // destroy leaves the time as it was
}

TEST_F(StandinTest, KvCheckAndSet) {
  // One sequence on a single key. The first write makes version 1, so a second one with cas 0 is
  // refused, while cas 1 matches and makes version 2. After cas_required is set, a write without
  // cas is refused, and the text "2" is accepted as the number 2 and makes version 3. The text
  // "two" fails to parse before it is compared with anything.
  RunTable({
      {"cas 0 on a new path", "PUT", "secret/data/c", R"({"data":{"a":"1"},"options":{"cas":0}})",
       200},
      {"cas mismatch", "PUT", "secret/data/c", R"({"data":{"a":"2"},"options":{"cas":0}})", 400,
       "check-and-set parameter did not match the current version"},
      {"cas match", "PUT", "secret/data/c", R"({"data":{"a":"2"},"options":{"cas":1}})", 200},
      {"cas required by metadata", "POST", "secret/metadata/c", R"({"cas_required":true})", 204},
      {"cas now missing", "PUT", "secret/data/c", R"({"data":{"a":"3"}})", 400,
       "check-and-set parameter required for this call"},
      {"cas as text", "PUT", "secret/data/c", R"({"data":{"a":"3"},"options":{"cas":"2"}})", 200},
      {"cas that is no integer", "PUT", "secret/data/c",
       R"({"data":{"a":"4"},"options":{"cas":"two"}})", 400,
       "error parsing check-and-set parameter"},
  });
}

TEST_F(StandinTest, KvKeepsMaxVersions) {
  Setup("POST", "secret/metadata/v", {{"max_versions", 2}});
  // The third write pushes the key over its limit of 2, so version 1 is dropped, and versions 2
  // and 3 remain. Numbers are not reused: the current version is 3 although only two are held.
  for (int i = 1; i <= 3; i++) Setup("PUT", "secret/data/v", {{"data", {{"n", i}}}});
  Json d = vault_.Call("GET", "secret/metadata/v").body["data"];
  EXPECT_EQ(d["current_version"], 3);
  EXPECT_EQ(d["oldest_version"], 2);
  EXPECT_EQ(d["versions"].size(), 2u);
  // A dropped version answers like one that never existed.
  EXPECT_EQ(vault_.Call("GET", "secret/data/v", nullptr, "version=1").status, 404);
  // The larger of the key's and the engine's setting counts.
  Setup("POST", "secret/config", {{"max_versions", 3}});
  // The key still says 2 and the engine now says 3, so 3 applies. The fourth write therefore drops
  // nothing, and versions 2, 3 and 4 are held.
  Setup("PUT", "secret/data/v", {{"data", {{"n", 4}}}});
  EXPECT_EQ(vault_.Call("GET", "secret/metadata/v").body["data"]["versions"].size(), 3u);
}

TEST_F(StandinTest, KvListingAndMetadata) {
  // Covers a plain key and a folder below "team", and a key beside it. The two keys in "team/b"
  // must show up as a single "b/" in the listing.
  for (const char* p : {"team/a", "team/b/c", "team/b/d", "other"}) {
    Setup("PUT", std::string("secret/data/") + p, {{"data", {{"k", "v"}}}});
  }
  Setup("DELETE", "secret/data/team/a");
  for (const char* method : {"LIST", "GET"}) {
    SCOPED_TRACE(method);
    // The same listing in its two HTTP forms: the LIST method, or GET with list=true. Both have to
    // give the same keys.
    std::string path = std::string("secret/metadata/team") + (method[0] == 'G' ? "?list=true" : "");
    Answer l = Send(method, path);
    ASSERT_EQ(l.status, 200) << l.raw;
    // Folders end in "/"; soft-deleted keys stay listed.
    EXPECT_EQ(l.body["data"]["keys"], (Json{"a", "b/"}));
  }
  // Lists the top of the mount. Everything below "team" shrinks to one entry, and the keys come
  // sorted.
  EXPECT_EQ(Send("LIST", "secret/metadata").body["data"]["keys"], (Json{"other", "team/"}));
  // A folder with nothing in it is answered as missing, not as an empty list.
  Answer empty = Send("LIST", "secret/metadata/nothing");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, (Json{{"errors", Json::array()}}));

  // Moves the clock before the metadata write. If that write touched updated_time, it would read
  // 22:13:22 below instead of 22:13:20.
  clock_.Advance(2s);
  EXPECT_EQ(
      Send("POST", "secret/metadata/team/b/c", R"({"custom_metadata":{"owner":"team","n":3}})")
          .status,
      204);
  Answer m = Send("GET", "secret/metadata/team/b/c");
  ASSERT_EQ(m.status, 200);
  const Json& d = m.body["data"];
  EXPECT_EQ(d["current_version"], 1);
  EXPECT_EQ(d["oldest_version"], 0);  // moves only once max_versions versions exist
  // The number 3 was sent and the text "3" is stored: custom metadata values are texts, and simple
  // values are converted.
  EXPECT_EQ(d["custom_metadata"], (Json{{"n", "3"}, {"owner", "team"}}));
  EXPECT_EQ(d["created_time"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(d["updated_time"], "2023-11-14T22:13:20Z");  // a metadata write leaves it
  EXPECT_EQ(d["delete_version_after"], "0s");
  EXPECT_TRUE(d["versions"].contains("1"));
  EXPECT_EQ(d["versions"]["1"]["destroyed"], false);
  // Later data answers carry the custom metadata.
  Answer w = Send("PUT", "secret/data/team/b/c", R"({"data":{"k":"w"}})");
  EXPECT_EQ(w.body["data"]["custom_metadata"], (Json{{"n", "3"}, {"owner", "team"}}));

  Json many = Json::object();
  // Builds k0 to k64, one key more than the 64 allowed. Each value is valid, so the key count is
  // the only rule broken.
  for (int i = 0; i < 65; i++) many["k" + std::to_string(i)] = "v";
  // The rows on values sit just past the limits: lengths 0 and 513 against an allowed 1 to 512. A
  // payload with two broken values reports both in one text, whereas a nested object is refused
  // during conversion, before these rules are applied. The last rows show that a write with no
  // known field creates no key, and that deleting metadata takes the data with it.
  RunTable({
      {"metadata of a missing path", "GET", "secret/metadata/none", "", 404, std::nullopt, true},
      {"65 keys", "POST", "secret/metadata/x", Json{{"custom_metadata", many}}.dump(), 400,
       OneError("custom_metadata validation failed: payload must contain at most 64 keys, "
                "provided 65")},
      {"empty value", "POST", "secret/metadata/x", R"({"custom_metadata":{"a":""}})", 400,
       OneError("custom_metadata validation failed: length of value for key \"a\" is 0 but must "
                "be 0 < len(value) <= 512")},
      {"value of 513", "POST", "secret/metadata/x",
       Json{{"custom_metadata", {{"a", std::string(513, 'v')}}}}.dump(), 400,
       OneError("custom_metadata validation failed: length of value for key \"a\" is 513 but "
                "must be 0 < len(value) <= 512")},
      {"every broken rule is listed", "POST", "secret/metadata/x",
       R"({"custom_metadata":{"a":"","b":"x\ny"}})", 400,
       "2 errors occurred:\n\t* custom_metadata validation failed: length of value for key \"a\" "
       "is 0 but must be 0 < len(value) <= 512\n\t* custom_metadata validation failed: value for "
       "key \"b\" contains unprintable characters\n\n"},
      {"a value that is no text", "POST", "secret/metadata/x",
       R"({"custom_metadata":{"a":{"b":"c"}}})", 400,
       "custom_metadata validation failed: '' expected type 'string', got unconvertible type "
       "'map[string]interface {}', value: 'map[b:c]'"},
      {"nothing to set creates nothing", "POST", "secret/metadata/y", R"({"other":1})", 204},
      {"so y is still missing", "GET", "secret/metadata/y", "", 404, std::nullopt, true},
      {"metadata delete", "DELETE", "secret/metadata/team/b/c", "", 204},
      {"data gone with it", "GET", "secret/data/team/b/c", "", 404, std::nullopt, true},
  });
}

TEST_F(StandinTest, KvWrongPathsOnVersionTwo) {
  // The hint for a path that lacks the "data/" or "metadata/" part version 2 needs. It travels as
  // a warning in a 404 without "errors", so a client that looks only for errors finds no
  // explanation.
  const std::string invalid =
      "Invalid path for a versioned K/V secrets engine. See the API docs for the appropriate API "
      "endpoints to use. If using the Vault CLI, use 'vault kv get' for this operation.";
  Answer a = Send("GET", "secret/bpmn/x");
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.body.contains("errors"));
  EXPECT_TRUE(a.body["data"].is_null());
  EXPECT_EQ(Warnings(a), std::vector<std::string>{invalid});
  Answer list_data = Send("LIST", "secret/data/x");
  EXPECT_EQ(list_data.status, 404);
  ASSERT_EQ(Warnings(list_data).size(), 1u);
  // Under "data/" a LIST gets the same kind of hint, but naming the list command instead of the
  // get command.
  EXPECT_NE(Warnings(list_data)[0].find("'vault kv list'"), std::string::npos);
  Answer root = Send("GET", "secret/data");
  EXPECT_EQ(Warnings(root),
            std::vector<std::string>{"Non-listing operations on the root of a K/V v2 mount are not "
                                     "supported."});
}

TEST_F(StandinTest, KvVersionOne) {
  // A "kv" mount without options is version 1.
  Setup("POST", "sys/mounts/kv1", {{"type", "kv"}});
  // In version 1 the path has no "data/" part and the body itself is the secret. A write therefore
  // answers 204 with no version to report, and a deleted key is gone: its 404 has an empty error
  // list and no metadata.
  RunTable({
      {"write", "PUT", "kv1/app/x", R"({"a":"b"})", 204},
      {"read", "GET", "kv1/app/x", "", 200, std::nullopt, false, "a"},
      {"list", "LIST", "kv1/app", "", 200, std::nullopt, false, "keys"},
      {"delete", "DELETE", "kv1/app/x", "", 204},
      {"read after delete", "GET", "kv1/app/x", "", 404, std::nullopt, true},
  });
}

// ---------------------------------------------------------------------------------------------
// sys/mounts and sys/auth.

TEST_F(StandinTest, SecretsEngineMounts) {
  Answer list = Send("GET", "sys/mounts");
  ASSERT_EQ(list.status, 200);
  for (const char* p : {"secret/", "sys/", "cubbyhole/", "identity/"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(list.body["data"].contains(p));
    EXPECT_TRUE(list.body.contains(p));  // also at the top level
  }
  EXPECT_EQ(list.body["data"]["secret/"]["options"], (Json{{"version", "2"}}));

  RunTable({
      {"kv-v2", "POST", "sys/mounts/cicd/a", R"({"type":"kv-v2","description":"d"})", 204},
      {"kv with version 2", "POST", "sys/mounts/kv",
       R"({"type":"kv","description":"Created by BPMN","options":{"version":"2"}})", 204},
      {"version on another engine (mount-engine as written)", "POST", "sys/mounts/transit",
       R"({"type":"transit","description":"Created by BPMN","options":{"version":"2"}})", 400,
       "secrets engine \"transit\" does not allow setting a version"},
      {"the same without options", "POST", "sys/mounts/transit",
       R"({"type":"transit","description":"Created by BPMN"})", 204},
      {"in use", "POST", "sys/mounts/kv", R"({"type":"kv"})", 400, "path is already in use at kv/"},
      {"nested in a mount", "POST", "sys/mounts/kv/inner", R"({"type":"kv"})", 400,
       "path is already in use at kv/"},
      {"no type", "POST", "sys/mounts/z", "{}", 400, "backend type must be specified as a string"},
      {"read one", "GET", "sys/mounts/kv", "", 200, std::nullopt, false, "type"},
      {"read missing", "GET", "sys/mounts/nope", "", 400, "No secret engine mount at nope/"},
      {"delete", "DELETE", "sys/mounts/transit", "", 204},
      {"delete missing", "DELETE", "sys/mounts/transit", "", 204},
      {"read deleted", "GET", "sys/mounts/transit", "", 400, "No secret engine mount at transit/"},
  });
  Answer one = Send("GET", "sys/mounts/kv/some/secret");  // longest-prefix lookup
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["data"]["type"], "kv");
  EXPECT_EQ(one.body["type"], "kv");
  EXPECT_EQ(one.body["data"]["options"], (Json{{"version", "2"}}));
  EXPECT_EQ(Send("PUT", "kv/data/x", R"({"data":{"a":"b"}})").status, 200);  // a v2 mount

  Setup("POST", "sys/auth/approle", {{"type", "approle"}});
  RunTable({
      {"an auth mount read through sys/mounts", "GET", "sys/mounts/auth/approle", "", 200,
       std::nullopt, false, "accessor"},
      {"the protected mounts stay", "DELETE", "sys/mounts/sys", "", 400, "cannot unmount \"sys/\""},
      {"a default TTL above the max", "POST", "sys/mounts/t1",
       R"({"type":"kv","config":{"default_lease_ttl":"2h","max_lease_ttl":"1h"}})", 400,
       "given default lease TTL greater than given max lease TTL"},
      {"a TTL that does not parse, before the type", "POST", "sys/mounts/t1",
       R"({"config":{"max_lease_ttl":"soon"}})", 400,
       "unable to parse max TTL of soon: time: invalid duration \"soon\""},
      {"a default TTL above the system's", "POST", "sys/mounts/t1",
       R"({"type":"kv","config":{"default_lease_ttl":"800h"}})", 400,
       "given default lease TTL greater than system max lease TTL of 2764800"},
      {"tune", "POST", "sys/mounts/kv/tune", R"({"max_lease_ttl":"2h","description":"x"})", 204},
      {"tune of nothing", "GET", "sys/mounts/nope/tune", "", 400,
       "cannot fetch sysview for path \"nope/\""},
      {"tune write of nothing", "POST", "sys/mounts/nope/tune", R"({"max_lease_ttl":"1h"})", 400,
       "tune of path \"nope/\" failed: no mount entry found"},
      {"the mounts that cannot be tuned, before the lookup", "POST", "sys/mounts/sys/tune",
       R"({"description":"x"})", 400, "cannot tune \"sys/\""},
      {"identity among them", "POST", "sys/mounts/identity/tune", "{}", 400,
       "cannot tune \"identity/\""},
      {"a tune write reaches a mount through a path below it", "POST", "sys/mounts/kv/x/tune",
       R"({"description":"x"})", 204},
  });
  Json tuned = vault_.Call("GET", "sys/mounts/kv/tune").body["data"];
  EXPECT_EQ(tuned["max_lease_ttl"], 7200);
  EXPECT_EQ(tuned["default_lease_ttl"], 2764800);
  EXPECT_EQ(tuned["description"], "x");
  EXPECT_EQ(vault_.Call("GET", "sys/auth/approle/tune").body["data"]["token_type"],
            "default-service");

  Answer ad = Send("POST", "sys/mounts/ad", R"({"type":"ad"})");
  EXPECT_EQ(ad.status, 200);
  EXPECT_EQ(Warnings(ad),
            std::vector<std::string>{"mount entry associated with deprecated builtin"});
}

TEST_F(StandinTest, AuthMethodMounts) {
  RunTable({
      {"enable", "POST", "sys/auth/approle", R"({"type":"approle"})", 204},
      {"in use: the auth mount is named without auth/", "POST", "sys/auth/approle",
       R"({"type":"approle"})", 400, "path is already in use at approle/"},
      {"nested in an auth mount", "POST", "sys/auth/approle/x", R"({"type":"approle"})", 400,
       "path is already in use at approle/"},
      // The system backend's order: TTLs, token type, type, version; then the token method and
      // the path.
      {"a TTL that does not parse, before the type", "POST", "sys/auth/t1",
       R"({"config":{"default_lease_ttl":"soon","token_type":"x"}})", 400,
       "unable to parse default TTL of soon: time: invalid duration \"soon\""},
      {"a bad token type, before the type", "POST", "sys/auth/t1",
       R"({"config":{"token_type":"x"}})", 400, "invalid value for 'token_type'"},
      {"the version, before the token method", "POST", "sys/auth/t1",
       R"({"type":"token","options":{"version":"2"}})", 400,
       "auth method \"token\" does not allow setting a version"},
      {"a second token method, before the path", "POST", "sys/auth/approle", R"({"type":"token"})",
       400, "token credential backend cannot be instantiated"},
      {"tune write of a missing auth mount", "POST", "sys/auth/nope/tune", R"({"description":"x"})",
       400, "tune of path \"auth/nope/\" failed: no mount entry found"},
      {"no type", "POST", "sys/auth/x", "{}", 400, "backend type must be specified as a string"},
      {"version", "POST", "sys/auth/k", R"({"type":"kubernetes","options":{"version":"2"}})", 400,
       "auth method \"kubernetes\" does not allow setting a version"},
      {"read one", "GET", "sys/auth/approle", "", 200, std::nullopt, false, "accessor"},
      {"read missing", "GET", "sys/auth/nope", "", 400, "No auth engine at nope/"},
      {"exact match only", "GET", "sys/auth/approle/x", "", 400, "No auth engine at approle/x/"},
      {"disable", "DELETE", "sys/auth/approle", "", 204},
      {"disable missing", "DELETE", "sys/auth/approle", "", 204},
  });
  Setup("POST", "sys/auth/kubernetes", {{"type", "kubernetes"}});
  Answer list = Send("GET", "sys/auth");
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.body["data"].contains("kubernetes/"));
  EXPECT_TRUE(list.body.contains("token/"));
  std::string accessor = list.body["data"]["kubernetes/"]["accessor"];
  EXPECT_TRUE(HasHexTail(accessor, "auth_kubernetes_", 8)) << accessor;
  EXPECT_EQ(list.body["data"]["kubernetes/"]["type"], "kubernetes");
  EXPECT_EQ(list.body["data"]["token/"]["config"]["token_type"], "default-service");
}

// ---------------------------------------------------------------------------------------------
// ACL policies.

TEST_F(StandinTest, PolicyTexts) {
  // A policy text that parses. Several rows below reuse it where the text must not be the reason
  // for a refusal, as when updating "root".
  const std::string quoted =
      "path \"container-secret/data/ci-reader/*\" {\n  capabilities = [\"read\", \"list\"]\n}\n"
      "path \"container-secret/metadata/ci-reader/*\" {\n  capabilities = [\"list\"]\n}";
  auto body = [](const std::string& text) { return Json{{"policy", text}}.dump(); };
  RunTable({
      {"quoted paths", "PUT", "sys/policies/acl/ci-reader", body(quoted), 204},
      {"directory credentials as written", "PUT", "sys/policies/acl/a",
       body("\npath ansible/data/ad/creds/a/* {\n    capabilities = [read]\n}\n"), 400,
       "failed to parse policy: At 5:1: comment not terminated"},
      {"team policy as written", "PUT", "sys/policies/acl/t-users",
       body("\npath secret/metadata/t/* {\n    capabilities = [list]\n}\n\npath secret/data/t/* "
            "{\n    capabilities = [list, read, delete]\n}\n"),
       400, "failed to parse policy: At 9:1: comment not terminated"},
      {"CI/CD policy as written", "PUT", "sys/policies/acl/cicd-g",
       body("\npath cicd/g/* {\n    capabilities = [read, list, delete, update]\n}\n\npath "
            "cicd/g/metadata/* {\n    capabilities = [read, list]\n}\n"),
       400, "failed to parse policy: At 9:1: comment not terminated"},
      {"namespace policy as written", "PUT", "sys/policies/acl/ns",
       body("\npath secret/data/k8s/+/{%raw{{identity.entity.aliases.${vault_auth_backend."
            "kubernetes[\"prod\"].accessor}.metadata.service_account_namespace}}%raw}/* {\n    "
            "capabilities = [read, list]\n}\n"),
       400, "failed to parse policy: At 2:21: expected '/' for comment"},
      {"nothing was stored", "GET", "sys/policies/acl/a", "", 404, std::nullopt, true},
      {"mended", "PUT", "sys/policies/acl/a",
       body("\npath \"ansible/data/ad/creds/a/*\" {\n    capabilities = [\"read\"]\n}\n"), 204},
      {"bare capability", "PUT", "sys/policies/acl/b",
       body("path \"x/*\" {\n    capabilities = [read]\n}\n"), 400,
       "failed to parse policy: At 2:21: unexpected token while parsing list: IDENT"},
      {"unknown capability", "PUT", "sys/policies/acl/b",
       body("path \"x/*\" { capabilities = [\"reed\"] }"), 400,
       "failed to parse policy: path \"x/*\": invalid capability \"reed\""},
      {"empty", "PUT", "sys/policies/acl/b", "{}", 400, "'policy' parameter not supplied or empty"},
      {"root", "PUT", "sys/policies/acl/root", body(quoted), 400, "cannot update \"root\" policy"},
      {"root with a text that does not parse: the parse comes first", "PUT",
       "sys/policies/acl/root", body("path \"x/*\" {\n    capabilities = [read]\n}\n"), 400,
       "failed to parse policy: At 2:21: unexpected token while parsing list: IDENT"},
      {"delete default", "DELETE", "sys/policies/acl/default", "", 400,
       "cannot delete default policy"},
      {"delete missing", "DELETE", "sys/policies/acl/none", "", 204},
  });
  Answer r = Send("GET", "sys/policies/acl/ci-reader");
  ASSERT_EQ(r.status, 200);
  // The text comes back exactly as it was sent, line breaks included, and not as a normalised form
  // of the parsed rules.
  EXPECT_EQ(r.body["data"], (Json{{"name", "ci-reader"}, {"policy", quoted}}));
  // Adds a name that sorts after "root". Without it the listing below would look the same whether
  // "root" were sorted or put at the end.
  Setup("PUT", "sys/policies/acl/zz", {{"policy", quoted}});
  EXPECT_EQ(Send("LIST", "sys/policies/acl").body["data"]["keys"],
            (Json{"a", "ci-reader", "default", "zz", "root"}));  // "root" comes last
  // Names are stored in lower case. The write succeeds with 200 instead of 204 because it has a
  // warning to carry.
  Answer upper = Send("PUT", "sys/policies/acl/Team", body(quoted));
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(Warnings(upper), std::vector<std::string>{"policy name was converted to team"});
}

TEST_F(StandinTest, PoliciesDecideWhatTokensMayDo) {
  // One rule of each kind: a prefix ending in "*", an exact path that denies, and a "+" standing
  // for one path segment. The private path matches both of the first two.
  Setup("PUT", "sys/policies/acl/reader",
        {{"policy",
          "path \"secret/data/team/*\" { capabilities = [\"read\"] }\n"
          "path \"secret/data/team/private\" { capabilities = [\"deny\"] }\n"
          "path \"secret/metadata/+/list\" { capabilities = [\"list\"] }"}});
  Setup("PUT", "secret/data/team/a", {{"data", {{"k", "v"}}}});
  // Puts something below "x/list" so that the permitted listing answers 200. An empty folder would
  // give 404 and look like a failure.
  Setup("PUT", "secret/data/x/list/y", {{"data", {{"k", "v"}}}});
  std::string token = vault_.CreateToken({"reader"}, 1h);
  // A 404 for the missing key means the policy let the request through. The PUT is refused because
  // "read" alone grants no write, and the exact deny beats the prefix rule. "+" covers exactly one
  // segment: "x/list" matches, "x/y/list" does not.
  const std::pair<std::pair<const char*, const char*>, int> cases[] = {
      {{"GET", "secret/data/team/a"}, 200},        {{"GET", "secret/data/team/missing"}, 404},
      {{"PUT", "secret/data/team/a"}, 403},        {{"GET", "secret/data/team/private"}, 403},
      {{"GET", "secret/data/other"}, 403},         {{"LIST", "secret/metadata/x/list"}, 200},
      {{"LIST", "secret/metadata/x/y/list"}, 403},
  };
  for (const auto& [req, status] : cases) {
    SCOPED_TRACE(std::string(req.first) + " " + req.second);
    EXPECT_EQ(
        Send(req.first, req.second, req.first[0] == 'P' ? R"({"data":{}})" : "", token).status,
        status);
  }
}

// ---------------------------------------------------------------------------------------------
// Write capabilities: on a path with an existence check a write needs "create" when the object
// is new and "update" when it exists; on every other path "update".

class WriteCapabilityTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    Setup("POST", "sys/auth/approle", {{"type", "approle"}});
    Setup("POST", "sys/auth/k8s", {{"type", "kubernetes"}});
    Setup("POST", "sys/auth/oidc", {{"type", "oidc"}});
    Setup("POST", "sys/mounts/kv1", {{"type", "kv"}});
    for (const auto& [name, caps] :
         {std::pair{"create", "\"create\""}, std::pair{"update", "\"update\""},
          std::pair{"both", "\"create\", \"update\""}}) {
      std::string text;
      for (const char* path :
           {"secret/data/*", "secret/metadata/*", "auth/approle/role/*", "auth/k8s/role/*",
            "auth/oidc/role/*", "sys/policies/acl/*", "identity/group/name/*", "kv1/*"}) {
        text += fmt::format("path \"{}\" {{ capabilities = [{}] }}\n", path, caps);
      }
      Setup("PUT", std::string("sys/policies/acl/w-") + name, {{"policy", text}});
      tokens_[name] = vault_.CreateToken({std::string("w-") + name}, 1h);
    }
  }

  // Whether the write passed the token's policies (any answer but the policy's 403).
  bool Passes(const std::string& token, const std::string& path, const std::string& body) {
    Answer a = Send("PUT", path, body, token);
    if (a.status != 403) return true;
    EXPECT_EQ(a.body, (Json{{"errors", {kMultiDenied}}})) << path;
    return false;
  }

  std::map<std::string, std::string> tokens_;  // by capability set: create, update, both
};

TEST_F(WriteCapabilityTest, KeystrelsWritesNeedCreateForNewAndUpdateForExisting) {
  struct Write {
    const char* what;
    const char* path;  // "{}" stands for the object's name
    std::string body;
    bool checked;  // the path has an existence check
  };
  const Write writes[] = {
      {"secret data (set_secret, write-keep-file)", "secret/data/bpmn/{}",
       R"({"data":{"value":"v"}})", true},
      {"secret metadata (set_secret)", "secret/metadata/bpmn/{}",
       R"({"custom_metadata":{"owner":"a"}})", true},
      {"AppRole role", "auth/approle/role/{}", R"({"token_policies":["default"]})", true},
      {"Kubernetes role", "auth/k8s/role/{}",
       R"({"bound_service_account_names":["web"],"bound_service_account_namespaces":["a"]})", true},
      {"OIDC role", "auth/oidc/role/{}",
       R"({"role_type":"jwt","user_claim":"sub","bound_audiences":["a"]})", true},
      {"ACL policy", "sys/policies/acl/{}",
       Json{{"policy", "path \"x/*\" { capabilities = [\"read\"] }"}}.dump(), false},
      {"identity group", "identity/group/name/{}", R"({"type":"internal"})", false},
  };
  int n = 0;
  for (const Write& w : writes) {
    for (bool existing : {false, true}) {
      for (const auto& [caps, token] : tokens_) {
        const std::string path = fmt::format(fmt::runtime(w.path), "obj" + std::to_string(++n));
        SCOPED_TRACE(fmt::format("{} ({}) with {}", w.what, existing ? "existing" : "new", caps));
        if (existing) {
          ASSERT_LT(vault_.Call("PUT", path, *runkit::ParseJSON(w.body)).status, 300);
        }
        const bool has_create = caps != "update", has_update = caps != "create";
        const bool expected = w.checked && !existing ? has_create : has_update;
        EXPECT_EQ(Passes(token, path, w.body), expected);
      }
    }
  }
}

TEST_F(WriteCapabilityTest, WhatCountsAsExisting) {
  const Json data = {{"data", {{"value", "v"}}}};
  struct Step {
    const char* method;
    std::string path;
    Json body;
  };
  struct Case {
    const char* what;
    std::vector<Step> before;  // root requests
    std::string path;
    Json body;
    bool exists;
  };
  const Case cases[] = {
      {"a soft-deleted key keeps its metadata",
       {{"PUT", "secret/data/a", data}, {"DELETE", "secret/data/a", nullptr}},
       "secret/data/a",
       data,
       true},
      {"so does a key whose versions are destroyed",
       {{"PUT", "secret/data/b", data}, {"POST", "secret/destroy/b", {{"versions", {1}}}}},
       "secret/data/b",
       data,
       true},
      {"metadata written alone makes the key exist",
       {{"POST", "secret/metadata/c", {{"max_versions", 3}}}},
       "secret/data/c",
       data,
       true},
      {"a key whose metadata was deleted is new again",
       {{"PUT", "secret/data/d", data}, {"DELETE", "secret/metadata/d", nullptr}},
       "secret/data/d",
       data,
       false},
      {"role names are compared in lower case",
       {{"POST", "auth/approle/role/mixed", {{"token_policies", {"default"}}}}},
       "auth/approle/role/MIXED",
       {{"token_policies", {"default"}}},
       true},
      {"a version 1 entry", {{"PUT", "kv1/e", {{"a", "b"}}}}, "kv1/e", {{"a", "c"}}, true},
      {"a missing version 1 entry", {}, "kv1/f", {{"a", "c"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& step : c.before) Setup(step.method, step.path, step.body);
    EXPECT_EQ(Passes(tokens_["update"], c.path, c.body.dump()), c.exists);
    EXPECT_EQ(Passes(tokens_["create"], c.path, c.body.dump()), !c.exists);
  }
}

TEST_F(WriteCapabilityTest, TheExistenceCheckConvertsTheFieldsBeforeThePolicies) {
  Setup("PUT", "sys/policies/acl/reader",
        {{"policy", "path \"x/*\" { capabilities = [\"read\"] }"}});
  const std::string reader = vault_.CreateToken({"reader"}, 1h);
  const std::string reason =
      "error converting input v for field \"data\": '' expected a map, got 'string'";
  RunTable(
      {
          {"a bad field on a checked path: 400 though the token may not write", "PUT",
           "secret/data/x", R"({"data":"v"})", 400, reason},
          {"a good one: the policy's refusal", "PUT", "secret/data/x", R"({"data":{}})", 403,
           kMultiDenied},
          {"a role field", "POST", "auth/approle/role/r", R"({"token_ttl":"soon"})", 400,
           "error converting input soon for field \"token_ttl\": time: invalid duration "
           "\"soon\""},
          {"a path without check: the policy first", "POST", "identity/group/name/g",
           R"({"policies":{"a":1}})", 403, kMultiDenied},
      },
      reader);
  // The token is checked before anything else.
  RunTable({{"no token", "PUT", "secret/data/x", R"({"data":"v"})", 403, "permission denied"}}, "");
}

// ---------------------------------------------------------------------------------------------
// Tokens.

TEST_F(StandinTest, TokenCreateLookupRenewRevoke) {
  // The hour is the token's first lifetime. The 90 minutes count from creation and limit all
  // renewals together, which the rest of the test works up to.
  Answer created = Send("POST", "auth/token/create",
                        R"({"policies":["app"],"ttl":"1h","explicit_max_ttl":"90m"})");
  ASSERT_EQ(created.status, 200) << created.raw;
  // A token answer carries its content in "auth", and "data" is null. The lease_duration at the
  // top level stays 0 for the same reason; the token's lifetime is the one inside "auth".
  EXPECT_TRUE(created.body["data"].is_null());
  const Json& auth = created.body["auth"];
  std::string token = auth["client_token"];
  EXPECT_EQ(token.rfind("hvs.", 0), 0u);
  // Only "app" was asked for; "default" is added by the server.
  EXPECT_EQ(auth["policies"], (Json{"app", "default"}));
  EXPECT_EQ(auth["lease_duration"], 3600);
  EXPECT_EQ(auth["renewable"], true);
  EXPECT_EQ(auth["token_type"], "service");
  EXPECT_EQ(created.body["lease_duration"], 0);

  Answer self = Send("GET", "auth/token/lookup-self", "", token);
  ASSERT_EQ(self.status, 200);
  EXPECT_EQ(self.body["data"]["ttl"], 3600);
  EXPECT_EQ(self.body["data"]["id"], token);

  // Half an hour in, a renewal by 3600 seconds ends at minute 90. That is exactly the explicit
  // maximum, so the full hour is granted.
  clock_.Advance(30min);
  Answer renewed =
      Send("POST", "auth/token/renew", Json{{"token", token}, {"increment", 3600}}.dump());
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  EXPECT_EQ(renewed.body["auth"]["lease_duration"], 3600);
  EXPECT_EQ(renewed.body["auth"]["client_token"], token);

  clock_.Advance(30min);  // 30 minutes left before the explicit maximum
  Answer capped =
      Send("POST", "auth/token/renew", Json{{"token", token}, {"increment", "1h"}}.dump());
  ASSERT_EQ(capped.status, 200);
  // At minute 60 another hour would end at minute 120. The maximum is at minute 90, so 30 minutes
  // or 1800 seconds are left. The renewal still succeeds and tells of the shortening only in a
  // warning.
  EXPECT_EQ(capped.body["auth"]["lease_duration"], 1800);
  EXPECT_EQ(Warnings(capped),
            std::vector<std::string>{"TTL of \"1h0m0s\" exceeded the effective max_ttl of "
                                     "\"30m0s\"; TTL value is capped accordingly"});

  // Sent with the token itself and no increment. The "default" policy is what permits it.
  Answer self_renew = Send("POST", "auth/token/renew-self", "", token);
  EXPECT_EQ(self_renew.status, 200);

  // An unknown token is an error for a renewal but not for a revocation, which has already reached
  // its goal. The last row revokes the token used throughout, so it has to stay last: the checks
  // that follow expect it to be dead.
  RunTable({
      {"renew without token", "POST", "auth/token/renew", "{}", 400, "missing token ID"},
      {"renew unknown", "POST", "auth/token/renew", R"({"token":"hvs.none"})", 400,
       "token not found"},
      {"renew the root token", "POST", "auth/token/renew", R"({"token":"root-token"})", 400,
       "invalid lease ID"},
      {"revoke without token", "POST", "auth/token/revoke", "{}", 400, "missing token ID"},
      {"revoke unknown", "POST", "auth/token/revoke", R"({"token":"hvs.none"})", 204},
      {"revoke", "POST", "auth/token/revoke", Json{{"token", token}}.dump(), 204},
  });
  Answer after = Send("GET", "auth/token/lookup-self", "", token);
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(after.body, (Json{{"errors", {kBadToken}}}));

  std::string other = vault_.CreateToken({}, 1h);
  EXPECT_EQ(Send("POST", "auth/token/revoke-self", "", other).status, 204);
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", other).status, 403);
}

// The use is counted before the request is answered. With two uses the first lookup already
// reports 1 left, the second is still served in full, and the third finds the token gone. The
// "root" policy rules out a missing permission as the reason.
TEST_F(StandinTest, LimitedUseTokensServeTheirLastRequest) {
  Answer created = Send("POST", "auth/token/create", R"({"policies":["root"],"num_uses":2})");
  ASSERT_EQ(created.status, 200);
  std::string token = created.body["auth"]["client_token"];
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", token).body["data"]["num_uses"], 1);
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", token).status, 200);
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", token).status, 403);
}

TEST_F(StandinTest, TokensExpireByTheClock) {
  std::string token = vault_.CreateToken({"root"}, 60s);
  EXPECT_EQ(Send("GET", "sys/mounts", "", token).status, 200);
  clock_.Advance(59s);
  EXPECT_EQ(Send("GET", "sys/mounts", "", token).status, 200);
  // The token has now lived exactly its 60 seconds and is refused. It is valid up to, but not
  // including, the end of its lifetime, as the request at 59 seconds shows.
  clock_.Advance(1s);
  Answer a = Send("GET", "sys/mounts", "", token);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, (Json{{"errors", {kBadToken}}}));
}

// ---------------------------------------------------------------------------------------------
// AppRole.

TEST_F(StandinTest, AppRoleRolesAndSecretIds) {
  Setup("POST", "sys/auth/approle", {{"type", "approle"}});
  // Metadata for a secret ID has to be a text that holds JSON; the object form fails on its type.
  // The name "-bad" does not fit the pattern for role names, so the path itself is unsupported and
  // the answer differs from that for a missing role.
  RunTable({
      {"role as init-approle writes it", "POST", "auth/approle/role/app",
       R"({"role_name":"app","token_policies":["default","app"],"token_ttl":3600})", 204},
      {"read", "GET", "auth/approle/role/app", "", 200, std::nullopt, false, "token_policies"},
      {"role-id", "GET", "auth/approle/role/app/role-id", "", 200, std::nullopt, false, "role_id"},
      {"missing role", "GET", "auth/approle/role/none", "", 404, std::nullopt, true},
      {"missing role-id", "GET", "auth/approle/role/none/role-id", "", 404, std::nullopt, true},
      {"secret-id metadata as an object", "POST", "auth/approle/role/app/secret-id",
       R"({"metadata":{"tag":"prod"}})", 400,
       "Field validation failed: error converting input map[tag:prod] for field \"metadata\": '' "
       "expected type 'string', got unconvertible type 'map[string]interface {}', value: "
       "'map[tag:prod]'"},
      {"secret-id for a missing role", "POST", "auth/approle/role/none/secret-id", "{}", 404,
       "role \"none\" does not exist"},
      {"bad name", "GET", "auth/approle/role/-bad", "", 404, kUnsupportedPath},
      {"list", "LIST", "auth/approle/role", "", 200, std::nullopt, false, "keys"},
  });
  Answer role = Send("GET", "auth/approle/role/app");
  const Json& d = role.body["data"];
  EXPECT_EQ(d["token_policies"], (Json{"default", "app"}));
  EXPECT_EQ(d["token_ttl"], 3600);
  EXPECT_EQ(d["bind_secret_id"], true);
  // "policies" is the older name of the field and appears only when a write used it.
  EXPECT_FALSE(d.contains("policies"));

  Answer sid =
      Send("POST", "auth/approle/role/app/secret-id", R"({"metadata":"{\"tag\":\"prod\"}"})");
  ASSERT_EQ(sid.status, 200) << sid.raw;
  for (const char* k : {"secret_id", "secret_id_accessor", "secret_id_ttl", "secret_id_num_uses"}) {
    EXPECT_TRUE(sid.body["data"].contains(k)) << k;
  }
  // A lifetime of 0 is what a role without a secret_id_ttl of its own reports.
  EXPECT_EQ(sid.body["data"]["secret_id_ttl"], 0);

  EXPECT_EQ(Send("DELETE", "auth/approle/role/app").status, 204);
  EXPECT_EQ(Send("DELETE", "auth/approle/role/app").status, 204);
  // The only role has been deleted, and an empty listing is a 404.
  EXPECT_EQ(Send("LIST", "auth/approle/role").status, 404);
}

TEST_F(StandinTest, AppRoleRoleWritesKeepOrResetFields) {
  Setup("POST", "sys/auth/approle", {{"type", "approle"}});
  const std::string role = "auth/approle/role/app";
  // The first two rows store values and the remaining ones are refused; the read below then shows
  // that a refused write changes nothing. A token_ttl of 3 hours, for one, fails against the
  // 2-hour maximum set by the row before it, although the request does not mention the maximum.
  RunTable({
      {"create", "POST", role,
       R"({"token_policies":["default","p","","a","a"],"token_ttl":"1h","secret_id_ttl":600})",
       204},
      {"an update of one field", "POST", role, R"({"token_max_ttl":"2h"})", 204},
      {"token_ttl above token_max_ttl", "POST", role, R"({"token_ttl":"3h"})", 400,
       "'token_ttl' cannot be greater than 'token_max_ttl'"},
      {"a negative token_num_uses", "POST", role, R"({"token_num_uses":-1})", 400,
       "'token_num_uses' cannot be negative"},
      {"an unknown token type", "POST", role, R"({"token_type":"other"})", 400,
       "invalid 'token_type' value \"other\""},
      {"local_secret_ids only at creation", "POST", role, R"({"local_secret_ids":true})", 400,
       "local_secret_ids can only be modified during role creation"},
      {"an empty role_id", "POST", role, R"({"role_id":""})", 400,
       "invalid role_id supplied, or failed to generate a role_id"},
      {"no constraint left", "POST", role, R"({"bind_secret_id":false})", 500,
       "1 error occurred:\n\t* at least one constraint should be enabled on the role\n\n"},
      {"a legacy period above the mount's maximum", "POST", role, R"({"period":"800h"})", 400,
       "period of \"800h0m0s\" is greater than the backend's maximum lease TTL of \"768h0m0s\""},
  });
  // Values from both accepted writes come together here: 3600 from the creation and 7200 from the
  // update.
  Json d = vault_.Call("GET", role).body["data"];
  // Kept as sent (trimmed), blanks and repeats included; what was not written stays.
  EXPECT_EQ(d["token_policies"], (Json{"default", "p", "", "a", "a"}));
  EXPECT_EQ(d["token_ttl"], 3600);
  EXPECT_EQ(d["token_max_ttl"], 7200);
  EXPECT_EQ(d["secret_id_ttl"], 600);
  EXPECT_EQ(d["token_type"], "default");
  EXPECT_TRUE(d["secret_id_bound_cidrs"].is_null());
  EXPECT_FALSE(d.contains("policies"));

  // The legacy "policies" alone sets both lists, sanitised; a later token_policies clears it.
  Setup("POST", role, {{"policies", "B, a,,a"}});
  // "B, a,,a" is split at the commas, put in lower case, freed of blanks and repeats, and sorted,
  // which gives "a" and "b". The newer token_policies field keeps its list as written, as the
  // check above shows.
  d = vault_.Call("GET", role).body["data"];
  EXPECT_EQ(d["policies"], (Json{"a", "b"}));
  EXPECT_EQ(d["token_policies"], (Json{"a", "b"}));
  Setup("POST", role, {{"token_policies", "x"}});
  d = vault_.Call("GET", role).body["data"];
  EXPECT_FALSE(d.contains("policies"));
  EXPECT_EQ(d["token_policies"], (Json{"x"}));

  // Two adjustments in one write. The type is stored as "service", and the name in the body loses
  // against the one in the path. The warnings are compared in order, the role's own first.
  Answer adjusted = Send("POST", role, R"({"token_type":"default-service","role_name":"z"})");
  EXPECT_EQ(adjusted.status, 200);
  EXPECT_EQ(Warnings(adjusted),
            (std::vector<std::string>{"default-service has no useful meaning; adjusting to service",
                                      "Endpoint replaced the value of these parameters with the "
                                      "values captured from the endpoint's path: [role_name]"}));
  EXPECT_EQ(vault_.Call("GET", role).body["data"]["token_type"], "service");
  // 1000 hours is above the mount's maximum of 768, but the value is accepted with a warning,
  // unlike the legacy period in the table above, which is refused for the same reason.
  Answer truncated = Send("POST", role, R"({"token_max_ttl":"1000h"})");
  EXPECT_EQ(Warnings(truncated), (std::vector<std::string>{
                                     "token_max_ttl is greater than the backend mount's maximum "
                                     "TTL value; issued tokens' max TTL value will be truncated"}));
}

TEST_F(StandinTest, AppRoleLogin) {
  EnableAppRole();
  std::string role_id = vault_.Call("GET", "auth/approle/role/app/role-id").body["data"]["role_id"];
  // The tag given here is tied to the secret ID and turns up in the metadata of a token made with
  // it.
  std::string secret_id =
      vault_.Call("POST", "auth/approle/role/app/secret-id", {{"metadata", "{\"tag\":\"prod\"}"}})
          .body["data"]["secret_id"];
  // No token needed, and a bad one is ignored.
  Answer login = Send("POST", "auth/approle/login",
                      Json{{"role_id", role_id}, {"secret_id", secret_id}}.dump(), "hvs.junk");
  ASSERT_EQ(login.status, 200) << login.raw;
  const Json& auth = login.body["auth"];
  EXPECT_EQ(auth["policies"], (Json{"app", "default"}));
  // The role's name is joined with the metadata of the secret ID used for the login.
  EXPECT_EQ(auth["metadata"], (Json{{"role_name", "app"}, {"tag", "prod"}}));
  EXPECT_EQ(auth["lease_duration"], 3600);
  EXPECT_EQ(auth["renewable"], true);
  EXPECT_EQ(auth["orphan"], true);
  EXPECT_TRUE(login.body["data"].is_null());
  // The token from the login works at once; "default" among its policies permits the lookup.
  EXPECT_EQ(Send("GET", "auth/token/lookup-self", "", auth["client_token"]).status, 200);

  // Sent without a token, as a client logging in would. A wrong role ID and a wrong secret ID give
  // the same text, so the answer does not tell which was wrong. The path below a mount that does
  // not exist does not count as a login, so it gets the answer for a missing token.
  RunTable(
      {
          {"no role_id", "POST", "auth/approle/login", "{}", 400, "missing role_id"},
          {"a blank role_id", "POST", "auth/approle/login", R"({"role_id":"  "})", 400,
           "missing role_id"},
          {"unknown role_id", "POST", "auth/approle/login", R"({"role_id":"x","secret_id":"y"})",
           400, "invalid role or secret ID"},
          {"no secret_id", "POST", "auth/approle/login", Json{{"role_id", role_id}}.dump(), 400,
           "missing secret_id"},
          {"wrong secret_id", "POST", "auth/approle/login",
           Json{{"role_id", role_id}, {"secret_id", "nope"}}.dump(), 400,
           "invalid role or secret ID"},
          {"login to a mount that does not exist", "POST", "auth/nothere/login", "{}", 403,
           "permission denied"},
      },
      "");
}

// ---------------------------------------------------------------------------------------------
// Kubernetes and JWT/OIDC.

TEST_F(StandinTest, KubernetesAuth) {
  // The mount path differs from the type, so the test also shows that behaviour follows the type
  // and not the path.
  Setup("POST", "sys/auth/prod-a", {{"type", "kubernetes"}});
  // Without this every login would be refused. The service account is "web" in "team-a", and the
  // roles below are written to fit or to miss it.
  vault_.AddKubernetesToken("sa-jwt", "web", "team-a");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The rows follow the order of a real set-up: configure the mount, then write roles. A role
  // needs names, and it needs namespaces or a selector; "*" must stand alone in its list. The
  // accepted role answers 200 and not 204, because it has no audience and gets a warning.
  RunTable({
      {"no host", "POST", "auth/prod-a/config", "{}", 400, "no host provided"},
      {"CA without certificate", "POST", "auth/prod-a/config",
       R"({"kubernetes_host":"https://k","kubernetes_ca_cert":"not a pem"})", 400,
       "The provided CA PEM data contains no valid certificates"},
      {"config as configure-k8s-auth writes it", "POST", "auth/prod-a/config",
       Json{{"kubernetes_host", "https://k"},
            {"kubernetes_ca_cert", pem},
            {"token_reviewer_jwt", "reviewer"},
            {"issuer", "https://kubernetes.default.svc"},
            {"disable_iss_validation", true},
            {"disable_local_ca_jwt", true}}
           .dump(),
       204},
      {"role as create-k8s-auth-role writes it", "POST", "auth/prod-a/role/r",
       R"({"bound_service_account_names":[],"bound_service_account_namespaces":["*"],)"
       R"("token_policies":["default"],"token_ttl":3600})",
       400, "\"bound_service_account_names\" can not be empty"},
      {"no namespaces", "POST", "auth/prod-a/role/r", R"({"bound_service_account_names":["web"]})",
       400,
       "\"bound_service_account_namespaces\" can not be empty if "
       "\"bound_service_account_namespace_selector\" is not set"},
      {"mixed star", "POST", "auth/prod-a/role/r",
       R"({"bound_service_account_names":["*","web"],"bound_service_account_namespaces":["a"]})",
       400, "can not mix \"*\" with values"},
      {"role as create-team-cluster-role writes it", "POST", "auth/prod-a/role/t-prod-a-team-a",
       R"({"bound_service_account_names":["web"],"bound_service_account_namespaces":["team-a"],)"
       R"("token_policies":["default","team-t"],"token_ttl":3600})",
       200},
      {"read role", "GET", "auth/prod-a/role/t-prod-a-team-a", "", 200, std::nullopt, false,
       "bound_service_account_names"},
      {"missing role", "GET", "auth/prod-a/role/none", "", 404, std::nullopt, true},
  });
  Answer cfg = Send("GET", "auth/prod-a/config");
  ASSERT_EQ(cfg.status, 200);
  // The reviewer token can be written but is not given back. A reader learns only whether one is
  // set.
  EXPECT_FALSE(cfg.body["data"].contains("token_reviewer_jwt"));
  EXPECT_EQ(cfg.body["data"]["token_reviewer_jwt_set"], true);

  Answer login =
      Send("POST", "auth/prod-a/login", R"({"role":"t-prod-a-team-a","jwt":"sa-jwt"})", "");
  ASSERT_EQ(login.status, 200) << login.raw;
  EXPECT_EQ(login.body["auth"]["policies"], (Json{"default", "team-t"}));
  EXPECT_EQ(login.body["auth"]["metadata"]["service_account_namespace"], "team-a");
  // This role takes every namespace but only the name "api". The known JWT of "web" therefore
  // fails on the name alone.
  Setup("POST", "auth/prod-a/role/other",
        {{"bound_service_account_names", {"api"}}, {"bound_service_account_namespaces", {"*"}}});
  // A bad JWT or an account the role does not accept is a 403, while a missing field or an unknown
  // role is a 400. The unknown role is named in the message.
  RunTable(
      {
          {"unknown jwt", "POST", "auth/prod-a/login", R"({"role":"t-prod-a-team-a","jwt":"x"})",
           403, "permission denied"},
          {"name not bound", "POST", "auth/prod-a/login", R"({"role":"other","jwt":"sa-jwt"})", 403,
           "service account name not authorized"},
          {"unknown role", "POST", "auth/prod-a/login", R"({"role":"nope","jwt":"sa-jwt"})", 400,
           "invalid role name \"nope\""},
          {"no role", "POST", "auth/prod-a/login", R"({"jwt":"sa-jwt"})", 400, "missing role"},
          {"no jwt", "POST", "auth/prod-a/login", R"({"role":"other"})", 400, "missing jwt"},
      },
      "");
  EXPECT_EQ(Send("DELETE", "auth/prod-a/role/other").status, 204);
  EXPECT_EQ(Send("DELETE", "auth/prod-a/role/other").status, 204);
}

TEST_F(StandinTest, KubernetesRoleWritesKeepOrResetFields) {
  Setup("POST", "sys/auth/k8s", {{"type", "kubernetes"}});
  const std::string role = "auth/k8s/role/r";
  // An update keeps the names but drops a selector that is not sent again. The second row thus
  // leaves the role with neither selector nor namespaces and is refused; the third supplies
  // namespaces and passes. The legacy "ttl" of 2 hours is measured against the "max_ttl" in the
  // same request.
  RunTable({
      {"a selector alone", "POST", role,
       R"({"bound_service_account_names":["web"],)"
       R"("bound_service_account_namespace_selector":"{\"matchLabels\":{\"t\":\"a\"}}",)"
       R"("audience":"vault"})",
       204},
      {"an update without the selector clears it", "POST", role, R"({"token_ttl":60})", 400,
       "\"bound_service_account_namespaces\" can not be empty if "
       "\"bound_service_account_namespace_selector\" is not set"},
      {"the namespaces given", "POST", role, R"({"bound_service_account_namespaces":"a, b"})", 204},
      {"ttl above the legacy max_ttl", "POST", role, R"({"ttl":"2h","max_ttl":"1h"})", 400,
       "token ttl should not be greater than token max ttl"},
      {"a bad alias name source", "POST", role, R"({"alias_name_source":"x"})", 400,
       "invalid alias_name_source, must be one of: serviceaccount_uid, serviceaccount_name"},
      {"legacy names", "POST", role, R"({"policies":"P1,p2","ttl":"1h"})", 204},
  });
  // Joins what several writes left: names and audience from the first, namespaces from the third,
  // policies and lifetime from the last. The lifetime sent as "ttl" is reported under both the old
  // and the new name, and so are the policies.
  Json d = vault_.Call("GET", role).body["data"];
  EXPECT_EQ(d["bound_service_account_names"], (Json{"web"}));
  EXPECT_EQ(d["bound_service_account_namespaces"], (Json{"a", "b"}));
  EXPECT_EQ(d["bound_service_account_namespace_selector"], "");
  EXPECT_EQ(d["audience"], "vault");
  EXPECT_EQ(d["policies"], (Json{"p1", "p2"}));
  EXPECT_EQ(d["token_policies"], (Json{"p1", "p2"}));
  EXPECT_EQ(d["ttl"], 3600);
  EXPECT_EQ(d["token_ttl"], 3600);
  // A role without an audience is kept and answered with the plugin's warning.
  Answer w =
      Send("POST", "auth/k8s/role/open",
           R"({"bound_service_account_names":["web"],"bound_service_account_namespaces":["a"]})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Warnings(w), (std::vector<std::string>{
                             "Role open does not have an audience configured. While audiences are "
                             "not required, consider specifying one if your use case would benefit "
                             "from additional JWT claim verification."}));
  EXPECT_FALSE(vault_.Call("GET", "auth/k8s/role/open").body["data"].contains("audience"));
}

// The plugin decodes the namespace selector as a Kubernetes LabelSelector, from JSON when the
// text begins with "{", else from YAML, and refuses match expressions.
TEST_F(StandinTest, KubernetesNamespaceSelectorsAreYamlOrJson) {
  Setup("POST", "sys/auth/k8s", {{"type", "kubernetes"}});
  const std::string refused = "invalid \"bound_service_account_namespace_selector\" configured";
  const std::pair<const char*, bool> selectors[] = {
      {R"({"matchLabels":{"team":"a"}})", true},
      {"matchLabels:\n  team: a\n", true},
      {"{}", true},
      {R"({"MatchLabels":{"team":"a"}})", true},  // field names match in any case
      {"other: field\n", true},                   // unknown fields are ignored
      {R"({"matchExpressions":null})", true},
      {"matchLabels:\n  tier: 1\n", true},       // YAML scalars are taken as text
      {R"({"matchLabels":{"tier":1}})", false},  // JSON keeps its types
      {R"({"matchExpressions":[{"key":"team","operator":"In","values":["a"]}]})", false},
      {"matchExpressions: []\n", false},
      {"{matchLabels: {team: a}}", false},  // begins with "{": read as JSON
      {"team=a", false},
      {"- team\n", false},
      {"matchLabels: [a]\n", false},
      {"matchLabels: {team: [a]}\n", false},
      {"   ", false},
  };
  for (const auto& [selector, accepted] : selectors) {
    SCOPED_TRACE(selector);
    Answer a = Send("POST", "auth/k8s/role/r",
                    Json{{"bound_service_account_names", {"web"}},
                         {"bound_service_account_namespace_selector", selector},
                         {"audience", "vault"}}
                        .dump());
    if (accepted) {
      EXPECT_EQ(a.status, 204) << a.raw;
      EXPECT_EQ(vault_.Call("GET", "auth/k8s/role/r")
                    .body["data"]["bound_service_account_namespace_selector"],
                selector);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, (Json{{"errors", {refused}}}));
    }
  }
}

TEST_F(StandinTest, JwtAndOidcRoles) {
  Setup("POST", "sys/auth/oidc", {{"type", "oidc"}});
  Setup("POST", "sys/auth/gitlab", {{"type", "jwt"}});
  // An OIDC role needs redirect addresses. A JWT role needs a user claim and at least one bound
  // value, here the audience. The unknown field bound_issuer causes neither an error nor a
  // warning, which is why the mended row still answers 204.
  RunTable({
      {"OIDC role as create-oidc-role writes it", "POST", "auth/oidc/role/dev",
       R"({"role_type":"oidc","bound_audiences":["vault"],"token_policies":["default"],)"
       R"("user_claim":"preferred_username"})",
       400, "'allowed_redirect_uris' must be set if 'role_type' is 'oidc' or unspecified."},
      {"mended", "POST", "auth/oidc/role/dev",
       R"({"role_type":"oidc","bound_audiences":["vault"],"token_policies":["default"],)"
       R"("user_claim":"preferred_username","allowed_redirect_uris":["https://ui/callback"]})",
       204},
      {"JWT role as init-gitlab-jwt writes it", "POST", "auth/gitlab/role/cicd",
       R"({"role_type":"jwt","token_policies":["default","cicd-gitlab"],"token_ttl":3600,)"
       R"("bound_issuer":"https://gitlab","bound_audiences":["gitlab"]})",
       400, "a user claim must be defined on the role"},
      {"mended (bound_issuer ignored silently)", "POST", "auth/gitlab/role/cicd",
       R"({"role_type":"jwt","token_policies":["default","cicd-gitlab"],"token_ttl":3600,)"
       R"("bound_issuer":"https://gitlab","bound_audiences":["gitlab"],"user_claim":"user_login"})",
       204},
      {"JWT role without constraint", "POST", "auth/gitlab/role/bare",
       R"({"role_type":"jwt","user_claim":"sub"})", 400,
       "must have at least one bound constraint when creating/updating a role"},
      {"bad role_type", "POST", "auth/gitlab/role/bad", R"({"role_type":"saml"})", 400,
       "invalid 'role_type': saml"},
      {"missing role", "GET", "auth/gitlab/role/none", "", 404, std::nullopt, true},
      {"list", "LIST", "auth/oidc/role", "", 200, std::nullopt, false, "keys"},
  });
  Answer role = Send("GET", "auth/gitlab/role/cicd");
  ASSERT_EQ(role.status, 200);
  EXPECT_EQ(role.body["data"]["role_type"], "jwt");
  EXPECT_EQ(role.body["data"]["token_policies"], (Json{"default", "cicd-gitlab"}));
  // Confirms that the ignored field was not stored either.
  EXPECT_FALSE(role.body["data"].contains("bound_issuer"));
  EXPECT_TRUE(Send("GET", "auth/oidc/role/dev").body["data"]["bound_claims"].is_null());
}

TEST_F(StandinTest, JwtRoleWritesResetTheRoleType) {
  Setup("POST", "sys/auth/jwt", {{"type", "jwt"}});
  const std::string role = "auth/jwt/role/ci";
  RunTable({
      {"a jwt role with glob claims", "POST", role,
       R"({"role_type":"jwt","user_claim":"sub","bound_claims_type":"glob",)"
       R"("bound_claims":{"ref":"main*"}})",
       204},
      {"an update without role_type makes it oidc", "POST", role, R"({"token_ttl":60})", 400,
       "'allowed_redirect_uris' must be set if 'role_type' is 'oidc' or unspecified."},
      {"glob claims that are no text", "POST", role,
       R"({"role_type":"jwt","bound_claims_type":"glob","bound_claims":{"n":1}})", 400,
       "claim is not a string or list: 1"},
      {"an update that names the type again", "POST", role, R"({"role_type":"jwt"})", 204},
      {"a reserved mapping target", "POST", role,
       R"({"role_type":"jwt","claim_mappings":{"a":"role"}})", 400,
       "metadata key \"role\" is reserved and may not be a mapping destination"},
  });
  Json d = vault_.Call("GET", role).body["data"];
  EXPECT_EQ(d["role_type"], "jwt");
  EXPECT_EQ(d["bound_claims_type"], "string");  // not sent, so back to the default
  EXPECT_EQ(d["bound_claims"], (Json{{"ref", "main*"}}));
  EXPECT_EQ(d["user_claim"], "sub");
  // The plugin has no "static_metadata": a field of that name is ignored (not checked), and
  // named in the answer when there is one.
  Answer verbose = Send("POST", role,
                        R"({"role_type":"jwt","verbose_oidc_logging":true,)"
                        R"("static_metadata":{"a":"role"}})");
  EXPECT_EQ(verbose.status, 200) << verbose.raw;
  EXPECT_EQ(Warnings(verbose),
            (std::vector<std::string>{"verbose_oidc_logging has been enabled for this role. This "
                                      "is not recommended in production since sensitive "
                                      "information may be present in OIDC responses.",
                                      "Endpoint ignored these unrecognized parameters: "
                                      "[static_metadata]"}));
  EXPECT_FALSE(vault_.Call("GET", role).body["data"].contains("static_metadata"));
}

// ---------------------------------------------------------------------------------------------
// Identity groups.

TEST_F(StandinTest, IdentityGroups) {
  // Groups live under "name/" or "id/", so a bare "group/vault-team" matches nothing, while
  // "group/name" alone is a listing path and refuses a POST with 405. Names are found regardless
  // of case, but types are compared exactly as sent. A create answers 200 with the new ID, an
  // update 204. The policies "b, a,a,,A" end up as "a" and "b".
  RunTable({
      {"group by bare name", "POST", "identity/group/vault-team",
       R"({"name":"vault-team","policies":["team-users"],"type":"internal"})", 404,
       kUnsupportedPath},
      {"alias under a group", "POST", "identity/group/vault-team/alias",
       R"({"name":"team","mount":"oidc"})", 404, kUnsupportedPath},
      {"group literally named name", "POST", "identity/group/name", R"({"name":"x"})", 405,
       kUnsupportedOperation},
      {"id/alias is an update of group ID alias", "POST", "identity/group/id/alias",
       R"({"name":"x"})", 400, "invalid group ID"},
      {"nothing created", "GET", "identity/group/name/vault-team", "", 404, std::nullopt, true},
      {"create by name", "POST", "identity/group/name/vault-team",
       R"({"policies":["team-users"],"type":"internal"})", 200, std::nullopt, false, "id"},
      {"the same write again is an update", "POST", "identity/group/name/vault-team",
       R"({"policies":["team-users"],"type":"internal"})", 204},
      {"update by name, any case", "POST", "identity/group/name/VAULT-TEAM",
       R"({"policies":"b, a,a,,A"})", 204},
      {"type change", "POST", "identity/group/name/vault-team", R"({"type":"external"})", 400,
       "group type cannot be changed"},
      {"type compared as sent", "POST", "identity/group/name/vault-team", R"({"type":"Internal"})",
       400, "group type cannot be changed"},
      {"bad type", "POST", "identity/group/name/z", R"({"type":"other"})", 400,
       "invalid group type \"other\""},
      {"root among the policies", "POST", "identity/group/name/z", R"({"policies":["ROOT"]})", 400,
       "policies cannot contain root"},
      {"members of an external group", "POST", "identity/group/name/z",
       R"({"type":"external","member_group_ids":["x"]})", 400,
       "member groups can't be set for external groups"},
      {"unknown member group", "POST", "identity/group/name/z", R"({"member_group_ids":["x"]})",
       500, "1 error occurred:\n\t* invalid member group ID \"x\"\n\n"},
      {"name already taken by another group", "POST", "identity/group",
       R"({"id":"nope","name":"vault-team"})", 400, "invalid group ID"},
      {"empty name in the body", "POST", "identity/group", R"({"name":""})", 400,
       "empty group name"},
      {"a name may hold a slash", "POST", "identity/group/name/a/b", "{}", 200, std::nullopt, false,
       "id"},
      {"ID path outside the name pattern", "GET", "identity/group/id/a/b", "", 404,
       kUnsupportedPath},
      {"delete missing", "DELETE", "identity/group/name/none", "", 204},
  });
  Answer team = Send("GET", "identity/group/name/vault-team");
  ASSERT_EQ(team.status, 200);
  EXPECT_EQ(team.body["data"]["name"], "VAULT-TEAM");  // the name follows the path's case
  EXPECT_EQ(team.body["data"]["type"], "internal");
  EXPECT_EQ(team.body["data"]["policies"], (Json{"a", "b"}));  // sorted, once each, no blanks
  EXPECT_EQ(team.body["data"]["alias"], Json::object());
  EXPECT_EQ(Send("GET", "identity/group/name/a/b").body["data"]["name"], "a/b");

  // identity/group with the name of an existing group updates it (its name takes the case
  // sent); a rename onto a taken name is refused.
  std::string id = team.body["data"]["id"];
  // Also puts the name back to lower case, which the listing further down depends on.
  EXPECT_EQ(Send("POST", "identity/group", R"({"name":"vault-team","metadata":{"k":"v"}})").status,
            204);
  // "a/b" was created in the table above and is still there, so the rename fails, and the group
  // keeps its own name.
  Answer renamed = Send("POST", "identity/group/id/" + id, R"({"name":"a/b"})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body, (Json{{"errors", {"group name is already in use"}}}));
  Answer created = Send("POST", "identity/group/name/fresh", R"({"name":"other"})");
  // The name in the path wins over the one in the body, which is reported only as a warning.
  EXPECT_EQ(created.body["data"]["name"], "fresh");
  EXPECT_EQ(Warnings(created),
            (std::vector<std::string>{"Endpoint replaced the value of these parameters with the "
                                      "values captured from the endpoint's path: [name]"}));

  Answer listed = Send("LIST", "identity/group/name");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> names = listed.body["data"]["keys"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b", "fresh", "vault-team"}));
  // "keys" holds names, but "key_info" is indexed by group ID even in a listing by name.
  EXPECT_EQ(listed.body["data"]["key_info"][id]["name"], "vault-team");
  EXPECT_EQ(Send("DELETE", "identity/group/name/vault-team").status, 204);
  // The group was deleted by its name and is gone under its ID as well.
  EXPECT_EQ(Send("GET", "identity/group/id/" + id).status, 404);
}

TEST_F(StandinTest, IdentityGroupNamesAndMetadata) {
  Answer unnamed = Send("POST", "identity/group", R"({"policies":["a"]})");
  ASSERT_EQ(unnamed.status, 200) << unnamed.raw;
  EXPECT_TRUE(HasHexTail(unnamed.body["data"]["name"], "group_", 8)) << unnamed.raw;

  Json many = Json::object();
  for (int i = 0; i < 65; i++) many["k" + std::to_string(i)] = "v";
  RunTable({
      {"a key outside the pattern", "POST", "identity/group/name/m",
       R"({"metadata":{"bad key":"v"}})", 500,
       OneError("invalid group metadata: failed to load metadata pair (\"bad key\", \"v\"): key "
                "contains invalid characters")},
      {"the reserved prefix", "POST", "identity/group/name/m", R"({"metadata":{"vault-x":"v"}})",
       500,
       OneError("invalid group metadata: failed to load metadata pair (\"vault-x\", \"v\"): key "
                "prefix \"vault-\" is reserved for internal use")},
      {"a value of 513", "POST", "identity/group/name/m",
       Json{{"metadata", {{"k", std::string(513, 'v')}}}}.dump(), 500,
       OneError(fmt::format("invalid group metadata: failed to load metadata pair (\"k\", \"{}\"): "
                            "value is too long (limit: 512 characters)",
                            std::string(513, 'v')))},
      {"65 pairs", "POST", "identity/group/name/m", Json{{"metadata", many}}.dump(), 500,
       OneError("invalid group metadata: metadata cannot contain more than 64 key/value pairs")},
      {"nothing was kept", "GET", "identity/group/name/m", "", 404, std::nullopt, true},
      {"keys of the pattern", "POST", "identity/group/name/m",
       R"({"metadata":{"a=b/c+d_e-f":"v"}})", 200, std::nullopt, false, "id"},
  });
}

TEST_F(StandinTest, IdentityGroupMembersMakeNoCycle) {
  auto create = [&](const std::string& name, const Json& body) {
    Answer a = Send("POST", "identity/group/name/" + name, body.dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body["data"]["id"].get<std::string>();
  };
  const std::string a = create("a", Json::object());
  const std::string b = create("b", {{"member_group_ids", {a}}});
  const std::string c = create("c", {{"member_group_ids", {b}}});
  RunTable({
      {"a below b below c: c below a closes a cycle", "POST", "identity/group/name/a",
       Json{{"member_group_ids", {c}}}.dump(), 400,
       fmt::format("cyclic relationship detected for member group ID \"{}\"", c)},
      {"the group itself", "POST", "identity/group/name/a", Json{{"member_group_ids", {a}}}.dump(),
       500, OneError(fmt::format("member group ID \"{}\" is same as the ID of the group", a))},
      {"a member twice over two paths is no cycle", "POST", "identity/group/name/c",
       Json{{"member_group_ids", {a, b}}}.dump(), 204},
      {"a new group may take any member", "POST", "identity/group/name/d",
       Json{{"member_group_ids", {a, c}}}.dump(), 200, std::nullopt, false, "id"},
  });
  EXPECT_TRUE(
      vault_.Call("GET", "identity/group/name/a").body["data"]["member_group_ids"].is_null());
}

// Adds what every alias test needs: an OIDC mount with its accessor, and one internal and one
// external group. Only the external one can take an alias.
class GroupAliasTest : public StandinTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it has to call it; otherwise no server would be
    // listening when Send is used.
    StandinTest::SetUp();
    Setup("POST", "sys/auth/oidc", {{"type", "oidc"}});
    // The accessor is generated for each mount, so it is read back here and cannot be written into
    // the tests.
    accessor_ = vault_.Call("GET", "sys/auth/oidc").body["data"]["accessor"];
    internal_ = GroupId("vault-team", "internal");
    external_ = GroupId("oidc-team", "external");
  }

  std::string GroupId(const std::string& name, const std::string& type) {
    Setup("POST", "identity/group/name/" + name, {{"type", type}});
    // A second request is needed because the write answers with the ID only when it creates the
    // group; an update has no body. Reading it back works in both cases.
    return vault_.Call("GET", "identity/group/name/" + name).body["data"]["id"];
  }

  std::string AliasBody(const std::string& name, const std::string& group) {
    Json body = {{"name", name}, {"mount_accessor", accessor_}};
    // Leaves the member out when no group is given. That is a case of its own: a new alias then
    // gets a new group, and an existing one keeps the group it has.
    if (!group.empty()) body["canonical_id"] = group;
    return body.dump();
  }

  Json GroupAlias(const std::string& group) {
    // Gives an empty object, not null, for a group without an alias.
    return vault_.Call("GET", "identity/group/name/" + group).body["data"]["alias"];
  }

  std::string accessor_, internal_, external_;
};

TEST_F(GroupAliasTest, ChecksInTheStoresOrder) {
  // Most rows break more than one rule, and the message shows which check runs first. The first
  // has no name, no accessor and an unknown group, and the name is reported; the third has an
  // unknown group and an unknown accessor, and the group is reported. Tests for a single rule have
  // to satisfy all the checks before it.
  RunTable({
      {"no name comes first", "POST", "identity/group-alias", Json{{"canonical_id", "nope"}}.dump(),
       400, "missing alias name"},
      {"no accessor", "POST", "identity/group-alias", R"({"name":"team","canonical_id":"nope"})",
       400, "missing mount_accessor"},
      {"unknown group before the accessor", "POST", "identity/group-alias",
       R"({"name":"team","mount_accessor":"auth_oidc_0","canonical_id":"nope"})", 400,
       "invalid group ID given in 'canonical_id'"},
      {"an internal group takes no alias", "POST", "identity/group-alias",
       AliasBody("team", internal_), 400, "alias can't be set on an internal group"},
      {"unknown accessor", "POST", "identity/group-alias",
       R"({"name":"team","mount_accessor":"auth_oidc_00000000"})", 400,
       "invalid mount accessor \"auth_oidc_00000000\""},
      {"unknown alias ID", "POST", "identity/group-alias", R"({"id":"nope","name":"x"})", 400,
       "invalid group alias ID"},
      {"empty alias ID", "POST", "identity/group-alias", R"({"id":""})", 400,
       "empty group alias ID"},
  });
  // A local mount has a valid accessor, so the request gets past the accessor lookup and is
  // refused for being local.
  Setup("POST", "sys/auth/local-oidc", {{"type", "oidc"}, {"local", true}});
  std::string local = vault_.Call("GET", "sys/auth/local-oidc").body["data"]["accessor"];
  Answer a = Send("POST", "identity/group-alias",
                  Json{{"name", "team"}, {"mount_accessor", local}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, (Json{{"errors", {"mount accessor \"" + local + "\" is a local mount"}}}));
}

TEST_F(GroupAliasTest, AMountAndNamePairBelongsToOneAlias) {
  Answer first = Send("POST", "identity/group-alias", AliasBody("team", external_));
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["data"]["canonical_id"], external_);
  const std::string in_use = "combination of mount and group alias name is already in use";
  // The same create again, on the same group, with no group, by another case, and on another
  // group: the pair is taken each time.
  std::string other = GroupId("other-team", "external");
  // Repeating a create is not an idempotent update, not even for the same group. The pair is
  // compared without regard to case, so "TEAM" collides with "team".
  for (const std::string& body : {AliasBody("team", external_), AliasBody("team", ""),
                                  AliasBody("TEAM", external_), AliasBody("team", other)}) {
    SCOPED_TRACE(body);
    Answer again = Send("POST", "identity/group-alias", body);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, (Json{{"errors", {in_use}}}));
  }
  // The refused attempts changed nothing: the first alias is still on its group, and the other
  // group has none.
  EXPECT_EQ(GroupAlias("oidc-team")["id"], first.body["data"]["id"]);
  EXPECT_EQ(GroupAlias("other-team"), Json::object());
}

TEST_F(GroupAliasTest, AGroupKeepsOneAlias) {
  Answer first = Send("POST", "identity/group-alias", AliasBody("team", external_));
  ASSERT_EQ(first.status, 200);
  const std::string first_id = first.body["data"]["id"];
  Answer second = Send("POST", "identity/group-alias", AliasBody("renamed", external_));
  // A second alias for the same group is accepted and replaces the first. It gets an ID of its
  // own, and the old ID leads nowhere afterwards, so a client must not hold on to it.
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_NE(second.body["data"]["id"], first_id);
  Json alias = GroupAlias("oidc-team");
  EXPECT_EQ(alias["name"], "renamed");
  EXPECT_EQ(alias["mount_accessor"], accessor_);
  EXPECT_EQ(alias["mount_path"], "auth/oidc/");
  EXPECT_EQ(alias["mount_type"], "oidc");
  EXPECT_EQ(Send("GET", "identity/group-alias/id/" + first_id).status, 404);
  // The replaced alias's pair is free again.
  EXPECT_EQ(Send("POST", "identity/group-alias", AliasBody("team", "")).status, 200);
}

TEST_F(GroupAliasTest, UpdatesByIdNameTheAliasAgain) {
  Answer first = Send("POST", "identity/group-alias", AliasBody("team", external_));
  ASSERT_EQ(first.status, 200);
  const std::string id = first.body["data"]["id"];
  // An update by ID has to repeat the name and the accessor even if only one of them changes. When
  // nothing differs from what is stored the answer is 204, otherwise 200 with the alias. Leaving
  // out the group keeps the alias where it is.
  RunTable({
      {"nothing changes", "POST", "identity/group-alias/id/" + id, AliasBody("team", ""), 204},
      {"nothing changes, group named", "POST", "identity/group-alias",
       Json{
           {"id", id}, {"name", "team"}, {"mount_accessor", accessor_}, {"canonical_id", external_}}
           .dump(),
       204},
      {"an update needs the name again", "POST", "identity/group-alias/id/" + id,
       Json{{"mount_accessor", accessor_}}.dump(), 400, "missing alias name"},
      {"and the accessor again", "POST", "identity/group-alias/id/" + id, R"({"name":"team"})", 400,
       "missing mount_accessor"},
      {"a rename keeps the ID", "POST", "identity/group-alias/id/" + id, AliasBody("team-2", ""),
       200, std::nullopt, false, "canonical_id"},
  });
  Answer read = Send("GET", "identity/group-alias/id/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["data"]["name"], "team-2");
  EXPECT_EQ(read.body["data"]["canonical_id"], external_);
  EXPECT_EQ(read.body["data"]["mount_path"], "auth/oidc/");
  // Moving the alias to another external group leaves the first without one.
  std::string other = GroupId("other-team", "external");
  // Naming another group moves the alias and keeps its ID. An internal group could not be named
  // here.
  EXPECT_EQ(Send("POST", "identity/group-alias/id/" + id, AliasBody("team-2", other)).status, 200);
  EXPECT_EQ(GroupAlias("oidc-team"), Json::object());
  EXPECT_EQ(GroupAlias("other-team")["id"], id);
}

TEST_F(GroupAliasTest, AnAliasWithoutGroupGetsANewExternalOne) {
  Answer a = Send("POST", "identity/group-alias", AliasBody("loose", ""));
  ASSERT_EQ(a.status, 200) << a.raw;
  // No group was named, so the server made one; its ID is known only from this answer.
  std::string group = a.body["data"]["canonical_id"];
  Answer g = Send("GET", "identity/group/id/" + group);
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.body["data"]["type"], "external");
  EXPECT_EQ(g.body["data"]["alias"]["name"], "loose");
  // Deleting the group deletes its alias; deleting a missing alias is no error.
  EXPECT_EQ(Send("DELETE", "identity/group/id/" + group).status, 204);
  EXPECT_EQ(
      Send("GET", "identity/group-alias/id/" + a.body["data"]["id"].get<std::string>()).status,
      404);
  EXPECT_EQ(Send("DELETE", "identity/group-alias/id/nope").status, 204);
}

// ---------------------------------------------------------------------------------------------
// The "ad" engine.

TEST_F(StandinTest, DirectoryAccountPasswords) {
  Setup("POST", "sys/mounts/ad", {{"type", "ad"}});
  // The mount exists but has no configuration yet. Reading credentials then looks like a missing
  // role, while a rotation fails with 500 and says why.
  RunTable({
      {"creds before config", "GET", "ad/creds/app", "", 404, std::nullopt, true},
      {"rotate before config", "POST", "ad/rotate-role/app", "", 500,
       "1 error occurred:\n\t* the config is currently unset\n\n"},
  });
  Setup("POST", "ad/config", {{"binddn", "cn=vault"}, {"bindpass", "p"}, {"url", "ldaps://dc"}});
  Setup("POST", "ad/roles/app", {{"service_account_name", "svc-app@example.com"}});
  // Reading is enough to get a password. With no rotation before it there is no earlier password,
  // so last_password is absent and not empty.
  Answer first = Send("GET", "ad/creds/app");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["data"]["username"], "svc-app");  // the account name up to its "@"
  std::string password = first.body["data"]["current_password"];
  EXPECT_FALSE(first.body["data"].contains("last_password"));
  EXPECT_EQ(first.body["lease_duration"], 0);
  // The path "rotate/app" does not exist; the working one is "rotate-role/app". The successful row
  // changes the password once, and the refused rows around it must not, since the check below
  // expects exactly one step back.
  RunTable({
      {"rotate as written", "POST", "ad/rotate/app", "", 404, kUnsupportedPath},
      {"rotate-role", "POST", "ad/rotate-role/app", "", 204},
      {"rotate-role of a missing role", "POST", "ad/rotate-role/none", "", 500,
       "1 error occurred:\n\t* role none does not exist\n\n"},
      {"creds of a missing role", "GET", "ad/creds/none", "", 404, std::nullopt, true},
  });
  Answer second = Send("GET", "ad/creds/app");
  EXPECT_NE(second.body["data"]["current_password"], password);
  // A rotation moves the former current password here, so a client that still holds the old one
  // can recognise it.
  EXPECT_EQ(second.body["data"]["last_password"], password);
  EXPECT_FALSE(Send("GET", "ad/config").body["data"].contains("bindpass"));
  // A role with a TTL gets a new password on the first read after it has passed.
  Setup("POST", "ad/roles/short", {{"service_account_name", "svc-short"}, {"ttl", 60}});
  std::string before = vault_.Call("GET", "ad/creds/short").body["data"]["current_password"];
  // Within the 60 seconds repeated reads give the same password; reading as such does not rotate
  // it.
  EXPECT_EQ(vault_.Call("GET", "ad/creds/short").body["data"]["current_password"], before);
  // One second past the lifetime. The change happens at the next read and not at the moment the
  // time runs out.
  clock_.Advance(61s);
  Json after = vault_.Call("GET", "ad/creds/short").body["data"];
  EXPECT_NE(after["current_password"], before);
  EXPECT_EQ(after["last_password"], before);
}

// ---------------------------------------------------------------------------------------------
// Recording, faults, Call, life cycle.

TEST_F(StandinTest, RecordsEveryRequestButNotCalls) {
  // Leaves no entry: the count of 3 below covers only the requests sent over HTTP.
  vault_.Call("GET", "sys/mounts");
  Send("PUT", "secret/data/a%20b", R"({"data":{"k":"v"}})");
  Send("GET", "secret/metadata/x?list=true");
  Send("LIST", "secret/metadata/y", "", kRoot, {{"X-Vault-Namespace", "team"}});
  auto reqs = vault_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The path is recorded as it came, with "%20" still encoded and "/v1" in front. FailPath, in
  // contrast, matches the decoded path without that part.
  EXPECT_EQ(reqs[0].path, "/v1/secret/data/a%20b");
  EXPECT_EQ(reqs[0].headers.at("x-vault-token"), kRoot);
  EXPECT_EQ(reqs[0].Json()["data"]["k"], "v");
  // The query is kept apart from the path and without its question mark.
  EXPECT_EQ(reqs[1].query, "list=true");
  EXPECT_TRUE(reqs[1].Json().is_null());
  EXPECT_EQ(reqs[2].method, "LIST");
  EXPECT_EQ(reqs[2].headers.at("x-vault-namespace"), "team");
  vault_.ClearRequests();
  EXPECT_TRUE(vault_.Requests().empty());
}

TEST_F(StandinTest, FaultsAndDelays) {
  // Limited to two answers; the other two faults stay until ClearFaults. The refused writes store
  // nothing.
  vault_.FailPath("PUT", "secret/data/", 503, "Vault is sealed", 2);
  vault_.FailPath("", "sys/mounts", 500, "");
  vault_.FailPath("LIST", "secret/metadata/", 429, "slow down");
  for (int i = 0; i < 2; i++) {
    Answer a = Send("PUT", "secret/data/x", R"({"data":{"k":"v"}})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, (Json{{"errors", {"Vault is sealed"}}}));
  }
  // The third write gets through because the count is used up.
  EXPECT_EQ(Send("PUT", "secret/data/x", R"({"data":{"k":"v"}})").status, 200);
  EXPECT_EQ(Send("GET", "secret/data/x").status, 200);  // method filter
  EXPECT_EQ(Send("GET", "sys/mounts").body, (Json{{"errors", Json::array()}}));
  // The slash before the query is needed here, since the fault's prefix ends in one.
  EXPECT_EQ(Send("GET", "secret/metadata/?list=true").status, 429);  // LIST matches ?list=true
  EXPECT_EQ(vault_.Call("GET", "sys/mounts").status, 200);           // Call ignores faults

  vault_.ClearFaults();
  EXPECT_EQ(Send("GET", "sys/mounts").status, 200);
  vault_.DelayPath("sys/auth", 300ms);
  // Uses the real steady clock and not clock_, because delays are real time and the fake clock
  // stands still.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", "sys/auth").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", "sys/mounts").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

// Needs no fixture: it uses the default root token, controls Start and Stop itself, and does not
// depend on the date.
TEST(StandinLifecycleTest, StopEndsDelayedRequestsAndCanRestart) {
  VaultStandin vault;
  ASSERT_TRUE(vault.Start().has_value());
  // The empty prefix matches every path. Ten minutes is far beyond any time limit in this test, so
  // the request can end early only if Stop cuts the delay short.
  vault.DelayPath("", std::chrono::minutes(10));
  // The request blocks until the server is stopped, so it runs on a thread of its own. Its result
  // is ignored, since only the end of the wait matters.
  std::thread client([&] {
    runkit::http::Request req;
    req.url = vault.Address() + "/v1/sys/mounts";
    // Longer than the 5 seconds checked below, so that it cannot be the client giving up that lets
    // Stop finish in time.
    req.timeout = 20s;
    (void)runkit::http::Send(runkit::Context::Background(), req);
  });
  // Waits up to 200 times 10 ms, 2 seconds in all, until the request has been recorded. Stopping
  // earlier could mean that no delayed request is open and nothing is tested.
  for (int i = 0; i < 200 && vault.Requests().empty(); i++) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  vault.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Joined before the next ASSERT: an early return with the thread still joinable would end the
  // whole program through std::terminate.
  client.join();
  vault.Stop();  // twice is fine
  ASSERT_TRUE(vault.Start().has_value());
  vault.ClearFaults();
  EXPECT_EQ(vault.Call("GET", "sys/mounts").status, 200);
}

TEST_F(StandinTest, ConcurrentClients) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference: ok is atomic, and each Send builds its own request.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        // Each request has a path of its own, so no write depends on another and all 4 times 25 =
        // 100 must succeed.
        std::string path = "secret/data/c/" + std::to_string(t) + "/" + std::to_string(i);
        if (Send("PUT", path, R"({"data":{"k":"v"}})").status == 200) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(vault_.Requests().size(), 100u);
  // Each thread number is a folder holding 25 keys, so the listing has four entries.
  EXPECT_EQ(vault_.Call("LIST", "secret/metadata/c").body["data"]["keys"],
            (Json{"0/", "1/", "2/", "3/"}));
}

// ---------------------------------------------------------------------------------------------
// The binary.

TEST(StandinBinaryTest, PrintsAddressServesAndStopsOnSigterm) {
  const char* dir = std::getenv("KEYSTREL_BUILD_DIR");
  // The location of the binary is known only from the environment, so a direct run of the tests
  // skips this one instead of failing it.
  if (dir == nullptr) GTEST_SKIP() << "KEYSTREL_BUILD_DIR not set (run through ctest)";
  std::string bin = std::string(dir) + "/vault-standin";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its standard output into the pipe and turns into the server. Port 0 lets the
  // system choose a port, which the parent learns from the printed address.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--port", "0", "--root-token", "bin-root", nullptr);
    // Reached only if execl failed. _exit ends the child at once, without running the exit
    // handlers and flushing the buffers it inherited from the test program.
    _exit(127);
  }
  // The parent must give up its copy of the writing end. Otherwise a child that dies without
  // printing would not close the pipe, and the read below would wait for good.
  close(out[1]);
  std::string line;
  // Read one byte at a time up to the line break. The limit of 100 characters and the end of the
  // pipe stop the loop if no proper line comes.
  char c;
  while (line.size() < 100 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  ASSERT_GT(std::atoi(line.substr(17).c_str()), 0) << line;

  runkit::http::Request req;
  req.url = line + "/v1/sys/mounts";
  // The token given on the command line, not the fixture's, so a 200 also shows that the option is
  // honoured.
  req.headers.emplace_back("X-Vault-Token", "bin-root");
  req.timeout = 10s;
  auto resp = runkit::http::Send(runkit::Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  // Polls up to 500 times with 10 ms between, about 5 seconds. With WNOHANG waitpid returns 0
  // while the child is running, so a server that ignores the signal cannot block the test.
  for (int i = 0; i < 500 && done == 0; i++) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    // Ends and collects the child by force before failing, so that neither a running server nor a
    // zombie process is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "vault-standin did not stop within 5 seconds";
  }
  // A process killed by the default action of SIGTERM does not count as exited. This therefore
  // checks that the server handles the signal and returns by itself, and the next line that it
  // does so with code 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace keystrel::testing
