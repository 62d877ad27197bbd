// baseline-worker: the least a worker on the command path must do, as the benchmarks' limit.
//
//   baseline-worker [--nats URL] [--subject-prefix P] [--queue-group G] [--pull]
//
// For each message it finds the instance identifier in the command's text, publishes a fixed
// response through JetStream to "wf.resp.<instance id>" waiting for the stream's
// acknowledgement, and acknowledges the message. No decoding, no dispatch, no log. Prints
// "ready" on standard output once subscribed; SIGINT or SIGTERM ends it (status 0).
//
// By default it reads the durable push consumer of the queue group (deliver group, explicit
// acknowledgement, keystrel's acknowledgement wait), which the server fills ahead of the
// worker: the least any worker on the broker must do. With --pull it reads the group's durable
// pull consumer as keystrel's Consumer does with one command at a time: one message asked for
// at a time, through keystrel's own Puller, the next one asked for as soon as a message has
// been handled and before its response is published. That is the least a worker must do that
// holds only the command it is handling.
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "internal/nats/puller.h"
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

// Whether `r` (a Status or Result) holds no error; an error goes to standard error after `what`.
template <typename R>
bool Succeeded(const R& r, const char* what) {
  if (!r) std::fprintf(stderr, "baseline-worker: %s: %s\n", what, r.error().message().c_str());
  return bool(r);
}

// Publishes the fixed response to the command in `msg` and waits for the stream's
// acknowledgement.
void Respond(jsCtx* js, natsMsg* msg) {
  std::string_view data(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)));
  std::string subject = "wf.resp." + std::string(InstanceID(data));
  jsPubAck* pa = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&pa, js, subject.c_str(), kFixedResponse,
                            int(sizeof(kFixedResponse) - 1), nullptr, &jerr);
  if (s != NATS_OK)
    std::fprintf(stderr, "baseline-worker: publish: %s\n", NatsErrorText(s).c_str());
  jsPubAck_Destroy(pa);
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Respond(static_cast<jsCtx*>(closure), msg);
  natsMsg_Ack(msg, nullptr);
  natsMsg_Destroy(msg);
}

// The --pull loop, until `stop` is set: one message asked for at a time, the next one asked for
// before the response to this one is published.
void PullLoop(natsConnection* nc, jsCtx* js, keystrel::nats::Puller& puller,
              const std::atomic<bool>& stop) {
  auto ask = [&] {
    if (puller.Outstanding() > 0 || stop.load()) return;
    (void)Succeeded(puller.Request(), "pull");
  };
  ask();
  while (!(stop.load() && puller.Outstanding() == 0)) {
    keystrel::nats::Puller::Event ev = puller.Next();
    if (ev.what == keystrel::nats::Puller::What::kBroken) return;
    if (ev.what != keystrel::nats::Puller::What::kMessage) {
      ask();
      continue;
    }
    if (stop.load()) {
      keystrel::nats::HandBack(nc, ev.msg, std::chrono::milliseconds(0));
    } else {
      ask();
      Respond(js, ev.msg);
      keystrel::nats::Ack(nc, ev.msg);
    }
    natsMsg_Destroy(ev.msg);
  }
}

// The stream that captures `subject`, or an empty name (with the reason on standard error).
std::string StreamOf(const keystrel::nats::JetStreamContext& js, const std::string& subject) {
  auto found = keystrel::nats::FindStream(js, subject);
  return Succeeded(found, subject.c_str()) ? *found : std::string();
}

// The push layout: the durable push consumer of the queue group, a subscription bound to it.
// Returns the subscription, or null.
natsSubscription* SubscribePush(const keystrel::nats::JetStreamContext& js,
                                const std::string& stream, const std::string& subject,
                                const std::string& group, const std::string& durable) {
  if (!Succeeded(keystrel::nats::EnsureGroupConsumer(js, stream, subject, group, durable,
                                                     keystrel::nats::kAckWait),
                 "add consumer")) {
    return nullptr;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.ManualAck = true;
  so.Stream = stream.c_str();
  so.Consumer = durable.c_str();
  so.Config.Durable = durable.c_str();
  so.Queue = group.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (natsStatus s =
          js_Subscribe(&sub, js.js, subject.c_str(), OnMessage, js.js, nullptr, &so, &jerr);
      s != NATS_OK) {
    std::fprintf(stderr, "baseline-worker: subscribe: %s\n", NatsErrorText(s).c_str());
    return nullptr;
  }
  return sub;
}

// keystrel's pull layout: the group's durable pull consumer and a Puller on it, or null.
std::unique_ptr<keystrel::nats::Puller> SubscribePull(const keystrel::nats::JetStreamContext& js,
                                                      const std::string& stream,
                                                      const std::string& subject,
                                                      const std::string& durable) {
  keystrel::nats::PullConsumerSettings settings;
  settings.stream = stream;
  settings.subject = subject;
  settings.durable = durable;
  settings.ackWait = keystrel::nats::kAckWait;
  auto made = keystrel::nats::EnsurePullConsumer(js, settings, runkit::Context::Background());
  if (!Succeeded(made, "add consumer")) return nullptr;
  auto puller = keystrel::nats::Puller::New(js.conn, stream, *made);
  if (!Succeeded(puller, "pull")) return nullptr;
  return std::move(*puller);
}

int Usage() {
  std::fprintf(stderr,
               "usage: baseline-worker [--nats URL] [--subject-prefix P] [--queue-group G] "
               "[--pull]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "nats://127.0.0.1:4222";
  std::string prefix = "wf.cmd.keystrel";
  std::string group = "baseline";
  bool pull = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--pull") {
      pull = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (flag == "--nats") {
      url = value;
    } else if (flag == "--subject-prefix") {
      prefix = value;
    } else if (flag == "--queue-group") {
      group = value;
    } else {
      return Usage();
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
  const keystrel::nats::JetStreamContext ctx{nc, js};
  const std::string stream = StreamOf(ctx, subject);
  if (stream.empty()) return 1;

  natsSubscription* sub = nullptr;
  std::unique_ptr<keystrel::nats::Puller> puller;
  std::atomic<bool> stopping{false};
  std::thread pulling;
  if (pull) {
    puller = SubscribePull(ctx, stream, subject, durable);
    if (puller == nullptr) return 1;
    pulling = std::thread([&] { PullLoop(nc, js, *puller, stopping); });
  } else {
    sub = SubscribePush(ctx, stream, subject, group, durable);
    if (sub == nullptr) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  if (pull) {
    stopping = true;
    pulling.join();
    puller.reset();
  } else {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  natsConnection_FlushTimeout(nc, 1000);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
