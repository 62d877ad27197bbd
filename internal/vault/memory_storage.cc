/*
 * Serves secrets from one ordered map behind a reader-writer lock. Readers copy records out before
 * the lock is released, and writers change the map while holding it alone. Get and Delete share
 * one error for a missing key, whereas Set creates the record.
 */
#include "internal/vault/memory_storage.h"

#include <mutex>
#include <string_view>

namespace keystrel::vault {
namespace {

runkit::Error notFound(const std::string& key) {
  return runkit::Errorf("secret not found: {}", key);
}

}  // namespace

MemoryStorage::MemoryStorage(runkit::Clock& clock) : clock_(clock) {}

std::unique_ptr<MemoryStorage> NewMemoryStorage(runkit::Clock& clock) {
  return std::make_unique<MemoryStorage>(clock);
}

runkit::Status MemoryStorage::Delete(const runkit::Context&, const std::string& key) {
  std::unique_lock lock(mu_);
  if (secrets_.erase(key) == 0) return runkit::Fail(notFound(key));
  return runkit::Ok();
}

runkit::Result<Secret> MemoryStorage::Get(const runkit::Context&, const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return runkit::Fail(notFound(key));
  return it->second;
}

runkit::Result<std::vector<Secret>> MemoryStorage::List(const runkit::Context&,
                                                        const std::string& prefix) {
  std::vector<Secret> out;
  std::shared_lock lock(mu_);
  // Keys that begin with `prefix` form one run in key order, starting at the prefix itself.
  for (auto it = secrets_.lower_bound(prefix);
       it != secrets_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    out.push_back(it->second);
  }
  return out;
}

runkit::Status MemoryStorage::Set(const runkit::Context&, const std::string& key,
                                  const std::string& value,
                                  const std::optional<Metadata>& metadata) {
  std::unique_lock lock(mu_);
  // Read under the lock, so that of two racing Sets the one applied last also read the clock last.
  const runkit::Time now = clock_.Now();
  // try_emplace leaves a stored record untouched and reports through `created` whether the key is
  // new, so a Set at 10:05 keeps the CreatedAt of 10:00.
  auto [it, created] = secrets_.try_emplace(key);
  Secret& s = it->second;
  if (created) {
    s.Key = key;
    s.CreatedAt = now;
  }
  s.Value = value;
  s.Metadata = metadata;
  s.UpdatedAt = now;
  return runkit::Ok();
}

}  // namespace keystrel::vault
