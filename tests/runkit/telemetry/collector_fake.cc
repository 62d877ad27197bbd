/*
 * Runs two local servers that stand in for a trace collector, each on its own thread. In
 * CollectorFake, the HTTP library's threads call Impl::Handle, which records the request and takes
 * the next scripted answer under one mutex, then wakes waiting tests. Bodies are stored as text
 * and parsed when spans are asked for, so requests that are not exports can be recorded beside
 * those that are. SilentCollector accepts raw sockets and holds them open unanswered. Server
 * threads use a plain pointer to Impl, so both destructors end and join the thread before Impl is
 * freed.
 */
#include "tests/runkit/telemetry/collector_fake.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace keystrel::testing {
namespace {

// Sizes are compared first so that std::equal cannot read past the end of `b`. The casts matter
// because std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the typed wrapper, such as {"stringValue": "nats"}, not the bare text, so tests compare
// it with StringValue() or IntValue(). With duplicate keys the first one wins.
runkit::Json FindAttr(const runkit::Json& holder, std::string_view key) {
  if (!holder.is_object() || !holder.contains("attributes")) return nullptr;
  for (const auto& kv : holder["attributes"]) {
    if (kv.value("key", "") == key) return kv.value("value", runkit::Json());
  }
  return nullptr;
}

}  // namespace

// A header sent more than once yields its first value, and one sent empty looks the same as one
// that is absent.
std::string CollectorRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

runkit::Json ExportedSpan::Attr(std::string_view key) const { return FindAttr(span, key); }
runkit::Json ExportedSpan::ResourceAttr(std::string_view key) const {
  return FindAttr(resource, key);
}

runkit::Json StringValue(std::string_view s) { return {{"stringValue", std::string(s)}}; }
// The number is written as decimal text, so 200 becomes {"intValue": "200"}: protobuf's JSON form
// carries 64-bit integers as strings to keep their precision.
runkit::Json IntValue(int64_t n) { return {{"intValue", std::to_string(n)}}; }

// Walks resource, scope and span, treating a missing level as an empty array. Each span gets its
// own copy of the envelope, so one resource with two scopes of three spans gives six entries with
// the same resource.
std::vector<ExportedSpan> SpansOf(const runkit::Json& request) {
  std::vector<ExportedSpan> out;
  if (!request.is_object() || !request.contains("resourceSpans")) return out;
  for (const auto& rs : request["resourceSpans"]) {
    for (const auto& ss : rs.value("scopeSpans", runkit::Json::array())) {
      for (const auto& span : ss.value("spans", runkit::Json::array())) {
        out.push_back({span, rs.value("resource", runkit::Json::object()),
                       rs.value("schemaUrl", ""), ss.value("scope", runkit::Json::object()),
                       ss.value("schemaUrl", "")});
      }
    }
  }
  return out;
}

struct CollectorFake::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  // Guards `requests`, `script`, `keep` and `count`. The server, port and TLS flag are set in the
  // constructor before the thread starts and are not changed afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<CollectorRequest> requests;
  std::deque<Answer> script;
  bool keep = true;
  size_t count = 0;

  // Can run on several server threads at once. The record is built before the lock is taken, and
  // the lock ensures that a scripted answer goes to one request.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    CollectorRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [n, v] : req.headers) {
      // The HTTP library adds these four entries itself to describe the connection; the peer did
      // not send them.
      if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT") {
        rec.headers.emplace_back(n, v);
      }
    }
    Answer answer;
    {
      std::lock_guard lock(mu);
      ++count;
      if (keep) requests.push_back(std::move(rec));
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      }
    }
    // Waiters wake before the response is written, so a test may see a request whose sender has
    // not yet had its answer.
    cv.notify_all();
    res.status = answer.status;
    for (const auto& [n, v] : answer.headers) res.set_header(n, v);
    res.set_content(answer.body, "application/json");
  }

  // The caller must hold `mu`; locking here would deadlock WaitForSpans, which calls this from its
  // wait predicate. Bodies that are not JSON count as zero spans.
  size_t SpanCount() const {
    size_t n = 0;
    for (const auto& r : requests) {
      auto parsed = runkit::ParseJSON(r.body);
      if (parsed) n += SpansOf(*parsed).size();
    }
    return n;
  }
};

CollectorFake::CollectorFake(const TlsFiles* tls) : impl_(std::make_unique<Impl>()) {
  if (tls != nullptr) {
    impl_->server = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("collector fake: invalid server");
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  // The pattern matches any path, but just for these methods. A method such as LIST is refused by
  // the library before Handle sees it.
  impl_->server->Post(".*", handler);
  impl_->server->Get(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  // Binding happens before the thread starts, so the port is final by the time URL() can be
  // called.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("collector fake: cannot bind");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // Polls for up to about two seconds (2000 times 1 ms) so that the server is normally running
  // before a test uses or stops it.
  for (int i = 0; i < 2000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CollectorFake::~CollectorFake() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int CollectorFake::Port() const { return impl_->port; }

std::string CollectorFake::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void CollectorFake::Script(std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  for (auto& a : answers) impl_->script.push_back(std::move(a));
}

void CollectorFake::KeepRequests(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = keep;
}

size_t CollectorFake::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

std::vector<CollectorRequest> CollectorFake::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Works on the copy from Requests(), so parsing happens without the lock. A JSON body without
// "resourceSpans" adds nothing.
std::vector<ExportedSpan> CollectorFake::Spans() const {
  std::vector<ExportedSpan> out;
  for (const auto& r : Requests()) {
    auto parsed = runkit::ParseJSON(r.body);
    if (!parsed) continue;
    for (auto& s : SpansOf(*parsed)) out.push_back(std::move(s));
  }
  return out;
}

// Looks at kept requests, so arrivals under KeepRequests(false) do not count towards `n`. Returns
// false on time-out.
bool CollectorFake::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool CollectorFake::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->SpanCount() >= n; });
}

struct SilentCollector::Impl {
  int fd = -1;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<int> conns;
};

// The port in `addr` stays zero, which lets the kernel choose a free one; getsockname then reads
// the choice back.
SilentCollector::SilentCollector() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->fd, 64) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent collector: cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] {
    while (true) {
      int c = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // the listening socket was shut down
      std::lock_guard lock(impl->mu);
      // The connection is kept open and unread. Closing it would make the client fail at once
      // instead of waiting for its time-out.
      impl->conns.push_back(c);
    }
  });
}

SilentCollector::~SilentCollector() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  // Shutting the listening socket down makes accept4 fail, which ends the thread. The descriptor
  // is closed after the join so its number cannot be reused while the thread still accepts on it,
  // and `conns` then needs no lock.
  impl_->thread.join();
  ::close(impl_->fd);
  for (int c : impl_->conns) ::close(c);
}

std::string SilentCollector::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int SilentCollector::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return int(impl_->conns.size());
}

}  // namespace keystrel::testing
