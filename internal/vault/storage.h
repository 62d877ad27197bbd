// The secret store contract used by the secret operations, and the record it hands out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/time.h"

namespace keystrel::vault {

using Metadata = std::map<std::string, std::string>;

struct Secret {
  std::string Key;
  std::string Value;
  // nullopt: the record has no metadata (a listing entry that carries none, a Set without
  // any); an empty map is metadata without entries.
  std::optional<::keystrel::vault::Metadata> Metadata;
  runkit::Time CreatedAt;  // zero when the store cannot tell
  runkit::Time UpdatedAt;  // zero when the store cannot tell
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual runkit::Status Delete(const runkit::Context& ctx, const std::string& key) = 0;
  virtual runkit::Result<Secret> Get(const runkit::Context& ctx, const std::string& key) = 0;
  virtual runkit::Result<std::vector<Secret>> List(const runkit::Context& ctx,
                                                   const std::string& prefix) = 0;
  // `metadata` may be absent (nullopt).
  virtual runkit::Status Set(const runkit::Context& ctx, const std::string& key,
                             const std::string& value,
                             const std::optional<vault::Metadata>& metadata) = 0;
};

}  // namespace keystrel::vault
