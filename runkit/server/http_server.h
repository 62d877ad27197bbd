// HttpServer: the small HTTP/1.1 server behind the probe endpoints, built so that no client can
// keep the probes from answering, nor make the process run out of memory.
//
// One thread (the one that calls Serve) accepts connections and reads and writes every socket
// without blocking, each connection against a deadline of its own: the whole request (request
// line, headers and body) must arrive within ReadTimeout of the moment the connection was ready
// for it, however slowly its bytes trickle in, and the answers a connection has pending must all
// leave within WriteTimeout of the first of them, however many pipelined requests it sends. A
// request is handed to one of a few worker threads only once it has arrived complete, so slow
// clients hold a socket, never a worker.
//
// Memory is bounded for the server as a whole: each request, head, body and trailer fields
// together, is read against MaxRequestBytes; a body is kept only for a route that reads one and
// otherwise dropped as it arrives; and the bytes held for all connections (requests being read
// or handled, pipelined requests, answers not yet sent) stay within MaxBufferedBytes: past it,
// the connection holding the most is closed. At MaxConnections, a new connection makes room by
// closing one: first the connection that has waited longest for a client to read its answers,
// else the one that has waited longest for its request.
//
// Routes match the decoded path exactly and answer every method (any token: GET, HEAD, POST,
// PROPFIND, ...). Bodies are framed by Content-Length or chunked transfer coding; a request
// with neither has no body. Connections are kept alive as HTTP/1.1 (and HTTP/1.0 with
// "Connection: keep-alive") allows, with pipelined requests answered in order, also those that
// came before the client ended its side of the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runkit/base/error.h"
#include "runkit/server/request_reader.h"

namespace runkit::server {

struct HttpResponse {
  int Status = 200;
  std::string ContentType;  // no Content-Type header when empty
  std::string Body;         // not sent for HEAD (its length is)
};

// Called on a worker thread of the server, several at a time for different requests.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Whether a route's handler reads the request body.
enum class BodyUse {
  kDropped,  // the body is read and dropped as it arrives; HttpRequest::Body is ""
  kRead,     // the body is kept for the handler
};

// Exact-path routes, each for every request method.
class Router {
 public:
  // Routes `path` to `handler`; a second call for the same path replaces the first.
  void Handle(std::string path, HttpHandler handler, BodyUse body = BodyUse::kDropped);

  // Whether the route of `path` reads bodies (false for a path without a route).
  bool ReadsBody(std::string_view path) const;

  // The answer of the route whose path equals the request's, or 404 with an empty body.
  HttpResponse Route(const HttpRequest& request) const;

 private:
  struct Entry {
    HttpHandler handler;
    BodyUse body;
  };
  std::map<std::string, Entry, std::less<>> routes_;
};

struct HttpServerOptions {
  std::chrono::milliseconds ReadTimeout{10'000};  // for each whole request, idle wait included
  // For all the answers a connection has pending, from the first of them until the client has
  // taken the last and the server waits for its next request again.
  std::chrono::milliseconds WriteTimeout{10'000};
  size_t MaxHeaderBytes = 16 * 1024;   // request line and headers; else 431
  size_t MaxRequestBytes = 64 * 1024;  // head, body and trailer fields of a request; else 413
  // Everything the server holds for its connections together: requests, pipelined bytes and
  // answers not yet sent. Past it, the connection that holds the most is closed. The default is
  // MaxConnections times MaxHeaderBytes: every connection may hold a head of the largest size.
  size_t MaxBufferedBytes = 4 * 1024 * 1024;
  size_t MaxConnections = 256;
  size_t Workers = 4;
};

class HttpServer {
 public:
  explicit HttpServer(Router router, HttpServerOptions options = {});
  // REQUIRES: Serve is not running (it has returned, or it never ran).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `host` and `port` (0: a port the system picks). An empty host is every
  // address: one socket for IPv6 and IPv4 ("::" with IPv4-mapped addresses), or 0.0.0.0 where
  // the machine has no IPv6. "::" is dual-stack as well; other hosts are resolved and the first
  // address that can be bound is used. The port is exclusive (no SO_REUSEPORT). Errors: the
  // system's text ("Address already in use", "Permission denied", a resolver message).
  // Call once, before Serve.
  Status Listen(const std::string& host, int port);

  // The port listened on; 0 before Listen succeeded and after Serve returned.
  int Port() const { return port_.load(); }

  // Serves on the calling thread until Stop, then closes the listener and every connection at
  // once (requests in progress are cut off) and returns. Returns at once when Stop came first.
  // Errors only when the system refuses to go on (polling failed).
  // REQUIRES: Listen succeeded, unless Stop came first.
  Status Serve();

  // Makes Serve return (or, before it runs, return at once). From any thread, any number of
  // times; never blocks.
  void Stop();

 private:
  struct Loop;

  const Router router_;
  const HttpServerOptions options_;
  int listener_ = -1;
  const int wake_;  // an eventfd that interrupts the loop's poll
  std::atomic<int> port_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace runkit::server
