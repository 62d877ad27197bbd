/*
 * Runs a loopback HTTP server whose handler records each request and then chooses an answer from
 * settings the test can change at any time. The handler copies and classifies the request, then
 * takes the one mutex to append it, wake waiters and look for a redirect, a stall and finally a
 * status, in that order. The public methods take the same mutex to change settings or read the
 * record. One condition variable serves both test threads waiting for requests and handlers held
 * by a stall, so every wake-up must use notify_all.
 */
#include "tests/support/fakes/registry_fake.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace keystrel::testing {
namespace {

constexpr std::string_view kServices = "api/v1/registry/services";
constexpr std::string_view kHeartbeatSuffix = "/heartbeat";

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from `b` as `a` has.
  // The casts matter because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RegistryRequest::Header(std::string_view name) const {
  // When a header is repeated, the first match in the list wins.
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool RegistryRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

runkit::Json RegistryRequest::Json() const {
  if (body.empty()) return nullptr;
  auto parsed = runkit::ParseJSON(body);
  return parsed ? *parsed : runkit::Json(nullptr);
}

struct RegistryFake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. `port` needs no lock: it is set before the serving thread starts
  // and not changed afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RegistryRequest> requests;
  // Indexed by Kind, as is `stalled`, so the order must match the enum and a new kind needs an
  // entry in both.
  std::array<int, 4> status = {201, 200, 204, 404};
  std::array<bool, 4> stalled = {false, false, false, false};
  uint64_t release_epoch = 0;
  struct Redirection {
    std::string location;
    int status;
  };
  std::map<std::string, Redirection> redirects;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RegistryRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
    // httplib adds these itself; they were not sent by the client.
    std::erase_if(rec.headers, [](const auto& h) {
      return h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
             h.first == "LOCAL_PORT";
    });
    rec.body = req.body;
    const Kind kind = Classify(rec);

    std::unique_lock lock(mu);
    requests.push_back(rec);
    cv.notify_all();
    // A redirect is checked before the stall, so a redirected path is answered at once even if its
    // kind is stalled.
    if (auto it = redirects.find(rec.path); it != redirects.end()) {
      res.status = it->second.status;
      res.set_header("Location", it->second.location);
      return;
    }
    if (stalled[kind]) {
      // Waiting for the epoch to change, not for the flag to clear, keeps a quick Release() and
      // Stall() from trapping this request again: held at epoch 0, it sees 1 and goes on although
      // the flag is set anew. The wait gives up the mutex, so other requests are still served.
      const uint64_t epoch = release_epoch;
      cv.wait(lock, [&] { return release_epoch != epoch; });
    }
    // Read after any wait, so a status set during the stall applies to the held request.
    res.status = status[kind];
  }
};

RegistryFake::RegistryFake() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, since destroying a joinable std::thread would terminate the
  // process.
  if (impl->port <= 0) throw std::runtime_error("RegistryFake: cannot bind a loopback port");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only reaches a server that is already running; wait for that, so that a fake that
  // is destroyed at once still shuts down.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RegistryFake::~RegistryFake() {
  // Held handlers must be let go first; otherwise the server could not finish them and the join
  // would hang.
  Release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int RegistryFake::Port() const { return impl_->port; }

std::string RegistryFake::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

RegistryFake::Kind RegistryFake::Classify(const RegistryRequest& req) {
  const std::string_view path = req.path;
  const size_t at = path.find(kServices);
  // The match must follow a "/": in "/xapi/v1/registry/services" it starts at 2, after an "x", so
  // the kind is kOther. Testing for 0 first keeps at - 1 in range.
  if (at == std::string_view::npos || at == 0 || path[at - 1] != '/') return kOther;
  std::string_view rest = path.substr(at + kServices.size());
  if (rest.empty()) return req.method == "POST" ? kRegister : kOther;
  if (rest.front() != '/' || rest.size() == 1) return kOther;
  // A name of at least one character must precede the suffix. "/heartbeat" has 10 characters and
  // "//heartbeat" 11, so both fail; "/s/heartbeat" has 12 and passes.
  const bool heartbeat = rest.size() > kHeartbeatSuffix.size() + 1 &&
                         rest.substr(rest.size() - kHeartbeatSuffix.size()) == kHeartbeatSuffix;
  if (req.method == "POST" && heartbeat) return kHeartbeat;
  if (req.method == "DELETE") return kUnregister;
  return kOther;
}

void RegistryFake::SetStatus(Kind kind, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->status[kind] = status;
}

void RegistryFake::Stall(Kind kind) {
  std::lock_guard lock(impl_->mu);
  impl_->stalled[kind] = true;
}

void RegistryFake::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->stalled.fill(false);
  ++impl_->release_epoch;
  impl_->cv.notify_all();
}

void RegistryFake::Redirect(std::string path, std::string location, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects[std::move(path)] = {std::move(location), status};
}

std::vector<RegistryRequest> RegistryFake::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RegistryRequest> RegistryFake::Requests(Kind kind) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RegistryRequest> out;
  for (const auto& r : impl_->requests) {
    if (Classify(r) == kind) out.push_back(r);
  }
  return out;
}

size_t RegistryFake::Count(Kind kind) const { return Requests(kind).size(); }

void RegistryFake::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool RegistryFake::WaitForCount(Kind kind, size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<RegistryRequest>& reqs) {
        return size_t(std::count_if(reqs.begin(), reqs.end(), [&](const RegistryRequest& r) {
                 return Classify(r) == kind;
               })) >= n;
      },
      timeout);
}

bool RegistryFake::WaitFor(const std::function<bool(const std::vector<RegistryRequest>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `pred` runs with the mutex held, so it must not call methods that lock it, such as Requests()
  // or Count(); WaitForCount uses the static Classify instead. It is tested before the first wait,
  // and its last result is returned on timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->requests); });
}

}  // namespace keystrel::testing
