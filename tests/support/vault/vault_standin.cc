#include "tests/support/vault/vault_standin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/vault/http_listener.h"
#include "tests/support/vault/standin_core.h"
#include "tests/support/vault/standin_faults.h"

namespace keystrel::testing {

using runkit::Json;
using standin::Reply;

Json RecordedRequest::Json() const {
  if (body.empty()) return nullptr;
  auto parsed = runkit::ParseJSON(body);
  return parsed ? *parsed : runkit::Json();
}

namespace {

// An empty method matches whatever the request uses. The prefix is compared with the decoded path
// after "/v1/". A positive times counts down to 0, where the fault is spent and skipped; a
// negative one does not run out.
struct Fault {
  std::string method;
  std::string prefix;
  int status;
  std::string message;
  int times;
};

struct Delay {
  std::string prefix;
  std::chrono::milliseconds delay;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it is copied unchanged.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Query parameters in order of appearance, decoded ("+" is a blank in queries).
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= q.size() && !q.empty()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      // This must come before percent-decoding: an encoded plus ("%2B") then survives as "+",
      // while a literal "+" becomes a blank.
      std::replace(part.begin(), part.end(), '+', ' ');
      size_t eq = part.find('=');
      // Only the first "=" splits, so "a=b=c" gives the value "b=c". Without "=", substr(0, npos)
      // takes the whole part as the name and the value is empty.
      out.emplace_back(PercentDecode(part.substr(0, eq)),
                       eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Go's path.Clean, keeping a trailing slash as Go's HTTP mux does.
std::string CleanPath(const std::string& p) {
  // Kept segments act as a stack that ".." pops; at the root it has nothing to pop and is dropped.
  // For example "/v1//a/../b/" leaves v1 and b, and the trailing slash is put back: "/v1/b/".
  std::vector<std::string> out;
  for (const std::string& seg : standin::SplitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean = "/";
  for (size_t i = 0; i < out.size(); i++) clean += (i ? "/" : "") + out[i];
  if (p.size() > 1 && p.back() == '/' && clean != "/") clean += "/";
  return clean;
}

// Go's html.EscapeString, as the redirect page quotes its target.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The answer of Go's ServeMux to a path that is not clean: 301 to the cleaned path, the query
// kept; a GET gets the short HTML page, GET and HEAD the HTML content type, others no body.
Reply RedirectToClean(const std::string& method, const std::string& path,
                      const std::string& query) {
  Reply r;
  r.status = 301;
  r.location = CleanPath(path) + (query.empty() ? "" : "?" + query);
  // The empty string differs from an unset value here: Render sends no Content-Type for the former
  // and falls back to application/json for the latter.
  r.content_type = method == "GET" || method == "HEAD" ? "text/html; charset=utf-8" : "";
  if (method == "GET") {
    r.raw_body = "<a href=\"" + HtmlEscape(r.location) + "\">Moved Permanently</a>.\n\n";
  } else {
    r.empty_body = true;
  }
  return r;
}

// Doubled slashes need their own search, because SplitPath also yields empty parts for a leading
// or trailing slash, and those are legitimate.
bool NeedsCleaning(const std::string& p) {
  if (p.find("//") != std::string::npos) return true;
  for (const std::string& seg : standin::SplitPath(p)) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

// Accepts the spellings of Go's strconv.ParseBool. Others, such as "yes", give nullopt, which
// Process answers with 400.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// The lookup is exact and callers pass lower-case names, so the map's keys must be lower case. A
// missing header and an empty one look the same.
std::string Header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// A node's own answer as its HTTP layer writes it: Cache-Control first, as every answer;
// Vault's error JSON, or nothing (a redirect).
HttpReply RenderNodeAnswer(const standin::NodeAnswer& answer) {
  HttpReply out;
  out.status = answer.status;
  out.headers.emplace_back("Cache-Control", "no-store");
  for (const auto& h : answer.headers) out.headers.push_back(h);
  if (answer.errors) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = runkit::ToJSON(Json{{"errors", *answer.errors}}) + "\n";
  }
  return out;
}

constexpr std::string_view kAdminPrefix = "/_standin/";

// True on a thread while it serves a request of the stand-in's listener.
thread_local bool t_serving = false;

}  // namespace

struct VaultStandin::Impl {
  Impl(std::string root_token, runkit::Clock& clock) : state(std::move(root_token), clock) {}

  // The answer to one HTTP request (after recording and faults).
  Reply Process(const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers, const std::string& body,
                std::string* mount_type);
  HttpReply Render(const Reply& reply, const std::string& mount_type,
                   const std::map<std::string, std::string>& headers);
  HttpReply Serve(const HttpRequest& req);
  HttpReply Admin(const HttpRequest& req);
  void SetStatus(uint64_t id, int status);
  // Stops listening at once, and after `window` runs `after` and listens on the same port
  // again, unless the stand-in is stopped meanwhile. False when an outage is running already.
  bool Outage(std::chrono::milliseconds window, std::function<void()> after);
  // Waits `d` or until Stop; false when stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    return !stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Guards state.
  std::mutex state_mu;
  standin::State state;

  mutable std::mutex record_mu;
  std::vector<RecordedRequest> requests;
  std::vector<uint64_t> request_ids;  // beside `requests`
  uint64_t next_request_id = 0;
  std::vector<Fault> faults;
  std::vector<Delay> delays;
  standin::NodeFaults node;
  VaultStandin* owner = nullptr;

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  std::mutex listener_mu;  // guards listener against an outage's thread
  std::unique_ptr<HttpListener> listener;
  std::thread outage;
  std::atomic<bool> outage_running{false};
  int port = 0;
};

void VaultStandin::Impl::SetStatus(uint64_t id, int status) {
  std::lock_guard lock(record_mu);
  for (size_t i = request_ids.size(); i-- > 0;) {
    if (request_ids[i] == id) {
      requests[i].status = status;
      return;
    }
  }
}

HttpReply VaultStandin::Impl::Admin(const HttpRequest& http) {
  auto answer = [](int status, const std::string& error) {
    HttpReply out{status, {{"Content-Type", "application/json"}}, ""};
    if (!error.empty()) out.body = runkit::ToJSON(Json{{"errors", {error}}}) + "\n";
    return out;
  };
  if (Header(http.headers, "x-vault-token") != state.root_token) {
    return answer(403, "permission denied");
  }
  const std::string what = http.target.substr(kAdminPrefix.size());
  Json body = Json::object();
  if (!http.body.empty()) {
    auto parsed = runkit::ParseJSON(http.body);
    if (!parsed || !parsed->is_object()) return answer(400, "the body must be a JSON object");
    body = *parsed;
  }
  try {
    auto [status, error] = standin::AdminRequest(*owner, http.method, what, body);
    return answer(status, error);
  } catch (const std::exception& e) {
    return answer(400, e.what());
  }
}

// The listener is stopped on the outage's own thread: an admin request that asks for the
// outage is served by one of the listener's threads, which Stop waits for. Any other caller
// returns only once connections are refused, so that what it does next meets the outage.
bool VaultStandin::Impl::Outage(std::chrono::milliseconds window, std::function<void()> after) {
  if (outage_running.exchange(true)) return false;
  if (outage.joinable()) outage.join();  // an earlier outage's thread, finished
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> refusing = stopped->get_future();
  outage = std::thread([this, window, after = std::move(after), stopped] {
    {
      std::lock_guard lock(listener_mu);
      if (listener) {
        listener->Stop();
        listener.reset();
      }
    }
    stopped->set_value();
    if (Sleep(window)) {
      if (after) after();
      std::lock_guard lock(listener_mu);
      listener =
          std::make_unique<HttpListener>([this](const HttpRequest& req) { return Serve(req); });
      if (auto st = listener->Start(port); !st) {
        std::fprintf(stderr, "vault stand-in: cannot listen again on port %d: %s\n", port,
                     st.error().message().c_str());
        listener.reset();
      }
    }
    outage_running = false;
  });
  if (!t_serving) refusing.wait();
  return true;
}

Reply VaultStandin::Impl::Process(const std::string& method, const std::string& target,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& body, std::string* mount_type) {
  size_t qmark = target.find('?');
  std::string raw_path = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
  std::string path = PercentDecode(raw_path);
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      Reply r = standin::ErrNone(400);
      r.errors.reset();
      r.empty_body = true;
      return r;
    }
  }
  if (NeedsCleaning(path)) return RedirectToClean(method, path, query);
  if (!standin::HasPrefix(path, "/v1/")) return standin::NotFound();

  standin::Request req;
  req.path = path.substr(4);
  auto params = ParseQuery(query);
  if (method == "GET") {
    req.operation = "read";
    for (const auto& [k, v] : params) {
      if (k != "list") continue;
      auto b = ParseBool(v);
      if (!b) return standin::ErrNone(400);
      if (*b) req.operation = "list";
    }
  } else if (method == "LIST") {
    req.operation = "list";
  } else if (method == "POST" || method == "PUT") {
    req.operation = "update";
  } else if (method == "DELETE") {
    req.operation = "delete";
  } else if (method == "PATCH") {
    if (Header(headers, "content-type").find("application/merge-patch+json") == std::string::npos) {
      return standin::Err(415, "PATCH requires Content-Type of application/merge-patch+json");
    }
    req.operation = "patch";
  } else {
    return standin::ErrNone(405);
  }
  if (req.operation == "list" && (req.path.empty() || req.path.back() != '/')) req.path += "/";

  if (req.operation == "update" || req.operation == "patch") {
    std::string trimmed = body;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    if (!trimmed.empty() && trimmed != "null") {
      auto parsed = runkit::ParseJSON(body);
      if (!parsed || !parsed->is_object()) return standin::Err(400, "error parsing JSON");
      req.fields = *parsed;
    }
    if (!req.path.empty() && req.path.back() == '/') {
      return standin::Err(400, "cannot write to a path ending in '/'");
    }
  } else {
    for (const auto& [k, v] : params) {
      if (k == "list") continue;
      if (!req.fields.contains(k)) req.fields[k] = v;
    }
  }

  req.client_token = Header(headers, "x-vault-token");
  if (req.client_token.empty()) {
    std::string auth = Header(headers, "authorization");
    if (standin::HasPrefix(auth, "Bearer ")) req.client_token = auth.substr(7);
  }

  std::lock_guard lock(state_mu);
  std::string mount_path;
  standin::Mount* mount = state.Route(req.path, &mount_path);
  std::string rest =
      req.path.size() >= mount_path.size() ? req.path.substr(mount_path.size()) : std::string();
  bool unauthenticated = mount && mount->engine->Unauthenticated(rest);
  bool last_use = false;
  if (!unauthenticated) {
    if (req.client_token.empty()) return standin::Err(403, "permission denied");
    standin::Token* token = state.LiveToken(req.client_token);
    if (!token) {
      return standin::Err(403, "2 errors occurred:\n\t* permission denied\n\t* invalid token\n\n");
    }
    if (auto refused = state.CheckAccess(*token, req)) return *refused;
    // The last use of a limited token: the request runs, the token is gone afterwards.
    last_use = token->num_uses > 0 && --token->num_uses == 0;
  }
  if (!mount) {
    return standin::Err(
        404, fmt::format("no handler for route \"{}\". route entry not found.", req.path));
  }
  *mount_type = mount->type;
  Reply reply = mount->engine->Handle(state, *mount, req, rest);
  if (last_use) state.RevokeToken(req.client_token);
  return reply;
}

// The first form that applies wins: raw body, no body, error list, success envelope. Status 204
// has no body even if data or errors are set.
HttpReply VaultStandin::Impl::Render(const Reply& reply, const std::string& mount_type,
                                     const std::map<std::string, std::string>& headers) {
  HttpReply out;
  out.status = reply.status;
  out.headers.emplace_back("Cache-Control", "no-store");
  const std::string content_type = reply.content_type.value_or("application/json");
  if (!content_type.empty()) out.headers.emplace_back("Content-Type", content_type);
  if (std::string ns = Header(headers, "x-vault-namespace"); !ns.empty()) {
    out.headers.emplace_back("X-Vault-Namespace", ns);
  }
  if (!reply.location.empty()) out.headers.emplace_back("Location", reply.location);
  if (reply.raw_body) {
    out.body = *reply.raw_body;
    return out;
  }
  if (reply.empty_body || reply.status == 204) return out;
  Json body;
  // An empty list still counts as set, which is how ErrNone produces {"errors":[]}.
  if (reply.errors) {
    body = Json{{"errors", *reply.errors}};
  } else {
    body = Json{
        {"request_id", state.Uuid()},
        {"lease_id", ""},
        {"renewable", false},
        {"lease_duration", 0},
        {"data", reply.data},
        {"wrap_info", nullptr},
        {"warnings", reply.warnings.empty() ? Json() : Json(reply.warnings)},
        {"auth", reply.auth},
    };
    // The plugins' own 404 answers (soft-deleted KV data, wrong KV paths) leave it out.
    if (reply.status != 404) body["mount_type"] = mount_type;
    if (reply.inject && reply.data.is_object()) {
      for (const auto& [k, v] : reply.data.items()) {
        // Envelope members take precedence: a data key named like one of them, such as "auth", is
        // not repeated and stays visible only under "data".
        if (!body.contains(k)) body[k] = v;
      }
    }
  }
  out.body = runkit::ToJSON(body) + "\n";
  return out;
}

HttpReply VaultStandin::Impl::Serve(const HttpRequest& http) {
  t_serving = true;
  struct Done {
    ~Done() { t_serving = false; }
  } done;
  if (standin::HasPrefix(http.target, std::string(kAdminPrefix))) return Admin(http);
  RecordedRequest rec;
  rec.method = http.method;
  size_t qmark = http.target.find('?');
  rec.path = http.target.substr(0, qmark);
  rec.query = qmark == std::string::npos ? "" : http.target.substr(qmark + 1);
  rec.headers = http.headers;
  rec.body = http.body;
  const bool api = standin::HasPrefix(rec.path, "/v1/");
  std::string logical = api ? PercentDecode(rec.path.substr(4)) : PercentDecode(rec.path);
  bool listing = http.method == "LIST" ||
                 (http.method == "GET" && rec.query.find("list=true") != std::string::npos);
  std::optional<Reply> fault;
  std::chrono::milliseconds delay{0};
  uint64_t id = 0;
  {
    std::lock_guard lock(record_mu);
    requests.push_back(rec);
    request_ids.push_back(id = ++next_request_id);
    for (const Delay& d : delays) {
      if (standin::HasPrefix(logical, d.prefix)) delay = std::max(delay, d.delay);
    }
    for (Fault& f : faults) {
      bool method_ok =
          f.method.empty() || f.method == http.method || (f.method == "LIST" && listing);
      if (!method_ok || !standin::HasPrefix(logical, f.prefix) || f.times == 0) continue;
      if (f.times > 0) f.times--;
      fault = f.message.empty() ? standin::ErrNone(f.status) : standin::Err(f.status, f.message);
      break;
    }
  }
  auto answered = [&](HttpReply reply) {
    SetStatus(id, reply.status);
    return reply;
  };
  if (delay.count() > 0 && !Sleep(delay)) return answered(HttpReply{503, {}, ""});
  std::vector<std::pair<std::string, std::string>> quota_headers;
  if (!fault && api) {
    std::string path = logical;
    if (listing && (path.empty() || path.back() != '/')) path += "/";
    if (auto own = node.Intercept(http.target, path, quota_headers)) {
      return answered(RenderNodeAnswer(*own));
    }
  }
  std::string mount_type;
  Reply reply =
      fault ? *fault : Process(http.method, http.target, http.headers, http.body, &mount_type);
  HttpReply out;
  {
    std::lock_guard lock(state_mu);
    out = Render(reply, mount_type, http.headers);
  }
  for (auto& h : quota_headers) out.headers.push_back(std::move(h));
  return answered(std::move(out));
}

VaultStandin::VaultStandin(std::string root_token)
    : VaultStandin(std::move(root_token), runkit::SystemClock()) {}

VaultStandin::VaultStandin(std::string root_token, runkit::Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(root_token), clock)) {
  impl_->owner = this;
}

// The listener's callback holds a raw Impl pointer, so the listener has to stop before impl_ is
// destroyed.
VaultStandin::~VaultStandin() { Stop(); }

runkit::Status VaultStandin::Start(int port) {
  std::lock_guard listening(impl_->listener_mu);
  if (impl_->listener) return runkit::Fail("vault stand-in already started");
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = false;
  }
  Impl* impl = impl_.get();
  impl_->listener =
      std::make_unique<HttpListener>([impl](const HttpRequest& req) { return impl->Serve(req); });
  if (auto st = impl_->listener->Start(port); !st) {
    impl_->listener.reset();
    return runkit::Fail(runkit::Wrap("start vault stand-in", st.error()));
  }
  impl_->port = impl_->listener->Port();
  return runkit::Ok();
}

void VaultStandin::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->outage.joinable()) impl_->outage.join();
  std::lock_guard listening(impl_->listener_mu);
  if (!impl_->listener) return;
  impl_->listener->Stop();
  impl_->listener.reset();
}

int VaultStandin::Port() const { return impl_->port; }

std::string VaultStandin::Address() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

const std::string& VaultStandin::RootToken() const { return impl_->state.root_token; }

// Returns a copy taken under the lock, so the result does not change as further requests arrive.
std::vector<RecordedRequest> VaultStandin::Requests() const {
  std::lock_guard lock(impl_->record_mu);
  return impl_->requests;
}

void VaultStandin::ClearRequests() {
  std::lock_guard lock(impl_->record_mu);
  impl_->requests.clear();
  impl_->request_ids.clear();
}

void VaultStandin::FailPath(std::string method, std::string path_prefix, int status,
                            std::string message, int times) {
  std::lock_guard lock(impl_->record_mu);
  impl_->faults.push_back(
      Fault{std::move(method), std::move(path_prefix), status, std::move(message), times});
}

void VaultStandin::DelayPath(std::string path_prefix, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->record_mu);
  impl_->delays.push_back(Delay{std::move(path_prefix), delay});
}

void VaultStandin::ClearFaults() {
  {
    std::lock_guard lock(impl_->record_mu);
    impl_->faults.clear();
    impl_->delays.clear();
  }
  impl_->node.Clear();
}

void VaultStandin::SetNodeState(NodeState state, std::string leader,
                                std::chrono::milliseconds window) {
  impl_->node.SetState(state, std::move(leader), window);
}

void VaultStandin::SetRateLimitQuota(std::optional<RateLimitQuota> quota,
                                     std::chrono::milliseconds window) {
  impl_->node.SetQuota(quota, window);
}

bool VaultStandin::RefuseConnectionsFor(std::chrono::milliseconds window) {
  return impl_->Outage(window, nullptr);
}

bool VaultStandin::Restart(std::chrono::milliseconds down, std::chrono::milliseconds sealed) {
  Impl* impl = impl_.get();
  return impl_->Outage(down, [impl, sealed] {
    if (sealed.count() > 0) impl->node.SetState(NodeState::kSealed, "", sealed);
  });
}

// Runs with the root token. `path` goes into the target unencoded and Process decodes it, so a
// literal "%" or "?" in a name must be passed percent-encoded.
StandinResponse VaultStandin::Call(const std::string& method, const std::string& path,
                                   const runkit::Json& body, const std::string& query) {
  std::map<std::string, std::string> headers = {{"x-vault-token", impl_->state.root_token}};
  if (method == "PATCH") headers["content-type"] = "application/merge-patch+json";
  std::string target = "/v1/" + path + (query.empty() ? "" : "?" + query);
  std::string text = body.is_null() ? "" : runkit::ToJSON(body);
  std::string mount_type;
  Reply reply = impl_->Process(method, target, headers, text, &mount_type);
  HttpReply http;
  {
    std::lock_guard lock(impl_->state_mu);
    http = impl_->Render(reply, mount_type, headers);
  }
  StandinResponse out;
  out.status = http.status;
  if (!http.body.empty()) {
    auto parsed = runkit::ParseJSON(http.body);
    // A body that is not JSON, such as the redirect page, is handed back as a JSON string.
    out.body = parsed ? *parsed : runkit::Json(http.body);
  }
  return out;
}

std::string VaultStandin::CreateToken(std::vector<std::string> policies, std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->state_mu);
  standin::Token proto;
  proto.policies = std::move(policies);
  // "default" is added as for an ordinary token, but not next to "root".
  if (std::find(proto.policies.begin(), proto.policies.end(), "root") == proto.policies.end()) {
    proto.policies.push_back("default");
  }
  proto.display_name = "token";
  proto.path = "auth/token/create";
  // Makes the token a child of the root token, so revoking the root token revokes it too.
  proto.parent = impl_->state.root_token;
  proto.meta = nullptr;
  // A ttl of 0 selects the default lease of 768h. The id is copied while the lock is held, since
  // IssueToken returns a reference into state.
  return impl_->state.IssueToken(proto, ttl.count(), 0).id;
}

void VaultStandin::AddKubernetesToken(std::string jwt, std::string service_account,
                                      std::string namespace_name) {
  std::lock_guard lock(impl_->state_mu);
  // The stored pair is {namespace, name}, the reverse of the parameter order. Adding the same jwt
  // again replaces its entry.
  impl_->state.k8s_tokens[std::move(jwt)] = {std::move(namespace_name), std::move(service_account)};
}

}  // namespace keystrel::testing
