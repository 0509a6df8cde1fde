// One-shot timers and the timer queues of the serving threads.
//
// A `timeout` holds a `callback` and is armed on one `timeout_queue`; the queue runs its
// entries in order of due time, equal due times in arming order, each callback on the serving
// thread after timer_mutex has been released. Handing work to another thread is arming a
// timeout with delay 0 on that thread's queue. Due times are on the rtimestamp clock
// (monotonic), so wall-clock steps neither delay nor hasten them.
//
// Arming and cancelling are safe from any thread (each takes timer_mutex, a leaf lock). The
// object that owns a timeout must outlive its being armed: the destructor cancels it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/lock.h"
#include "core/time_value.h"

class timeout_queue;

// Guards every queue, every timeout's queue/position/due fields, the queues' wakeup pointers
// and the sequence counter. Leaf: nothing else is locked and no callback runs while held.
// Never destroyed: timeouts inside other globals (the transport's tables) cancel themselves
// when the process ends, in whatever order the globals are destroyed.
extern mutex& timer_mutex;
// Live timeout objects (statistics).
extern std::atomic<int32_t> timeout_objects;

class timeout {
public:
  timeout();
  ~timeout();
  // A copy of an armed timeout is armed in the same queue at the same due time, behind every
  // entry already there for that time; a copy of an idle one is idle with an empty callback.
  timeout(timeout const& other);
  timeout& operator=(timeout const& other);

  // (Re)arms to run a copy of `action` after `delay` (0 or negative: due now). An entry armed
  // before, in any queue, is removed first.
  void start_in(timeout_queue& queue, rtimestamp delay, callback const& action);
  // The same with an absolute due time on the rtimestamp clock (the past is due at once).
  void start_at(timeout_queue& queue, rtimestamp due, callback const& action);
  // Removes the entry; nothing when idle. The callback does not run.
  void cancel();
  // This timeout takes `other`'s place: armed in the same queue at the same due time and in the
  // same order among equal times, with its callback, while `other` becomes idle (an idle
  // `other` leaves this one idle). An entry armed before in this one is removed first. Unlike a
  // copy, it moves no other entry of the queue.
  void take_over(timeout& other);

  bool is_armed() const;
  // Due time minus now, rounded to ms (negative when overdue); 0 when idle. For the owner's
  // thread: reads the due time without the lock.
  int64_t ms_left() const;
  // (ms_left + 500) / 1000; 0 when idle.
  int64_t seconds_left() const;
  // The due time as rtimestamp::to_hex; empty when idle.
  str expiry_hex() const;

private:
  friend class timeout_queue;
  void clear_nolock();
  // The semaphore to post once timer_mutex is released (the entry is the queue's new
  // earliest and its thread waits), else null.
  semaphore* arm_nolock(timeout_queue& queue, int64_t due, callback const& action);

  callback action;
  timeout_queue* queue = nullptr;  // null when idle
  int32_t position = -1;           // index of the entry in queue->heap
  int64_t due = 0;
};

class timeout_queue {
public:
  timeout_queue();
  ~timeout_queue();
  timeout_queue(timeout_queue const&) = delete;
  timeout_queue& operator=(timeout_queue const&) = delete;

  // Serving side. One pass of the serving loop of a timer thread: waits (with `half_lock`
  // released, when given) until the earliest entry is due or a new earliest entry arrives, or
  // runs the earliest entry when it is due. The caller holds `half_lock` on entry and exit;
  // the callback runs with it held and timer_mutex free. Arming that happens between the
  // computation of the wait and the sleep is never lost: the sleep returns at once.
  void serve_once(semaphore& wake, mutex* half_lock);
  // serve_once for ever.
  [[noreturn]] void serve_forever(semaphore& wake, mutex* half_lock);
  // serve_once until `stop` is set; returns with `half_lock` held. The stopping thread sets
  // `stop` and then posts `wake`, which ends a wait at once (also one not yet begun).
  void serve_until(semaphore& wake, mutex* half_lock, std::atomic<bool> const& stop);

  // Lower-level operations, for threads that also wait on sockets (the media thread).
  // Milliseconds until the earliest entry, rounded to the nearest ms, 0 when overdue, -1 when
  // empty, at most 2,147,483,647; `now` and `sequence` receive the clock and the entry's
  // sequence number (untouched when empty).
  int32_t next_expiry_ms(rtimestamp& now, uint32_t& sequence);
  // The earliest entry's sequence number; 0 when empty.
  uint32_t first_sequence();
  // Runs the earliest entry when it is due (within the half millisecond that next_expiry_ms
  // rounds away); true when one ran. An entry far in the future is never run early.
  bool run_first();
  // Attaches the semaphore that insertions of a new earliest entry post (after timer_mutex is
  // released, so the semaphore must live as long as the queue); when the earliest
  // entry is no longer the one with `expected_sequence` (0: the queue was empty), it is posted
  // at once so the caller does not sleep past it.
  void set_wakeup(semaphore& wake, uint32_t expected_sequence);
  void clear_wakeup();
  // Posts the attached semaphore, if any.
  void trigger_wakeup();

  // Armed entries (statistics; no lock).
  int32_t size() const { return entry_count.load(std::memory_order_relaxed); }

private:
  friend class timeout;
  struct entry {
    int64_t due;
    uint64_t order;  // arming order; 64 bits so that it never wraps
    timeout* owner;
  };
  static bool before(entry const& a, entry const& b) {
    return a.due < b.due || (a.due == b.due && a.order < b.order);
  }
  // True when the entry became the earliest.
  bool insert_nolock(entry const& e);
  void erase_nolock(int32_t index);
  void place(int32_t index, entry const& e);
  void sift_up(int32_t index, entry e);
  void sift_down(int32_t index, entry e);

  std::vector<entry> heap;  // 4-ary min-heap on (due, order); guarded by timer_mutex
  semaphore* wakeup = nullptr;
  std::atomic<int32_t> entry_count{0};
};

// The three serving queues: SIP timers, media, control timers.
extern timeout_queue sip_thread_queue;
extern timeout_queue rtp_thread_queue;
extern timeout_queue http_thread_queue;
