#include "runkit/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "runkit/base/ascii.h"
#include "runkit/http/handle_pool.h"

namespace runkit::http {
namespace {

std::atomic<RequestObserver*> g_tracing{nullptr};
std::atomic<RequestObserver*> g_metrics{nullptr};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// For TlsSettings::server_name: the URL with `server_name` as its host (so that curl sends it
// as SNI and verifies the certificate against it), the CONNECT_TO entry that still sends the
// bytes to the original host, and the original "Host" header value. Empty when the URL does
// not parse.
struct ServerNameRoute {
  std::string url;
  std::string connectTo;
  std::string hostHeader;
};
std::optional<ServerNameRoute> RouteForServerName(const std::string& url,
                                                  const std::string& serverName) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
  };
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  std::optional<std::string> explicitPort = part(CURLUPART_PORT, 0);
  ServerNameRoute route;
  route.hostHeader = explicitPort ? *host + ":" + *explicitPort : *host;
  route.connectTo = serverName + ":" + *port + ":" + *host + ":" + *port;
  if (curl_url_set(u.get(), CURLUPART_HOST, serverName.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> rewritten = part(CURLUPART_URL, 0);
  if (!rewritten) return std::nullopt;
  route.url = *rewritten;
  return route;
}

// The pool key of a request: what decides which connections may carry it. libcurl checks this
// again before it reuses a connection; the key keeps a handle's connections to one server, so
// the handle taken for a request is one that holds a connection it can use.
std::string PoolKey(std::string_view url, std::string_view connectTo, const TlsSettings& tls) {
  size_t schemeEnd = url.find("://");
  size_t originEnd = schemeEnd == std::string_view::npos
                         ? url.size()
                         : std::min(url.size(), url.find_first_of("/?#", schemeEnd + 3));
  std::string key(url.substr(0, originEnd));
  for (std::string_view part :
       {connectTo, std::string_view(tls.caFile), std::string_view(tls.caPath),
        std::string_view(tls.clientCert), std::string_view(tls.clientKey)}) {
    key += '\n';
    key += part;
  }
  key += tls.insecure ? "\ninsecure" : "\nverify";
  return key;
}

// Takes a handle from the pool for one request and gives it back on every way out.
class PooledHandle {
 public:
  explicit PooledHandle(std::string key)
      : key_(std::move(key)), handle_(internal::Pool().Acquire(key_)) {}
  ~PooledHandle() {
    if (handle_ != nullptr) internal::Pool().Release(key_, handle_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  std::string key_;
  CURL* handle_;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = AsciiLower(line.substr(0, colon));
  // Blanks before the value, the line end and spaces after it.
  std::string_view value = TrimRight(TrimLeft(line.substr(colon + 1), " \t"), "\r\n ");
  headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

// Connections outlive their request, so their sockets must not pass to programs that the
// process starts.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

// The TLS options of a request. The CAs trusted are exactly those configured: a CA file, a CA
// folder, or both; with neither, the system's bundle. No other source is added (libcurl's
// default adds the system's folder to a given file), and a store from a file alone is one that
// libcurl loads once and keeps for every later connection of the handle.
void SetTls(CURL* h, const TlsSettings& tls) {
  if (!tls.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.caFile.c_str());
  } else if (!tls.caPath.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CAPATH, tls.caPath.empty() ? nullptr : tls.caPath.c_str());
  if (!tls.clientCert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.clientCert.c_str());
  if (!tls.clientKey.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.clientKey.c_str());
  if (tls.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }
}

long IdleLimitSeconds() {
  auto limit = std::chrono::ceil<std::chrono::seconds>(internal::Pool().IdleLimit());
  return std::max<long>(1, long(limit.count()));
}

// The kind of a failed exchange: whether anything can have reached the server.
TransportFailure KindOf(CURLcode rc, CURL* h) {
  if (rc == CURLE_COULDNT_CONNECT) return TransportFailure::kNotConnected;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool broken = rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
  return broken && status == 0 ? TransportFailure::kNoAnswer : TransportFailure::kOther;
}

Result<Response> Perform(const Context& ctx, const Request& req, TransportFailure& failure) {
  GlobalInit();
  failure = TransportFailure::kOther;
  if (auto err = ctx.Err()) return Fail(*err);

  Response resp;
  const TlsSettings& tls = req.tls;
  std::optional<ServerNameRoute> route;
  if (!tls.serverName.empty() && req.url.rfind("https://", 0) == 0) {
    route = RouteForServerName(req.url, tls.serverName);
    if (!route) return Fail("invalid URL for the TLS server name: " + req.url);
  }
  const std::string& url = route ? route->url : req.url;
  PooledHandle curl(PoolKey(url, route ? route->connectTo : "", tls));
  if (curl.get() == nullptr) return Fail("failed to initialise the HTTP client");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (route) {
    connectTo.reset(curl_slist_append(nullptr, route->connectTo.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A kept connection unused for longer than this is not reused; the pool closes it too.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, IdleLimitSeconds());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);

  // The exchange ends at the earlier of the request's own limit and the context's deadline.
  auto left = ctx.Remaining();
  long timeoutMs = 0;
  if (left != std::chrono::nanoseconds::max()) {
    timeoutMs = long(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  }
  // Whether curl's limit is the context's deadline: curl counts in whole milliseconds and may
  // give up a fraction of one before the context itself reports the deadline.
  bool deadlineLimits = timeoutMs > 0;
  if (req.timeout.count() > 0 && (timeoutMs == 0 || req.timeout.count() < timeoutMs)) {
    timeoutMs = long(req.timeout.count());
    deadlineLimits = false;
  }
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.hasBody || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool hasExpect = false;
  bool hasHost = false;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
    if (name == "Expect") hasExpect = true;
    if (name == "Host") hasHost = true;
  }
  if (!hasExpect) list.reset(curl_slist_append(list.release(), "Expect:"));
  if (route && !hasHost) {
    std::string line = "Host: " + route->hostHeader;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  SetTls(h, req.tls);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return Fail(*err);
    failure = KindOf(rc, h);
    if (rc == CURLE_OPERATION_TIMEDOUT &&
        (deadlineLimits || (ctx.Deadline() && ctx.Remaining().count() == 0))) {
      return Fail(DeadlineExceeded());
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  failure = TransportFailure::kNone;
  return resp;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

Result<Response> Send(const Context& ctx, const Request& req, TransportFailure* failure) {
  TransportFailure kind = TransportFailure::kOther;
  if (failure == nullptr) failure = &kind;
  RequestObserver* tracing = req.observe ? g_tracing.load(std::memory_order_acquire) : nullptr;
  RequestObserver* metrics = req.observe ? g_metrics.load(std::memory_order_acquire) : nullptr;
  if (tracing == nullptr && metrics == nullptr) return Perform(ctx, req, *failure);
  Request observed = req;
  std::unique_ptr<RequestScope> outer = tracing ? tracing->Start(ctx, observed) : nullptr;
  std::unique_ptr<RequestScope> inner = metrics ? metrics->Start(ctx, observed) : nullptr;
  Result<Response> result = Perform(ctx, observed, *failure);
  for (RequestScope* scope : {inner.get(), outer.get()}) {
    if (scope == nullptr) continue;
    if (result) {
      scope->End(result->status, nullptr);
    } else {
      scope->End(0, &result.error());
    }
  }
  return result;
}

void CloseIdleConnections() {
  GlobalInit();
  internal::Pool().CloseIdle();
}

void SetIdleConnectionLimit(std::chrono::milliseconds limit) {
  GlobalInit();
  internal::Pool().SetIdleLimit(limit);
}

void SetRequestObserver(RequestObserver* observer, ObserverSlot slot) {
  (slot == ObserverSlot::kMetrics ? g_metrics : g_tracing)
      .store(observer, std::memory_order_release);
}

}  // namespace runkit::http
