// Context: the deadline, cancellation and request-scoped values that travel with every blocking
// call in keystrel (store, Vault, NATS publish, registry, exporter).
//
// A Context is a cheap handle; copies refer to the same node. Cancelling a node cancels every
// context derived from it. A derived deadline is never later than its parent's.
// Thread-safe: any thread may read, wait on or cancel a context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runkit/base/error.h"

namespace runkit {

// The one error value of a cancelled context ("context canceled").
const Error& Canceled();
// The one error value of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // None while the context is live; Canceled() or DeadlineExceeded() once it has ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The effective deadline, if any.
  std::optional<SteadyTime> Deadline() const;

  // Time left before the deadline; std::chrono::nanoseconds::max() without one, zero when past.
  std::chrono::nanoseconds Remaining() const;

  // Blocks until the context ends or `timeout` passes; returns true when the context ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends (forever for a context that can never end).
  void Wait() const;

  // The value stored under `key` by WithValue on this context or an ancestor, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;

  struct Node;   // cancellation state, shared by a context and the value contexts below it
  struct State;  // one link of the parent chain

 private:
  friend class Canceler;
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, SteadyTime);
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<const void>);
  explicit Context(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Cancels the context it was made with (and everything derived from it). Copyable; calling it
// more than once, or after the context ended, does nothing.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;

 private:
  friend std::pair<Context, Canceler> WithDeadline(const Context&, Context::SteadyTime);
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  explicit Canceler(std::shared_ptr<Context::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Context::Node> node_;
};

// Cancels on scope exit: the release of a context "on every path".
class CancelOnExit {
 public:
  explicit CancelOnExit(Canceler c) : c_(std::move(c)) {}
  ~CancelOnExit() { c_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Canceler c_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::SteadyTime deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

}  // namespace runkit
