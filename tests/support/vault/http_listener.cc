#include "tests/support/vault/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace keystrel::testing {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
constexpr int kPollSliceMs = 100;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads from a socket into a buffer, giving up when the listener stops.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Appends more bytes to buf_; false on end of stream, error or stop.
  bool Fill() {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, kPollSliceMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) continue;
      char chunk[16384];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(got));
      return true;
    }
    return false;
  }
  // The bytes up to and including `delim`, read as needed; false when it never comes.
  bool ReadUntil(const std::string& delim, size_t limit, std::string& out) {
    for (;;) {
      size_t at = buf_.find(delim);
      if (at != std::string::npos) {
        out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return true;
      }
      if (buf_.size() > limit || !Fill()) return false;
    }
  }
  bool ReadExactly(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool Empty() const { return buf_.empty(); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadChunked(Reader& reader, std::string& body) {
  for (;;) {
    std::string line;
    if (!reader.ReadUntil("\r\n", kMaxHeaderBytes, line)) return false;
    size_t size = 0;
    try {
      size = std::stoul(line, nullptr, 16);
    } catch (...) {
      return false;
    }
    if (size == 0) {
      // Trailers end with an empty line.
      for (;;) {
        if (!reader.ReadUntil("\r\n", kMaxHeaderBytes, line)) return false;
        if (line == "\r\n") return true;
      }
    }
    if (body.size() + size > kMaxBodyBytes) return false;
    if (!reader.ReadExactly(size, body)) return false;
    std::string crlf;
    if (!reader.ReadExactly(2, crlf)) return false;
  }
}

std::string RenderReply(const HttpReply& reply, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += reply.body;
  return out;
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

HttpListener::HttpListener(Handler handler) : handler_(std::move(handler)) {}

HttpListener::~HttpListener() { Stop(); }

runkit::Status HttpListener::Start(int port) {
  if (listen_fd_ >= 0) return runkit::Fail("listener already started");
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
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return runkit::Ok();
}

void HttpListener::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> conns;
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
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    std::lock_guard lock(conns_mu_);
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      raw->done = true;
    });
  }
}

void HttpListener::Serve(Connection* conn) {
  Reader reader(conn->fd, stopping_);
  for (;;) {
    std::string head;
    if (!reader.ReadUntil("\r\n\r\n", kMaxHeaderBytes, head)) return;
    HttpRequest req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      WriteAll(conn->fd, RenderReply({400, {}, ""}, true));
      return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        req.headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
      }
      pos = end + 2;
    }
    auto header = [&req](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::string() : Lower(it->second);
    };
    std::string conn_hdr = header("connection");
    bool close = conn_hdr == "close" || (version == "HTTP/1.0" && conn_hdr != "keep-alive");
    if (header("expect") == "100-continue") {
      if (!WriteAll(conn->fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (header("transfer-encoding").find("chunked") != std::string::npos) {
      if (!ReadChunked(reader, req.body)) return;
    } else if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      size_t length = 0;
      try {
        length = std::stoul(it->second);
      } catch (...) {
        WriteAll(conn->fd, RenderReply({400, {}, ""}, true));
        return;
      }
      if (length > kMaxBodyBytes) {
        WriteAll(conn->fd, RenderReply({413, {}, ""}, true));
        return;
      }
      if (!reader.ReadExactly(length, req.body)) return;
    }
    HttpReply reply = handler_(req);
    if (!WriteAll(conn->fd, RenderReply(reply, close || stopping_.load()))) return;
    if (close || stopping_.load()) return;
  }
}

}  // namespace keystrel::testing
