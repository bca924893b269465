/*
 * Implements Context as a tree of shared State nodes: each child registers a weak link in its
 * parent, inherits the earlier deadline and starts cancelled if the parent already is.
 * Cancellation walks down the tree and wakes sleepers through each node's condition variable.
 * Deadlines are never signalled; they are only compared against the steady clock when Err or
 * SleepFor asks.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nimbrel {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)

  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;

  // Swapping the children out under the lock makes a second call return early and lets the
  // recursion run without holding this node's mutex; children already destroyed are skipped.
  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->CancelTree();
    }
  }

  bool IsCanceled() {
    std::lock_guard lock(mu);
    return canceled;
  }
};

namespace {

std::shared_ptr<Context::State> NewChild(
    const std::shared_ptr<Context::State>& parent,
    std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  if (parent) {
    // Keeps the earlier of the two deadlines, e.g. a parent deadline at 10s and an own one at 30s
    // give 10s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      child->deadline = parent->deadline;
    }
    std::unique_lock lock(parent->mu);
    if (parent->canceled) {
      child->canceled = true;
    } else {
      // Drop registrations of children that are gone, so a long-lived parent
      // does not grow without bound.
      std::erase_if(parent->children,
                    [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  return child;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  return Context(NewChild(parent.state_, std::nullopt));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return Context(NewChild(parent.state_, Clock::now() + timeout));
}

void Context::Cancel() const { state_->CancelTree(); }

Status Context::Err() const {
  if (state_->IsCanceled()) return Fail(Error::Canceled());
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Fail(Error::DeadlineExceeded());
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

Status Context::SleepFor(Clock::duration d) const {
  auto wake = Clock::now() + d;
  bool deadline_first = false;
  if (state_->deadline && *state_->deadline < wake) {
    wake = *state_->deadline;
    deadline_first = true;
  }
  std::unique_lock lock(state_->mu);
  // The predicate makes spurious wakeups harmless; only Cancel notifies, so a reached deadline
  // ends the wait through the timeout itself.
  state_->cv.wait_until(lock, wake, [&] { return state_->canceled; });
  if (state_->canceled) return Fail(Error::Canceled());
  if (deadline_first) return Fail(Error::DeadlineExceeded());
  return {};
}

}  // namespace nimbrel
