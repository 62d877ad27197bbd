#include "tests/reliability/reliability_fixture.h"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"

namespace keystrel::testing {
namespace {

constexpr std::chrono::milliseconds kPoll{20};

// The instance id of a subject "<prefix>.<id>".
std::string LastToken(const std::string& subject) {
  // For example "a.b.restart-7" gives "restart-7"; a subject without a dot is returned whole.
  size_t dot = subject.rfind('.');
  return dot == std::string::npos ? subject : subject.substr(dot + 1);
}

// Messages(subject), retried within the bound: right after a cluster lost a node, the stream may
// still be settling on its new leader.
runkit::Result<std::vector<StoredMessage>> ReadAll(JetStreamClient& c, const std::string& subject) {
  auto until = std::chrono::steady_clock::now() + kReliabilityWait;
  // The first read comes before any look at the clock, so there is at least one attempt, and at
  // the deadline the caller gets the last error.
  auto out = c.Messages(subject);
  while (!out && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPoll * 10);
    out = c.Messages(subject);
  }
  return out;
}

// Whether `line` names `id` as a whole ("run-1" not in "run-12").
bool NamesId(const std::string& line, const std::string& id) {
  for (size_t at = line.find(id); at != std::string::npos; at = line.find(id, at + 1)) {
    size_t end = at + id.size();
    if (end == line.size() || !std::isalnum(static_cast<unsigned char>(line[end]))) return true;
  }
  return false;
}

// The lines of each worker's log that name one of the first few of `ids`, for a failure message.
std::string WorkerLines(const std::vector<Worker>& workers, const std::vector<std::string>& ids) {
  constexpr size_t kIds = 3;
  std::string out;
  for (size_t i = 0; i < workers.size(); ++i) {
    std::istringstream in(workers[i].process->Stderr());
    std::string line;
    while (std::getline(in, line)) {
      for (size_t k = 0; k < std::min(ids.size(), kIds); ++k) {
        if (NamesId(line, ids[k])) {
          out += "\nworker " + std::to_string(i) + ": " + line;
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace

void ReliabilityTest::SetUp() {
  auto nats = NatsServer::Start();
  ASSERT_TRUE(nats) << nats.error().message();
  nats_ = std::move(*nats);
  auto client = nats_->Client();
  ASSERT_TRUE(client) << client.error().message();
  client_ = std::move(*client);
}

Env ReliabilityTest::KeystrelEnv(int port, const std::string& nats_url) const {
  return Env{
      {"NATS_URL", nats_url.empty() ? Url() : nats_url},
      {"NATS_SUBJECT_PREFIX", std::string(kCommandPrefix)},
      {"NATS_QUEUE_GROUP", std::string(kQueueGroup)},
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(port)},
      {"SERVICE_NAME", "keystrel"},
      {"SERVICE_TYPE", "secret-manager"},
      {"SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)},
      {"ENGINE_URL", registry_.URL()},
      {"HEARTBEAT_INTERVAL", "1s"},
      {"VAULT_STORAGE_BACKEND", "memory"},
      // No collector runs here: spans go nowhere, quickly.
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
  };
}

Worker ReliabilityTest::StartKeystrel(const Env& extra, const std::string& nats_url) {
  Worker w;
  w.port = FreePort();
  Env env = KeystrelEnv(w.port, nats_url);
  // Entries in `extra` replace the defaults of the same name: a HEARTBEAT_INTERVAL of "100ms"
  // overrides the "1s" from KeystrelEnv.
  for (const auto& [k, v] : extra) env[k] = v;
  auto p = KeystrelProcess::Start(env);
  EXPECT_TRUE(p) << p.error().message();
  // EXPECT is used because ASSERT cannot return from a function with a result. On a failed start
  // the caller gets a Worker whose process is null.
  if (!p) return w;
  w.process = std::move(*p);
  EXPECT_TRUE(w.process->WaitForStderr("Subscribed to ")) << w.process->Stderr();
  return w;
}

// Call this before StartKeystrel, since the acknowledgement wait belongs to the durable that
// exists first. `client` supplies only the stream name; the connection itself goes to Url().
void ReliabilityTest::PrecreateDurable(std::chrono::milliseconds ack_wait,
                                       JetStreamClient* client) {
  JetStreamClient* c = client != nullptr ? client : client_.get();
  // The durable as keystrel's Consumer creates it, with a shorter acknowledgement wait.
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, Url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  nats::PullConsumerSettings pull;
  pull.stream = c->Stream();
  pull.subject = std::string(kCommandPrefix) + ".>";
  pull.durable = nats::Consumer::DurableName(kQueueGroup);
  pull.ackWait = ack_wait;
  runkit::Result<std::string> made = runkit::Fail("not tried");
  // A fresh cluster may still be electing the stream's leader: retry within the bound.
  auto until = std::chrono::steady_clock::now() + kReliabilityWait;
  while (std::chrono::steady_clock::now() < until) {
    made = nats::EnsurePullConsumer(nats::JetStreamContext{nc, js}, pull,
                                    runkit::Context::Background());
    if (made) break;
    std::this_thread::sleep_for(kPoll * 10);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  ASSERT_TRUE(made) << "durable not created: " << made.error().message();
}

void ReliabilityTest::ExpectNothingLostUnnoticed(const std::string& run_id, uint64_t commands,
                                                 const std::vector<Worker>& workers) {
  // A delivery that was on its way from the lost node reaches no worker: the server sends it
  // again once the consumer's ack wait has passed, which may be after the load has ended.
  Ledger l = ReadLedgerOnceAnswered(run_id, nats::kAckWait + kReliabilityWait);
  double publish_failures = 0;
  for (const auto& w : workers) {
    EXPECT_TRUE(w.process->Running()) << w.process->Stderr();
    double f = Metric(w.port, "keystrel_response_publish_failures_total");
    ASSERT_GE(f, 0) << "metrics unreadable";
    publish_failures += f;
  }
  std::printf("stored=%llu answered=%zu duplicates=%llu unanswered=%zu publish_failures=%.0f\n",
              static_cast<unsigned long long>(l.commands), l.answers.size(),
              static_cast<unsigned long long>(l.duplicates), l.unanswered.size(), publish_failures);
  EXPECT_EQ(l.commands, commands);
  EXPECT_LE(double(l.unanswered.size()), publish_failures)
      << "commands lost without a logged publish failure" << WorkerLines(workers, l.unanswered);
}

bench::LoadOptions ReliabilityTest::Load(uint64_t count, int in_flight,
                                         const std::string& run_id) const {
  bench::LoadOptions o;
  o.url = Url();
  o.subjectPrefix = std::string(kCommandPrefix);
  o.responsePrefix = std::string(kResponsePrefix);
  o.runId = run_id;
  o.count = count;
  o.inFlight = in_flight;
  o.slotTimeout = std::chrono::milliseconds(5000);
  o.answerWait = kReliabilityWait;
  return o;
}

bench::LoadReport ReliabilityTest::RunLoad(bench::LoadOptions options, uint64_t at_answered,
                                           const std::function<void()>& mid_load) {
  bench::LoadDriver driver(std::move(options));
  runkit::Result<bench::LoadReport> report = runkit::Fail("not run");
  // The driver runs on its own thread so that this one can watch its progress and inject the
  // fault. `report` is written there and read only after join(), so it needs no lock.
  std::thread runner([&] { report = driver.Run(); });
  if (at_answered > 0 && mid_load) {
    auto until = std::chrono::steady_clock::now() + kReliabilityWait;
    while (driver.Answered() < at_answered && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A non-fatal check, so mid_load still runs and join() is still reached; leaving with the
    // thread joinable would end the whole test program. A fatal assertion inside mid_load returns
    // from the callback alone.
    EXPECT_GE(driver.Answered(), at_answered) << "the load never got that far";
    mid_load();
  }
  runner.join();
  EXPECT_TRUE(report) << report.error().message();
  return report ? *report : bench::LoadReport{};
}

Ledger ReliabilityTest::ReadLedger(const std::string& run_id, JetStreamClient* client) {
  JetStreamClient* c = client != nullptr ? client : client_.get();
  Ledger l;
  // The dash keeps apart runs whose ids begin alike: "v5-" does not match "v500-1".
  const std::string own = run_id + "-";
  auto commands = ReadAll(*c, std::string(kCommandPrefix) + ".>");
  EXPECT_TRUE(commands) << commands.error().message();
  std::map<std::string, int> stored;
  if (commands) {
    for (const auto& m : *commands) {
      for (const auto& [k, v] : m.headers) {
        // The map serves as a set, so a command stored twice under one id counts once in
        // l.commands.
        if (k == "Nats-Msg-Id" && v.rfind(own, 0) == 0) stored[v] = 1;
      }
    }
  }
  l.commands = stored.size();
  auto responses = ReadAll(*c, std::string(kResponsePrefix) + ".>");
  EXPECT_TRUE(responses) << responses.error().message();
  if (responses) {
    for (const auto& m : *responses) {
      std::string id = LastToken(m.subject);
      if (id.rfind(own, 0) == 0) ++l.answers[id];
    }
  }
  // An entry exists only once a response was counted, so n is at least 1: three responses to one
  // command add 2.
  for (const auto& [id, n] : l.answers) l.duplicates += uint64_t(n - 1);
  for (const auto& [id, one] : stored) {
    if (!l.answers.contains(id)) l.unanswered.push_back(id);
  }
  return l;
}

Ledger ReliabilityTest::ReadLedgerOnceAnswered(const std::string& run_id,
                                               std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  Ledger l = ReadLedger(run_id);
  while (!l.unanswered.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    l = ReadLedger(run_id);
  }
  return l;
}

double ReliabilityTest::Metric(int port, const std::string& name) {
  auto answer = HttpGet(port, "/metrics");
  if (!answer || answer->status != 200) return -1;
  std::istringstream in(answer->body);
  std::string line;
  double sum = 0;
  bool seen = false;
  while (std::getline(in, line)) {
    // The space or brace after the name keeps out longer metric names that begin the same way.
    if (line.rfind(name + " ", 0) == 0 || line.rfind(name + "{", 0) == 0) {
      // The value is the text after the last space. Two samples of one name with different labels,
      // valued 3 and 4, give 7.
      sum += std::stod(line.substr(line.rfind(' ') + 1));
      seen = true;
    }
  }
  // `seen` tells a metric that is present and zero from one that is absent.
  return seen ? sum : -1;
}

}  // namespace keystrel::testing
