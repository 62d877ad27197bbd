// One row of keystrel's operation table: an operation's name on the wire and the function that
// carries it out, and with it whether the operation needs the Vault adapter and what a second
// run of it gives.
//
// The kind of the function says which: the built-in and secret operations are LocalOperations,
// which get the secret store, its prefix and the clock; the Vault administration operations are
// VaultOperations, which get the Vault adapter itself and so cannot run without one. Every
// operation follows the handler contract: it fills the response (inputs.h: fail, succeed) and
// reports every failure there, never by returning or throwing.
//
// The re-run rule says what running the operation again with the same inputs gives. Most
// operations give the same answer over the same state (they read, or create or replace whole
// objects), so a Vault request of theirs may be sent again after any failure that passes.
// Those marked kFreshEachRun make something new on every run (a secret ID, a rotated
// password): their writes are sent again only when Vault surely did not carry them out, so
// that a lost answer never makes a second one.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/vault/storage.h"
#include "internal/vault/vault_api.h"
#include "runkit/base/clock.h"
#include "runkit/base/context.h"
#include "runkit/nats/records.h"

namespace keystrel::service {

using runkit::Context;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

// What the operations that need no Vault work with. It refers to the handler's values and
// lives for one command.
struct LocalEnv {
  vault::Storage& storage;
  std::string_view secretPrefix;  // the configured prefix, possibly empty
  runkit::Clock& clock;

  // The output "timestamp": Unix seconds now.
  int64_t nowUnix() const { return clock.Now().Unix(); }
};

using LocalOperation = void(const LocalEnv&, const Context&, const WorkflowCommand&,
                            ServiceResponse&);
using VaultOperation = void(vault::VaultAPI&, const Context&, const WorkflowCommand&,
                            ServiceResponse&);

enum class Rerun { kSameResult, kFreshEachRun };

struct OperationRow {
  constexpr OperationRow(std::string_view n, LocalOperation* run) : name(n), local(run) {}
  constexpr OperationRow(std::string_view n, VaultOperation* run, Rerun r = Rerun::kSameResult)
      : name(n), vault(run), rerun(r) {}

  // True for the operations that the dispatcher answers with "vault_not_configured" when
  // keystrel runs without a Vault adapter.
  constexpr bool needsVault() const { return vault != nullptr; }

  std::string_view name;
  LocalOperation* local = nullptr;  // exactly one of `local` and `vault` is set
  VaultOperation* vault = nullptr;
  Rerun rerun = Rerun::kSameResult;
};

}  // namespace keystrel::service
