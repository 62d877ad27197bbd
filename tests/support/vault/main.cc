// vault-standin: the Vault stand-in as a process, for local runs and end-to-end tests.
//
//   vault-standin [--port N] [--root-token T] [--k8s-token JWT [--k8s-service-account NS/NAME]]
//
// Prints the server address ("http://127.0.0.1:<port>") on standard output once it listens,
// and stops cleanly on SIGTERM or SIGINT (exit status 0). Bad arguments: status 2. Faults
// (sealed, standby, a rate-limit quota, refused connections, a restart) are switched over the
// admin path "/_standin/..." with the root token (RULES.md).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/vault/vault_standin.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vault-standin [--port N] [--root-token T] [--k8s-token JWT "
               "[--k8s-service-account NAMESPACE/NAME]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string root_token = "root-token";
  std::string k8s_token;
  std::string k8s_account = "default/default";
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (arg == "--root-token") {
      if (value.empty()) return Usage();
      root_token = value;
    } else if (arg == "--k8s-token") {
      k8s_token = value;
    } else if (arg == "--k8s-service-account") {
      if (value.find('/') == std::string::npos) return Usage();
      k8s_account = value;
    } else {
      return Usage();
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  keystrel::testing::VaultStandin standin(root_token);
  if (!k8s_token.empty()) {
    size_t slash = k8s_account.find('/');
    standin.AddKubernetesToken(k8s_token, k8s_account.substr(slash + 1),
                               k8s_account.substr(0, slash));
  }
  if (auto st = standin.Start(port); !st) {
    std::fprintf(stderr, "vault-standin: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", standin.Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  standin.Stop();
  return 0;
}
