#include "internal/nats/puller.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "internal/nats/libnats.h"
#include "runkit/base/integer.h"
#include "runkit/base/log.h"

namespace keystrel::nats {
namespace {

using runkit::Fail;
using runkit::Ok;

// Makes the local wait longer than the request's life on the server (1000 + 1000 = 2000 ms), so an
// expiry status normally arrives before Next gives up.
constexpr std::chrono::milliseconds kNextSlack{1000};
constexpr std::string_view kAckPrefix = "$JS.ACK.";

// The code of a status line's "Status" ("408"), 0 when it holds none.
int StatusCode(std::string_view status) {
  std::optional<uint64_t> code = runkit::ParseUint64(status);
  return code && *code < 1000 ? static_cast<int>(*code) : 0;
}

// A status message of the pull protocol (the codes of puller.h). Only a refusal's description
// tells a deleted consumer, or one that is not a pull consumer, from too many requests waiting.
Puller::Event StatusEvent(natsMsg* msg) {
  std::string_view status = Header(msg, "Status");
  std::string_view description = Header(msg, "Description");
  Puller::Event ev;
  ev.status = StatusCode(status);
  ev.detail = fmt::format("{} {}", status, description);
  ev.what = Puller::What::kEnded;
  if (ev.status == kPullRefused && (description.find("Deleted") != std::string_view::npos ||
                                    description.find("push") != std::string_view::npos)) {
    ev.what = Puller::What::kGone;
  }
  return ev;
}

void Publish(natsConnection* conn, natsMsg* msg, std::string_view data) {
  const char* reply = natsMsg_GetReply(msg);
  if (reply == nullptr || *reply == '\0') return;
  // Not waited for: a lost acknowledgement only means a later redelivery.
  (void)natsConnection_Publish(conn, reply, data.data(), static_cast<int>(data.size()));
}

}  // namespace

runkit::Result<std::unique_ptr<Puller>> Puller::New(natsConnection* conn, const std::string& stream,
                                                    const std::string& consumer,
                                                    std::string_view apiPrefix) {
  natsInbox* raw = nullptr;
  if (natsStatus s = natsInbox_Create(&raw); s != NATS_OK) return Fail(NatsErrorText(s));
  InboxPtr inbox(raw);
  natsSubscription* sub = nullptr;
  if (natsStatus s = natsConnection_SubscribeSync(&sub, conn, inbox.get()); s != NATS_OK) {
    return Fail(NatsErrorText(s));
  }
  // A command waits in the stream, not here: the queue never holds more than was requested.
  return std::unique_ptr<Puller>(
      new Puller(conn, sub, inbox.get(),
                 fmt::format("{}.CONSUMER.MSG.NEXT.{}.{}", apiPrefix, stream, consumer)));
}

Puller::~Puller() {
  natsMsg* msg = nullptr;
  // Drains what is already queued, waiting at most 1 ms for each next message. Statuses carry no
  // reply subject and are just destroyed.
  while (natsSubscription_NextMsg(&msg, sub_, 1) == NATS_OK) {
    if (natsMsg_GetReply(msg) != nullptr) HandBack(conn_, msg, std::chrono::milliseconds(0));
    natsMsg_Destroy(msg);
  }
  if (natsStatus s = natsSubscription_Unsubscribe(sub_); s != NATS_OK) {
    runkit::Logf("Warning: failed to unsubscribe: {}", NatsErrorText(s));
  }
  natsSubscription_Destroy(sub_);
}

runkit::Status Puller::Request() {
  constexpr int64_t kExpiryNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPullExpiry).count();
  // Doubled braces are fmt escapes. With a 1000 ms expiry the body is
  // {"batch":1,"expires":1000000000}.
  static const std::string kBody = fmt::format(R"({{"batch":1,"expires":{}}})", kExpiryNanos);
  natsStatus s = natsConnection_PublishRequest(conn_, next_.c_str(), inbox_.c_str(), kBody.data(),
                                               static_cast<int>(kBody.size()));
  if (s != NATS_OK) return Fail(NatsErrorText(s));
  ++outstanding_;
  return Ok();
}

Puller::Event Puller::Next() {
  while (true) {
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, sub_, (kPullExpiry + kNextSlack).count());
    if (s == NATS_TIMEOUT) {
      outstanding_ = 0;
      return {};
    }
    if (s != NATS_OK) return {.what = What::kBroken, .detail = NatsErrorText(s)};
    const char* reply = natsMsg_GetReply(msg);
    if (reply != nullptr && std::string_view(reply).starts_with(kAckPrefix)) {
      if (outstanding_ > 0) --outstanding_;
      return {.what = What::kMessage, .msg = msg};
    }
    Event ev = StatusEvent(msg);
    natsMsg_Destroy(msg);
    if (ev.status == kPullHeartbeat) continue;
    if (outstanding_ > 0) --outstanding_;
    return ev;
  }
}

void Ack(natsConnection* conn, natsMsg* msg) { Publish(conn, msg, "+ACK"); }

void InProgress(natsConnection* conn, natsMsg* msg) { Publish(conn, msg, "+WPI"); }

void HandBack(natsConnection* conn, natsMsg* msg, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    Publish(conn, msg, "-NAK");
    return;
  }
  // The protocol takes nanoseconds: 250 ms becomes -NAK {"delay":250000000}.
  Publish(conn, msg,
          fmt::format(R"(-NAK {{"delay":{}}})",
                      std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()));
}

}  // namespace keystrel::nats
