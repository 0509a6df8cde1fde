#include "core/timer.h"

namespace {
// Holds timer_mutex without ever running its destructor.
union immortal_mutex {
  mutex held;
  immortal_mutex() : held() {}
  ~immortal_mutex() {}
};
immortal_mutex timer_mutex_storage;
}  // namespace

mutex& timer_mutex = timer_mutex_storage.held;
std::atomic<int32_t> timeout_objects{0};

timeout_queue sip_thread_queue;
timeout_queue rtp_thread_queue;
timeout_queue http_thread_queue;

namespace {

// Next arming order; guarded by timer_mutex. The first entry ever armed gets 1. Kept in 64
// bits so that the order of equal due times never wraps.
uint64_t timeout_sequence = 1;

// Longest single sleep. Entries further ahead are reached by several sleeps, each ending in a
// fresh look at the clock, so nothing runs early however far ahead it is due.
int64_t const longest_wait_ms = 3600000;

int const heap_arity = 4;

}  // namespace

// ---- timeout ----

timeout::timeout() { timeout_objects.fetch_add(1, std::memory_order_relaxed); }

timeout::~timeout() {
  cancel();
  timeout_objects.fetch_sub(1, std::memory_order_relaxed);
}

namespace {
// A serving thread is woken after timer_mutex is released: woken while the arming thread still
// held it, the thread would at once block on it again.
void wake(semaphore* waiting) {
  if (waiting != nullptr) waiting->post();
}
}  // namespace

timeout::timeout(timeout const& other) {
  timeout_objects.fetch_add(1, std::memory_order_relaxed);
  semaphore* waiting = nullptr;
  {
    mutex_guard lock(timer_mutex);
    if (other.queue != nullptr) waiting = arm_nolock(*other.queue, other.due, other.action);
  }
  wake(waiting);
}

timeout& timeout::operator=(timeout const& other) {
  if (this == &other) return *this;
  semaphore* waiting = nullptr;
  {
    mutex_guard lock(timer_mutex);
    clear_nolock();
    if (other.queue != nullptr) waiting = arm_nolock(*other.queue, other.due, other.action);
  }
  wake(waiting);
  return *this;
}

void timeout::start_in(timeout_queue& target, rtimestamp delay, callback const& new_action) {
  int64_t now = rtimestamp::read_clock();
  int64_t due_time = delay.value > 0 ? now + delay.value : now;
  semaphore* waiting;
  {
    mutex_guard lock(timer_mutex);
    clear_nolock();
    waiting = arm_nolock(target, due_time, new_action);
  }
  wake(waiting);
}

void timeout::start_at(timeout_queue& target, rtimestamp due_time, callback const& new_action) {
  semaphore* waiting;
  {
    mutex_guard lock(timer_mutex);
    clear_nolock();
    waiting = arm_nolock(target, due_time.value, new_action);
  }
  wake(waiting);
}

void timeout::cancel() {
  mutex_guard lock(timer_mutex);
  clear_nolock();
}

void timeout::take_over(timeout& other) {
  if (this == &other) return;
  mutex_guard lock(timer_mutex);
  clear_nolock();
  if (other.queue == nullptr) return;
  action = other.action;
  queue = other.queue;
  position = other.position;
  due = other.due;
  queue->heap[size_t(position)].owner = this;
  other.queue = nullptr;
  other.position = -1;
}

bool timeout::is_armed() const {
  mutex_guard lock(timer_mutex);
  return queue != nullptr;
}

int64_t timeout::ms_left() const {
  if (queue == nullptr) return 0;
  return rtimestamp::ms_since(rtimestamp(due), rtimestamp::current());
}

int64_t timeout::seconds_left() const {
  if (queue == nullptr) return 0;
  return (ms_left() + 500) / 1000;
}

str timeout::expiry_hex() const {
  if (queue == nullptr) return str();
  return rtimestamp(due).to_hex();
}

void timeout::clear_nolock() {
  assert_locked(timer_mutex, "clear_nolock");
  if (queue == nullptr) return;
  queue->erase_nolock(position);
  queue = nullptr;
  position = -1;
}

semaphore* timeout::arm_nolock(timeout_queue& target, int64_t due_time,
                               callback const& new_action) {
  assert_locked(timer_mutex, "timeout::insert_nolock");
  queue = &target;
  due = due_time;
  // Sequence numbers are handed out as 32 bits where 0 means "no entry": skip it on wrap.
  if (uint32_t(timeout_sequence) == 0) timeout_sequence++;
  bool first = target.insert_nolock(timeout_queue::entry{due_time, timeout_sequence++, this});
  if (&action != &new_action) action = new_action;
  return first ? target.wakeup : nullptr;
}

// ---- timeout_queue: the heap ----

timeout_queue::timeout_queue() { heap.reserve(64); }

timeout_queue::~timeout_queue() {
  mutex_guard lock(timer_mutex);
  // Timeouts that outlive their queue (globals at exit) must not point into it.
  for (entry& e : heap) {
    e.owner->queue = nullptr;
    e.owner->position = -1;
  }
  heap.clear();
}

void timeout_queue::place(int32_t index, entry const& e) {
  heap[size_t(index)] = e;
  e.owner->position = index;
}

void timeout_queue::sift_up(int32_t index, entry e) {
  while (index > 0) {
    int32_t parent = (index - 1) / heap_arity;
    if (!before(e, heap[size_t(parent)])) break;
    place(index, heap[size_t(parent)]);
    index = parent;
  }
  place(index, e);
}

void timeout_queue::sift_down(int32_t index, entry e) {
  int32_t count = int32_t(heap.size());
  for (;;) {
    int32_t first_child = index * heap_arity + 1;
    if (first_child >= count) break;
    int32_t best = first_child;
    int32_t last_child = first_child + heap_arity < count ? first_child + heap_arity : count;
    for (int32_t child = first_child + 1; child < last_child; child++) {
      if (before(heap[size_t(child)], heap[size_t(best)])) best = child;
    }
    if (!before(heap[size_t(best)], e)) break;
    place(index, heap[size_t(best)]);
    index = best;
  }
  place(index, e);
}

bool timeout_queue::insert_nolock(entry const& e) {
  assert_locked(timer_mutex, "timeout_queue::insert");
  heap.push_back(e);
  sift_up(int32_t(heap.size()) - 1, e);
  entry_count.store(int32_t(heap.size()), std::memory_order_relaxed);
  return e.owner->position == 0;
}

void timeout_queue::erase_nolock(int32_t index) {
  entry last = heap.back();
  heap.pop_back();
  entry_count.store(int32_t(heap.size()), std::memory_order_relaxed);
  if (index == int32_t(heap.size())) return;
  // The last entry fills the hole and moves whichever way restores the order.
  if (index > 0 && before(last, heap[size_t((index - 1) / heap_arity)])) {
    sift_up(index, last);
  } else {
    sift_down(index, last);
  }
}

// ---- timeout_queue: serving ----

void timeout_queue::trigger_wakeup() {
  semaphore* waiting;
  {
    mutex_guard lock(timer_mutex);
    waiting = wakeup;
  }
  wake(waiting);
}

void timeout_queue::set_wakeup(semaphore& waiting, uint32_t expected_sequence) {
  bool changed;
  {
    mutex_guard lock(timer_mutex);
    wakeup = &waiting;
    uint32_t first = heap.empty() ? 0 : uint32_t(heap[0].order);
    // Something was armed (or cancelled) at the front since the caller computed its wait.
    changed = first != expected_sequence;
  }
  if (changed) waiting.post();
}

void timeout_queue::clear_wakeup() {
  mutex_guard lock(timer_mutex);
  wakeup = nullptr;
}

int32_t timeout_queue::next_expiry_ms(rtimestamp& now, uint32_t& sequence) {
  mutex_guard lock(timer_mutex);
  if (heap.empty()) return -1;
  now = rtimestamp::current();
  sequence = uint32_t(heap[0].order);
  int64_t ms = rtimestamp::ms_since(rtimestamp(heap[0].due), now);
  if (ms < 0) return 0;
  return ms > 0x7fffffff ? 0x7fffffff : int32_t(ms);
}

uint32_t timeout_queue::first_sequence() {
  mutex_guard lock(timer_mutex);
  return heap.empty() ? 0 : uint32_t(heap[0].order);
}

bool timeout_queue::run_first() {
  callback copy;
  {
    mutex_guard lock(timer_mutex);
    if (heap.empty()) return false;
    // next_expiry_ms rounds to the nearest ms: allow that half millisecond, no more.
    if (heap[0].due - rtimestamp::read_clock() > 500000) return false;
    timeout* owner = heap[0].owner;
    copy = owner->action;
    owner->queue = nullptr;
    owner->position = -1;
    erase_nolock(0);
  }
  // The timeout is idle now: the callback may re-arm it, or destroy its owner.
  copy.run();
  return true;
}

// `half_lock`, when given, is held by the caller and dropped only around the wait.
void timeout_queue::serve_once(semaphore& wake, mutex* half_lock) NO_THREAD_SAFETY_ANALYSIS {
  int64_t wait_ms = -1;
  uint32_t expected = 0;
  {
    mutex_guard lock(timer_mutex);
    if (!heap.empty()) {
      expected = uint32_t(heap[0].order);
      int64_t left = heap[0].due - rtimestamp::read_clock();
      // Rounded up, so that a wait that ends finds the entry due.
      wait_ms = left <= 0 ? 0 : (left + 999999) / 1000000;
      if (wait_ms > longest_wait_ms) wait_ms = longest_wait_ms;
    }
  }
  if (wait_ms == 0) {
    run_first();
    return;
  }
  if (wait_ms < 0) wait_ms = longest_wait_ms;
  set_wakeup(wake, expected);
  if (half_lock != nullptr) half_lock->unlock();
  (void)wake.wait_ms(int32_t(wait_ms));
  if (half_lock != nullptr) half_lock->lock();
  clear_wakeup();
}

void timeout_queue::serve_forever(semaphore& wake, mutex* half_lock) {
  for (;;) serve_once(wake, half_lock);
}

void timeout_queue::serve_until(semaphore& wake, mutex* half_lock, std::atomic<bool> const& stop) {
  while (!stop.load()) serve_once(wake, half_lock);
}
