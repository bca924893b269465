/*
 * Checks Context: cancelling reaches descendants but not ancestors, and a child's deadline is the
 * earlier of its own and its parent's. Err holds a value while the context is live and becomes
 * kCanceled or kDeadlineExceeded once it ends. SleepFor returns early when the context ends.
 */
#include "base/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::Background();
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h);
  // A value in Err means the context is still live.
  EXPECT_TRUE(grandchild.Err().has_value());

  child.Cancel();
  EXPECT_TRUE(root.Err().has_value());
  ASSERT_FALSE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err().error().is(Error::Kind::kCanceled));
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");

  // A child made after its parent ended starts ended.
  EXPECT_TRUE(Context::WithCancel(child).Done());
}

TEST(Context, DeadlineIsInheritedAndReported) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  // The 1h timeout cannot outlast the parent, so the child reports the parent's 20ms deadline and
  // the 10s sleep ends with the deadline error.
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  auto slept = child.SleepFor(10s);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().is(Error::Kind::kDeadlineExceeded));
  EXPECT_EQ(slept.error().message(), "context deadline exceeded");
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  // This copy shares state with ctx, so cancelling it ends ctx and also the child created after
  // the thread started.
  std::thread canceler([parent = ctx] {
    std::this_thread::sleep_for(20ms);
    parent.Cancel();
  });
  Context child = Context::WithCancel(ctx);
  auto slept = child.SleepFor(1h);
  canceler.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().is(Error::Kind::kCanceled));
}

TEST(Context, SleepCompletesWhenLive) {
  EXPECT_TRUE(Context::Background().SleepFor(1ms).has_value());
}

}  // namespace
}  // namespace nimbrel
