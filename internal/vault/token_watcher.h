// TokenWatcher: what the Vault adapter tells about keystrel's own token, for the metrics.
#pragma once

#include <chrono>

namespace keystrel::vault {

class TokenWatcher {
 public:
  virtual ~TokenWatcher() = default;
  // Vault granted keystrel's token a lifetime: a login or a renewal succeeded just now. `ttl`
  // is the lease Vault gave (zero for a token that never expires). Called on the thread that
  // logged in or renewed; must not block.
  virtual void TokenRenewed(std::chrono::nanoseconds ttl) = 0;
};

}  // namespace keystrel::vault
