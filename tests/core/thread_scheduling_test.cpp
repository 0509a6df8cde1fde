#include "core/thread_scheduling.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// The thread that asks runs as a batch thread from then on; the thread that started it keeps
// its own policy.
TEST(serve_after_waker, changes_only_the_calling_thread) {
  int const before = sched_getscheduler(0);
  bool asked = false;
  int policy = -1;
  std::thread serving([&] {
    asked = serve_after_waker();
    policy = sched_getscheduler(0);
  });
  serving.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), before);
}

}  // namespace
