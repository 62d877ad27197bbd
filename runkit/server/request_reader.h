// RequestReader: reads one HTTP/1.1 request at a time from a connection's bytes, as they arrive
// and however they are split, without sockets. The probe server and the Vault stand-in's test
// listener both read their requests with it.
//
// Every byte is looked at a bounded number of times, and the reader keeps only what the request
// needs: the head (request line and header fields) until it has been parsed, and a body only
// when the request's route reads one. A body that no one reads, chunk framing and trailer
// fields are read and dropped as they come, and still count against the request's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runkit::server {

struct HttpRequest {
  std::string Method;                                        // the token as sent, case kept
  std::string Target;                                        // the request target as sent
  std::string Path;                                          // the target's path, percent-decoded
  std::string Query;                                         // the text after "?", as sent
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case, in order
  std::string Body;  // de-chunked; "" when the body was dropped

  // The value of the first header named `name` (any letter case), or "".
  std::string_view Header(std::string_view name) const;
};

// How the answer to a request is framed, from its request line and headers.
struct ResponseFraming {
  bool Head = false;             // HEAD: headers only
  bool Close = false;            // the connection ends after this answer
  bool KeepAliveHeader = false;  // an HTTP/1.0 client asked to keep the connection
};

struct RequestLimits {
  // Blank lines before the request line, the request line and the header fields up to the
  // empty line that ends them; a head over this is refused with 431.
  size_t MaxHeadBytes = 16 * 1024;
  // The whole request as sent: head, body, chunk framing and trailer fields; a request over
  // this is refused with 413 (431 while still in the head), as soon as its framing shows it.
  size_t MaxRequestBytes = 64 * 1024;
};

class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the request is not complete yet: Feed more bytes
    kDone,      // a whole request has been read: TakeRequest
    kFailed,    // the bytes are not a request this reader takes: answer FailStatus and close
  };

  // Decides, once the head has been read, whether the body is kept (true) or dropped.
  using BodyFilter = std::function<bool(const HttpRequest& head)>;

  // Without a filter every body is kept.
  explicit RequestReader(RequestLimits limits = {}, BodyFilter keepsBody = {});

  // Reads `bytes`, the next bytes of the connection. Returns how many it took: all of them
  // while the request needs more, those up to the request's last byte once it is done (the
  // rest belongs to the next request), and none once it is done or failed.
  size_t Feed(std::string_view bytes);

  State state() const { return state_; }
  // After kFailed: the status of the answer (400, 413, 431 or 505).
  int FailStatus() const { return failStatus_; }
  // The bytes of this request taken so far, blank lines before it included.
  size_t Taken() const { return total_; }
  // Whether the head has been read; then AnswerFraming holds.
  bool HeadRead() const { return step_ > Step::kHead; }
  const ResponseFraming& AnswerFraming() const { return framing_; }
  // The head asked for "100 Continue" and the body has not arrived whole yet.
  bool WantsContinue() const;
  // The bytes the reader holds for the request (its head, the body it keeps, the request's
  // fields), for a server's account of its memory.
  size_t Held() const;

  // After kDone: the request. The reader then holds nothing until Reset.
  HttpRequest TakeRequest();
  // Starts on the next request of the same connection, with the same limits and filter.
  void Reset();

 private:
  enum class Step {
    kLeading,    // blank lines before the request line
    kHead,       // request line and header fields
    kLength,     // a body of Content-Length bytes
    kChunkSize,  // a chunk's size line, extensions included
    kChunkData,  // a chunk's bytes
    kChunkEnd,   // the line end after a chunk's bytes
    kTrailers,   // trailer fields up to the empty line
    kEnd,        // done or failed
  };
  enum class Body { kNone, kLength, kChunked };

  size_t feedLeading(std::string_view bytes);
  size_t feedHead(std::string_view bytes);
  size_t feedLength(std::string_view bytes);
  size_t feedChunkSize(std::string_view bytes);
  size_t feedChunkData(std::string_view bytes);
  size_t feedChunkEnd(std::string_view bytes);
  size_t feedTrailers(std::string_view bytes);

  // Whether `n` more bytes fit the request's limit; when not, fails with `status`.
  bool fits(size_t n, int status);
  // Whether `n` more bytes fit the head's limit and the request's; when not, fails with 431.
  bool headFits(size_t n);
  // Whether `c`, the next byte of a trailer line, is wrong there.
  bool badTrailerByte(unsigned char c) const;
  void fail(int status);
  void finish();
  void startBody();
  void chunkSizeLine();

  int parseHead();
  int parseRequestLine(std::string_view line);
  int parseTarget(std::string_view target);
  int parseHeader(std::string_view line);
  int parseFraming();

  RequestLimits limits_;
  BodyFilter filter_;

  State state_ = State::kNeedMore;
  Step step_ = Step::kLeading;
  int failStatus_ = 0;
  size_t total_ = 0;  // bytes of this request taken so far, blank lines before it included

  std::string head_;      // the head as sent, until it has been parsed
  size_t lineStart_ = 0;  // where head_'s current line begins
  std::string line_;      // a chunk size line so far
  bool http10_ = false;
  bool wantsContinue_ = false;
  bool keepsBody_ = true;
  Body body_ = Body::kNone;
  uint64_t left_ = 0;  // body or chunk bytes still to come

  // The trailer line so far: how long it is, whether its name has ended (":" seen), and
  // whether its last byte was a CR, which only a LF may follow.
  size_t trailerLength_ = 0;
  bool trailerValue_ = false;
  bool sawCR_ = false;

  ResponseFraming framing_;
  HttpRequest request_;
  size_t headerBytes_ = 0;  // the names and values of request_.Headers
};

}  // namespace runkit::server
