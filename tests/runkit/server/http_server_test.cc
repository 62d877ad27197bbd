// The probe endpoints' HTTP server over real sockets, byte for byte: every method, body framing
// (none, Content-Length, chunked), refusals of malformed requests, keep-alive and pipelining,
// the total deadline of a request, slow clients and the connection limit, IPv4 and IPv6.
#include "runkit/server/http_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http/raw_http.h"

namespace runkit::server {
namespace {

using namespace std::chrono_literals;
using keystrel::testing::Exchange;
using keystrel::testing::HaveIPv6Loopback;
using keystrel::testing::kHttpWait;
using keystrel::testing::RawConnection;
using keystrel::testing::RawResponse;
using keystrel::testing::Tricklers;

// "/echo" answers what the server read: "<method> <path> ?<query> [<body>]"; "/plain" reads no
// body; "/big?<n>" answers n bytes.
Router TestRoutes() {
  Router router;
  router.Handle(
      "/echo",
      [](const HttpRequest& req, HttpResponse& res) {
        res.ContentType = "text/plain";
        res.Body = req.Method + " " + req.Path + " ?" + req.Query + " [" + req.Body + "]";
      },
      BodyUse::kRead);
  // A route that reads no body, as the probes do.
  router.Handle("/plain", [](const HttpRequest& req, HttpResponse& res) {
    res.Body = "plain [" + req.Body + "]";
  });
  // Answers of `size` bytes, for clients that do not keep up.
  router.Handle("/big", [](const HttpRequest& req, HttpResponse& res) {
    res.Body = std::string(std::stoul(req.Query), 'x');
  });
  router.Handle("/throw", [](const HttpRequest&, HttpResponse&) {
    throw std::runtime_error("handler failed");
  });
  return router;
}

// An HttpServer listening on `host` and serving on a thread of its own while it lives.
class Serving {
 public:
  explicit Serving(HttpServerOptions options = {}, const std::string& host = "127.0.0.1")
      : server_(TestRoutes(), options) {
    // Listening on port 0 before the thread starts means the port is known, and clients can
    // connect, once the constructor is done.
    Status st = server_.Listen(host, 0);
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~Serving() {
    // Stop makes Serve return, join waits for that, and only then is served_ read. The thread
    // writes served_, so reading it before the join would be a data race.
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_) << served_.error().message();
  }
  int Port() const { return server_.Port(); }
  std::unique_ptr<RawConnection> Connect(const std::string& host = "127.0.0.1") {
    auto conn = RawConnection::Open(host, Port());
    EXPECT_TRUE(conn) << conn.error().message();
    // A failed connection is recorded as a test failure and returned as null, so callers assert on
    // the pointer before they use it.
    return conn ? std::move(*conn) : nullptr;
  }
  // Opens a connection of its own for one exchange. `head` must be true for a HEAD request, whose
  // answer announces a length but carries no body to wait for.
  Result<RawResponse> Send(std::string_view request, bool head = false) {
    return Exchange("127.0.0.1", Port(), request, head);
  }

 private:
  HttpServer server_;
  Status served_;
  std::thread thread_;
};

HttpServerOptions SmallLimits() {
  HttpServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.MaxRequestBytes = 5120;
  return o;
}

TEST(HttpServerTest, EveryMethodTokenReachesTheRoute) {
  Serving s;
  // Methods are passed on as sent: unknown names are not refused, "get" is not raised to upper
  // case, and the last entry uses the punctuation a token may contain.
  for (std::string method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE",
                             "PROPFIND", "M-SEARCH", "get", "X!#$%&'*+-.^_`|~1"}) {
    SCOPED_TRACE(method);
    const bool head = method == "HEAD";
    auto res = s.Send(method + " /echo HTTP/1.1\r\nHost: x\r\n\r\n", head);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain");
    const std::string body = method + " /echo ? []";
    // HEAD must announce the length its body would have had, 15 for "HEAD /echo ? []", although no
    // body follows.
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(res->body, head ? "" : body);
  }
}

TEST(HttpServerTest, BodiesAreFramedAndTheConnectionStaysInStep) {
  // In the extension row the size "A" is hexadecimal for 10 bytes, ";x=y" is ignored, and the
  // trailer line "T: v" must be consumed too, or it would be read as the start of the next
  // request.
  struct Case {
    const char* name;
    std::string request;
    std::string echoed;
  };
  const Case cases[] = {
      {"POST without length", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "POST /echo ? []"},
      {"PATCH without length", "PATCH /echo HTTP/1.1\r\n\r\n", "PATCH /echo ? []"},
      {"length zero", "PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "PUT /echo ? []"},
      {"length", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST /echo ? [hello]"},
      {"same length twice", "POST /echo HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab",
       "POST /echo ? [ab]"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "POST /echo ? [hello world]"},
      {"chunked with extension and trailer",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA;x=y\r\n0123456789\r\n0\r\nT: "
       "v\r\n\r\n",
       "POST /echo ? [0123456789]"},
      {"bare line feeds", "POST /echo HTTP/1.1\nContent-Length: 1\n\nz", "POST /echo ? [z]"},
      {"blank lines before the request", "\r\n\r\nDELETE /echo HTTP/1.1\r\n\r\n",
       "DELETE /echo ? []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serving s;
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    // The false says this is not the answer to a HEAD request, so the body is read as well.
    auto res = conn->Read(false, 5s);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.echoed);
    // The body took exactly its bytes: the next request on the connection is read as one.
    ASSERT_TRUE(conn->Send("GET /echo?n=2 HTTP/1.1\r\n\r\n"));
    // If the server had read too few or too many body bytes, this request would be refused or
    // garbled instead of echoed.
    auto next = conn->Read();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "GET /echo ?n=2 []");
  }
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no version", "GET /echo\r\n\r\n", 400},
      {"two blanks", "GET  /echo HTTP/1.1\r\n\r\n", 400},
      {"method not a token", "GE(T /echo HTTP/1.1\r\n\r\n", 400},
      {"unknown version", "GET /echo HTTP/2.0\r\n\r\n", 505},
      {"not a version", "GET /echo FTP/1.1\r\n\r\n", 400},
      {"blank in a header name", "GET /echo HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"folded header", "GET /echo HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"header without colon", "GET /echo HTTP/1.1\r\nnocolon\r\n\r\n", 400},
      {"control byte in a value", std::string("GET /echo HTTP/1.1\r\nA: b\0c\r\n\r\n", 30), 400},
      {"bare carriage return", "GET /echo HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
      {"bad escape in the path", "GET /e%zzcho HTTP/1.1\r\n\r\n", 400},
      {"length not a number", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"empty length after a length",
       "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length:\r\n\r\nx", 400},
      {"signed length", "POST /echo HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400},
      {"coding other than chunked last", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
      {"length over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 5121\r\n\r\n", 413},
      {"chunks over the limit",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'a') + "\r\n1000\r\n",
       413},
      {"head over the limit", "GET /echo HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       431},
      {"head over the limit, unfinished", "GET /echo HTTP/1.1\r\nX: " + std::string(5000, 'a'),
       431},
  };
  Serving s(SmallLimits());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_EQ(res->body, "");
    EXPECT_TRUE(conn->WaitClosed());
  }
}

TEST(HttpServerTest, RoutesMatchTheDecodedPathExactly) {
  struct Case {
    const char* target;
    int status;
    std::string echoed;
  };
  // The path is decoded once and then compared whole: "/ech%6F" becomes "/echo" and matches, while
  // "/ech%6f%2F" becomes "/echo/" and does not. The scheme and host of an absolute target are
  // dropped before matching. The query is handed over undecoded, so "%20" stays as it is.
  const Case cases[] = {
      {"/echo", 200, "GET /echo ? []"},
      {"/echo?a=1&b=%20", 200, "GET /echo ?a=1&b=%20 []"},
      {"/ech%6F", 200, "GET /echo ? []"},
      {"http://example.test:8080/echo?q", 200, "GET /echo ?q []"},
      {"HTTPS://example.test/echo", 200, "GET /echo ? []"},
      {"/echo/", 404, ""},
      {"/Echo", 404, ""},
      {"/echo/x", 404, ""},
      {"//echo", 404, ""},
      {"/ech%6f%2F", 404, ""},
      {"*", 404, ""},
      {"http://example.test", 404, ""},
  };
  Serving s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = s.Send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.echoed);
  }
}

TEST(HttpServerTest, KeepAliveAndPipelining) {
  Serving s;
  // Three requests in one segment are answered in order on the connection.
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // The "x" is the one-byte body of the POST, with the next GET directly behind it. Bytes read
  // beyond a request must be kept for the one after it, or the third answer would not come.
  ASSERT_TRUE(conn->Send(
      "GET /echo?1 HTTP/1.1\r\n\r\nPOST /echo?2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET "
      "/echo?3 HTTP/1.1\r\n\r\n"));
  for (const char* expected : {"GET /echo ?1 []", "POST /echo ?2 [x]", "GET /echo ?3 []"}) {
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, expected);
    // "<absent>" is what Header gives here when the answer has no such header: staying open is the
    // HTTP/1.1 default and is not announced.
    EXPECT_EQ(res->Header("Connection"), "<absent>");
  }

  // HTTP/1.1 keeps the connection unless asked to close, and HTTP/1.0 closes it unless asked to
  // keep it. The option's case does not matter, as "Close" shows. When a length stands beside
  // chunked coding, the chunks decide the body and the request is answered, but the connection is
  // then closed.
  struct Case {
    const char* name;
    std::string request;
    std::string connection;  // the answer's header
    bool closed;
  };
  const Case cases[] = {
      {"HTTP/1.1 keeps", "GET /echo HTTP/1.1\r\n\r\n", "<absent>", false},
      {"HTTP/1.1 asks to close", "GET /echo HTTP/1.1\r\nConnection: Close\r\n\r\n", "close", true},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", "close", true},
      {"HTTP/1.0 asks to keep", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", false},
      {"length beside chunks closes",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "close", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto res = conn->Read();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Connection"), c.connection);
    if (c.closed) {
      EXPECT_TRUE(conn->WaitClosed());
    } else {
      // That a connection stayed open is shown by using it again, not merely by the absence of a
      // close.
      ASSERT_TRUE(conn->Send("GET /echo?again HTTP/1.1\r\n\r\n"));
      auto again = conn->Read();
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->body, "GET /echo ?again []");
    }
  }
}

TEST(HttpServerTest, ARequestSentBeforeTheClientsCloseIsStillAnswered) {
  Serving s;
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"));
  // Closes only the sending direction: the server sees the end of input while the client can still
  // read. It must not take that for a client that has gone away and drop the pending answer.
  conn->ShutdownWrite();
  auto res = conn->Read();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "POST /echo ? [hi]");
  EXPECT_TRUE(conn->WaitClosed());
}

// Three complete requests and the start of a fourth, then the client's end of the stream (as
// `nc -N` sends it): the three are answered in order, then the connection is closed.
TEST(HttpServerTest, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  Serving s;
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("GET /echo?1 HTTP/1.1\r\n\r\nPOST /echo?2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
                 "GET /echo?3 HTTP/1.1\r\n\r\nGET /echo?cut"));
  conn->ShutdownWrite();
  for (const char* expected : {"GET /echo ?1 []", "POST /echo ?2 [x]", "GET /echo ?3 []"}) {
    auto res = conn->Read();
    ASSERT_TRUE(res) << expected << ": " << res.error().message();
    EXPECT_EQ(res->body, expected);
  }
  EXPECT_TRUE(conn->WaitClosed());
}

// A route that reads no body gets none, whichever way it is framed, and the connection stays in
// step with the requests after it.
TEST(HttpServerTest, ABodyForARouteThatReadsNoneIsDropped) {
  Serving s;
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "POST /plain HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /plain HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n"
      "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"));
  for (const char* expected : {"plain []", "plain []", "POST /echo ? [ok]"}) {
    auto res = conn->Read();
    ASSERT_TRUE(res) << expected << ": " << res.error().message();
    EXPECT_EQ(res->body, expected);
  }
}

// Past MaxBufferedBytes the connections that hold the most are closed until the rest fit:
// eight unfinished heads of 15 KiB each against a bound of 64 KiB leave at most four.
TEST(HttpServerTest, TheServerHoldsNoMoreThanItsBound) {
  HttpServerOptions options;
  options.MaxBufferedBytes = 64 * 1024;
  Serving s(options);
  std::vector<std::unique_ptr<RawConnection>> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back(s.Connect());
    ASSERT_TRUE(heads.back());
    ASSERT_TRUE(heads.back()->Send("GET /echo HTTP/1.1\r\nX: " + std::string(15'000, 'a')));
  }
  int answered = 0;
  for (auto& conn : heads) {
    (void)conn->Send("\r\n\r\n");  // the closed ones may refuse it
    if (auto res = conn->Read(); res && res->status == 200) ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 4);
  auto small = s.Send("GET /echo HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->status, 200);
}

// At the limit, the connection whose client has left its answers unread longest makes room
// first, before a client that waits between requests as keep-alive clients do.
TEST(HttpServerTest, AtTheLimitAClientThatReadsNoAnswersMakesRoomFirst) {
  HttpServerOptions options;
  options.MaxConnections = 3;
  Serving s(options);
  auto waiting = s.Connect();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waiting->Read());
  // Answers far larger than any socket buffer, to clients with 2 KiB receive buffers that read
  // nothing: once their first bytes arrived, the rest waits on the server.
  std::vector<std::unique_ptr<RawConnection>> unread;
  for (int i = 0; i < 2; ++i) {
    auto conn = RawConnection::Open("127.0.0.1", s.Port(), 2048);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->Send("GET /big?16000000 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE((*conn)->WaitData());
    unread.push_back(std::move(*conn));
  }
  auto res = s.Send("GET /echo HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(unread[0]->WaitClosed());
  ASSERT_TRUE(waiting->Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(waiting->Read()) << "the waiting client kept its connection";
}

// The write time-out covers all the answers a connection has pending: a client that takes them
// a little at a time, so that each answer leaves well within the time-out, is cut off once the
// time-out has passed since the first.
TEST(HttpServerTest, TheWriteTimeOutCoversAllPendingAnswers) {
  HttpServerOptions options;
  options.WriteTimeout = 1s;
  Serving s(options);
  auto conn = RawConnection::Open("127.0.0.1", s.Port(), 2048);
  ASSERT_TRUE(conn) << conn.error().message();
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += "GET /big?65536 HTTP/1.1\r\n\r\n";
  ASSERT_TRUE((*conn)->Send(requests));
  // A few KB every 10 ms: each answer of 64 KiB leaves in well under a second, all 400 would
  // take a minute.
  const auto start = std::chrono::steady_clock::now();
  size_t taken = 0;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < kHttpWait) {
    auto got = (*conn)->Discard(16 * 1024, 10ms);
    closed = !got;
    taken += got.value_or(0);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed) << "the client had taken " << taken << " bytes";
  EXPECT_GT(taken, 2 * 65536u) << "more than one answer left before the time-out";
}

TEST(HttpServerTest, ContinueIsSentBeforeTheBodyIsRead) {
  Serving s;
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // Only the head is sent. The client holds its four body bytes back until the interim 100
  // arrives, so a server that waited for the body first would leave both sides waiting.
  ASSERT_TRUE(
      conn->Send("PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = conn->Read();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->Send("data"));
  auto res = conn->Read();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "PUT /echo ? [data]");
}

TEST(HttpServerTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
  Serving s;
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // Both requests go out together, so the second answer also shows that the exception neither
  // closed the connection nor lost the bytes already received.
  ASSERT_TRUE(conn->Send("GET /throw HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  auto failed = conn->Read();
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, 500);
  auto next = conn->Read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

// However slowly its bytes come, a request gets ReadTimeout in all: a client that sends a byte
// every 100 ms is answered 408 and cut off, while a per-read time-out would wait for ever.
TEST(HttpServerTest, ARequestHasOneDeadlineForAllItsBytes) {
  HttpServerOptions options;
  options.ReadTimeout = 1s;
  Serving s(options);
  // The head is 228 bytes and has no closing blank line, so it never becomes a complete request.
  // At about 100 ms a byte it would take over 22 seconds, far beyond the deadline of 1 second.
  const std::string head = "GET /echo HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  // Starts out as a failure, so that the assertion after the loop fails unless an answer has
  // really been read.
  Result<RawResponse> res = Fail("nothing sent");
  for (size_t i = 0; i < head.size(); ++i) {
    (void)conn->Send(head.substr(i, 1));
    // The short wait for an answer also sets the pace: a read that times out is the pause before
    // the next byte.
    res = conn->Read(false, 100ms);
    if (res) break;
  }
  ASSERT_TRUE(res) << "the connection was still open after all " << head.size() << " bytes";
  EXPECT_EQ(res->status, 408);
  EXPECT_TRUE(conn->WaitClosed());

  // A connection that sends nothing is closed without an answer.
  auto idle = s.Connect();
  ASSERT_TRUE(idle);
  // With no byte of a request received there is nothing to answer, so the same time limit ends in
  // a plain close instead of a 408.
  EXPECT_TRUE(idle->WaitClosed());
}

TEST(HttpServerTest, SlowClientsDoNotKeepOthersWaiting) {
  Serving s;
  // 32 slow clients are connected and sending before the first normal request, so a server that
  // gave its attention to one connection at a time would not answer in time.
  Tricklers slow("127.0.0.1", s.Port(), 32, 200ms);
  ASSERT_EQ(slow.Opened(), 32);
  ASSERT_TRUE(slow.WaitSent(3));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto res = s.Send("GET /echo HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
}

// At the connection limit a newcomer takes the place of the connection that has waited longest
// for its request; the others stay.
TEST(HttpServerTest, AtTheLimitTheLongestWaitingConnectionMakesRoom) {
  HttpServerOptions options;
  options.MaxConnections = 2;
  Serving s(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  // The order matters: connection 0 is answered first and therefore has waited longer for its next
  // request than connection 1 when the newcomer arrives.
  for (int i = 0; i < 2; ++i) {
    held.push_back(s.Connect());
    ASSERT_TRUE(held.back());
    // Answered, so the server has taken it, and it now waits for its next request.
    ASSERT_TRUE(held.back()->Send("GET /echo HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(held.back()->Read());
  }
  // This is a third connection against a limit of 2. It must be answered rather than refused, and
  // the price is held[0].
  auto res = s.Send("GET /echo HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(held[0]->WaitClosed());
  // A working exchange, not just an open socket, shows that the second connection was left in
  // place.
  ASSERT_TRUE(held[1]->Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(held[1]->Read());

  // Many slow clients beyond the limit cannot lock a probe out either.
  options.MaxConnections = 8;
  // Serving takes its options by value, so raising the limit above does not touch the first
  // server, which is still running.
  Serving limited(options);
  // 32 slow clients compete for 8 places, so each probe finds them contested and has to push out a
  // connection that is still waiting.
  Tricklers slow("127.0.0.1", limited.Port(), 32, 200ms);
  ASSERT_TRUE(slow.WaitSent(2));
  for (int i = 0; i < 3; ++i) {
    auto probe = limited.Send("GET /echo HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(probe->status, 200);
  }
}

TEST(HttpServerTest, ListensOnTheAddressesItsHostNames) {
  // v4 and v6 say over which loopback address the server must be reachable. An empty host covers
  // whatever families the machine has, while "::" must accept IPv4 as well as IPv6.
  struct Case {
    const char* host;
    bool v4;
    bool v6;
  };
  const bool ipv6 = HaveIPv6Loopback();
  const Case cases[] = {
      {"", true, ipv6},
      {"::", true, true},
      {"127.0.0.1", true, false},
      {"::1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("host \"") + c.host + "\"");
    // On a machine without an IPv6 loopback, hosts written with a colon cannot be tested and are
    // skipped; the IPv4 and empty hosts still run.
    if (!ipv6 && std::string_view(c.host).find(':') != std::string_view::npos) continue;
    Serving s({}, c.host);
    ASSERT_GT(s.Port(), 0);
    for (const char* peer : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(peer);
      bool expected = std::string_view(peer) == "::1" ? c.v6 : c.v4;
      if (!ipv6 && std::string_view(peer) == "::1") continue;
      auto res = Exchange(peer, s.Port(), "GET /echo HTTP/1.1\r\n\r\n");
      EXPECT_EQ(res.has_value(), expected) << (res ? "" : res.error().message());
      if (res) {
        EXPECT_EQ(res->status, 200);
      }
    }
  }
}

TEST(HttpServerTest, AnAddressInUseIsAnError) {
  // Holds its port for the whole test, which makes the second Listen on the same address and port
  // fail.
  Serving first;
  HttpServer second(TestRoutes());
  Status st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Address already in use");
  // A failed Listen leaves the object without a port, and Serve then returns success instead of
  // blocking.
  EXPECT_EQ(second.Port(), 0);
  EXPECT_TRUE(second.Serve()) << "Serve without a listener returns at once";
}

TEST(HttpServerTest, StopEndsServingAndCutsConnectionsOff) {
  // Stop before Serve: Serve returns at once.
  {
    HttpServer server(TestRoutes());
    ASSERT_TRUE(server.Listen("127.0.0.1", 0));
    // The stop must be remembered: if it affected only a running Serve, the call below would block
    // for ever. The port also reads 0 afterwards, as the listener is gone.
    server.Stop();
    EXPECT_TRUE(server.Serve());
    EXPECT_EQ(server.Port(), 0);
  }
  // Stop while serving: the half-sent request is cut off and nothing listens any more.
  auto server = std::make_unique<HttpServer>(TestRoutes());
  ASSERT_TRUE(server->Listen("127.0.0.1", 0));
  // Read before Stop, because Port() no longer gives the number afterwards and the last connection
  // attempt needs it.
  const int port = server->Port();
  std::thread serving([&] { EXPECT_TRUE(server->Serve()); });
  auto conn = RawConnection::Open("127.0.0.1", port);
  ASSERT_TRUE(conn);
  // A complete exchange on another connection shows that the thread is already in Serve, so the
  // Stop below meets a running server and not one yet to start.
  ASSERT_TRUE(Exchange("127.0.0.1", port, "GET /echo HTTP/1.1\r\n\r\n"));
  // The blank line that ends the head is left out, so this request is still being read when the
  // server stops.
  ASSERT_TRUE((*conn)->Send("GET /echo HTTP/1.1\r\n"));
  server->Stop();
  // Joining first ensures that Serve has returned before the test checks that the connection is
  // cut and the port refuses newcomers.
  serving.join();
  EXPECT_TRUE((*conn)->WaitClosed());
  EXPECT_FALSE(RawConnection::Open("127.0.0.1", port));
  server->Stop();  // again: harmless
}

}  // namespace
}  // namespace runkit::server
