/*
 * Holds the process-wide propagator in a shared pointer that setter and getter touch only under
 * one mutex.
 */
#include "runkit/base/propagation.h"

#include <mutex>

namespace runkit {
namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
  void Inject(const Context&, TextMapCarrier&) const override {}
};

std::mutex& PropagatorMutex() {
  static std::mutex mu;
  return mu;
}

// Built on first use, with the no-op already in place, so a get before any set works.
std::shared_ptr<TextMapPropagator>& Installed() {
  static std::shared_ptr<TextMapPropagator> installed = std::make_shared<NoopPropagator>();
  return installed;
}

}  // namespace

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> propagator) {
  if (propagator == nullptr) propagator = std::make_shared<NoopPropagator>();
  std::lock_guard lock(PropagatorMutex());
  Installed() = std::move(propagator);
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lock(PropagatorMutex());
  // The returned copy keeps this propagator alive even if another is installed meanwhile.
  return Installed();
}

}  // namespace runkit
