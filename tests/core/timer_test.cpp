#include "core/timer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<int> ran;  // callbacks append their value; touched by one thread at a time
void record(int value) { ran.push_back(value); }
callback recorder(int value) { return callback(&record, value); }

// Runs every due entry; returns how many ran.
int run_all(timeout_queue& queue) {
  int n = 0;
  while (queue.run_first()) n++;
  return n;
}

rtimestamp past() { return rtimestamp(rtimestamp::read_clock() - 1000000); }

class timer_test : public ::testing::Test {
protected:
  void SetUp() override { ran.clear(); }
  timeout_queue queue;
};

TEST_F(timer_test, equal_due_times_run_in_arming_order) {
  timeout t1, t2, t3;
  rtimestamp due = past();
  t1.start_at(queue, due, recorder(1));
  t2.start_at(queue, due, recorder(2));
  t3.start_at(queue, rtimestamp(due.value - 10), recorder(3));
  EXPECT_EQ(run_all(queue), 3);
  EXPECT_EQ(ran, (std::vector<int>{3, 1, 2}));
  // Re-arming the first at the same time puts it behind the second.
  ran.clear();
  t1.start_at(queue, due, recorder(1));
  t2.start_at(queue, due, recorder(2));
  t1.start_at(queue, due, recorder(1));
  EXPECT_EQ(queue.size(), 2);
  EXPECT_EQ(run_all(queue), 2);
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  EXPECT_FALSE(t1.is_armed());
}

// The one taking over runs in the other's place, before a later entry of the same time, and
// the other, idle, runs nothing.
TEST_F(timer_test, take_over_keeps_the_place_and_leaves_the_other_idle) {
  timeout first, second, taker, idle;
  rtimestamp due = past();
  first.start_at(queue, due, recorder(1));
  second.start_at(queue, due, recorder(2));
  taker.start_at(queue, rtimestamp(due.value + 5), recorder(9));
  taker.take_over(first);
  EXPECT_FALSE(first.is_armed());
  EXPECT_TRUE(taker.is_armed());
  EXPECT_EQ(queue.size(), 2);
  first.cancel();
  EXPECT_EQ(queue.size(), 2);
  second.take_over(idle);
  EXPECT_FALSE(second.is_armed());
  EXPECT_EQ(queue.size(), 1);
  second.start_at(queue, due, recorder(2));
  EXPECT_EQ(run_all(queue), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(timer_test, many_entries_keep_due_then_arming_order) {
  std::vector<timeout> timers(500);
  rtimestamp base = past();
  for (int i = 0; i < 500; i++)
    timers[size_t(i)].start_at(queue, rtimestamp(base.value - (i * 7919 % 13)), recorder(i));
  for (int i = 0; i < 500; i += 3) timers[size_t(i)].cancel();
  EXPECT_EQ(run_all(queue), 500 - 167);
  ASSERT_EQ(ran.size(), size_t(500 - 167));
  for (size_t k = 1; k < ran.size(); k++) {
    int a = ran[k - 1], b = ran[k];
    int64_t due_a = -(a * 7919 % 13), due_b = -(b * 7919 % 13);
    EXPECT_TRUE(due_a < due_b || (due_a == due_b && a < b)) << a << " before " << b;
  }
}

TEST_F(timer_test, negative_delay_is_due_at_once) {
  timeout t;
  t.start_in(queue, rtimestamp(-5000000), recorder(7));
  EXPECT_TRUE(queue.run_first());
  EXPECT_EQ(ran, std::vector<int>{7});
}

timeout_queue* self_queue;
timeout* self_timer;
void rearm_self(int value) {
  ran.push_back(value);
  if (value < 3) self_timer->start_in(*self_queue, rtimestamp(), callback(&rearm_self, value + 1));
}

TEST_F(timer_test, callback_rearming_itself_runs_after_entries_already_due) {
  timeout self, other;
  self_queue = &queue;
  self_timer = &self;
  self.start_in(queue, rtimestamp(), callback(&rearm_self, 1));
  other.start_in(queue, rtimestamp(), recorder(100));
  EXPECT_EQ(run_all(queue), 4);
  EXPECT_EQ(ran, (std::vector<int>{1, 100, 2, 3}));
}

TEST_F(timer_test, arming_in_another_queue_moves_the_timer) {
  timeout_queue other;
  timeout t;
  t.start_in(queue, rtimestamp(), recorder(1));
  t.start_in(other, rtimestamp(), recorder(2));
  EXPECT_EQ(queue.size(), 0);
  EXPECT_FALSE(queue.run_first());
  EXPECT_TRUE(other.run_first());
  EXPECT_EQ(ran, std::vector<int>{2});
}

TEST_F(timer_test, destroying_an_armed_timer_removes_it) {
  auto* t = new timeout;
  t->start_in(queue, rtimestamp(), recorder(1));
  timeout keep;
  keep.start_in(queue, rtimestamp(), recorder(2));
  delete t;
  EXPECT_EQ(run_all(queue), 1);
  EXPECT_EQ(ran, std::vector<int>{2});
}

struct owner {
  timeout timer;
};
owner* doomed;
void destroy_owner(int) {
  delete doomed;
  doomed = nullptr;
}

TEST_F(timer_test, callback_may_destroy_the_owner_of_its_timer) {
  doomed = new owner;
  doomed->timer.start_in(queue, rtimestamp(), callback(&destroy_owner, 0));
  EXPECT_TRUE(queue.run_first());
  EXPECT_EQ(doomed, nullptr);
  EXPECT_EQ(queue.size(), 0);
}

TEST_F(timer_test, copies_and_assignments) {
  timeout source;
  rtimestamp due = past();
  source.start_at(queue, due, recorder(1));
  timeout extra;
  extra.start_at(queue, due, recorder(2));
  {
    timeout copy(source);  // behind every entry of that due time
    EXPECT_TRUE(copy.is_armed());
    EXPECT_EQ(queue.size(), 3);
    timeout assigned;
    assigned = source;
    EXPECT_EQ(queue.size(), 4);
    timeout idle;
    assigned = idle;  // cancels, keeps nothing armed
    EXPECT_FALSE(assigned.is_armed());
    assigned = assigned;
    timeout idle_copy(idle);
    EXPECT_FALSE(idle_copy.is_armed());
    source.cancel();
    EXPECT_EQ(run_all(queue), 2);
    EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  }
}

TEST_F(timer_test, time_left_and_expiry_text) {
  timeout t;
  EXPECT_EQ(t.ms_left(), 0);
  EXPECT_EQ(t.seconds_left(), 0);
  EXPECT_TRUE(t.expiry_hex().is_empty());
  t.start_in(queue, rtimestamp::from_ms(10000) + rtimestamp(200000), recorder(1));
  EXPECT_EQ(t.seconds_left(), 10);
  EXPECT_LE(t.ms_left(), 10000);
  EXPECT_GT(t.ms_left(), 9000);
  EXPECT_EQ(t.expiry_hex().length(), 16);
  t.start_at(queue, rtimestamp(rtimestamp::read_clock() - 3000000000), recorder(1));
  EXPECT_LT(t.ms_left(), -2900);
}

// Entries weeks ahead are never run early, whatever the serving thread is told.
TEST_F(timer_test, far_entries_never_run_early) {
  timeout weeks, month;
  weeks.start_in(queue, rtimestamp::from_seconds(21 * 86400), recorder(1));
  month.start_in(queue, rtimestamp::from_seconds(30 * 86400), recorder(2));
  rtimestamp now;
  uint32_t sequence = 0;
  int32_t wait = queue.next_expiry_ms(now, sequence);
  EXPECT_GT(wait, 21 * 86400 * 1000 - 1000);
  EXPECT_EQ(sequence, queue.first_sequence());
  EXPECT_FALSE(queue.run_first());
  weeks.cancel();
  EXPECT_EQ(queue.next_expiry_ms(now, sequence), 0x7fffffff);
  semaphore wake;
  wake.post();  // a wake-up does not make the entry due
  queue.serve_once(wake, nullptr);
  EXPECT_TRUE(month.is_armed());
  EXPECT_TRUE(ran.empty());
}

// An entry armed after the serving thread computed its wait but before it attached its
// semaphore must still wake it.
TEST_F(timer_test, arming_before_the_sleep_is_not_lost) {
  semaphore wake;
  rtimestamp now;
  uint32_t sequence = 0;
  EXPECT_EQ(queue.next_expiry_ms(now, sequence), -1);
  timeout t;
  t.start_in(queue, rtimestamp(), recorder(1));  // no semaphore attached yet
  queue.set_wakeup(wake, 0);
  EXPECT_EQ(wake.wait_ms(0), wait_posted);
  queue.clear_wakeup();
  queue.set_wakeup(wake, queue.first_sequence());  // nothing changed: no post
  EXPECT_EQ(wake.wait_ms(0), wait_timed_out);
  queue.clear_wakeup();
}

std::atomic<bool> stop_serving{false};
semaphore* done_signal;
void signal_done(int) { done_signal->post(); }

// Posts from another thread while the serving thread is going to sleep all run.
TEST_F(timer_test, posts_from_another_thread_run) {
  single_threaded = 0;
  mutex half;
  semaphore done;
  done_signal = &done;
  std::thread server([&] {
    semaphore wake;
    half.lock();
    while (!stop_serving.load()) queue.serve_once(wake, &half);
    half.unlock();
  });
  timeout post;
  for (int i = 0; i < 2000; i++) {
    post.start_in(queue, rtimestamp(), callback(&signal_done, i));
    ASSERT_EQ(done.wait_ms(60000), wait_posted) << "post " << i << " was not run";
  }
  stop_serving.store(true);
  post.start_in(queue, rtimestamp(), callback(&signal_done, 0));
  server.join();
}

// A stop ends a serving loop on an empty queue (whose wait would be an hour), whether the
// post comes before the wait begins or during it.
TEST_F(timer_test, serve_until_ends_on_stop) {
  single_threaded = 0;
  mutex half;
  std::atomic<bool> stop{false};
  semaphore wake;
  semaphore serving;
  std::thread server([&] {
    half.lock();
    serving.post();
    queue.serve_until(wake, &half, stop);
    half.unlock();
  });
  ASSERT_EQ(serving.wait_ms(60000), wait_posted);
  stop.store(true);
  wake.post();
  server.join();
}

// Proof that a wall-clock step cannot stall or hasten a timer: due times are read from the
// monotonic clock, and the serving thread's sleep (semaphore::wait_ms) measures a deadline
// taken from the monotonic clock against a monotonic condition variable. Had the condition run
// on the wall clock, a deadline of "monotonic now + 200 ms" (decades before the wall clock's
// now) would time out at once; had the deadline been taken from the wall clock, the wait would
// last for decades.
TEST(timer_clock, every_wait_runs_on_the_monotonic_clock) {
  rtimestamp_init_clock();
  EXPECT_EQ(rtimestamp_clock_id(), int(CLOCK_MONOTONIC));
  timespec monotonic{}, deadline{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  deadline_after_ms(deadline, 1000);
  int64_t ahead_ns = (int64_t(deadline.tv_sec) - monotonic.tv_sec) * 1000000000 +
                     (deadline.tv_nsec - monotonic.tv_nsec);
  EXPECT_GE(ahead_ns, 1000000000);
  EXPECT_LT(ahead_ns, 60000000000);
  semaphore wake;
  int64_t start = rtimestamp::read_clock();
  EXPECT_EQ(wake.wait_ms(200), wait_timed_out);
  EXPECT_GE(rtimestamp::read_clock() - start, 200000000);
  // A serving pass over an entry 200 ms ahead sleeps on that semaphore and then runs it.
  timeout_queue queue;
  timeout t;
  ran.clear();
  start = rtimestamp::read_clock();
  t.start_in(queue, rtimestamp::from_ms(200), recorder(5));
  for (int i = 0; i < 1000 && ran.empty(); i++) queue.serve_once(wake, nullptr);
  EXPECT_EQ(ran, std::vector<int>{5});
  EXPECT_GE(rtimestamp::read_clock() - start, 200000000);
}

}  // namespace
