// Puller: one line of pull requests against a JetStream pull consumer, read on a subscription of
// its own (a fresh inbox of the connection).
//
// Each request asks for one message and ends with that message, or with the server's "request
// timeout" status once kPullExpiry has passed without one. The owner decides when to ask again,
// so the server never hands this puller more than the owner has asked for. The library's own
// fetch call is not used because it waits for its request to be answered before it returns: a
// request sent while the owner is still busy with the previous message cannot be had with it.
//
// Acknowledgements are sent with Ack, InProgress and HandBack: the JetStream acknowledgement
// protocol ("+ACK", "+WPI", "-NAK" with an optional delay) published to the message's reply
// subject without waiting for the server. (The library's own acknowledgement calls accept only
// messages of its own JetStream subscriptions.)
//
// Thread-compatible: one thread drives a Puller. The connection must outlive it.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace keystrel::nats {

// How long one pull request waits on the server for a message.
inline constexpr std::chrono::milliseconds kPullExpiry{1000};

// Status codes the server ends a pull request with: kPullExpired once kPullExpiry passed
// without a message, kPullRefused when it refuses the request (too many requests waiting, or
// the consumer was deleted or is not a pull consumer). Any other code (404: nothing to
// deliver) ends a request as an expiry does. kPullHeartbeat, a heartbeat that no request here
// asks for, ends none: Next skips it.
inline constexpr int kPullHeartbeat = 100;
inline constexpr int kPullExpired = 408;
inline constexpr int kPullRefused = 409;

class Puller {
 public:
  // Subscribes to a new inbox for the messages of `consumer` of `stream`, whose JetStream API
  // subjects start with `apiPrefix` ("$JS.<domain>.API" in another JetStream domain).
  static runkit::Result<std::unique_ptr<Puller>> New(natsConnection* conn,
                                                     const std::string& stream,
                                                     const std::string& consumer,
                                                     std::string_view apiPrefix = "$JS.API");
  // Unsubscribes; a failure is logged as "Warning: failed to unsubscribe: %v". Messages that
  // arrived and were not taken with Next are handed back at once.
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Asks the server for one message. Fails only when the connection is closed.
  runkit::Status Request();
  // Requests sent and not yet ended by a message or a status.
  int Outstanding() const { return outstanding_; }

  enum class What {
    kMessage,  // a delivered message, now the caller's (natsMsg_Destroy it)
    kEnded,    // a request ended without a message (expired, or refused for now)
    kGone,     // the server says the consumer no longer exists
    kSilent,   // nothing within the wait: requests in flight are taken as ended
    kBroken,   // the subscription or the connection is closed
  };
  struct Event {
    What what = What::kSilent;
    natsMsg* msg = nullptr;
    // The status code of the server's status message that ended a request (kEnded, kGone), 0
    // without one (a message, a silence, a broken subscription, or a status line without a
    // readable code).
    int status = 0;
    std::string detail;  // the status or error text, when there is one
  };
  // Waits, up to kPullExpiry and a second of slack, for the next thing the server sends.
  Event Next();

 private:
  Puller(natsConnection* conn, natsSubscription* sub, std::string inbox, std::string nextSubject)
      : conn_(conn), sub_(sub), inbox_(std::move(inbox)), next_(std::move(nextSubject)) {}

  natsConnection* conn_;
  natsSubscription* sub_;
  const std::string inbox_;
  const std::string next_;  // the consumer's next-message API subject
  int outstanding_ = 0;
};

// Acknowledges `msg` (a message from a Puller), without waiting for the server.
void Ack(natsConnection* conn, natsMsg* msg);
// Tells the server that `msg` is still being worked on ("+WPI"), so that its acknowledgement
// wait starts again, without waiting.
void InProgress(natsConnection* conn, natsMsg* msg);
// Asks the server to deliver `msg` again after `delay` (at once when zero), without waiting.
void HandBack(natsConnection* conn, natsMsg* msg, std::chrono::milliseconds delay);

}  // namespace keystrel::nats
