/*
 * Builds errors as immutable shared nodes linked by cause; copying an Error copies only the
 * pointer, so copies keep one identity.
 */
#include "runkit/base/error.h"

namespace runkit {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

// The full text is joined here, once, so message() never has to walk the chain.
Error Wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Error::Impl>(
      Error::Impl{std::move(message), std::make_shared<const Error>(cause)}));
}

}  // namespace runkit
