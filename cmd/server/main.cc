// keystrel's process entry: loads the configuration, builds the secret store, the operation
// handler, the command consumer and the HTTP server, hands them to the service runner, and
// releases what it built once the runner returns. It takes no arguments.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/nats/consumer.h"
#include "internal/server/instrumented_handler.h"
#include "internal/server/metrics.h"
#include "internal/server/server.h"
#include "internal/service/handler.h"
#include "internal/vault/hashicorp_api.h"
#include "internal/vault/memory_storage.h"
#include "internal/vault/vault_storage.h"
#include "runkit/base/ascii.h"
#include "runkit/base/context.h"
#include "runkit/base/log.h"
#include "runkit/otel/otel.h"
#include "runkit/server/runner.h"

namespace {

using namespace keystrel;

// How long the exit waits for the consumer's task to unsubscribe once the root context ended.
constexpr auto kConsumerExitWait = std::chrono::seconds(5);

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

vault::VaultClientConfig vaultClientConfig(const config::VaultConfig& v) {
  vault::VaultClientConfig c;
  c.Address = v.Address;
  c.AuthMethod = v.AuthMethod;
  c.Namespace = v.Namespace;
  c.AppRoleSecretID = v.AppRoleSecretID;
  c.AppRoleRoleID = v.AppRoleRoleID;
  c.K8sRole = v.K8sRole;
  c.K8sJWTPath = v.K8sJWTPath;
  c.StaticToken = v.StaticToken;
  c.SecretPrefix = v.SecretPrefix;
  c.SecretMount = v.SecretMount;
  c.RenewInterval = v.RenewInterval;
  // Out-of-range counts fall back to the store's own default, as any non-positive count does.
  c.MaxRetries = v.MaxRetries > 0 && v.MaxRetries <= 1'000'000 ? int(v.MaxRetries) : 0;
  return c;
}

// The secret store chosen by vault.storage_backend, with the Vault adapter when it needs one.
struct Store {
  std::unique_ptr<vault::HashiCorpVaultAPI> vaultAPI;  // only with the Vault back end
  std::unique_ptr<vault::VaultStorage> vaultStorage;   // only with the Vault back end
  std::unique_ptr<vault::Storage> memoryStorage;       // only with the in-memory back end
  std::thread tokenErrors;                             // drains vaultStorage's error queue

  vault::Storage& storage() {
    return vaultStorage ? static_cast<vault::Storage&>(*vaultStorage) : *memoryStorage;
  }
};

void buildStore(const config::VaultConfig& cfg, Store& store) {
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
  auto api = vault::NewHashiCorpVaultAPI(cfg.Address, cfg.Namespace);
  if (!api) fatal("Failed to create Vault API client: {}", api.error().message());
  store.vaultAPI = std::move(*api);
  auto vs = vault::NewVaultStorage(*store.vaultAPI, vaultClientConfig(cfg));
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

  auto loaded = config::Load();
  if (!loaded) fatal("Failed to load configuration: {}", loaded.error().message());
  const config::Config cfg = std::move(*loaded);

  auto [ctx, cancel] = runkit::WithCancel(runkit::Context::Background());

  runkit::otel::Cleanup traceShutdown;
  if (auto tracing = runkit::otel::InitTracing(ctx, cfg.Service.Name); tracing) {
    traceShutdown = std::move(*tracing);
  } else {
    runkit::Logf("Warning: Failed to initialize OTel tracing: {}", tracing.error().message());
  }

  Store store;
  buildStore(cfg.Vault, store);

  auto handler = service::NewHandler(store.storage(), cfg.Vault.SecretPrefix, store.vaultAPI.get());
  auto metrics = std::make_shared<server::Metrics>(operationNames());
  server::InstrumentedHandler instrumented(*handler, *metrics);

  auto consumer =
      nats::NewConsumer(cfg.NATS.URL, cfg.NATS.Subscriber.SubjectPrefix + ".>",
                        cfg.NATS.Subscriber.QueueGroup, instrumented,
                        {.MaxInFlight = cfg.NATS.Subscriber.MaxInFlight,
                         .MaxDeliveries = cfg.NATS.Subscriber.MaxDeliveries,
                         .Responder = {.CommandPrefix = cfg.NATS.Subscriber.SubjectPrefix,
                                       .ReplyPrefixes = cfg.NATS.Subscriber.ReplyPrefixes}});
  if (!consumer) fatal("Failed to create NATS consumer: {}", consumer.error().message());
  metrics->SetPublishFailures([c = consumer->get()] { return c->PublishFailures(); });
  metrics->SetPublishRetries([c = consumer->get()] { return c->PublishRetries(); });
  metrics->SetHandBacks([c = consumer->get()] { return c->HandBacks(); });
  metrics->SetPermanentFailures([c = consumer->get()] { return c->PermanentFailures(); });
  metrics->SetTransientFailures([c = consumer->get()] { return c->TransientFailures(); });
  metrics->SetAnswersKept([c = consumer->get()] { return c->AnswersKept(); });
  metrics->SetKeptAnswersSent([c = consumer->get()] { return c->KeptAnswersSent(); });

  auto httpServer =
      server::NewServer(fmt::format("{}:{}", cfg.Server.Host, cfg.Server.Port), metrics);

  runkit::server::RunConfig rc = runConfig(cfg);
  rc.Consumer = consumer->get();
  rc.Server = httpServer.get();
  vault::Storage* built = &store.storage();
  rc.DependencyCheck = [built] { return built != nullptr; };

  runkit::server::TaskGroup consumerTask;
  runkit::server::RunEnv env;
  env.background = &consumerTask;
  if (auto st = runkit::server::Run(ctx, rc, env); !st) {
    fatal("Service crashed: {}", st.error().message());
  }

  // Exit steps, in order.
  if (store.vaultStorage) store.vaultStorage->Close();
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

}  // namespace

int main(int argc, char**) {
  (void)argc;  // keystrel takes no arguments; any given are ignored
  // A peer that hangs up mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return run();
}
