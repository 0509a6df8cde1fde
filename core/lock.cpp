#include "core/lock.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

unsigned char single_threaded = 1;

std::atomic<int32_t> callback_objects{0};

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

void mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (single_threaded) return;
#ifndef NDEBUG
  owner.store(pthread_t(), std::memory_order_relaxed);
#endif
  pthread_mutex_unlock(&m);
}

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

semaphore::semaphore() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits are measured on the monotonic clock so that setting the wall clock (SNTP,
  // an administrator) does not make the timer threads sleep through their deadlines.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&condition, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&lock, nullptr);
}

semaphore::~semaphore() {
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&lock);
}

void semaphore::post() {
  pthread_mutex_lock(&lock);
  count++;
  pthread_cond_signal(&condition);
  pthread_mutex_unlock(&lock);
}

wait_result semaphore::wait() {
  pthread_mutex_lock(&lock);
  wait_result result = wait_posted;
  while (count == 0) {
    if (pthread_cond_wait(&condition, &lock) != 0) result = wait_failed;
  }
  count--;
  pthread_mutex_unlock(&lock);
  return result;
}

wait_result semaphore::wait_ms(int32_t ms) {
  pthread_mutex_lock(&lock);
  for (;;) {
    if (count > 0) {
      count--;
      pthread_mutex_unlock(&lock);
      return wait_posted;
    }
    timespec deadline;
    deadline_after_ms(deadline, ms);
    int rc = pthread_cond_timedwait(&condition, &lock, &deadline);
    if (rc == ETIMEDOUT) {
      pthread_mutex_unlock(&lock);
      return wait_timed_out;
    }
    if (rc != 0) {
      pthread_mutex_unlock(&lock);
      return wait_failed;
    }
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
