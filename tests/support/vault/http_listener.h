// A small HTTP/1.1 server on 127.0.0.1 for the Vault stand-in. It accepts any request method
// (Vault's "LIST" included) and hands every request, undecoded, to one handler function.
// Keep-alive, Content-Length and chunked bodies, and "Expect: 100-continue" are supported, over
// plain TCP or TLS.
//
// For tests of clients that keep connections, it counts the connections it accepts and the TLS
// sessions that were resumed, tells each request which connection carried it, and can close
// its connections the way servers do: idle ones on demand, or one just as a request arrives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

struct ListenerConnection;  // one accepted connection (http_listener.cc)

struct HttpRequest {
  std::string method;                          // as sent, e.g. "LIST"
  std::string target;                          // the request target as sent, e.g. "/v1/a?list=true"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  uint64_t connection = 0;     // the accepted connection that carried it: 1 for the first, ...
  std::string client_subject;  // TLS: the verified client certificate's subject, else ""
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The files of a TLS listener (PEM).
struct ListenerTls {
  std::string cert_file;       // the server's certificate (chain)
  std::string key_file;        // its key
  std::string client_ca_file;  // when set, client certificates are asked for (not required)
                               // and must be signed by this CA
};

class HttpListener {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // `handler` is called on the connection's own thread, possibly from several threads at once.
  explicit HttpListener(Handler handler);
  ~HttpListener();  // Stops.
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and starts accepting plain HTTP. Fails when
  // already started or when the port cannot be bound.
  runkit::Status Start(int port);
  // The same over TLS with `tls`'s certificate and key; fails as well when they do not load.
  runkit::Status StartTls(int port, const ListenerTls& tls);
  // Closes the listening socket and every connection, and joins all threads. Requests being
  // handled finish first. Safe to call more than once.
  void Stop();
  int Port() const { return port_; }

  // Connections accepted since Start (TLS: whether or not the handshake succeeded).
  int ConnectionsAccepted() const { return accepted_.load(); }
  // Connections accepted and not yet closed.
  int ConnectionsOpen();
  // TLS connections whose handshake resumed an earlier session.
  int TlsSessionsResumed() const { return resumed_.load(); }
  // Closes every connection that is not in the middle of a request (from the first bytes of a
  // request until its answer is written), as a server's idle time-out does (TLS: after a
  // close_notify), and returns once they are closed: the client sees the end of the stream
  // before its next request. Returns how many were closed.
  int CloseIdleConnections();
  // The next `n` requests that arrive on a connection that has carried a request before are
  // read and not answered: the connection is closed instead, as when a server's idle time-out
  // strikes while a request is on its way. The handler does not see them.
  void DropNextReusedRequests(int n) { drops_.store(n); }

 private:
  runkit::Status Listen(int port);
  void AcceptLoop();
  void Serve(ListenerConnection* conn);
  void ReapFinished();

  Handler handler_;
  void* tls_ctx_ = nullptr;  // SSL_CTX* when serving TLS
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> drops_{0};
  std::thread accept_thread_;
  std::mutex conns_mu_;
  std::condition_variable conn_done_;  // signalled, under conns_mu_, when a connection ends
  std::list<std::unique_ptr<ListenerConnection>> conns_;
};

// The reason phrase of an HTTP status code ("Not Found").
const char* StatusText(int status);

}  // namespace keystrel::testing
