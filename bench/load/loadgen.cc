// loadgen: plays the workflow engine against keystrel (or the baseline worker) for
// bench/run-bench.sh.
//
//   loadgen prepare [--nats URL] [--stream NAME] [--subject-prefix P]
//       creates the command stream, or purges it and deletes its consumers
//   loadgen run [--nats URL] [--subject-prefix P] [--workload echo|secrets|get|set] [--count N]
//               [--in-flight N] [--warmup N] [--run-id ID] [--pid PID]... [--label TEXT]
//               [--answer-wait-ms N] [--slot-timeout-ms N] [--rate N]
//       publishes the commands, collects every response, prints one result line (the waits:
//       how long to wait for the last answers, and after how long an unanswered command stops
//       holding its in-flight place; --rate: commands per second at a steady pace)
//   loadgen probe [--nats URL] [--subject-prefix P] [--run-id ID] [--wait-ms N]
//       publishes one echo command and waits for its answer (the time to a first answer)
//
// The result line of `run` is "label=... <LoadReport::Summary> rss_before_kib=... rss_kib=...
// hwm_kib=... cpu_us_per_cmd=..." where the memory figures add up the resident memory of the
// --pid processes before the load, after it, and at their peak (VmHWM), and the last is the
// processor time they used per command. Exit status: 0 when every command was
// answered, 1 when some were not, 2 for bad arguments or a failure to connect.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/load/load_driver.h"

namespace {

using keystrel::bench::LoadDriver;
using keystrel::bench::LoadOptions;

struct Args {
  std::string mode;
  LoadOptions load;
  std::string stream = "KEYSTREL";
  std::string label = "run";
  std::vector<int> pids;
  int waitMs = 30000;
};

// The kibibytes of `field` ("VmRSS", "VmHWM") in /proc/<pid>/status; 0 when unreadable.
long ProcKiB(int pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

long SumKiB(const std::vector<int>& pids, const std::string& field) {
  long sum = 0;
  for (int pid : pids) sum += ProcKiB(pid, field);
  return sum;
}

// The processor time (user and system) the processes have used so far, in microseconds.
double CpuMicros(const std::vector<int>& pids) {
  double ticks = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);  // utime, stime
    }
  }
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n(see the head of bench/load/loadgen.cc for the usage)\n",
               why.c_str());
  return 2;
}

bool ParseArgs(int argc, char** argv, Args* a, std::string* error) {
  if (argc < 2) {
    *error = "no mode";
    return false;
  }
  a->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      *error = "missing value for " + flag;
      return false;
    }
    std::string v = argv[++i];
    if (flag == "--nats") {
      a->load.url = v;
    } else if (flag == "--subject-prefix") {
      a->load.subjectPrefix = v;
    } else if (flag == "--stream") {
      a->stream = v;
    } else if (flag == "--workload") {
      auto w = keystrel::bench::ParseWorkload(v);
      if (!w) {
        *error = w.error().message();
        return false;
      }
      a->load.workload = *w;
    } else if (flag == "--count") {
      a->load.count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (flag == "--in-flight") {
      a->load.inFlight = std::max(1, std::atoi(v.c_str()));
    } else if (flag == "--warmup") {
      a->load.warmup = std::strtoull(v.c_str(), nullptr, 10);
    } else if (flag == "--run-id") {
      a->load.runId = v;
    } else if (flag == "--pid") {
      a->pids.push_back(std::atoi(v.c_str()));
    } else if (flag == "--label") {
      a->label = v;
    } else if (flag == "--answer-wait-ms") {
      a->load.answerWait = std::chrono::milliseconds(std::atoll(v.c_str()));
    } else if (flag == "--rate") {
      a->load.rate = std::max(0.0, std::atof(v.c_str()));
    } else if (flag == "--slot-timeout-ms") {
      a->load.slotTimeout = std::chrono::milliseconds(std::atoll(v.c_str()));
    } else if (flag == "--wait-ms") {
      a->waitMs = std::atoi(v.c_str());
    } else {
      *error = "unknown flag " + flag;
      return false;
    }
  }
  return true;
}

int Run(const Args& a) {
  const long rssBefore = SumKiB(a.pids, "VmRSS");
  LoadDriver driver(a.load);
  const double cpuBefore = CpuMicros(a.pids);
  auto report = driver.Run();
  if (!report) {
    std::fprintf(stderr, "loadgen: %s\n", report.error().message().c_str());
    return 2;
  }
  // Includes the warm-up's share, which the measured count does not: close enough for the
  // comparison it serves, and the same for every worker.
  const double cpuPerCmd =
      (CpuMicros(a.pids) - cpuBefore) / double(std::max<uint64_t>(1, a.load.count + a.load.warmup));
  std::printf("label=%s %s rss_before_kib=%ld rss_kib=%ld hwm_kib=%ld cpu_us_per_cmd=%.0f\n",
              a.label.c_str(), report->Summary().c_str(), rssBefore, SumKiB(a.pids, "VmRSS"),
              SumKiB(a.pids, "VmHWM"), cpuPerCmd);
  std::fflush(stdout);
  return report->missing.empty() ? 0 : 1;
}

int Probe(Args a) {
  a.load.workload = keystrel::bench::Workload::kEcho;
  a.load.count = 1;
  a.load.inFlight = 1;
  a.load.answerWait = std::chrono::milliseconds(a.waitMs);
  LoadDriver driver(a.load);
  auto report = driver.Run();
  if (!report) {
    std::fprintf(stderr, "loadgen: %s\n", report.error().message().c_str());
    return 2;
  }
  return report->answered == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string error;
  if (!ParseArgs(argc, argv, &a, &error)) return Usage(error);
  if (a.mode == "prepare") {
    auto st = keystrel::bench::PrepareStream(a.load.url, a.stream, a.load.subjectPrefix,
                                             a.load.responsePrefix);
    if (!st) {
      std::fprintf(stderr, "loadgen: %s\n", st.error().message().c_str());
      return 2;
    }
    return 0;
  }
  if (a.mode == "run") return Run(a);
  if (a.mode == "probe") return Probe(a);
  return Usage("unknown mode " + a.mode);
}
