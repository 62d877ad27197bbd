// RegistryFake: a stand-in for the workflow engine's service registry, for tests.
//
// An HTTP server on 127.0.0.1 at a free port, serving on threads of its own from construction
// until destruction. It records every request it receives (any method, any path) and answers
// with a configurable status and an empty body:
//
//   POST   /api/v1/registry/services               kind kRegister    (default 201)
//   POST   /api/v1/registry/services/<name>/heartbeat   kHeartbeat  (default 200)
//   DELETE /api/v1/registry/services/<name>        kind kUnregister  (default 204)
//   anything else                                  kind kOther       (default 404)
//
// The classification looks at the decoded path from its first "/api/v1/registry/services", so
// an engine URL with a path ("/engine/api/v1/...") or a trailing "/" ("//api/v1/...") is still
// recognised. A request can also be made to stall (held unanswered until Release or
// destruction) or be redirected.
//
// Typical use:
//   RegistryFake registry;
//   ... point ENGINE_URL / the client at registry.URL() ...
//   ASSERT_TRUE(registry.WaitForCount(RegistryFake::kHeartbeat, 2));
//   auto reqs = registry.Requests();
//
// Thread-safe: any thread may configure it or read the record while requests arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runkit/base/json.h"

namespace keystrel::testing {

struct RegistryRequest {
  std::string method;  // "POST", "DELETE", ...
  std::string path;    // the decoded path, e.g. "/api/v1/registry/services/keystrel/heartbeat"
  std::string target;  // the request target exactly as sent (raw path and query)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // raw body ("" when none)

  // The value of header `name` (compared case-insensitively), or "" when absent.
  std::string Header(std::string_view name) const;
  // True when the request carried header `name` (case-insensitive).
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON; null when the body is empty or not JSON.
  runkit::Json Json() const;
};

class RegistryFake {
 public:
  enum Kind { kRegister, kHeartbeat, kUnregister, kOther };

  // Starts serving at once. Throws std::runtime_error when no loopback port can be bound.
  RegistryFake();
  // Releases stalled requests, stops the server and joins its threads.
  ~RegistryFake();
  RegistryFake(const RegistryFake&) = delete;
  RegistryFake& operator=(const RegistryFake&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // The kind of a request, by method and path as described above.
  static Kind Classify(const RegistryRequest& req);

  // The status answered to requests of `kind` from now on.
  void SetStatus(Kind kind, int status);

  // Requests of `kind` are held unanswered until Release() (or destruction). A held request
  // is recorded when it arrives, before it is held.
  void Stall(Kind kind);
  // Answers every held request and stops holding.
  void Release();

  // Requests whose decoded path equals `path` are answered `status` (301, 302, 307, 308) with
  // "Location: <location>"; `location` is sent as given (absolute or relative).
  void Redirect(std::string path, std::string location, int status = 307);

  // Every request received, in order of arrival.
  std::vector<RegistryRequest> Requests() const;
  // The requests of one kind, in order.
  std::vector<RegistryRequest> Requests(Kind kind) const;
  size_t Count(Kind kind) const;
  // Forgets the recorded requests (configuration stays).
  void Clear();

  // Blocks (real time, at most `timeout`) until at least `n` requests of `kind` were received.
  bool WaitForCount(Kind kind, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Blocks (at most `timeout`) until `pred` holds for the recorded requests.
  bool WaitFor(const std::function<bool(const std::vector<RegistryRequest>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keystrel::testing
