#include "tests/support/vault/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "runkit/server/request_reader.h"

namespace keystrel::testing {

struct ListenerConnection {
  int fd = -1;
  uint64_t id = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  // From the first bytes of a request until its answer is being written. A connection that is
  // not busy is idle for the client, which may already hold the last answer.
  std::atomic<bool> busy{false};
  // Set by CloseIdleConnections: end the connection once it waits for its next request.
  std::atomic<bool> close_when_idle{false};
};

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
constexpr int kPollSliceMs = 100;
constexpr auto kCloseWait = std::chrono::seconds(10);

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// One accepted connection's byte stream: the socket itself, or a TLS session over it.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  int fd() const { return fd_; }
  // Whether bytes already taken from the socket wait to be read (decrypted TLS records).
  bool Buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  // > 0: bytes read; 0: end of stream or error; -1: nothing yet, try again.
  ssize_t Recv(char* out, size_t size) {
    if (ssl_ == nullptr) {
      ssize_t got = ::recv(fd_, out, size, 0);
      if (got < 0 && errno == EINTR) return -1;
      return std::max<ssize_t>(got, 0);
    }
    int got = SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (got > 0) return got;
    int err = SSL_get_error(ssl_, got);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = 0;
      if (ssl_ == nullptr) {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      } else {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads from a connection into a buffer, giving up when the listener stops and, while it waits
// for a new request, when the connection is to be closed as idle.
class Reader {
 public:
  Reader(Stream& stream, ListenerConnection& conn, const std::atomic<bool>& stopping)
      : stream_(stream), conn_(conn), stopping_(stopping) {}

  // Starts the wait for the next request: until its first bytes arrive the connection is idle.
  void AwaitRequest() { awaiting_ = true; }

  // Appends more bytes to buf_; false on end of stream, error, stop or idle close.
  bool Fill() {
    while (!stopping_.load()) {
      bool waiting = awaiting_ && buf_.empty() && !stream_.Buffered();
      if (waiting && conn_.close_when_idle.load()) return false;
      if (!stream_.Buffered()) {
        pollfd p{stream_.fd(), POLLIN, 0};
        int n = ::poll(&p, 1, kPollSliceMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;
      }
      char chunk[16384];
      ssize_t got = stream_.Recv(chunk, sizeof chunk);
      if (got < 0) continue;
      if (got == 0) return false;
      if (awaiting_) conn_.busy = true;
      awaiting_ = false;
      buf_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    return false;
  }
  // What has been read and not yet taken.
  std::string_view Buffered() const { return buf_; }
  void Take(size_t n) { buf_.erase(0, n); }

 private:
  Stream& stream_;
  ListenerConnection& conn_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
  bool awaiting_ = false;
};

// The answer as sent; a HEAD request's carries no body (its Content-Length is the body's).
std::string RenderReply(const HttpReply& reply, bool close, bool head = false) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

// The subject of the client certificate that the handshake verified, or "".
std::string ClientSubject(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string subject;
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (line != nullptr) subject = line;
    OPENSSL_free(line);
  }
  X509_free(cert);
  return subject;
}

// Claims one of `counter`'s remaining uses; false when none is left.
bool TakeOne(std::atomic<int>& counter) {
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// What every connection's request loop shares with the listener.
struct ServeShared {
  const HttpListener::Handler& handler;
  const std::atomic<bool>& stopping;
  std::atomic<int>& drops;
};

// Reads, hands to the handler and answers one request after another until the connection
// ends, the client asks to close it, the listener stops, or it is closed as idle.
void ServeRequests(ListenerConnection& conn, Stream& stream, const std::string& client,
                   const ServeShared& shared) {
  Reader reader(stream, conn, shared.stopping);
  runkit::server::RequestReader parser(
      {.MaxHeadBytes = kMaxHeaderBytes, .MaxRequestBytes = kMaxHeaderBytes + kMaxBodyBytes});
  for (int served = 0;; ++served) {
    reader.AwaitRequest();
    parser.Reset();
    bool continued = false;
    while (true) {
      if (reader.Buffered().empty() && !reader.Fill()) return;
      reader.Take(parser.Feed(reader.Buffered()));
      if (parser.state() != runkit::server::RequestReader::State::kNeedMore) break;
      if (parser.WantsContinue() && !continued) {
        continued = true;
        if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
    }
    if (parser.state() == runkit::server::RequestReader::State::kFailed) {
      stream.WriteAll(RenderReply({parser.FailStatus(), {}, ""}, true));
      return;
    }
    const bool close = parser.AnswerFraming().Close;
    runkit::server::HttpRequest read = parser.TakeRequest();
    HttpRequest req;
    req.connection = conn.id;
    req.client_subject = client;
    req.method = std::move(read.Method);
    req.target = std::move(read.Target);
    for (auto& [name, value] : read.Headers) req.headers[name] = std::move(value);
    req.body = std::move(read.Body);
    if (served > 0 && TakeOne(shared.drops)) return;
    HttpReply reply = shared.handler(req);
    bool last = close || shared.stopping.load();
    conn.busy = false;
    if (!stream.WriteAll(RenderReply(reply, last, req.method == "HEAD"))) return;
    if (last) return;
  }
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

HttpListener::HttpListener(Handler handler) : handler_(std::move(handler)) {}

HttpListener::~HttpListener() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

runkit::Status HttpListener::Start(int port) {
  if (listen_fd_ >= 0) return runkit::Fail("listener already started");
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
  tls_ctx_ = nullptr;
  return Listen(port);
}

runkit::Status HttpListener::StartTls(int port, const ListenerTls& tls) {
  if (listen_fd_ >= 0) return runkit::Fail("listener already started");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return runkit::Fail(OpenSslError());
  auto fail = [ctx](std::string what) {
    SSL_CTX_free(ctx);
    return runkit::Fail(what + ": " + OpenSslError());
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
    return fail("certificate " + tls.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("key " + tls.key_file);
  }
  // Sessions are resumed only within this context.
  static constexpr unsigned char kSessionContext[] = "keystrel-test-listener";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (!tls.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, tls.client_ca_file.c_str(), nullptr) != 1) {
      return fail("client CA " + tls.client_ca_file);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
  tls_ctx_ = ctx;
  return Listen(port);
}

runkit::Status HttpListener::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return runkit::Fail(runkit::Errorf("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return runkit::Fail(runkit::Errorf("bind 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return runkit::Fail(runkit::Errorf("pipe: {}", std::strerror(errno)));
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  accepted_ = 0;
  resumed_ = 0;
  drops_ = 0;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return runkit::Ok();
}

void HttpListener::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<ListenerConnection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

void HttpListener::ReapFinished() {
  std::lock_guard lock(conns_mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

int HttpListener::ConnectionsOpen() {
  std::lock_guard lock(conns_mu_);
  return static_cast<int>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done.load(); }));
}

int HttpListener::CloseIdleConnections() {
  std::unique_lock lock(conns_mu_);
  int closing = 0;
  for (auto& c : conns_) {
    if (!c->done.load() && !c->busy.load()) {
      c->close_when_idle = true;
      ++closing;
    }
  }
  conn_done_.wait_for(lock, kCloseWait, [this] {
    return std::none_of(conns_.begin(), conns_.end(),
                        [](const auto& c) { return c->close_when_idle.load() && !c->done.load(); });
  });
  return closing;
}

void HttpListener::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    ReapFinished();
    if (n <= 0) continue;
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // As Go's servers (Vault's among them) do: small writes, such as the TLS handshake's, go
    // out at once instead of waiting for the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<ListenerConnection>();
    conn->fd = fd;
    conn->id = static_cast<uint64_t>(++accepted_);
    ListenerConnection* raw = conn.get();
    std::lock_guard lock(conns_mu_);
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      {
        std::lock_guard done_lock(conns_mu_);
        raw->done = true;
      }
      conn_done_.notify_all();
    });
  }
}

void HttpListener::Serve(ListenerConnection* conn) {
  // A peer that is gone makes writes fail with EPIPE on this thread instead of killing the
  // process (OpenSSL writes to the socket without MSG_NOSIGNAL).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = nullptr;
  std::string client_subject;
  if (tls_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    if (ssl == nullptr || SSL_set_fd(ssl, conn->fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
    if (SSL_session_reused(ssl)) ++resumed_;
    client_subject = ClientSubject(ssl);
  }
  Stream stream(conn->fd, ssl);
  ServeRequests(*conn, stream, client_subject, {handler_, stopping_, drops_});
  // Close at once, so that the client sees the end of the stream now rather than when the
  // accept loop reaps the connection.
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  SSL_free(ssl);
}

}  // namespace keystrel::testing
