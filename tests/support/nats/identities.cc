#include "tests/support/nats/identities.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runkit/base/json.h"

namespace keystrel::testing {
namespace {

using runkit::Fail;
using runkit::Ok;

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SourceDir() {
  const char* dir = std::getenv("KEYSTREL_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ".";
}

// `node nats-auth.cjs <args>` with the libraries scripts/install-deps.sh installed.
runkit::Result<std::string> NatsAuth(const std::string& args) {
  const std::string modules = SourceDir() + "/.deps/nats-jwt/node_modules";
  std::ifstream probe(modules + "/@nats-io/jwt/package.json");
  if (!probe.good()) {
    return Fail("the NATS JWT library for JavaScript is not installed in " + modules +
                ": run scripts/install-deps.sh");
  }
  return RunCommand(fmt::format("NODE_PATH={} node {} {}", Quoted(modules),
                                Quoted(SourceDir() + "/tests/support/nats/jwt/nats-auth.cjs"),
                                args));
}

// The openssl steps of MakePki, run in the directory.
constexpr char kPkiScript[] = R"(set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1 test CA"; }
cert() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
    -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 2 -extfile "$1.ext"
}
ca ca
ca other-ca
cert server ca "IP:127.0.0.1,DNS:localhost"
cert named ca "DNS:nats.test"
cert client ca "DNS:keystrel"
cert other-server other-ca "IP:127.0.0.1"
)";

}  // namespace

runkit::Result<std::string> RunCommand(const std::string& command) {
  char errors[] = "/tmp/keystrel-cmd-XXXXXX";
  int fd = mkstemp(errors);
  if (fd < 0) return Fail("cannot make a temporary file");
  close(fd);
  FILE* pipe = popen((command + " 2>" + errors).c_str(), "r");
  if (pipe == nullptr) return Fail("cannot run " + command);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = pclose(pipe);
  std::string err = ReadAll(errors);
  unlink(errors);
  if (status != 0) {
    return Fail(fmt::format("{} failed ({}): {}{}", command,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err));
  }
  return out;
}

runkit::Result<Pki> MakePki(const std::string& dir) {
  const std::string script = dir + "/make-pki.sh";
  std::ofstream(script) << kPkiScript;
  auto ran = RunCommand(fmt::format("cd {} && sh make-pki.sh", Quoted(dir)));
  if (!ran) return Fail(ran.error());
  Pki p;
  p.ca = dir + "/ca.pem";
  p.server_cert = dir + "/server.pem";
  p.server_key = dir + "/server.key";
  p.named_cert = dir + "/named.pem";
  p.named_key = dir + "/named.key";
  p.client_cert = dir + "/client.pem";
  p.client_key = dir + "/client.key";
  p.other_ca = dir + "/other-ca.pem";
  p.other_server_cert = dir + "/other-server.pem";
  p.other_server_key = dir + "/other-server.key";
  return p;
}

runkit::Result<UserNKey> MakeUserNKey(const std::string& dir, const std::string& name) {
  auto key = NatsAuth(fmt::format("nkey {} {}", Quoted(dir), Quoted(name)));
  if (!key) return Fail(key.error());
  return UserNKey{.seed_file = dir + "/" + name + ".nk", .public_key = *key};
}

runkit::Result<OperatorMode> OperatorMode::Make(const std::string& dir,
                                                std::vector<std::string> users) {
  OperatorMode mode(dir, std::move(users));
  if (auto st = mode.Run({}); !st) return Fail(st.error());
  return mode;
}

runkit::Status OperatorMode::Run(const std::vector<std::string>& revoked) {
  auto out = NatsAuth(fmt::format("operator {} {} {}", Quoted(dir_),
                                  Quoted(fmt::format("{}", fmt::join(users_, ","))),
                                  Quoted(fmt::format("{}", fmt::join(revoked, ",")))));
  if (!out) return Fail(out.error());
  auto keys = runkit::ParseJSON(*out);
  if (!keys || !keys->is_object()) return Fail("nats-auth.cjs printed no keys: " + *out);
  for (const auto& [user, key] : keys->items()) keys_[user] = key.get<std::string>();
  return Ok();
}

std::string OperatorMode::ServerConfig() const { return ReadAll(dir_ + "/accounts.conf"); }

runkit::Status OperatorMode::Revoke(const std::vector<std::string>& users) { return Run(users); }

}  // namespace keystrel::testing
