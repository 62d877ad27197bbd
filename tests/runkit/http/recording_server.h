// A test server for the HTTP client: the test listener with a handler that records every
// request and answers 200 with the request target as the body. Two targets behave otherwise:
//   /redirect  answers 307 with "Location: /landed"
//   /slow...   waits until ReleaseSlow (or kSlowLimit) before it answers
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/vault/http_listener.h"

namespace runkit::http {

using keystrel::testing::HttpListener;
using keystrel::testing::HttpReply;
using keystrel::testing::HttpRequest;
using keystrel::testing::ListenerTls;

class RecordingServer {
 public:
  static constexpr auto kSlowLimit = std::chrono::seconds(20);

  RecordingServer() : listener_([this](const HttpRequest& r) { return handle(r); }) {}
  ~RecordingServer() {
    ReleaseSlow();
    listener_.Stop();
  }

  Status Start() { return listener_.Start(0); }
  Status StartTls(const ListenerTls& tls) {
    tls_ = true;
    return listener_.StartTls(0, tls);
  }
  HttpListener& listener() { return listener_; }

  // "http(s)://<host>:<port><path>"; `host` 127.0.0.1 unless given.
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(listener_.Port()) + path;
  }

  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits (bounded by `limit`) until `n` /slow requests have arrived since the start.
  bool WaitSlow(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return slow_arrived_ >= n; });
  }
  void ReleaseSlow() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  HttpReply handle(const HttpRequest& r) {
    std::unique_lock lock(mu_);
    requests_.push_back(r);
    if (r.target == "/redirect") return HttpReply{307, {{"Location", "/landed"}}, ""};
    if (r.target.starts_with("/slow")) {
      ++slow_arrived_;
      cv_.notify_all();
      cv_.wait_for(lock, kSlowLimit, [this] { return released_; });
    }
    return HttpReply{200, {}, r.target};
  }

  HttpListener listener_;
  bool tls_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  int slow_arrived_ = 0;
  bool released_ = false;
};

}  // namespace runkit::http
