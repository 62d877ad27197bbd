// HttpServer: the small HTTP/1.1 server behind the probe endpoints, built so that no client can
// keep the probes from answering.
//
// One thread (the one that calls Serve) accepts connections and reads and writes every socket
// without blocking, each connection against a deadline of its own: the whole request (request
// line, headers and body) must arrive within ReadTimeout of the moment the connection was ready
// for it, however slowly its bytes trickle in, and the whole answer must leave within
// WriteTimeout. A request is handed to one of a few worker threads only once it has arrived
// complete, so slow clients hold a socket, never a worker. At MaxConnections, a new connection
// makes room by closing the one that has waited longest for its request.
//
// Routes match the decoded path exactly and answer every method (any token: GET, HEAD, POST,
// PROPFIND, ...). Bodies are framed by Content-Length or chunked transfer coding; a request
// with neither has no body. Connections are kept alive as HTTP/1.1 (and HTTP/1.0 with
// "Connection: keep-alive") allows, with pipelined requests answered in order.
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

namespace runkit::server {

struct HttpRequest {
  std::string Method;                                        // the token as sent, case kept
  std::string Path;                                          // the target's path, percent-decoded
  std::string Query;                                         // the text after "?", as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case, in order
  std::string Body;                                          // de-chunked

  // The value of the first header named `name` (any letter case), or "".
  std::string_view Header(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType;  // no Content-Type header when empty
  std::string Body;         // not sent for HEAD (its length is)
};

// Called on a worker thread of the server, several at a time for different requests.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Exact-path routes, each for every request method.
class Router {
 public:
  // Routes `path` to `handler`; a second call for the same path replaces the first.
  void Handle(std::string path, HttpHandler handler);

  // The answer of the route whose path equals the request's, or 404 with an empty body.
  HttpResponse Route(const HttpRequest& request) const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

struct HttpServerOptions {
  std::chrono::milliseconds ReadTimeout{10'000};   // for each whole request, idle wait included
  std::chrono::milliseconds WriteTimeout{10'000};  // for each whole answer
  size_t MaxHeaderBytes = 64 * 1024;               // request line and headers; else 431
  size_t MaxBodyBytes = 1024 * 1024;               // else 413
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
