#include "runkit/http/handle_pool.h"

#include <algorithm>

namespace runkit::http::internal {
namespace {

// As long as Go's pooled transports (and so Vault's own clients) keep an unused connection.
constexpr std::chrono::seconds kDefaultIdleLimit{90};

void Close(const std::vector<CURL*>& handles) {
  for (CURL* h : handles) curl_easy_cleanup(h);
}

}  // namespace

HandlePool::HandlePool(Clock::duration idleLimit)
    : share_(curl_share_init()), idleLimit_(idleLimit), nextSweep_(Clock::now()) {
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::lockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlockShared);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Connections themselves stay with their handle: libcurl's shared connection cache is not
    // safe across threads.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

void HandlePool::lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<HandlePool*>(pool)->shareLocks_[data].lock();
}

void HandlePool::unlockShared(CURL*, curl_lock_data data, void* pool) {
  static_cast<HandlePool*>(pool)->shareLocks_[data].unlock();
}

void HandlePool::takeExpired(Clock::time_point now, std::vector<CURL*>& out) {
  if (now < nextSweep_) return;
  nextSweep_ = now + idleLimit_ / 4;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::vector<Idle>& kept = it->second;
    // Given back in order, so the expired ones are at the front.
    auto fresh = std::find_if(kept.begin(), kept.end(),
                              [&](const Idle& i) { return now - i.since <= idleLimit_; });
    for (auto e = kept.begin(); e != fresh; ++e) out.push_back(e->handle);
    kept.erase(kept.begin(), fresh);
    it = kept.empty() ? idle_.erase(it) : std::next(it);
  }
}

CURL* HandlePool::Acquire(const std::string& key) {
  std::vector<CURL*> expired;
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    takeExpired(Clock::now(), expired);
    if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
      h = it->second.back().handle;
      it->second.pop_back();
    }
  }
  Close(expired);
  if (h != nullptr) return h;
  h = curl_easy_init();
  if (h != nullptr && share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  return h;
}

void HandlePool::Release(const std::string& key, CURL* h) {
  // Kept and shared data survive a reset: connections, TLS sessions, the CA store, the share.
  curl_easy_reset(h);
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    takeExpired(now, closing);
    std::vector<Idle>& kept = idle_[key];
    if (kept.size() < kMaxIdlePerKey) {
      kept.push_back({h, now});
      h = nullptr;
    }
  }
  if (h != nullptr) closing.push_back(h);
  Close(closing);
}

void HandlePool::CloseIdle() {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, kept] : idle_) {
      for (const Idle& i : kept) closing.push_back(i.handle);
    }
    idle_.clear();
  }
  Close(closing);
}

HandlePool::Clock::duration HandlePool::IdleLimit() const {
  std::lock_guard lock(mu_);
  return idleLimit_;
}

void HandlePool::SetIdleLimit(Clock::duration limit) {
  std::lock_guard lock(mu_);
  idleLimit_ = limit;
  nextSweep_ = Clock::now();
}

HandlePool& Pool() {
  // Never destroyed: threads of the process may still send while static objects are torn down.
  static HandlePool* pool = new HandlePool(kDefaultIdleLimit);
  return *pool;
}

}  // namespace runkit::http::internal
