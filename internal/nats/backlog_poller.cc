#include "internal/nats/backlog_poller.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

uint64_t Count(int64_t n) { return n > 0 ? uint64_t(n) : 0; }

}  // namespace

runkit::Result<ConsumerBacklog> ReadBacklog(const JetStreamContext& js, const std::string& stream,
                                            const std::string& durable) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = std::chrono::duration_cast<std::chrono::milliseconds>(kBacklogLookupWait).count();
  jsConsumerInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&raw, js.js, stream.c_str(), durable.c_str(), &o, &jerr);
  ConsumerInfoPtr info(raw);
  if (s != NATS_OK) return runkit::Fail(NatsErrorText(s));
  return ConsumerBacklog{.pending = info->NumPending,
                         .ackPending = Count(info->NumAckPending),
                         .redelivered = Count(info->NumRedelivered),
                         .waiting = Count(info->NumWaiting)};
}

BacklogPoller::BacklogPoller(const JetStreamContext& js, std::string subject, std::string durable,
                             std::chrono::milliseconds interval,
                             std::function<void(const ConsumerBacklog&)> report)
    : js_(js),
      subject_(std::move(subject)),
      durable_(std::move(durable)),
      interval_(interval),
      report_(std::move(report)),
      done_(runkit::Context::Background()) {
  std::tie(done_, stop_) = runkit::WithCancel(runkit::Context::Background());
  thread_ = std::thread([this] { run(); });
}

BacklogPoller::~BacklogPoller() {
  stop_();
  thread_.join();
}

bool BacklogPoller::readOnce(std::string& stream) {
  runkit::Result<ConsumerBacklog> reading = runkit::Fail("no reading");
  if (stream.empty()) {
    auto found = FindStream(js_, subject_);
    if (!found) {
      reading = runkit::Fail(found.error());
    } else {
      stream = *found;
    }
  }
  if (!stream.empty()) reading = ReadBacklog(js_, stream, durable_);
  if (reading) {
    report_(*reading);
    return true;
  }
  stream.clear();  // it may have been deleted and made again under another name
  if (reported_ && !failing_) {
    runkit::Logf("Reading consumer {} failed, its backlog metrics keep their last values: {}",
                 durable_, reading.error().message());
  }
  return false;
}

void BacklogPoller::run() {
  std::string stream;
  while (!done_.Done()) {
    const bool ok = readOnce(stream);
    reported_ = reported_ || ok;
    failing_ = !ok;
    if (done_.WaitFor(ok ? interval_
                         : std::min<std::chrono::milliseconds>(interval_, kBacklogRetryInterval))) {
      return;
    }
  }
}

}  // namespace keystrel::nats
