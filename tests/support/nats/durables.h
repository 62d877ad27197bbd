// The group's durable consumers as tests see them: a process of an earlier release bound to the
// group's push durable, and a look at any consumer's configuration and state.
//
// Header-only; a test that includes it links internal_nats (for the push layout of
// EnsureGroupConsumer) and libnats.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/nats/consumer.h"
#include "internal/nats/group_consumer.h"
#include "internal/nats/libnats.h"
#include "tests/support/wait.h"

namespace keystrel::testing {

// A process of an earlier release: bound to `group`'s push durable (created, when missing, as
// those releases created it) with manual acknowledgement, it holds what it is pushed until the
// test acknowledges it.
class EarlierRelease {
 public:
  static std::unique_ptr<EarlierRelease> Start(const std::string& url, const std::string& stream,
                                               const std::string& subject,
                                               const std::string& group) {
    auto p = std::unique_ptr<EarlierRelease>(new EarlierRelease);
    EXPECT_EQ(natsConnection_ConnectTo(&p->nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&p->js_, p->nc_, nullptr), NATS_OK);
    const std::string durable = nats::Consumer::DurableName(group);
    auto made = nats::EnsureGroupConsumer(nats::JetStreamContext{p->nc_, p->js_}, stream, subject,
                                          group, durable, nats::kAckWait);
    EXPECT_TRUE(made) << made.error().message();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.ManualAck = true;
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    so.Config.Durable = durable.c_str();
    so.Queue = group.c_str();
    jsErrCode jerr = static_cast<jsErrCode>(0);
    EXPECT_EQ(
        js_Subscribe(&p->sub_, p->js_, subject.c_str(), OnMessage, p.get(), nullptr, &so, &jerr),
        NATS_OK);
    return p;
  }
  ~EarlierRelease() {
    Die();
    std::lock_guard lock(mu_);
    for (natsMsg* m : held_) natsMsg_Destroy(m);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  EarlierRelease(const EarlierRelease&) = delete;
  EarlierRelease& operator=(const EarlierRelease&) = delete;

  // Waits (bounded by kWait) until it was pushed `n` messages.
  bool WaitPushed(size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (Pushed() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  size_t Pushed() {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  // Acknowledges the held messages at these positions (0 = the first pushed), synchronously.
  void Ack(std::initializer_list<size_t> positions) {
    std::lock_guard lock(mu_);
    for (size_t i : positions) EXPECT_EQ(natsMsg_AckSync(held_.at(i), nullptr, nullptr), NATS_OK);
  }
  // Acknowledges the first `n` messages pushed, in order, synchronously.
  void AckFirst(size_t n) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(natsMsg_AckSync(held_.at(i), nullptr, nullptr), NATS_OK);
    }
  }
  // Ends without acknowledging what it still holds (its subscription goes, the durable stays).
  void Die() {
    if (sub_ == nullptr) return;
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }

 private:
  EarlierRelease() = default;
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<EarlierRelease*>(closure);
    std::lock_guard lock(self->mu_);
    self->held_.push_back(msg);
    ++self->pushed_;
  }

  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::deque<natsMsg*> held_;
  size_t pushed_ = 0;
};

// A consumer's configuration and state as the server reports them.
struct ConsumerView {
  bool pull = false;
  uint64_t start = 0;       // 1 for delivery of every message, the sequence for one from a sequence
  uint64_t ackFloor = 0;    // stream sequence
  uint64_t numPending = 0;  // messages not delivered yet
  int64_t numAckPending = 0;
  int64_t maxAckPending = 0;
  uint64_t rateLimit = 0;
  int64_t maxWaiting = 0;
  int64_t numWaiting = 0;
  std::chrono::nanoseconds ackWait{0};
  std::string description;
};

// A connection of its own, as another process has.
class JetStreamConnection {
 public:
  explicit JetStreamConnection(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~JetStreamConnection() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  JetStreamConnection(const JetStreamConnection&) = delete;
  JetStreamConnection& operator=(const JetStreamConnection&) = delete;

  nats::JetStreamContext Context() const { return nats::JetStreamContext{nc_, js_}; }
  natsConnection* conn() const { return nc_; }
  jsCtx* js() const { return js_; }

  // The consumer as the server reports it; none when it does not exist (or cannot be read).
  std::optional<ConsumerView> Look(const std::string& stream, const std::string& name) const {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, stream.c_str(), name.c_str(), nullptr, nullptr) != NATS_OK) {
      return std::nullopt;
    }
    const jsConsumerConfig& c = *ci->Config;
    ConsumerView v;
    v.pull = c.DeliverSubject == nullptr || *c.DeliverSubject == '\0';
    v.start = c.DeliverPolicy == js_DeliverAll               ? 1
              : c.DeliverPolicy == js_DeliverByStartSequence ? c.OptStartSeq
                                                             : 0;
    v.ackFloor = ci->AckFloor.Stream;
    v.numPending = ci->NumPending;
    v.numAckPending = ci->NumAckPending;
    v.maxAckPending = c.MaxAckPending;
    v.rateLimit = c.RateLimit;
    v.maxWaiting = c.MaxWaiting;
    v.numWaiting = ci->NumWaiting;
    v.ackWait = std::chrono::nanoseconds(c.AckWait);
    v.description = c.Description == nullptr ? "" : c.Description;
    jsConsumerInfo_Destroy(ci);
    return v;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace keystrel::testing
