#include "core/lock.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

unsigned char single_threaded = 1;

std::atomic<int32_t> callback_objects{0};

namespace {

long futex_call(int32_t* word, int operation, uint32_t value, timespec const* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock.
  return syscall(SYS_futex, word, operation | FUTEX_PRIVATE_FLAG, value, deadline, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

uint32_t* word_of(int32_t* count) { return reinterpret_cast<uint32_t*>(count); }

}  // namespace

#ifdef VELMORA_POSIX_MUTEX

mutex::mutex() { pthread_mutex_init(&m, nullptr); }

mutex::mutex(adaptive_tag) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
}

mutex::~mutex() { pthread_mutex_destroy(&m); }

// The analysis cannot see that nothing locks while single-threaded; the callers' annotations
// state the rule.
void mutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return;
  pthread_mutex_lock(&m);
#ifndef NDEBUG
  owner.store(pthread_self(), std::memory_order_relaxed);
#endif
}

bool mutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return true;
  if (pthread_mutex_trylock(&m) != 0) return false;
#ifndef NDEBUG
  owner.store(pthread_self(), std::memory_order_relaxed);
#endif
  return true;
}

void mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return;
#ifndef NDEBUG
  owner.store(pthread_t(), std::memory_order_relaxed);
#endif
  pthread_mutex_unlock(&m);
}

#else

namespace {
constexpr uint32_t held_bit = 1;
constexpr uint32_t one_waiter = 2;
// Looks of the adaptive kind at a held lock before it sleeps.
constexpr int adaptive_spins = 100;
int32_t* futex_word(uint32_t& word) { return reinterpret_cast<int32_t*>(&word); }
}  // namespace

mutex::mutex() = default;

mutex::mutex(adaptive_tag) : spins(true) {}

mutex::~mutex() = default;

void mutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return;
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&word, &expected, held_bit, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    lock_contended();
#ifndef NDEBUG
  owner.store(pthread_self(), std::memory_order_relaxed);
#endif
}

// The waiter counts itself in before it looks again, so an unlock either sees it counted and
// wakes a waiter, or happens before that look, which then finds the lock free. It sleeps only
// while the word is exactly what it saw: an unlock or another waiter in between changes it.
void mutex::lock_contended() NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; spins && i < adaptive_spins; i++) {
    uint32_t v = __atomic_load_n(&word, __ATOMIC_RELAXED);
    if ((v & held_bit) == 0 && __atomic_compare_exchange_n(&word, &v, v | held_bit, false,
                                                           __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  uint32_t v = __atomic_add_fetch(&word, one_waiter, __ATOMIC_SEQ_CST);
  for (;;) {
    if ((v & held_bit) == 0) {
      // Takes the lock and counts itself out in one step.
      if (__atomic_compare_exchange_n(&word, &v, (v - one_waiter) | held_bit, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
      continue;
    }
    (void)futex_call(futex_word(word), FUTEX_WAIT_BITSET, v, nullptr);
    v = __atomic_load_n(&word, __ATOMIC_RELAXED);
  }
}

bool mutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return true;
  uint32_t v = __atomic_load_n(&word, __ATOMIC_RELAXED);
  while ((v & held_bit) == 0) {
    if (__atomic_compare_exchange_n(&word, &v, v | held_bit, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
#ifndef NDEBUG
      owner.store(pthread_self(), std::memory_order_relaxed);
#endif
      return true;
    }
  }
  return false;
}

void mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return;
#ifndef NDEBUG
  owner.store(pthread_t(), std::memory_order_relaxed);
#endif
  uint32_t const before = __atomic_fetch_sub(&word, held_bit, __ATOMIC_SEQ_CST);
  // Someone is counted as waiting: wake one (it may not have gone to sleep yet, and then the
  // changed word keeps it from sleeping).
  if (before != held_bit) (void)futex_call(futex_word(word), FUTEX_WAKE, 1, nullptr);
}

#endif

#ifndef NDEBUG
void assert_locked(mutex& held, char const* function_name) {
  if (single_threaded) return;
  if (pthread_equal(held.owner.load(std::memory_order_relaxed), pthread_self())) return;
  fprintf(stderr, "%s: called without the lock it needs\n", function_name);
  abort();
}
#endif

void deadline_after_ms(timespec& deadline, int32_t ms) {
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  uint32_t u = static_cast<uint32_t>(ms);
  deadline.tv_sec += u / 1000;
  deadline.tv_nsec += static_cast<long>(u % 1000) * 1000000L;
  if (deadline.tv_nsec > 999999999L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
}

void semaphore::post() {
  uint32_t* word = word_of(&count);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  uint32_t next;
  do {
    next = (old & ~sleepers_bit) + 1;
  } while (
      !__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
  // Every sleeper is woken, since the bit that marked them is gone; those that find no post
  // set it again before they sleep. The semaphore may be destroyed by now: the wake does not
  // touch its memory.
  if ((old & sleepers_bit) != 0) (void)futex_call(&count, FUTEX_WAKE, INT32_MAX, nullptr);
}

bool semaphore::try_take() {
  uint32_t* word = word_of(&count);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  while ((old & ~sleepers_bit) != 0) {
    if (__atomic_compare_exchange_n(word, &old, old - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

int semaphore::wait_step(timespec const* deadline) {
  if (try_take()) return wait_posted;
  uint32_t* word = word_of(&count);
  uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
  if ((old & ~sleepers_bit) != 0) return -1;
  if ((old & sleepers_bit) == 0 &&
      !__atomic_compare_exchange_n(word, &old, old | sleepers_bit, false, __ATOMIC_RELAXED,
                                   __ATOMIC_RELAXED))
    return -1;
  // Sleeps only while the word still says "no post, sleepers": a post in between changed it.
  if (futex_call(&count, FUTEX_WAIT_BITSET, sleepers_bit, deadline) == 0) return -1;
  if (errno == EAGAIN || errno == EINTR) return -1;
  if (errno == ETIMEDOUT) return wait_timed_out;
  return wait_failed;
}

wait_result semaphore::wait() {
  wait_result result = wait_posted;
  for (;;) {
    int step = wait_step(nullptr);
    if (step == wait_posted) return result;
    if (step == wait_failed) result = wait_failed;
  }
}

wait_result semaphore::wait_ms(int32_t ms) {
  if (try_take()) return wait_posted;
  if (ms == 0) return wait_timed_out;
  timespec deadline;
  deadline_after_ms(deadline, ms);
  for (;;) {
    int step = wait_step(&deadline);
    if (step >= 0) return wait_result(step);
  }
}

callback::callback() { callback_objects.fetch_add(1, std::memory_order_relaxed); }

callback::callback(callback const& other)
    : kind(other.kind),
      function(other.function),
      a(other.a),
      b(other.b),
      c(other.c),
      value(other.value),
      invoker(other.invoker) {
  callback_objects.fetch_add(1, std::memory_order_relaxed);
}

callback& callback::operator=(callback const& other) {
  if (this == &other) return *this;
  kind = other.kind;
  function = other.function;
  a = other.a;
  b = other.b;
  c = other.c;
  value = other.value;
  invoker = other.invoker;
  return *this;
}

callback::~callback() { callback_objects.fetch_sub(1, std::memory_order_relaxed); }

void callback::run() const {
  if (kind < 1 || kind > 6 || function == nullptr || invoker == nullptr) return;
  invoker(*this);
}
