// Locks before threads start, semaphores and callbacks. The process stays single-threaded for
// `mutex` here: the semaphore tests start helper threads, which is fine because a semaphore
// always locks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/lock.h"

namespace {

std::string trace;

void f1() { trace += "f1;"; }
int f2(str const& a) {
  trace += "f2:" + std::string(a.peek(), a.length()) + ";";
  return 1;
}
void f3(int v) { trace += "f3:" + std::to_string(v) + ";"; }
void f4(str const& a, str const& b) {
  trace +=
      "f4:" + std::string(a.peek(), a.length()) + "," + std::string(b.peek(), b.length()) + ";";
}
bool f5(str const& a, int v) {
  trace += "f5:" + std::string(a.peek(), a.length()) + "," + std::to_string(v) + ";";
  return true;
}
void f6(str const& a, str const& b, str const& c) {
  trace += "f6:" + std::string(a.peek(), a.length()) + std::string(b.peek(), b.length()) +
           std::string(c.peek(), c.length()) + ";";
}

}  // namespace

TEST(lock, mutex_does_nothing_while_single_threaded) {
  ASSERT_TRUE(single_threaded);
  mutex m;
  m.lock();
  m.lock();  // would deadlock if it locked
  m.unlock();
  m.unlock();
  m.unlock();  // unlock without lock: no effect
  SUCCEED();
}

// Threads that share a counter under the lock lose no increment, for both kinds of mutex;
// once they are done the lock counts nobody as waiting, so the next unlock makes no wake call.
TEST(lock, mutex_excludes_and_counts_its_waiters_out) {
  for (bool adaptive : {false, true}) {
    mutex plain;
    mutex spinning(mutex::adaptive);
    mutex& m = adaptive ? spinning : plain;
    single_threaded = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&] {
        for (int k = 0; k < 20000; k++) {
          mutex_guard hold(m);
          counter++;
        }
      });
    for (auto& t : threads) t.join();
    single_threaded = 1;
    EXPECT_EQ(counter, 4L * 20000) << adaptive;
#ifndef VELMORA_POSIX_MUTEX
    EXPECT_EQ(m.word, 0u) << adaptive;
#endif
  }
}

// try_lock takes a free lock and refuses a held one without waiting.
TEST(lock, try_lock_takes_only_a_free_lock) {
  mutex m;
  single_threaded = 0;
  ASSERT_TRUE(m.try_lock());
  bool other_got = true;
  std::thread other([&] { other_got = m.try_lock(); });
  other.join();
  EXPECT_FALSE(other_got);
  m.unlock();
  std::thread again([&] {
    other_got = m.try_lock();
    if (other_got) m.unlock();
  });
  again.join();
  EXPECT_TRUE(other_got);
  single_threaded = 1;
}

TEST(lock, semaphore_counts_posts) {
  semaphore s;
  EXPECT_EQ(s.wait_ms(0), wait_timed_out);
  s.post();
  EXPECT_EQ(s.wait_ms(0), wait_posted);
  s.post();
  s.post();
  s.post();
  EXPECT_EQ(s.wait(), wait_posted);
  EXPECT_EQ(s.wait_ms(0), wait_posted);
  EXPECT_EQ(s.wait_ms(5), wait_posted);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.wait_ms(1), wait_timed_out);
}

TEST(lock, semaphore_wakes_on_a_post_from_another_thread) {
  semaphore s;
  std::thread poster([&] { s.post(); });
  // Generous bound: only a broken wake-up would need it.
  EXPECT_EQ(s.wait_ms(60000), wait_posted);
  poster.join();
  std::thread later([&] { s.post(); });
  EXPECT_EQ(s.wait(), wait_posted);
  later.join();
}

// A waiter may destroy its semaphore as soon as its wait returns, while the thread that posted
// is still inside post: post must not touch the semaphore after the post is counted (the
// address sanitizer reports any access to the freed block).
TEST(lock, a_waiter_may_free_its_semaphore_as_soon_as_it_is_posted) {
  std::atomic<semaphore*> current{nullptr};
  std::atomic<bool> done{false};
  std::thread poster([&] {
    while (!done.load()) {
      semaphore* s = current.exchange(nullptr);
      if (s != nullptr) s->post();
    }
  });
  for (int i = 0; i < 2000; i++) {
    auto* s = new semaphore;
    current.store(s);
    EXPECT_EQ(s->wait(), wait_posted);
    delete s;
  }
  done = true;
  poster.join();
}

// Several waiters on one semaphore each take exactly one of the posts.
TEST(lock, every_post_wakes_one_of_several_waiters) {
  semaphore s;
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++)
    waiters.emplace_back([&] {
      for (int k = 0; k < 500; k++) {
        // Generous bound: only a lost wake-up would need it.
        if (s.wait_ms(60000) == wait_posted) taken++;
      }
    });
  for (int k = 0; k < 2000; k++) s.post();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), 2000);
  EXPECT_EQ(s.wait_ms(0), wait_timed_out);
}

TEST(lock, deadline_normalises_nanoseconds) {
  timespec now, d;
  clock_gettime(CLOCK_MONOTONIC, &now);
  deadline_after_ms(d, 1999);
  EXPECT_GE(d.tv_nsec, 0);
  EXPECT_LE(d.tv_nsec, 999999999);
  EXPECT_GE(d.tv_sec, now.tv_sec + 1);
  deadline_after_ms(d, -1);  // unsigned: about 49.7 days
  EXPECT_GE(d.tv_sec, now.tv_sec + 4294967);
}

TEST(lock, callbacks_run_with_their_arguments_in_order) {
  trace.clear();
  callback(f1).run();
  callback(f2, str("a")).run();
  callback(f3, 7).run();
  callback(f4, str("a"), str("b")).run();
  callback(f5, str("x"), -3).run();
  callback(f6, str("1"), str("2"), str("3")).run();
  EXPECT_EQ(trace, "f1;f2:a;f3:7;f4:a,b;f5:x,-3;f6:123;");
}

TEST(lock, callbacks_of_unknown_kind_or_without_function_do_nothing) {
  trace.clear();
  callback none;
  none.run();
  callback c(f1);
  c.kind = 0;
  c.run();
  c.kind = 7;
  c.run();
  EXPECT_EQ(trace, "");
}

TEST(lock, callback_count_follows_copies) {
  int32_t before = callback_objects.load();
  {
    callback a(f3, 1);
    EXPECT_EQ(callback_objects.load(), before + 1);
    callback b(a);
    EXPECT_EQ(callback_objects.load(), before + 2);
    callback d(f1);
    d = a;
    d = d;
    EXPECT_EQ(callback_objects.load(), before + 3);
    trace.clear();
    d.run();
    EXPECT_EQ(trace, "f3:1;");
  }
  EXPECT_EQ(callback_objects.load(), before);
}

#ifndef NDEBUG
// Debug builds check the owner: a caller without the lock ends the process, naming itself; the
// holder passes, and so does everyone while the process is single-threaded.
TEST(lock, assert_locked_checks_the_owner_once_threads_run) {
  mutex m;
  assert_locked(m, "before threads");  // single-threaded: nothing locks, every call passes
  single_threaded = 0;
  m.lock();
  assert_locked(m, "holder");
  bool other_passed = false;
  std::thread other([&] {
    EXPECT_DEATH(assert_locked(m, "other_thread_caller"), "other_thread_caller");
    other_passed = true;
  });
  other.join();
  m.unlock();
  EXPECT_DEATH(assert_locked(m, "after_unlock_caller"), "after_unlock_caller");
  single_threaded = 1;
  EXPECT_TRUE(other_passed);
}
#endif
