#include "internal/server/vault_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <vector>

#include "runkit/base/context.h"

namespace keystrel::server {
namespace {

// The shapes of every Vault path keystrel calls: its own login, renewal and revocation, the
// secret store's key-value paths, and the paths of the operations (docs/operations.md lists
// them with each operation). The first shape that fits wins, so where a path fits two shapes
// the likelier reading comes first: "auth/approle/role/login" reads the role "login" (no
// login), "auth/approle/role/role" the role "role" (no listing of a mount "approle/role").
// Key-value paths come last, since a mount may have any name.
constexpr std::string_view kShapes[] = {
    "auth/token/renew",
    "auth/token/renew-self",
    "auth/token/revoke",
    "auth/token/revoke-self",
    "auth/token/lookup-self",
    "auth/{mount}/role/{name}/role-id",
    "auth/{mount}/role/{name}/secret-id",
    "auth/{mount}/role/{name}",
    "auth/{mount}/role",
    "auth/{mount}/config",
    "auth/{mount}/login",
    "sys/auth",
    "sys/auth/{path}",
    "sys/mounts/{path}",
    "sys/policies/acl/{name}",
    "identity/group/name/{name}",
    "identity/group-alias",
    "identity/group-alias/id/{id}",
    "ad/creds/{name}",
    "ad/rotate-role/{name}",
    "{mount}/data/{path}",
    "{mount}/metadata/{path}",
};
constexpr std::string_view kOther = "other";
constexpr size_t kTemplates = std::size(kShapes) + 1;

// Longer paths than this are no shape of keystrel's; the bound keeps matching cheap whatever a
// command puts in a path.
constexpr size_t kMaxSegments = 32;

// Vault answers within milliseconds on a good day; a request may take up to a command's
// deadline.
const prometheus::Histogram::BucketBoundaries kBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct Segments {
  std::array<std::string_view, kMaxSegments> at;
  size_t count = 0;
};

// The non-empty segments of `path`; false when there are more than kMaxSegments.
bool Split(std::string_view path, Segments& out) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) {
      if (out.count == kMaxSegments) return false;
      out.at[out.count++] = segment;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

bool IsPlaceholder(std::string_view part) { return part.starts_with('{'); }
bool TakesSeveral(std::string_view part) { return part == "{mount}" || part == "{path}"; }

// Whether the shape's parts from `p` on fit the segments from `s` on.
bool Fits(const Segments& shape, size_t p, const Segments& path, size_t s) {
  if (p == shape.count) return s == path.count;
  const std::string_view part = shape.at[p];
  const size_t left = path.count - s;
  if (left == 0) return false;
  if (!IsPlaceholder(part)) return path.at[s] == part && Fits(shape, p + 1, path, s + 1);
  if (!TakesSeveral(part)) return Fits(shape, p + 1, path, s + 1);
  if (p + 1 == shape.count) return true;  // the rest, however long
  for (size_t n = 1; n < left; ++n) {
    if (Fits(shape, p + 1, path, s + n)) return true;
  }
  return false;
}

const std::vector<Segments>& ParsedShapes() {
  static const std::vector<Segments> kParsed = [] {
    std::vector<Segments> out(std::size(kShapes));
    for (size_t i = 0; i < std::size(kShapes); ++i) Split(kShapes[i], out[i]);
    return out;
  }();
  return kParsed;
}

// The index of `path`'s template in kShapes, or std::size(kShapes) for "other".
size_t TemplateIndex(std::string_view path) {
  Segments segments;
  if (!Split(path, segments) || segments.count == 0) return std::size(kShapes);
  const auto& shapes = ParsedShapes();
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (Fits(shapes[i], 0, segments, 0)) return i;
  }
  return std::size(kShapes);
}

const std::array<std::string_view, kTemplates>& Templates() {
  static const std::array<std::string_view, kTemplates> kAll = [] {
    std::array<std::string_view, kTemplates> out;
    std::copy(std::begin(kShapes), std::end(kShapes), out.begin());
    out.back() = kOther;
    return out;
  }();
  return kAll;
}

// The method label: the adapter lists with a GET and "list=true", as Vault's clients do.
size_t MethodIndex(std::string_view method, std::string_view query) {
  if (method == "GET" && (query == "list=true" || query.starts_with("list=true&"))) return 1;
  for (size_t i = 0; i + 1 < VaultMetrics::kMethods.size(); ++i) {
    if (method == VaultMetrics::kMethods[i]) return i;
  }
  return VaultMetrics::kMethods.size() - 1;
}

size_t StatusClassIndex(long status) {
  if (status >= 100 && status <= 599) return size_t(status / 100 - 1);
  return VaultMetrics::kStatusClasses.size() - 1;
}

double UnixSeconds(runkit::Time t) { return double(t.UnixNano()) / 1e9; }

}  // namespace

std::string_view VaultPathTemplate(std::string_view path) {
  return Templates()[TemplateIndex(path)];
}

std::span<const std::string_view> VaultPathTemplates() { return Templates(); }

// One observed request: what it was and when it left.
class VaultMetrics::Scope final : public runkit::http::RequestScope {
 public:
  Scope(VaultMetrics& owner, size_t method, size_t path, std::chrono::milliseconds limit)
      : owner_(owner),
        method_(method),
        path_(path),
        limit_(limit),
        start_(std::chrono::steady_clock::now()) {}

  void End(long status, const runkit::Error* transportError) override {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    size_t statusClass = StatusClassIndex(status);
    if (transportError != nullptr) {
      if (transportError->Is(runkit::Canceled())) return;
      statusClass = kStatusClasses.size() - 1;
      // The HTTP client reports the context's deadline as such; its own limit shows as a
      // request that failed once that limit had passed.
      const bool outOfTime = transportError->Is(runkit::DeadlineExceeded()) ||
                             (limit_.count() > 0 && elapsed >= limit_);
      owner_.failed(outOfTime ? kTimeout : kConnection);
    } else if (status >= 500) {
      owner_.failed(k5xx);
    } else if (status >= 400 && !(status == 404 && (method_ == 0 || method_ == 1))) {
      owner_.failed(k4xx);
    }
    owner_.series(method_, path_, statusClass)
        .Observe(std::chrono::duration<double>(elapsed).count());
  }

 private:
  VaultMetrics& owner_;
  const size_t method_;
  const size_t path_;
  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point start_;
};

VaultMetrics::VaultMetrics(prometheus::Registry& registry, std::string address,
                           runkit::Clock& clock)
    : prefix_(std::move(address) + "/v1/"),
      clock_(clock),
      durations_(prometheus::BuildHistogram()
                     .Name("keystrel_vault_request_duration_seconds")
                     .Help("Requests to Vault, by method, path template and status class")
                     .Register(registry)),
      expiry_(prometheus::BuildGauge()
                  .Name("keystrel_vault_token_expiry_timestamp_seconds")
                  .Help("When keystrel's Vault token expires, as Unix time (0: not known, or "
                        "never)")
                  .Register(registry)
                  .Add({})),
      lastRenewal_(prometheus::BuildGauge()
                       .Name("keystrel_vault_token_last_renewal_timestamp_seconds")
                       .Help("When keystrel's last Vault login or token renewal succeeded, as "
                             "Unix time (0: none yet)")
                       .Register(registry)
                       .Add({})),
      series_(new std::atomic<prometheus::Histogram*>[kMethods.size() * kTemplates *
                                                      kStatusClasses.size()]()) {
  auto& failures = prometheus::BuildCounter()
                       .Name("keystrel_vault_request_failures_total")
                       .Help("Failed requests to Vault, by cause")
                       .Register(registry);
  for (size_t c = 0; c < kCauses; ++c) {
    failures_[c] = &failures.Add({{"cause", std::string(kCauseNames[c])}});
  }
}

VaultMetrics::~VaultMetrics() = default;

prometheus::Histogram& VaultMetrics::series(size_t method, size_t path, size_t statusClass) {
  std::atomic<prometheus::Histogram*>& slot =
      series_[(method * kTemplates + path) * kStatusClasses.size() + statusClass];
  if (prometheus::Histogram* made = slot.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(mu_);
  if (prometheus::Histogram* made = slot.load(std::memory_order_relaxed)) return *made;
  auto& made = durations_.Add({{"method", std::string(kMethods[method])},
                               {"path", std::string(Templates()[path])},
                               {"status_class", std::string(kStatusClasses[statusClass])}},
                              kBuckets);
  slot.store(&made, std::memory_order_release);
  return made;
}

void VaultMetrics::failed(Cause cause) { failures_[cause]->Increment(); }

std::unique_ptr<runkit::http::RequestScope> VaultMetrics::Start(const runkit::Context&,
                                                                runkit::http::Request& req) {
  std::string_view url = req.url;
  if (!url.starts_with(prefix_)) return nullptr;
  url.remove_prefix(prefix_.size());
  std::string_view query;
  if (const size_t q = url.find_first_of("?#"); q != std::string_view::npos) {
    if (url[q] == '?') query = url.substr(q + 1, url.find('#', q) - q - 1);
    url = url.substr(0, q);
  }
  return std::make_unique<Scope>(*this, MethodIndex(req.method, query), TemplateIndex(url),
                                 req.timeout);
}

void VaultMetrics::TokenRenewed(std::chrono::nanoseconds ttl) {
  const runkit::Time now = clock_.Now();
  lastRenewal_.Set(UnixSeconds(now));
  expiry_.Set(ttl.count() > 0 ? UnixSeconds(now) + std::chrono::duration<double>(ttl).count() : 0);
}

}  // namespace keystrel::server
