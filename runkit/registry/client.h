// The engine registry client: announces this service to the workflow engine's HTTP registry,
// proves it alive by periodic heartbeats, and withdraws the announcement at shutdown.
//
//   auto client = NewClient(engine_url, name, type, endpoint, metadata);
//   if (auto st = client->Register(ctx); !st) { ... warn, keep running ... }
//   std::jthread beat([&] { client->StartHeartbeat(ctx, interval); });
//   ...
//   client->Unregister(Context::Background());
//   client->Stop();  // ends the loop; then join `beat`
//
// The three requests, with the engine URL and the service name inserted as plain text (no
// escaping, no slash handling):
//   Register    POST   <engine>/api/v1/registry/services                 Service JSON body
//   Heartbeat   POST   <engine>/api/v1/registry/services/<name>/heartbeat  empty body
//   Unregister  DELETE <engine>/api/v1/registry/services/<name>            no body
// Every exchange (connection, request, redirects, which are followed, and response) is limited
// to 10 seconds and to the deadline of the Context passed in; cancelling the Context abandons
// it. Response bodies are ignored. The client writes its messages to the plain line log.
//
// Thread-safe: the fields are set by NewClient and only read afterwards; Register, Heartbeat,
// Unregister and Stop may be called from any thread while StartHeartbeat runs on another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"
#include "runkit/base/time.h"

namespace runkit::registry {

using Metadata = std::map<std::string, std::string>;

// The limit of one registry exchange.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(10);

// The registration record, sent as a JSON object with the members in this order:
// {"id":..,"name":..,"type":..,"endpoint":..,"metadata":..,"status":..,"heartbeat_at":..,
//  "registered_at":..}. "metadata" is null when absent and an object (keys in ascending
// byte order) otherwise, even when empty; times are RFC 3339 with up to nine fraction digits
// in the host's local zone ("Z" for UTC).
struct Service {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Endpoint;
  std::optional<::runkit::registry::Metadata> Metadata;
  std::string Status;
  Time HeartbeatAt;
  Time RegisteredAt;
};

// The JSON text of `s` as described above (the wire dialect: "<", ">", "&" escaped, invalid
// UTF-8 replaced).
std::string ServiceJSON(const Service& s);

class Client {
 public:
  // Use NewClient. REQUIRES: no StartHeartbeat is running on the client when it is destroyed
  // (Stop it and join its thread first).
  Client(std::string engineURL, std::string serviceName, std::string serviceType,
         std::string endpoint, std::optional<Metadata> metadata, Clock& clock,
         std::chrono::milliseconds requestTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One registration with a fresh random "id" (each call sends a new one), "status"
  // "active", and both times read from the clock (registered_at first). Succeeds on a
  // status below 400 and logs "Service <name> registered successfully at <endpoint>".
  // Errors: "failed to create request: <cause>" (the URL does not parse),
  // "failed to register service: <cause>" (transport failure, time-out, cancelled context,
  // a scheme other than http or https), "registration failed with status: <code>" (400 and
  // above, nothing logged).
  Status Register(const Context& ctx);

  // One heartbeat. A status of 400 or above is logged ("Heartbeat failed with status: <code>
  // (service may need re-registration)") and is not an error. Errors:
  // "failed to create heartbeat request: <cause>", "failed to send heartbeat: <cause>".
  Status Heartbeat(const Context& ctx);

  // Runs the heartbeat loop on the calling thread until `ctx` ends or Stop is called (at
  // once when Stop was called before). The first heartbeat goes out one `interval` after the
  // start, then one per interval on the clock's schedule; ticks missed while a heartbeat is in
  // progress collapse into one that is sent as soon as it returns. A heartbeat error is
  // logged as "Heartbeat error: <error>" and the loop goes on. Stop also abandons a heartbeat
  // in flight, so the loop returns promptly. A non-positive `interval` sends no heartbeats: it
  // logs "Heartbeats disabled: heartbeat interval <interval> is not positive" and returns.
  void StartHeartbeat(const Context& ctx, std::chrono::nanoseconds interval);

  // Raises the stop signal: every running loop returns, and later loops return at once.
  // Idempotent; callable from any thread.
  void Stop();

  // One withdrawal; any status counts as success. Errors:
  // "failed to create unregister request: <cause>", "failed to unregister service: <cause>".
  Status Unregister(const Context& ctx);

 private:
  Result<long> send(const Context& ctx, const std::string& method, const std::string& url,
                    const std::string* body, const char* createError, const char* sendError);
  bool addLoop(uint64_t id, const Canceler& cancel);
  void removeLoop(uint64_t id);
  bool stopped();

  const std::string engineURL_;
  const std::string serviceName_;
  const std::string serviceType_;
  const std::string endpoint_;
  const std::optional<Metadata> metadata_;
  Clock& clock_;
  const std::chrono::milliseconds requestTimeout_;

  // The stop signal: raised once; running loops are cancelled through their cancelers.
  std::mutex stopMu_;
  bool stopped_ = false;
  uint64_t nextLoop_ = 0;
  std::map<uint64_t, Canceler> loops_;
};

// A client for the registry at `engineURL`; performs no I/O. `clock` times the heartbeats and
// stamps the registrations; `requestTimeout` is the limit of each exchange (10 seconds; tests
// shorten it).
std::unique_ptr<Client> NewClient(std::string engineURL, std::string serviceName,
                                  std::string serviceType, std::string endpoint,
                                  std::optional<Metadata> metadata, Clock& clock = SystemClock(),
                                  std::chrono::milliseconds requestTimeout = kRequestTimeout);

}  // namespace runkit::registry
