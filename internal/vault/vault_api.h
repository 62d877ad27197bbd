// The narrow interface over Vault's HTTP API that every Vault request of keystrel goes through.
// Paths are API paths without the leading "/v1/"; payloads are JSON objects.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/json.h"

namespace keystrel::vault {

struct VaultSecret {
  // The answer's "data" object, possibly empty; null when the answer has no data (the member
  // absent or null), so that "no data" and "data without members" stay apart.
  runkit::Json Data;
  runkit::Json Metadata = runkit::Json::object();  // never filled by the adapter
};

struct LoginResult {
  std::string token;
  std::chrono::nanoseconds ttl{0};
};

// The marker of a request context under which writes are not to be sent twice: an operation
// whose writes make something new each time (a secret ID, a rotated password) runs its Vault
// requests under WithoutWriteReplays(ctx). An implementation that sends requests again after
// failures sends such a write again only when Vault surely did not carry it out.
inline constexpr char kNoWriteReplays = 0;
inline runkit::Context WithoutWriteReplays(const runkit::Context& ctx) {
  return runkit::WithValue(ctx, &kNoWriteReplays, std::make_shared<const bool>(true));
}
// False under WithoutWriteReplays.
inline bool WriteReplaysAllowed(const runkit::Context& ctx) {
  return ctx.Value(&kNoWriteReplays) == nullptr;
}

class VaultAPI {
 public:
  virtual ~VaultAPI() = default;
  virtual runkit::Status Delete(const runkit::Context& ctx, const std::string& path) = 0;
  // nullopt: the server answered without a secret.
  virtual runkit::Result<std::optional<VaultSecret>> List(const runkit::Context& ctx,
                                                          const std::string& path) = 0;
  virtual runkit::Result<LoginResult> Login(const runkit::Context& ctx, const std::string& method,
                                            const runkit::Json& parameters) = 0;
  virtual runkit::Result<std::optional<VaultSecret>> Read(const runkit::Context& ctx,
                                                          const std::string& path) = 0;
  virtual runkit::Result<std::chrono::nanoseconds> RenewToken(
      const runkit::Context& ctx, const std::string& token, std::chrono::nanoseconds increment) = 0;
  virtual runkit::Status RevokeToken(const runkit::Context& ctx, const std::string& token) = 0;
  // `data` null means an absent payload (sent as a JSON null body).
  virtual runkit::Result<std::optional<VaultSecret>> Write(const runkit::Context& ctx,
                                                           const std::string& path,
                                                           const runkit::Json& data) = 0;
};

}  // namespace keystrel::vault
