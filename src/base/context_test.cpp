/*
 * Tests cancellation and deadlines on Context: cancelling a child reaches its descendants but not
 * its parent, and SleepFor returns early once a deadline passes or another thread cancels.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background().WithCancel();
  auto child = root.ctx.WithCancel();
  auto timed = child.ctx.WithTimeout(1h);
  EXPECT_FALSE(timed.Done());
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(timed.Done());
  // The error is a cancellation rather than a deadline: an ancestor was cancelled long before the
  // one-hour timeout.
  EXPECT_TRUE(timed.Err().IsCanceled());
  EXPECT_FALSE(root.ctx.Done());
  // A context that is not done reports an empty Error, so its message is empty.
  EXPECT_TRUE(root.ctx.Err().Message().empty());
}

TEST(Context, DeadlineAndSleep) {
  auto ctx = Context::Background().WithTimeout(20ms);
  // SleepFor stops at the 20 ms deadline and returns false, far short of the 10 s asked for.
  EXPECT_FALSE(ctx.SleepFor(10s));  // returns at the deadline, not after 10 s
  EXPECT_TRUE(ctx.Err().IsDeadline());

  auto c = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_FALSE(c.ctx.SleepFor(10s));
  t.join();
  // Background is never done, so the sleep runs its full length and returns true.
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace tavrin
