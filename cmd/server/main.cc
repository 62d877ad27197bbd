// keystrel's process entry: loads the configuration, builds the secret store, the operation
// handler, the command consumer and the HTTP server, hands them to the service runner, and
// releases what it built once the runner returns. Its one argument, when given, is --help or
// --version, which print and exit.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/nats/backlog_poller.h"
#include "internal/nats/consumer.h"
#include "internal/server/instrumented_handler.h"
#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "internal/server/vault_metrics.h"
#include "internal/service/handler.h"
#include "internal/vault/hashicorp_api.h"
#include "internal/vault/memory_storage.h"
#include "internal/vault/vault_storage.h"
#include "internal/version/libraries.h"
#include "internal/version/version.h"
#include "runkit/base/ascii.h"
#include "runkit/base/context.h"
#include "runkit/base/log.h"
#include "runkit/base/quote.h"
#include "runkit/http/client.h"
#include "runkit/otel/otel.h"
#include "runkit/server/runner.h"

namespace {

using namespace keystrel;

// How long the exit waits for the consumer's task to unsubscribe once the root context ended.
constexpr auto kConsumerExitWait = std::chrono::seconds(5);

constexpr char kUsage[] = "usage: keystrel [--help | --version]";

constexpr char kHelpHead[] =
    R"(keystrel carries out secret-management and Vault-administration operations for
a workflow engine: it takes commands from NATS JetStream and answers each with
JSON.

Usage:
  keystrel            run the service until SIGINT or SIGTERM
  keystrel --help     print this text
  keystrel --version  print the version, the commit and the build type, and the
                      versions of libnats, libcurl and OpenSSL linked in

Configuration: the YAML file that CONFIG_PATH names (unset or empty: config.yaml
in the working directory), then the environment variables below, which override
the file's values. keystrel fills in no defaults: a setting that neither gives
stays empty or zero, and "unset" says what keystrel then does. At start-up
keystrel warns of a file it cannot read, of keys it does not know and of
settings that nothing reads.

)";

constexpr char kHelpTail[] = R"(
Documentation, in keystrel's source tree: docs/configuration.md (every setting
in full, and the variables of the Vault client and of tracing),
docs/operations-guide.md (running keystrel: start-up, probes, logs, deployment,
troubleshooting) and docs/operations.md (the operations).
)";

constexpr char kNoNatsURL[] =
    "NATS_URL is not set: keystrel needs the NATS server to take commands from";

// Ends the process at once with `status`: none of the exit steps run, but what was logged or
// printed is written first.
[[noreturn]] void exitNow(int status) {
  runkit::FlushStandardError();
  std::fflush(stdout);
  std::_Exit(status);
}

// Ends the process at once: none of the exit steps run.
template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  runkit::LogLine(fmt::format(format, std::forward<Args>(args)...));
  exitNow(1);
}

// How often a failed Vault request is sent again: vault.request_retries, 2 when unset or
// negative (as Vault's own client), 0 for never; counts beyond 10 are taken as 10, since no
// more fit the 30-second deadline of a command.
vault::RetrySettings requestRetries(const config::VaultConfig& v) {
  vault::RetrySettings r;
  if (v.RequestRetries >= 0) r.retries = int(std::min<int64_t>(v.RequestRetries, 10));
  return r;
}

// The secret store chosen by vault.storage_backend, with the Vault adapter when it needs one.
struct Store {
  std::unique_ptr<server::VaultMetrics> vaultMetrics;  // only with the Vault back end
  std::unique_ptr<vault::HashiCorpVaultAPI> vaultAPI;  // only with the Vault back end
  std::unique_ptr<vault::VaultStorage> vaultStorage;   // only with the Vault back end
  std::unique_ptr<vault::Storage> memoryStorage;       // only with the in-memory back end
  std::thread tokenErrors;                             // drains vaultStorage's error queue

  vault::Storage& storage() {
    return vaultStorage ? static_cast<vault::Storage&>(*vaultStorage) : *memoryStorage;
  }
};

void buildStore(const config::VaultConfig& cfg, Store& store, server::Metrics& metrics) {
  const std::string backend = runkit::AsciiLower(cfg.StorageBackend);
  if (backend.empty() || backend == "memory") {
    store.memoryStorage = vault::NewMemoryStorage();
    runkit::LogLine("Using in-memory storage (secrets will be lost on restart)");
    return;
  }
  if (backend != "vault" && backend != "hashicorp") {
    fatal("Unsupported vault storage backend: {}", cfg.StorageBackend);
  }
  if (cfg.Address.empty()) fatal("VAULT_ADDRESS is required when storage_backend=vault");
  auto api = vault::NewHashiCorpVaultAPI(cfg.Address, cfg.Namespace, requestRetries(cfg));
  if (!api) fatal("Failed to create Vault API client: {}", api.error().message());
  store.vaultAPI = std::move(*api);
  // Observed from the first request on: the login below is one.
  store.vaultMetrics = std::make_unique<server::VaultMetrics>(metrics.Registry(),
                                                              store.vaultAPI->settings().address);
  runkit::http::SetRequestObserver(store.vaultMetrics.get(), runkit::http::ObserverSlot::kMetrics);
  store.vaultAPI->setTokenWatcher(store.vaultMetrics.get());
  auto vs = vault::NewVaultStorage(*store.vaultAPI, cfg);
  if (!vs) fatal("Failed to initialize Vault storage: {}", vs.error().message());
  store.vaultStorage = std::move(*vs);
  store.tokenErrors = std::thread([errors = &store.vaultStorage->Errors()] {
    while (auto err = errors->Receive()) runkit::Logf("Vault token error: {}", err->message());
  });
  runkit::Logf("Using HashiCorp Vault storage (address={})", cfg.Address);
}

std::vector<std::string> operationNames() {
  std::vector<std::string> names;
  for (const auto& entry : service::Handler::Table()) names.emplace_back(entry.name);
  return names;
}

// "<service.name>@<host name>", the NATS connection's name in the server's connection list; the
// service name alone when it is the host name already (each pod named after itself).
std::string connectionName(const std::string& service) {
  char host[256] = {0};
  std::string name = service.empty() ? "keystrel" : service;
  if (gethostname(host, sizeof(host) - 1) == 0 && *host != '\0' && name != host) {
    name += std::string("@") + host;
  }
  return name;
}

// A negative duration counts as unset (zero), as for the other durations.
std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, d.zero()));
}

runkit::nats::ConnectionSettings natsConnection(const config::Config& cfg) {
  const config::NATSConfig& n = cfg.NATS;
  runkit::nats::ConnectionSettings s;
  s.Name = connectionName(cfg.Service.Name);
  s.CAFile = n.TLS.CAFile;
  s.CertFile = n.TLS.CertFile;
  s.KeyFile = n.TLS.KeyFile;
  s.ServerName = n.TLS.ServerName;
  s.CredentialsFile = n.CredentialsFile;
  s.NKeyFile = n.NKeyFile;
  s.Token = n.Token;
  s.User = n.User;
  s.Password = n.Password;
  s.MaxReconnects = n.Reconnect.MaxAttempts;
  s.ReconnectWait = millis(n.Reconnect.Wait);
  s.ReconnectJitter = millis(n.Reconnect.Jitter);
  s.JetStreamDomain = n.JetStreamDomain;
  return s;
}

runkit::server::RunConfig runConfig(const config::Config& cfg) {
  runkit::server::RunConfig rc;
  rc.ServiceName = cfg.Service.Name;
  rc.ServiceType = cfg.Service.Type;
  rc.Endpoint = cfg.Service.Endpoint;
  rc.Metadata = cfg.Service.Metadata;
  rc.RegistryURL = cfg.Registry.EngineURL;
  rc.HeartbeatInterval = cfg.Registry.HeartbeatInterval;
  return rc;
}

int run() {
  runkit::LogLine("Starting keystrel...");

  config::Warnings warnings;
  auto loaded = config::Load(&warnings);
  for (const std::string& warning : warnings) runkit::Logf("Warning: {}", warning);
  if (!loaded) fatal("Failed to load configuration: {}", loaded.error().message());
  const config::Config cfg = std::move(*loaded);
  // Checked before anything is built: a Vault login would be left behind by the fatal exit.
  if (cfg.NATS.URL.empty()) fatal(kNoNatsURL);

  auto [ctx, cancel] = runkit::WithCancel(runkit::Context::Background());

  runkit::otel::Cleanup traceShutdown;
  if (auto tracing = runkit::otel::InitTracing(ctx, cfg.Service.Name); tracing) {
    traceShutdown = std::move(*tracing);
  } else {
    runkit::Logf("Warning: Failed to initialize OTel tracing: {}", tracing.error().message());
  }

  auto metrics = std::make_shared<server::Metrics>(operationNames());
  Store store;
  buildStore(cfg.Vault, store, *metrics);

  auto handler = service::NewHandler(store.storage(), cfg.Vault.SecretPrefix, store.vaultAPI.get());
  server::InstrumentedHandler instrumented(*handler, *metrics);

  auto consumer =
      nats::NewConsumer(cfg.NATS.URL, cfg.NATS.Subscriber.SubjectPrefix + ".>",
                        cfg.NATS.Subscriber.QueueGroup, instrumented,
                        {.MaxInFlight = cfg.NATS.Subscriber.MaxInFlight,
                         .MaxDeliveries = cfg.NATS.Subscriber.MaxDeliveries,
                         .Responder = {.CommandPrefix = cfg.NATS.Subscriber.SubjectPrefix,
                                       .ReplyPrefixes = cfg.NATS.Subscriber.ReplyPrefixes},
                         .Connection = natsConnection(cfg)});
  if (!consumer) fatal("Failed to create NATS consumer: {}", consumer.error().message());
  metrics->SetPublishFailures([c = consumer->get()] { return c->PublishFailures(); });
  metrics->SetPublishRetries([c = consumer->get()] { return c->PublishRetries(); });
  metrics->SetHandBacks([c = consumer->get()] { return c->HandBacks(); });
  metrics->SetPermanentFailures([c = consumer->get()] { return c->PermanentFailures(); });
  metrics->SetTransientFailures([c = consumer->get()] { return c->TransientFailures(); });
  metrics->SetAnswersKept([c = consumer->get()] { return c->AnswersKept(); });
  metrics->SetKeptAnswersSent([c = consumer->get()] { return c->KeptAnswersSent(); });
  metrics->SetOverDelivered([c = consumer->get()] { return c->OverDelivered(); });
  metrics->SetInFlightLimit((*consumer)->MaxInFlight());
  if (store.vaultAPI) {
    metrics->SetVaultRequestRetries([api = store.vaultAPI.get()] { return api->RequestRetries(); });
  }
  std::unique_ptr<nats::BacklogPoller> backlog;
  if (!cfg.NATS.Subscriber.QueueGroup.empty()) {
    backlog = std::make_unique<nats::BacklogPoller>(
        (*consumer)->jetStream(), cfg.NATS.Subscriber.SubjectPrefix + ".>",
        nats::Consumer::DurableName(cfg.NATS.Subscriber.QueueGroup), nats::kBacklogPollInterval,
        [m = metrics.get()](const nats::ConsumerBacklog& b) {
          m->SetBacklog({b.pending, b.ackPending, b.redelivered, b.waiting});
        });
  }

  auto httpServer =
      server::NewServer(fmt::format("{}:{}", cfg.Server.Host, cfg.Server.Port), metrics);
  // A connection the client library closed for good never comes back: the supervisor must
  // restart the process.
  httpServer->SetLiveness([c = consumer->get()] { return !c->ConnectionClosedForGood(); });

  runkit::server::RunConfig rc = runConfig(cfg);
  rc.Consumer = consumer->get();
  rc.Server = httpServer.get();
  // With Vault, what keystrel depends on is a token Vault still takes: while it holds none
  // (expired, revoked), /ready fails until a login succeeds again.
  vault::VaultStorage* vaultStore = store.vaultStorage.get();
  rc.DependencyCheck = [vaultStore] {
    return vaultStore == nullptr || vaultStore->HasValidToken();
  };

  runkit::server::TaskGroup consumerTask;
  runkit::server::RunEnv env;
  env.background = &consumerTask;
  if (auto st = runkit::server::Run(ctx, rc, env); !st) {
    fatal("Service crashed: {}", st.error().message());
  }

  backlog.reset();  // the connection it reads through is closed

  // Exit steps, in order.
  if (store.vaultStorage) store.vaultStorage->Close();
  runkit::http::SetRequestObserver(nullptr, runkit::http::ObserverSlot::kMetrics);
  if (traceShutdown) traceShutdown();
  cancel();

  // Close ended the error queue, so its reader is done or about to be.
  if (store.tokenErrors.joinable()) store.tokenErrors.join();
  if (!consumerTask.WaitFor(kConsumerExitWait)) {
    // The consumer is still unsubscribing; its objects must not be destroyed under it.
    exitNow(0);
  }
  return 0;
}

// Prints `text` on standard output; 0, or 1 when it could not be written whole.
int print(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    return print(kHelpHead + config::DescribeSettings() + kHelpTail);
  }
  if (argc == 2 && first == "--version") {
    return print(version::VersionText("keystrel", version::LinkedLibraries()));
  }
  if (argc > 1) {
    const char* unexpected = argc == 2 ? argv[1] : argv[2];
    std::fprintf(stderr, "keystrel: unexpected argument %s; %s\n",
                 runkit::Quote(unexpected).c_str(), kUsage);
    return 2;
  }
  // A peer that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return run();
}
