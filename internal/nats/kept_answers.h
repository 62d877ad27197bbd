// KeptAnswers: the answers of carried-out commands that could not be published, kept so that a
// later delivery of the command publishes the same answer instead of carrying the command out a
// second time.
//
// Where: a JetStream key-value bucket named after the queue group (BucketName), which every
// process of the group reads, so the redelivery finds the answer whichever process it reaches.
// keystrel creates the bucket (Ensure) with the storage and the replicas of the command stream:
// an entry holds what the response stream would have held (a get_secret answer carries its
// value), so it is kept no less safely and no longer than needed. Each entry lives at most the
// bucket's age limit (its TTL) and is deleted once its answer was sent.
//
// An entry is one message of the bucket's stream on "$KV.<bucket>.<key>": the encoded answer as
// its data, and in its headers the subject to publish it to, the response's status (for the log
// line), and a digest of the command message it answers. The key is the command's stream
// sequence; the digest guards against an entry of a command of an earlier stream that had the
// same sequence.
//
// Nothing here is on the path of a command whose answer is published at once: Keep runs only
// after the publication failed, Find only for a command delivered more than once.
//
// Thread-safe. The JetStream context belongs to the Consumer and must outlive this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/nats/responder.h"
#include "runkit/base/context.h"
#include "runkit/base/error.h"

namespace keystrel::nats {

struct JetStreamContext;

// One answer found in the bucket.
struct KeptAnswer {
  Answer answer;
  std::string key;
};

class KeptAnswers {
 public:
  // Entries of `bucket` live `ttl`.
  KeptAnswers(JetStreamContext* js, std::string bucket, std::chrono::seconds ttl);

  // "keystrel-answers-" followed by the queue group's name, with every character a bucket name
  // cannot hold replaced by '_' ("keystrel-answers" for an empty group).
  static std::string BucketName(std::string_view queueGroup);
  // FNV-1a, 64 bits, of a command message's data: what an entry is matched against.
  static uint64_t Digest(std::string_view data);

  // Makes sure the bucket exists, creating it with the storage and replicas of `stream` when
  // it does not. An existing bucket is used as it is. Errors: the JetStream error.
  runkit::Status Ensure(const std::string& stream);

  // Keeps `answer` under `key` for the command whose data has `digest`, creating the bucket
  // from `stream` first when it was not yet made. Tried again after a failure that may pass
  // until `ctx` ends. Errors: "failed to keep the answer: %w".
  runkit::Status Keep(const runkit::Context& ctx, const std::string& stream, const std::string& key,
                      uint64_t digest, const Answer& answer);

  // The answer kept under `key` for the command whose data has `digest`: the answer, nullopt
  // when there is none (no bucket, no entry, or an entry for another command), or an error
  // when the bucket could not be read within `ctx` ("failed to read the kept answers: %w").
  runkit::Result<std::optional<KeptAnswer>> Find(const runkit::Context& ctx, const std::string& key,
                                                 uint64_t digest);

  // Deletes the entry of `kept`; a failure (or one already deleted) is only logged, as the
  // entry ends with the bucket's age limit anyway.
  void Remove(const KeptAnswer& kept);

  const std::string& Bucket() const { return bucket_; }

 private:
  std::string entrySubject(const std::string& key) const;

  JetStreamContext* js_;
  const std::string bucket_;
  const std::string stream_;  // the bucket's stream, "KV_<bucket>"
  const std::chrono::seconds ttl_;
  std::atomic<bool> ensured_{false};
};

}  // namespace keystrel::nats
