// Handler: keystrel's operation dispatcher. It answers every decoded command by looking up its
// operation name in one table and letting that operation's handler fill the response.
//
// Each handler reads its inputs with the helpers of inputs.h, calls the secret store or the
// Vault adapter under the command's context, and reports success or failure in the response
// itself: HandleCommand never returns an error.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/nats/command_handler.h"
#include "internal/vault/storage.h"
#include "internal/vault/vault_api.h"
#include "runkit/base/clock.h"

namespace keystrel::service {

using runkit::Context;
using runkit::Json;
using runkit::nats::ServiceResponse;
using runkit::nats::WorkflowCommand;

class Handler : public nats::CommandHandler {
 public:
  // `vaultAPI` is null with the in-memory store; every Vault operation then answers
  // "vault_not_configured". `storage` and `vaultAPI` must outlive the handler.
  Handler(vault::Storage& storage, std::string secretPrefix, vault::VaultAPI* vaultAPI,
          runkit::Clock& clock);

  runkit::Result<ServiceResponse> HandleCommand(const Context& ctx,
                                                const WorkflowCommand& command) override;

  // One row of the operation table.
  using Operation = void (Handler::*)(const Context&, const WorkflowCommand&, ServiceResponse&);
  struct TableEntry {
    std::string_view name;
    Operation handle;
  };
  // The operation table, sorted by name (aliases are separate rows).
  static std::span<const TableEntry> Table();

 private:
  void handleUnknownOperation(const Context&, const WorkflowCommand&, ServiceResponse&);

  // The output "timestamp": Unix seconds now.
  int64_t nowUnix() const;
  // False (and the response filled with "vault_not_configured") without a Vault adapter.
  bool requireVault(ServiceResponse& resp) const;

  // builtin.cc
  void handleEcho(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleInfo(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleHealthCheck(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCompensate(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleEncodeBase64(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDecodeBase64(const Context&, const WorkflowCommand&, ServiceResponse&);
  // secrets.cc
  void handleGetSecret(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleSetSecret(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDeleteSecret(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleListSecrets(const Context&, const WorkflowCommand&, ServiceResponse&);
  std::string getFullKey(const std::string& key) const;
  // engines.cc
  void handleMountEngine(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleEnableAuthBackend(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleWriteKeepFile(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleListAuthMethods(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleGetAuthMethodRoles(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleGetAuthMethodPolicy(const Context&, const WorkflowCommand&, ServiceResponse&);
  // policies.cc
  void handleCreatePolicy(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDeletePolicy(const Context&, const WorkflowCommand&, ServiceResponse&);
  // approle.cc
  void handleInitApprole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCreateApproleRole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCreateApprole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleGetApprole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleListApproles(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDeleteApprole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleRotateApproleSecretID(const Context&, const WorkflowCommand&, ServiceResponse&);
  // kubernetes.cc
  void handleCreateK8SPolicy(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCreateK8SAuthRole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleConfigureK8SAuth(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCreateTeamClusterRole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDeleteK8SRoles(const Context&, const WorkflowCommand&, ServiceResponse&);
  // oidc.cc
  void handleCreateOIDCRole(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleCreateOIDCIdentityGroup(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleDeleteIdentityGroup(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleInitTeam(const Context&, const WorkflowCommand&, ServiceResponse&);
  // gitlab.cc
  void handleInitGitLabJWT(const Context&, const WorkflowCommand&, ServiceResponse&);
  // directory.cc
  void handleGetADPassword(const Context&, const WorkflowCommand&, ServiceResponse&);
  void handleRotateADPassword(const Context&, const WorkflowCommand&, ServiceResponse&);

  // Private helpers of the operation groups are declared below this line by each group, in
  // the group's own section, so that every group file stays the only place of its code.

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
