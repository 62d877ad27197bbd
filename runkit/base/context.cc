#include "runkit/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace runkit {

struct Context::Node {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  // Weak, so a parent does not keep finished children alive; Adopt clears out expired entries.
  std::vector<std::weak_ptr<Node>> children;

  void Cancel(const Error& e) {
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard lock(mu);
      // The first error stays; a later cancel returns here.
      if (err) return;
      err = e;
      // Taking the list out lets the children be cancelled after the lock is released, so this
      // walk holds one node's mutex at a time.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->Cancel(e);
    }
  }

  // Registers `child` so that cancelling this node cancels it; cancels it at once when this
  // node has already ended.
  void Adopt(const std::shared_ptr<Node>& child) {
    std::optional<Error> ended;
    {
      std::lock_guard lock(mu);
      if (err) {
        ended = err;
      } else {
        // Long-lived parents see many short-lived children; drop the dead ones now and then.
        if (children.size() >= 16 && (children.size() & (children.size() - 1)) == 0) {
          // Runs when the list has 16, 32, 64 and so on entries, which keeps the average cost of
          // adding a child small.
          std::erase_if(children, [](const auto& w) { return w.expired(); });
        }
        children.push_back(child);
      }
    }
    if (ended) child->Cancel(*ended);
  }

  std::optional<Error> Check() {
    std::lock_guard lock(mu);
    if (err) return err;
    // A passed deadline is reported but not stored in `err`, and a cancel already recorded takes
    // precedence.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return DeadlineExceeded();
    return std::nullopt;
  }
};

struct Context::State {
  std::shared_ptr<const State> parent;
  std::shared_ptr<Node> node;  // nullptr: can never end
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

const Error& Canceled() {
  static const Error kCanceled("context canceled");
  return kCanceled;
}

const Error& DeadlineExceeded() {
  static const Error kDeadlineExceeded("context deadline exceeded");
  return kDeadlineExceeded;
}

Context Context::Background() {
  static const std::shared_ptr<const State> kRoot = std::make_shared<const State>();
  return Context(kRoot);
}

std::optional<Error> Context::Err() const {
  if (!state_->node) return std::nullopt;
  return state_->node->Check();
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  if (!state_->node) return std::nullopt;
  std::lock_guard lock(state_->node->mu);
  return state_->node->deadline;
}

std::chrono::nanoseconds Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::chrono::nanoseconds::max();
  auto left = *d - std::chrono::steady_clock::now();
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  Node* node = state_->node.get();
  if (node == nullptr) {
    // A context that never ends: just let the time pass.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [] { return false; });
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  // Huge timeouts become "no limit", since adding them to now could overflow: the 200 years from
  // Wait are about 6.3e18 ns, and the 64-bit maximum is about 9.2e18.
  auto until = timeout >= std::chrono::hours(24 * 365 * 100) ? SteadyTime::max() : now + timeout;
  std::unique_lock lock(node->mu);
  for (;;) {
    if (node->err) return true;
    auto limit = until;
    if (node->deadline && *node->deadline < limit) limit = *node->deadline;
    if (std::chrono::steady_clock::now() >= limit) break;
    if (limit == SteadyTime::max()) {
      node->cv.wait(lock);
    } else {
      node->cv.wait_until(lock, limit);
    }
  }
  // Reached once the limit has passed: true if the deadline is over, false if only the timeout ran
  // out.
  return node->deadline && std::chrono::steady_clock::now() >= *node->deadline;
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24 * 365 * 200))) {
  }
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest link wins, so a derived value hides an ancestor's. Links from WithCancel have a
    // null key, which the second test keeps from matching.
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

void Canceler::operator()() const {
  if (node_) node_->Cancel(Canceled());
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  auto node = std::make_shared<Context::Node>();
  auto parentDeadline = parent.Deadline();
  node->deadline = parentDeadline ? std::min(*parentDeadline, deadline) : deadline;
  if (parent.state_->node) parent.state_->node->Adopt(node);
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->node = node;
  return {Context(std::move(state)), Canceler(node)};
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->deadline = parent.Deadline();
  if (parent.state_->node) parent.state_->node->Adopt(node);
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->node = node;
  return {Context(std::move(state)), Canceler(node)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  // With the node shared, cancelling the parent ends this context too, and no registration is
  // needed.
  state->node = parent.state_->node;
  state->key = key;
  state->value = std::move(value);
  return Context(std::move(state));
}

}  // namespace runkit
