// A small HTTP/1.1 server on 127.0.0.1 for the Vault stand-in. It accepts any request method
// (Vault's "LIST" included) and hands every request, undecoded, to one handler function.
// Keep-alive, Content-Length and chunked bodies, and "Expect: 100-continue" are supported.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

struct HttpRequest {
  std::string method;                          // as sent, e.g. "LIST"
  std::string target;                          // the request target as sent, e.g. "/v1/a?list=true"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpListener {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // `handler` is called on the connection's own thread, possibly from several threads at once.
  explicit HttpListener(Handler handler);
  ~HttpListener();  // Stops.
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and starts accepting. Fails when already started
  // or when the port cannot be bound.
  runkit::Status Start(int port);
  // Closes the listening socket and every connection, and joins all threads. Requests being
  // handled finish first. Safe to call more than once.
  void Stop();
  int Port() const { return port_; }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Connection* conn);
  void ReapFinished();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex conns_mu_;
  std::list<std::unique_ptr<Connection>> conns_;
};

// The reason phrase of an HTTP status code ("Not Found").
const char* StatusText(int status);

}  // namespace keystrel::testing
