// library-floor: the resident memory any worker built on keystrel's HTTP and NATS clients pays
// before doing anything, as the benchmarks' reference for keystrel's idle memory.
//
//   library-floor [--nats URL]
//
// It initialises libcurl as keystrel does (which initialises OpenSSL) and holds one NATS
// connection, then waits. Prints "ready" on standard output once connected; SIGINT or SIGTERM
// ends it (status 0).
#include <curl/curl.h>
#include <nats/nats.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* url = "nats://127.0.0.1:4222";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--nats") == 0) url = argv[i + 1];
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "library-floor: curl_global_init failed\n");
    return 1;
  }
  natsConnection* conn = nullptr;
  if (natsStatus s = natsConnection_ConnectTo(&conn, url); s != NATS_OK) {
    std::fprintf(stderr, "library-floor: %s\n", natsStatus_GetText(s));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  natsConnection_Destroy(conn);
  nats_Close();
  curl_global_cleanup();
  return 0;
}
