// Context: cancellation and deadlines for operations that may wait.
//
// Every operation that touches the network or sleeps takes a `const Context&`
// first. A context is a cheap handle to shared state; copies see the same
// cancellation. A child made with WithCancel/WithTimeout is cancelled when its
// parent is, never the other way round.
//
//   Context ctx = Context::WithTimeout(request_ctx, std::chrono::seconds(90));
//   if (auto st = ctx.SleepFor(200ms); !st) return Fail(st.error());
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace nimbrel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that can be cancelled on its own through Cancel().
  static Context WithCancel(const Context& parent);
  // A child whose deadline is now + timeout (or the parent's, if earlier).
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and every child made from it. Idempotent.
  void Cancel() const;

  // Empty while the context is live; the cancelled or deadline error after.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }

  // The effective deadline (own or inherited), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d`, waking early when the context ends; returns Err() then.
  Status SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel
