// Identities for the tests of keystrel against secured NATS servers, all made at test time in a
// directory of the test's: TLS certificates with the openssl command, user NKeys and operator
// mode (an operator, accounts, users and their credentials files) with the NATS JWT and NKey
// libraries for JavaScript (tests/support/nats/jwt, installed by scripts/install-deps.sh).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

// PEM files: a CA; a server certificate for 127.0.0.1 and localhost and one for the name
// nats.test alone, both from that CA; a client certificate from it; and a second CA with a
// server certificate for 127.0.0.1 of its own. Keys are unencrypted P-256 keys.
struct Pki {
  std::string ca;
  std::string server_cert, server_key;
  std::string named_cert, named_key;  // DNS:nats.test only
  std::string client_cert, client_key;
  std::string other_ca;
  std::string other_server_cert, other_server_key;
};

// Makes the files in `dir`. The error carries openssl's output.
runkit::Result<Pki> MakePki(const std::string& dir);

// A user NKey: its seed file `dir`/`name`.nk and its public key.
struct UserNKey {
  std::string seed_file;
  std::string public_key;
};
runkit::Result<UserNKey> MakeUserNKey(const std::string& dir, const std::string& name);

// Operator mode in `dir`: the account KEYSTREL, with JetStream, holding `users`.
class OperatorMode {
 public:
  static runkit::Result<OperatorMode> Make(const std::string& dir, std::vector<std::string> users);

  // The server configuration that trusts the operator and preloads the accounts.
  std::string ServerConfig() const;
  // The credentials file of `user`.
  std::string CredsFile(const std::string& user) const { return dir_ + "/" + user + ".creds"; }
  std::string PublicKey(const std::string& user) const { return keys_.at(user); }
  // Re-signs the account with `users` revoked: ServerConfig() then refuses them.
  runkit::Status Revoke(const std::vector<std::string>& users);

 private:
  OperatorMode(std::string dir, std::vector<std::string> users)
      : dir_(std::move(dir)), users_(std::move(users)) {}
  runkit::Status Run(const std::vector<std::string>& revoked);

  std::string dir_;
  std::vector<std::string> users_;
  std::map<std::string, std::string> keys_;
};

// Runs `command` with /bin/sh; its standard output, or an error with its status and output
// (standard error included).
runkit::Result<std::string> RunCommand(const std::string& command);

}  // namespace keystrel::testing
