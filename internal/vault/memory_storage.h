// MemoryStorage: the secret store of the development mode. Everything lives in the process's
// memory and is gone when the process ends.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/vault/storage.h"
#include "runkit/base/clock.h"

namespace keystrel::vault {

// Keys are opaque texts, matched byte for byte; the empty key is an ordinary key. Keys are
// kept in order, so List of a prefix costs the search for the prefix plus one step per match,
// whatever the size of the store. Every record handed out is a copy taken under the lock, so
// callers own what they receive. The context is ignored: nothing here blocks.
//
// Thread-safe: Get and List share one reader-writer lock, Set and Delete hold it exclusively.
class MemoryStorage : public Storage {
 public:
  // `clock` dates the records and must outlive the store.
  explicit MemoryStorage(runkit::Clock& clock = runkit::SystemClock());
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  // Removes `key`. A key that is not stored fails with "secret not found: <key>" and changes
  // nothing.
  runkit::Status Delete(const runkit::Context& ctx, const std::string& key) override;

  // A copy of the record of `key`, or "secret not found: <key>".
  runkit::Result<Secret> Get(const runkit::Context& ctx, const std::string& key) override;

  // Copies of the records whose keys begin with `prefix` (plain byte prefix, not a folder
  // rule: "a" takes "a", "ab" and "a/b"), in key order; every record for the empty prefix.
  // Never fails; nothing found is an empty list.
  runkit::Result<std::vector<Secret>> List(const runkit::Context& ctx,
                                           const std::string& prefix) override;

  // Creates or replaces the record of `key`, dated by one reading of the clock: a new record
  // gets it as CreatedAt and UpdatedAt, a replaced one keeps its CreatedAt and gets it as
  // UpdatedAt. The metadata is stored as given: an absent map stays absent, an empty one
  // empty. Never fails.
  runkit::Status Set(const runkit::Context& ctx, const std::string& key, const std::string& value,
                     const std::optional<Metadata>& metadata) override;

 private:
  runkit::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, Secret, std::less<>> secrets_;  // guarded by mu_
};

// An empty store dated by `clock` (the host's clock unless a test passes its own).
std::unique_ptr<MemoryStorage> NewMemoryStorage(runkit::Clock& clock = runkit::SystemClock());

}  // namespace keystrel::vault
