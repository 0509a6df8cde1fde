// The long-poll registries under real threads: many parallel waiters and a burst of wakes from
// another thread lose no wake and never deadlock; instant messages reach every waiting window of
// the account; an outdated version returns at once.
#include "web/server/long_poll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class long_poll : public ::testing::Test {
public:
  void SetUp() override {
    single_threaded = 0;  // every lock is real from here on
    long_poll_delay_ms = 0;
    long_poll_delay_spread_ms = 3;
  }

  // Waits (bounded) until `n` requests are parked.
  static bool wait_for_waiting(int n) {
    for (int i = 0; i < 20000; i++) {
      if (long_poll_waiting() >= n) return true;
      usleep(1000);
    }
    return false;
  }
};

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

TEST_F(long_poll, parallel_waiters_lose_no_wake) {
  int const waiters = 200, wakes = 1000;
  int const start = call_state_version_now().to_int();
  int const target = start + wakes;
  std::atomic<int> timed_out{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < waiters; t++) {
    threads.emplace_back([&] {
      mutex_guard hold(pbx_mutex);
      str last = str(start, 0);
      while (last.to_int() < target) {
        str now = wait_for_call_state_change(60000, last);
        // A post always comes with a new version: the same one back means the wait timed out.
        if (now == last) timed_out++;
        last = now;
      }
      finished++;
    });
  }
  ASSERT_TRUE(wait_for_waiting(waiters / 4));
  std::thread waker([&] {
    for (int i = 0; i < wakes; i++) {
      mutex_guard hold(pbx_mutex);
      wake_account_state_waiters(i);
      wake_call_state_waiters();
    }
  });
  waker.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), waiters);
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(call_state_version_now().to_int(), target);
  EXPECT_EQ(long_poll_waiting(), 0);
}

TEST_F(long_poll, outdated_version_returns_the_current_one) {
  mutex_guard hold(pbx_mutex);
  wake_call_state_waiters();
  str current = call_state_version_now();
  EXPECT_EQ(wait_for_call_state_change(60000, "stale"), current);
  EXPECT_EQ(wait_for_call_state_change(60000, str()), current);
  // A wait with the current version and no change ends with its time-out, unchanged.
  EXPECT_EQ(wait_for_call_state_change(50, current), current);
}

TEST_F(long_poll, versions_count_every_change) {
  mutex_guard hold(pbx_mutex);
  int before = account_state_version_now().to_int();
  wake_account_state_waiters(12345);  // nobody watches it: the version still advances
  wake_account_state_waiters(12345);
  EXPECT_EQ(account_state_version_now().to_int(), before + 2);
}

TEST_F(long_poll, message_reaches_both_windows_of_an_account) {
  std::string got[3];
  std::vector<std::thread> windows;
  for (int i = 0; i < 3; i++)
    windows.emplace_back([&, i] {
      mutex_guard hold(pbx_mutex);
      got[i] = text(wait_for_im(i < 2 ? 60000 : 300, i < 2 ? 7 : 8));
    });
  ASSERT_TRUE(wait_for_waiting(3));
  {
    mutex_guard hold(pbx_mutex);
    wake_im_waiters(7, "Hello <&> \xc3\xa9");
  }
  for (auto& t : windows) t.join();
  EXPECT_EQ(got[0], "Hello <&> \xc3\xa9");
  EXPECT_EQ(got[1], "Hello <&> \xc3\xa9");
  EXPECT_EQ(got[2], "");  // another account's window times out empty
}

}  // namespace
