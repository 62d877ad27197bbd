// One HTTP client for everything keystrel calls over HTTP: the Vault API, the engine's
// registry and the trace collector. It wraps libcurl once; no CURLcode leaves this file.
//
// Every request runs under a Context: the time left before its deadline bounds the exchange,
// and cancelling the context aborts it. Thread-safe: any number of threads may call Send.
//
// Connections are kept: after a request its connection stays open, and a later request to the
// same server (scheme, host, port) with the same TLS settings, from any thread, reuses it
// instead of connecting and, for TLS, doing a full handshake again. A connection is never
// shared by two requests at once: concurrent requests open connections of their own, which
// are kept as well (up to 32 unused ones per server and settings). The CA certificates are
// loaded once per kept connection set, not per request; new connections resume TLS sessions
// from earlier ones. A kept connection unused for longer than the idle limit (90 seconds) is
// closed when the client is next used. A kept connection that the server closed is replaced:
// the request goes out on a new connection, and when the server closes a reused connection
// while a request is under way, before any of the answer arrived, the request is sent again on
// a new connection (libcurl's rule, which holds for every method and rewinds the body).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace runkit::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// TLS settings of a client. Peers are verified unless insecure is set, against exactly the
// CAs of caFile and caPath (either or both); with neither, against the system's CA bundle.
struct TlsSettings {
  std::string caFile;      // PEM bundle of trusted CAs
  std::string caPath;      // folder of hashed CA certificates
  std::string clientCert;  // PEM client certificate
  std::string clientKey;   // PEM key of the client certificate
  std::string serverName;  // SNI / name to verify instead of the URL's host
  bool insecure = false;   // skip verification (only when a user asks for it)
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool hasBody = false;  // send `body` even when it is empty
  // Overall limit of this exchange; zero means only the context's deadline counts.
  std::chrono::milliseconds timeout{0};
  bool followRedirects = false;
  // Send the URL's path exactly as written: "/a/../b" and "/./" are not squashed.
  bool pathAsIs = false;
  TlsSettings tls;
  // Whether the installed RequestObservers (tracing, request metrics) see this request. The
  // trace exporter turns it off so that exporting spans does not make spans.
  bool observe = true;
  // For a request sent again after a failure of the same request: how many times it was sent
  // before, and why the last of those failed (no secret in it). The observer records both.
  int resendCount = 0;
  std::string resendReason;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // names in lower case

  // The first value of header `name` (lower case), or "".
  std::string Header(std::string_view name) const;
};

// What a transport failure says about whether the request may have reached the server.
enum class TransportFailure {
  kNone,          // no transport failure (an answer came)
  kNotConnected,  // no connection could be made (refused, unreachable): nothing was sent
  kNoAnswer,      // the connection broke before any byte of the answer: the server may have
                  // received the request
  kOther,         // anything else: time-outs, TLS failures, the context's end, ...
};

// Sends `req` and returns the answer (any status), or an error for a transport failure: the
// message is libcurl's ("Couldn't connect to server", "Timeout was reached"), or the context's
// error text when the context ended first. When `failure` is given it receives the kind of the
// failure (kNone with an answer).
Result<Response> Send(const Context& ctx, const Request& req, TransportFailure* failure = nullptr);

// Closes every kept connection that no request is using.
void CloseIdleConnections();
// Sets how long a kept connection may stay unused before it is closed (default 90 seconds).
void SetIdleConnectionLimit(std::chrono::milliseconds limit);

// A hook around every observed request, for tracing and for request metrics. Start is called
// before the request is sent (it may add headers); End after it, with the status or the
// transport error.
class RequestScope {
 public:
  virtual ~RequestScope() = default;
  virtual void End(long status, const Error* transportError) = 0;
};
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual std::unique_ptr<RequestScope> Start(const Context& ctx, Request& req) = 0;
};

// The process-wide observers: one for tracing and one for request metrics, installed and
// removed each on its own. Both see every observed request; the metrics observer's scope lies
// inside the tracing one's (it starts after tracing's Start, so it sees the headers added
// there, and ends before tracing's End).
enum class ObserverSlot { kTracing, kMetrics };

// Installs the process-wide observer of `slot` (nullptr removes it). The observer must outlive
// every request that may see it.
void SetRequestObserver(RequestObserver* observer, ObserverSlot slot = ObserverSlot::kTracing);

}  // namespace runkit::http
