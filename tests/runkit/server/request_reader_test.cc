// The request reader without sockets: what it makes of well-formed and malformed requests, fed
// whole and one byte at a time (which must not change the outcome), what it holds in memory
// while a body or trailer fields stream past, and where it stops between pipelined requests.
#include "runkit/server/request_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace runkit::server {
namespace {

using State = RequestReader::State;

// Small limits, so that the cases over them stay short.
constexpr RequestLimits kLimits{.MaxHeadBytes = 256, .MaxRequestBytes = 2048};

// What the reader made of `bytes`, fed in pieces of `piece` bytes (0: whole): "need more",
// "failed <status>", or "<method> <target> path=<path> query=<query> [<body>] <headers>
// <flags> took=<n>" with the headers as "name=value;", the framing's flags, and "took=all"
// when the request took every byte.
std::string Read(std::string_view bytes, size_t piece = 0, RequestLimits limits = kLimits,
                 RequestReader::BodyFilter filter = {}) {
  RequestReader reader(limits, std::move(filter));
  size_t took = 0;
  while (took < bytes.size() && reader.state() == State::kNeedMore) {
    std::string_view next = bytes.substr(took, piece == 0 ? std::string_view::npos : piece);
    size_t n = reader.Feed(next);
    EXPECT_LE(n, next.size());
    took += n;
    if (n < next.size()) break;
  }
  switch (reader.state()) {
    case State::kNeedMore:
      return "need more";
    case State::kFailed:
      return fmt::format("failed {}", reader.FailStatus());
    case State::kDone:
      break;
  }
  const ResponseFraming framing = reader.AnswerFraming();
  HttpRequest req = reader.TakeRequest();
  std::string out = fmt::format("{} {} path={} query={} [{}]", req.Method, req.Target, req.Path,
                                req.Query, req.Body);
  if (!req.Headers.empty()) out += " ";
  for (const auto& [name, value] : req.Headers) out += name + "=" + value + ";";
  if (framing.Head) out += " head";
  if (framing.Close) out += " close";
  if (framing.KeepAliveHeader) out += " keep-alive";
  return out + (took == bytes.size() ? " took=all" : fmt::format(" took={}", took));
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RequestReaderTest, ReadsRequestsAndRefusesWhatIsNotOneWhateverTheSplit) {
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string read;
  };
  const Case cases[] = {
      // Well-formed.
      {"plain GET", "GET /live HTTP/1.1\r\nHost: k\r\n\r\n",
       "GET /live path=/live query= [] host=k; took=all"},
      {"query and escapes", "GET /a%20b?x=%20 HTTP/1.1\r\n\r\n",
       "GET /a%20b?x=%20 path=/a b query=x=%20 [] took=all"},
      {"absolute form", "GET http://k:8080/live?q HTTP/1.1\r\n\r\n",
       "GET http://k:8080/live?q path=/live query=q [] took=all"},
      {"HEAD, HTTP/1.0 keeping the connection", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HEAD / path=/ query= [] connection=keep-alive; head keep-alive took=all"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET / path=/ query= [] close took=all"},
      {"bare line feeds and blank lines before", "\r\n\nPUT /x HTTP/1.1\nContent-Length: 2\n\nab",
       "PUT /x path=/x query= [ab] content-length=2; took=all"},
      {"same length twice",
       "POST /x HTTP/1.1\r\nContent-Length: 1, 1\r\nContent-Length: 1\r\n\r\nz",
       "POST /x path=/x query= [z] content-length=1, 1;content-length=1; took=all"},
      {"chunked with extensions and trailers",
       chunked + "3;a=b;c\r\nabc\r\n2 ; x=\"y\"\r\nde\r\n0;last\r\nT-1: v\r\nT-2:\t w \r\n\r\n",
       "POST /c path=/c query= [abcde] transfer-encoding=chunked; took=all"},
      {"chunk sizes in either case, bare line feeds",
       chunked + "A\nabcdefghij\na\n0123456789\n0\n\n",
       "POST /c path=/c query= [abcdefghij0123456789] transfer-encoding=chunked; took=all"},
      {"length beside chunks: read by chunks, then closed",
       "POST /c HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "POST /c path=/c query= [x] content-length=9;transfer-encoding=chunked; close took=all"},
      {"stops at the end of the request", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
       "GET /1 path=/1 query= [] took=19"},

      // Framing that two readers could take two ways.
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "failed 400"},
      {"two lengths in one field", "POST /x HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\nab",
       "failed 400"},
      {"empty length", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", "failed 400"},
      {"signed length", "POST /x HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", "failed 400"},
      {"coding other than chunked last",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "failed 400"},
      {"chunked in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "failed 400"},
      {"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "failed 400"},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", "failed 400"},
      {"obs-fold in the trailers", chunked + "0\r\nT: v\r\n w\r\n\r\n", "failed 400"},
      {"blank before the colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", "failed 400"},
      {"trailer without colon", chunked + "0\r\nnocolon\r\n\r\n", "failed 400"},
      {"trailer with an empty name", chunked + "0\r\n: v\r\n\r\n", "failed 400"},

      // Bare CR and NUL, wherever they are.
      {"bare CR in a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "failed 400"},
      {"bare CR ending a line", "GET / HTTP/1.1\rA: b\r\n\r\n", "failed 400"},
      {"bare CR in a chunk size line", chunked + "1\r;x\r\nz\r\n0\r\n\r\n", "failed 400"},
      {"bare CR after chunk data", chunked + "1\r\nz\r0\r\n\r\n", "failed 400"},
      {"bare CR in a trailer", chunked + "0\r\nT: a\rb\r\n\r\n", "failed 400"},
      {"bare CR as the last line", chunked + "0\r\n\r\r\n", "failed 400"},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "failed 400"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), "failed 400"},
      {"NUL in a name", std::string("GET / HTTP/1.1\r\nA\0: b\r\n\r\n", 25), "failed 400"},
      {"NUL in a chunk extension", chunked + std::string("1;\0\r\nz\r\n0\r\n\r\n", 13),
       "failed 400"},
      {"NUL in a trailer", chunked + std::string("0\r\nT: \0\r\n\r\n", 11), "failed 400"},

      // Other malformed requests.
      {"no version", "GET /\r\n\r\n", "failed 400"},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", "failed 400"},
      {"method not a token", "GE(T / HTTP/1.1\r\n\r\n", "failed 400"},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", "failed 505"},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", "failed 400"},
      {"chunk size not hex", chunked + "zz\r\n", "failed 400"},
      {"chunk size with 0x", chunked + "0x1\r\nz\r\n", "failed 400"},
      {"chunk size overflowing", chunked + "10000000000000000\r\n", "failed 400"},
      {"chunk size missing", chunked + ";x\r\n", "failed 400"},
      {"chunk data longer than its size", chunked + "1\r\nab\r\n", "failed 400"},

      // Over-long lines and requests over the limits.
      {"head line over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       "failed 431"},
      {"head over the limit, unfinished", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'),
       "failed 431"},
      {"blank lines over the head limit", std::string(300, '\n'), "failed 431"},
      {"chunk size line over 1 KiB", chunked + "1;" + std::string(1100, 'x'), "failed 400"},
      {"length over the request limit, refused before the body",
       "POST /x HTTP/1.1\r\nContent-Length: 2100\r\n\r\n", "failed 413"},
      {"chunk over the request limit, refused before its bytes", chunked + "800\r\n", "failed 413"},
      {"chunks adding up over the limit",
       chunked + Repeat("100\r\n" + std::string(256, 'a') + "\r\n", 8), "failed 413"},
      {"endless trailer fields", chunked + "0\r\n" + Repeat("T: v\r\n", 400), "failed 413"},
      {"endless short trailer lines", chunked + "0\r\n" + Repeat("a:\n", 800), "failed 413"},
      {"one endless trailer line", chunked + "0\r\nT: " + std::string(2100, 'v'), "failed 413"},
      {"unfinished request", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "need more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes), c.read);
    EXPECT_EQ(Read(c.bytes, 1), c.read) << "fed one byte at a time";
    EXPECT_EQ(Read(c.bytes, 7), c.read) << "fed in pieces of 7";
  }
}

// A body that no route reads, and trailer fields, pass through the reader without piling up in
// it; a body that is kept is held whole.
TEST(RequestReaderTest, HoldsOnlyTheHeadAndTheBodiesItKeeps) {
  const RequestLimits limits{.MaxHeadBytes = 1024, .MaxRequestBytes = 1 << 20};
  const std::string head = "POST /live HTTP/1.1\r\nContent-Length: 500000\r\n\r\n";
  const std::string trailers =
      "POST /live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + Repeat("a:\n", 300'000);
  struct Case {
    const char* name;
    std::string bytes;
    bool keep;
    size_t maxHeld;
  };
  const Case cases[] = {
      {"body dropped", head + std::string(499'999, 'b'), false, 200},
      {"trailer lines", trailers, false, 200},
      {"body kept", head + std::string(499'999, 'b'), true, 600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seenPath = 0;
    RequestReader reader(limits, [&](const HttpRequest& req) {
      seenPath = req.Path.size();
      return c.keep;
    });
    size_t most = 0;
    for (size_t at = 0; at < c.bytes.size(); at += 4096) {
      ASSERT_EQ(reader.Feed(std::string_view(c.bytes).substr(at, 4096)),
                std::min<size_t>(4096, c.bytes.size() - at));
      most = std::max(most, reader.Held());
    }
    EXPECT_EQ(reader.state(), State::kNeedMore);
    EXPECT_EQ(reader.Taken(), c.bytes.size());
    EXPECT_EQ(seenPath, 5u) << "the filter saw the head";
    EXPECT_LE(most, c.maxHeld);
    if (c.keep) {
      EXPECT_GE(most, 499'999u);
    }
  }
}

TEST(RequestReaderTest, PipelinedRequestsAreTakenOneByOneAndResetKeepsTheLimits) {
  const std::string bytes =
      "GET /1 HTTP/1.1\r\n\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
      "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
      "GET /4 HTTP/1.1\r\nX: " +
      std::string(300, 'a') + "\r\n\r\n";
  RequestReader reader(kLimits, [](const HttpRequest& req) { return req.Path != "/3"; });
  std::string_view rest(bytes);
  std::vector<std::string> read;
  while (!rest.empty()) {
    size_t n = reader.Feed(rest);
    rest.remove_prefix(n);
    if (reader.state() != State::kDone) break;
    HttpRequest req = reader.TakeRequest();
    EXPECT_EQ(reader.Held(), 0u);
    read.push_back(req.Path + "[" + req.Body + "]");
    reader.Reset();
  }
  EXPECT_EQ(read, (std::vector<std::string>{"/1[]", "/2[hi]", "/3[]"}));
  EXPECT_EQ(reader.state(), State::kFailed) << "the fourth is over the head limit";
  EXPECT_EQ(reader.FailStatus(), 431);
}

TEST(RequestReaderTest, ContinueIsWantedOnlyWhileABodyIsToCome) {
  struct Case {
    const char* name;
    std::string head;
    bool wanted;
  };
  const Case cases[] = {
      {"length", "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", true},
      {"chunked", "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"no body", "PUT / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"HTTP/1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", false},
      {"not asked", "PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader(kLimits);
    reader.Feed(c.head.substr(0, c.head.size() - 1));
    EXPECT_FALSE(reader.WantsContinue()) << "before the head is whole";
    reader.Feed(c.head.substr(c.head.size() - 1));
    EXPECT_EQ(reader.WantsContinue(), c.wanted);
  }
}

}  // namespace
}  // namespace runkit::server
