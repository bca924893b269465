// Error values and Result<T>, the way every nimbrel operation reports failure.
//
// An Error carries a human-readable message (shown to the user unchanged) and
// a kind, so callers can tell cancellation and deadlines apart from ordinary
// failures. Wrapping puts context in front of the message and keeps the kind.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nimbrel {

class Error {
 public:
  enum class Kind {
    kGeneric,
    kCanceled,          // the caller's context was cancelled
    kDeadlineExceeded,  // the caller's context ran out of time
    kNotFound,          // a named file or entry does not exist
    kTooLarge,          // input over a size limit (request bodies)
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  static Error Canceled() { return Error("context canceled", Kind::kCanceled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", Kind::kDeadlineExceeded);
  }

  // "prefix: message", keeping the inner error's kind.
  Error Wrap(const std::string& prefix) const {
    return Error(prefix + ": " + message_, kind_);
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // True for cancellation and deadline errors.
  bool IsContextError() const {
    return kind_ == Kind::kCanceled || kind_ == Kind::kDeadlineExceeded;
  }

 private:
  std::string message_;
  Kind kind_ = Kind::kGeneric;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace nimbrel
