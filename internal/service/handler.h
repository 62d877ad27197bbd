// Handler: keystrel's operation dispatcher. It answers every decoded command by looking up its
// operation name in one table and letting that operation fill the response.
//
// Each operation reads its inputs with the helpers of inputs.h, calls the secret store or the
// Vault adapter under the command's context, and reports success or failure in the response
// itself: HandleCommand never returns an error.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/nats/command_handler.h"
#include "internal/service/operation.h"
#include "internal/vault/storage.h"
#include "internal/vault/vault_api.h"
#include "runkit/base/clock.h"
#include "runkit/base/json.h"

namespace keystrel::service {

using runkit::Json;

class Handler : public nats::CommandHandler {
 public:
  // `vaultAPI` is null with the in-memory store; every operation that needs Vault then answers
  // "vault_not_configured" before it reads any input. `storage`, `vaultAPI` and `clock` must
  // outlive the handler.
  Handler(vault::Storage& storage, std::string secretPrefix, vault::VaultAPI* vaultAPI,
          runkit::Clock& clock);

  // Runs the operation the command names: the response carries the command's identifiers, the
  // entry time as ProcessedAt, and the operation's answer; a name outside the table is answered
  // "unknown_operation". Never returns an error.
  runkit::Result<ServiceResponse> HandleCommand(const Context& ctx,
                                                const WorkflowCommand& command) override;

  // The operation table, sorted by name; aliases are rows of their own with one function.
  static std::span<const OperationRow> Table();

 private:
  void run(const OperationRow& op, const Context& ctx, const WorkflowCommand& command,
           ServiceResponse& resp);

  vault::Storage& storage_;
  const std::string secretPrefix_;
  vault::VaultAPI* const vaultAPI_;
  runkit::Clock& clock_;
};

// Builds the handler. `vaultAPI` is null with the in-memory store.
std::unique_ptr<Handler> NewHandler(vault::Storage& storage, std::string secretPrefix,
                                    vault::VaultAPI* vaultAPI,
                                    runkit::Clock& clock = runkit::SystemClock());

}  // namespace keystrel::service
