// probe-attack: runs one attack on an HTTP server (a running keystrel) for a while and prints
// the server's resident memory and the time /live takes meanwhile, as one line:
//
//   <attack> connections=<n> rss_before_mib=<x> rss_max_mib=<x> live_p50_ms=<x>
//   live_max_ms=<x> live_failed=<n>/<n> sent_mib=<x> reconnects=<n>
//
// Usage: probe-attack --port P --pid PID --attack KIND [--connections N] [--seconds S]
//                     [--rate MIB_PER_S] [--path PATH]
//   KIND: trailer-flood, short-trailers, slow-reader, body-holder
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http/attack.h"

namespace {

using namespace std::chrono_literals;
using keystrel::testing::Attack;
using keystrel::testing::AttackKind;
using keystrel::testing::AttackOptions;

constexpr std::string_view kLive = "GET /live HTTP/1.1\r\nHost: keystrel\r\n\r\n";

int Usage() {
  std::fprintf(stderr,
               "usage: probe-attack --port P --pid PID --attack KIND [--connections N] "
               "[--seconds S] [--rate MIB_PER_S] [--path PATH]\n");
  return 2;
}

double Mib(size_t bytes) { return double(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pid = 0, seconds = 5;
  double rate = 0;
  AttackOptions o;
  std::string kind;
  std::string path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") {
      port = std::atoi(value);
    } else if (flag == "--pid") {
      pid = std::atoi(value);
    } else if (flag == "--attack") {
      kind = value;
    } else if (flag == "--connections") {
      o.connections = std::atoi(value);
    } else if (flag == "--seconds") {
      seconds = std::atoi(value);
    } else if (flag == "--rate") {
      rate = std::atof(value);
    } else if (flag == "--path") {
      path = value;
    } else {
      return Usage();
    }
  }
  auto parsed = keystrel::testing::ParseAttackKind(kind);
  if (port <= 0 || pid <= 0 || !parsed) return Usage();
  o.kind = *parsed;
  o.path = !path.empty() ? path : o.kind == AttackKind::kSlowReader ? "/metrics" : "/live";
  o.bytesPerSecond = size_t(rate * (1 << 20));

  auto before = keystrel::testing::ResidentBytes(pid);
  if (!before) {
    std::fprintf(stderr, "%s\n", before.error().message().c_str());
    return 1;
  }
  size_t most = *before;
  std::vector<double> live;
  int failed = 0;
  long sent = 0, opened = 0;
  {
    Attack attack("127.0.0.1", port, o);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      if (auto rss = keystrel::testing::ResidentBytes(pid); rss) most = std::max(most, *rss);
      auto took = keystrel::testing::TimeRequest("127.0.0.1", port, kLive, 5s);
      if (took) {
        live.push_back(double(took->count()) / 1000);
      } else {
        ++failed;
      }
    }
    sent = attack.Sent();
    opened = attack.Opened();
  }
  std::sort(live.begin(), live.end());
  double p50 = live.empty() ? 0 : live[live.size() / 2];
  double max = live.empty() ? 0 : live.back();
  std::printf(
      "%s connections=%d rss_before_mib=%.1f rss_max_mib=%.1f live_p50_ms=%.1f live_max_ms=%.1f "
      "live_failed=%d/%zu sent_mib=%.1f reconnects=%ld\n",
      std::string(keystrel::testing::AttackName(o.kind)).c_str(), o.connections, Mib(*before),
      Mib(most), p50, max, failed, live.size() + size_t(failed), Mib(size_t(sent)),
      std::max(0L, opened - o.connections));
  return 0;
}
