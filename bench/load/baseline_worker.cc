// baseline-worker: the least a worker on the command path must do, as the benchmarks' limit.
//
//   baseline-worker [--nats URL] [--subject-prefix P] [--queue-group G]
//
// It sets up the same server-side consumer as keystrel's Consumer (the durable named after the
// queue group, deliver group, explicit acknowledgement, keystrel's acknowledgement wait, a
// subscription bound to it with manual acknowledgement) and, for each message, finds the
// instance identifier in the command's text, publishes a fixed response through JetStream to
// "wf.resp.<instance id>" waiting for the stream's acknowledgement, and acknowledges the
// message. No decoding, no dispatch, no log. Prints "ready" on standard output once subscribed;
// SIGINT or SIGTERM ends it (status 0).
#include <nats/nats.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/nats/nats_error.h"

namespace {

constexpr char kFixedResponse[] =
    R"({"command_id":"","instance_id":"","token_id":"","node_id":"","status":"success",)"
    R"("output_variables":{"echo":"bench"},"processed_at":"2024-05-01T10:00:00Z"})";

using runkit::nats::NatsErrorText;

// The value of the first "instance_id" member of a compact JSON command.
std::string_view InstanceID(std::string_view data) {
  constexpr std::string_view kKey = R"("instance_id":")";
  size_t at = data.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  size_t end = data.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : data.substr(at, end - at);
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* js = static_cast<jsCtx*>(closure);
  std::string_view data(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)));
  std::string subject = "wf.resp." + std::string(InstanceID(data));
  jsPubAck* pa = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&pa, js, subject.c_str(), kFixedResponse,
                            int(sizeof(kFixedResponse) - 1), nullptr, &jerr);
  if (s != NATS_OK)
    std::fprintf(stderr, "baseline-worker: publish: %s\n", NatsErrorText(s).c_str());
  jsPubAck_Destroy(pa);
  natsMsg_Ack(msg, nullptr);
  natsMsg_Destroy(msg);
}

// keystrel's consumer set-up: the shared durable of the queue group, created when missing.
bool EnsureDurable(const keystrel::nats::JetStreamContext& js, const std::string& subject,
                   const std::string& group, const std::string& durable, std::string* stream) {
  auto found = keystrel::nats::FindStream(js, subject);
  if (!found) {
    std::fprintf(stderr, "baseline-worker: %s: %s\n", subject.c_str(),
                 found.error().message().c_str());
    return false;
  }
  *stream = *found;
  auto made = keystrel::nats::EnsureGroupConsumer(js, *stream, subject, group, durable,
                                                  keystrel::nats::kAckWait);
  if (!made) {
    std::fprintf(stderr, "baseline-worker: add consumer: %s\n", made.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "nats://127.0.0.1:4222";
  std::string prefix = "wf.cmd.keystrel";
  std::string group = "baseline";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--nats") {
      url = argv[i + 1];
    } else if (flag == "--subject-prefix") {
      prefix = argv[i + 1];
    } else if (flag == "--queue-group") {
      group = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: baseline-worker [--nats URL] [--subject-prefix P] "
                   "[--queue-group G]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_ConnectTo(&nc, url.c_str()); s != NATS_OK) {
    std::fprintf(stderr, "baseline-worker: connect: %s\n", NatsErrorText(s).c_str());
    return 1;
  }
  if (natsStatus s = natsConnection_JetStream(&js, nc, nullptr); s != NATS_OK) {
    std::fprintf(stderr, "baseline-worker: JetStream: %s\n", NatsErrorText(s).c_str());
    return 1;
  }
  const std::string subject = prefix + ".>";
  const std::string durable = keystrel::nats::Consumer::DurableName(group);
  std::string stream;
  if (!EnsureDurable({nc, js}, subject, group, durable, &stream)) return 1;

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.ManualAck = true;
  so.Stream = stream.c_str();
  so.Consumer = durable.c_str();
  so.Config.Durable = durable.c_str();
  so.Queue = group.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (natsStatus s = js_Subscribe(&sub, js, subject.c_str(), OnMessage, js, nullptr, &so, &jerr);
      s != NATS_OK) {
    std::fprintf(stderr, "baseline-worker: subscribe: %s\n", NatsErrorText(s).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_FlushTimeout(nc, 1000);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
