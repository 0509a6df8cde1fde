// Strings shared across threads: copies, substrings, appends and destruction racing on the
// same rings. Run under AddressSanitizer with the other tests and, built separately, under
// ThreadSanitizer by script/test. Bounded: a fixed number of operations per thread.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "core/str_format.h"

namespace {

constexpr int slot_count = 8;
constexpr int thread_count = 6;
constexpr int steps_per_thread = 20000;

std::mutex slots_mutex;  // guards slots: the test's own hand-over between threads
str slots[slot_count];

// Every value in a slot is one byte repeated: a torn copy or a write through a shared block
// shows up as a mixed value.
bool uniform(str const& s) {
  char const* d = s.peek();
  for (int32_t i = 1; i < s.length(); i++)
    if (d[i] != d[0]) return false;
  return true;
}

str take(int i) {
  std::lock_guard<std::mutex> g(slots_mutex);
  return slots[i];
}

void put(int i, str const& v) {
  std::lock_guard<std::mutex> g(slots_mutex);
  slots[i] = v;
}

void worker(int id, std::atomic<int>& failures) {
  std::mt19937 rng(static_cast<unsigned>(id * 7919 + 1));
  char own = static_cast<char>('a' + id);
  std::vector<str> kept;
  for (int step = 0; step < steps_per_thread; step++) {
    int slot = static_cast<int>(rng() % slot_count);
    str got = take(slot);
    if (!uniform(got)) failures++;
    switch (rng() % 6) {
      case 0: {  // append own bytes to a shared copy, keep only them, hand it over
        int32_t before = got.length();
        str mine(got);
        for (int k = 0; k < 1 + static_cast<int>(rng() % 60); k++) mine.append_char(own);
        if (got.length() != before || !uniform(got)) failures++;
        str tail = mine.substr_from(before);
        if (!uniform(tail) || tail.char_at(0) != own) failures++;
        put(slot, tail);
        break;
      }
      case 1: {  // substrings kept for a while
        if (got.length() > 2) kept.push_back(got.substr(1, got.length() - 2));
        if (kept.size() > 20) kept.erase(kept.begin());
        break;
      }
      case 2: {  // a terminated copy and a formatted text
        str c(got);
        char const* p = c.c_str();
        if (static_cast<int32_t>(strlen(p)) != got.length()) failures++;
        str f = str_format("%d:%s", id, got);
        if (f.length() != got.length() + 2) failures++;
        break;
      }
      case 3: {  // grow a large value out of shared pieces, then drop it
        str big;
        for (int k = 0; k < 40; k++) big += got;
        if (big.length() != got.length() * 40 || !uniform(big)) failures++;
        put(slot, big.left(static_cast<int32_t>(rng() % 3000)));
        break;
      }
      case 4: kept.clear(); break;
      case 5: {  // write in place into a private copy
        str w(got);
        if (w.length() > 0) {
          w.writable_data()[0] = own;
          if (got.length() > 1 && got.char_at(0) != got.char_at(1)) failures++;
        }
        break;
      }
    }
  }
  for (auto const& k : kept)
    if (!uniform(k)) failures++;
}

}  // namespace

TEST(str_stress, threads_share_rings_without_corruption) {
  for (int i = 0; i < slot_count; i++) slots[i] = str('x', 10 + i);
  single_threaded = 0;  // every mutex locks from here on
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; t++) threads.emplace_back(worker, t, std::ref(failures));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto const& s : slots) EXPECT_TRUE(uniform(s));
  for (auto& s : slots) s.reset();
}

// Two handles of one block on two threads, dropped at the same moment: whichever leaves second
// finds itself alone without the lock and frees the block while the other may still be
// unlinking. The handles live in memory that is reused at once. The waits yield: with more
// threads than cores (the test runs beside others), a thread that only spins holds the core
// that the one it waits for needs, for a whole time slice each round.
TEST(str_stress, the_last_two_handles_of_a_block_leave_together) {
  single_threaded = 0;
  constexpr int rounds = 4000;
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  str* pair[2] = {nullptr, nullptr};
  auto leave = [&](int side) {
    for (int r = 0; r < rounds; r++) {
      while (ready.load(std::memory_order_acquire) <= r * 2 + side) std::this_thread::yield();
      delete pair[side];
      done.fetch_add(1, std::memory_order_release);
    }
  };
  std::thread left(leave, 0), right(leave, 1);
  for (int r = 0; r < rounds; r++) {
    pair[0] = new str(static_cast<char>('a' + r % 26), 1 + r % 300);
    pair[1] = new str(*pair[0]);
    ready.store(r * 2 + 2, std::memory_order_release);
    while (done.load(std::memory_order_acquire) < (r + 1) * 2) std::this_thread::yield();
  }
  left.join();
  right.join();
}

// Blocks made on one thread and dropped on another must come back to the maker: what a thread
// keeps for itself is bounded, and a thread that ends hands everything back (each round's
// dropper is a new thread).
TEST(str_stress, blocks_dropped_on_another_thread_are_reused) {
  single_threaded = 0;
  constexpr int batch = 2000;
  auto one_round = [] {
    std::vector<str> made;
    made.reserve(batch);
    for (int i = 0; i < batch; i++) made.emplace_back('m', 300);  // one size class
    std::thread dropper([&made] { made.clear(); });
    dropper.join();
  };
  one_round();
  int const cls = str_size_class(300);
  int32_t const after_first = str::block_size[cls].count;
  for (int r = 0; r < 20; r++) one_round();
  EXPECT_LE(str::block_size[cls].count, after_first + 64);
}
