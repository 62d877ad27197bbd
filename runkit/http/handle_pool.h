// The curl easy handles that client.cc keeps between requests (private to runkit/http).
//
// A handle keeps the connections it opened, and the CA certificate store it loaded for TLS,
// after its request ends; the next request to the same server, from any thread, takes the
// handle and finds its connection open: no connect, no handshake, no loading of certificates.
// All handles share one cache of TLS sessions and one of name lookups, so that a new connection
// to a server that was seen before resumes its TLS session.
//
// Handles are kept per key (client.cc's: the server and everything that decides how the
// connection is made, TLS settings included), the last one given back first. A handle that
// stays unused for longer than the idle limit is closed, with its connections, by the first
// Acquire or Release once it has expired (the pool looks at most every quarter of the limit);
// at most kMaxIdlePerKey handles are kept unused for one key. libcurl itself checks a kept
// connection before it reuses it and replaces one that the server closed.
//
// Thread-safe. A handle is used by one thread at a time: the one that acquired it, until it
// gives it back.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace runkit::http::internal {

class HandlePool {
 public:
  using Clock = std::chrono::steady_clock;
  // As many as keystrel handles commands side by side at most (256), so that a full set of
  // command lines giving their handles back never closes a connection they need again at once.
  static constexpr size_t kMaxIdlePerKey = 256;

  explicit HandlePool(Clock::duration idleLimit);
  // Handles given out are never taken back; the process-wide pool is never destroyed.
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle for a request with `key`: the one given back last for that key, else a new one
  // (nullptr when libcurl cannot make one). Its options are libcurl's defaults, with the shared
  // caches attached; the caller sets the rest.
  CURL* Acquire(const std::string& key);
  // Takes `h` back after its request. Its options are reset to libcurl's defaults first, so
  // it holds nothing of the request; its open connections stay with it for the next request
  // with `key`.
  void Release(const std::string& key, CURL* h);
  // Closes every unused handle and its connections.
  void CloseIdle();

  Clock::duration IdleLimit() const;
  void SetIdleLimit(Clock::duration limit);

 private:
  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };
  // Takes out of idle_ the handles unused for longer than the limit. REQUIRES: mu_ held.
  void takeExpired(Clock::time_point now, std::vector<CURL*>& out);
  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlockShared(CURL*, curl_lock_data data, void* pool);

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  mutable std::mutex mu_;
  Clock::duration idleLimit_;
  Clock::time_point nextSweep_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;  // back: given back last
};

// The process-wide pool, made on first use.
HandlePool& Pool();

}  // namespace runkit::http::internal
