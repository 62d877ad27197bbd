// Error values and results: the one failure vocabulary of keystrel.
//
// An Error is a message with an optional cause. Wrap("failed to subscribe", cause) gives an
// error whose message is "failed to subscribe: <cause message>" and whose cause is `cause`, so
// callers can still ask whether a particular error lies anywhere in the chain (Is).
// Copies of an Error share identity: Is compares identity, not text.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace runkit {

class Error {
 public:
  // A new error with `message` and no cause.
  explicit Error(std::string message);

  // The full message, causes included ("context: cause: ...").
  const std::string& message() const { return impl_->message; }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return impl_->cause.get(); }

  // True when `target` is this error or any error in its cause chain (by identity).
  bool Is(const Error& target) const;

  friend Error Wrap(std::string_view context, const Error& cause);

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "context: <cause message>", keeping `cause` reachable through cause() and Is().
Error Wrap(std::string_view context, const Error& cause);

// An error whose message is formatted with fmt.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value of T, or the Error that kept it from being made. [[nodiscard]]: a call whose result
// is dropped is a warning (an error with KEYSTREL_WERROR), so no failure goes unseen; where
// dropping one is right, the call says so with a cast to void and a comment why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // What the monadic members (and_then, transform, ...) give back.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
// Success without a value, or the Error.
using Status = Result<void>;

// Shorthand for returning a failure from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace runkit
