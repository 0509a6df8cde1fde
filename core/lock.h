// Locks, semaphores and deferred callbacks: the three primitives every thread uses.
//
// `mutex` is the lock type of the system (only the string storage keeps its own spinning leaf
// locks, inside core/str.cpp). While the process is still single-threaded (start-up:
// settings, tables, certificates) its lock and unlock do nothing at all; the thread starter
// clears `single_threaded` once, just before it creates the first worker thread, and
// from then on every lock is real. No `mutex` may be held across that change.
// It is a futex word that counts the threads waiting for it, so an unlock enters the kernel
// only when one waits. (A glibc mutex, once taken under contention, stays marked contended
// until it is next released, and that release makes a wake call whether anyone still waits or
// not: on the half locks, about half a system call a basic call.) Under ThreadSanitizer it is
// the POSIX mutex, which the sanitizer knows as a lock (lock order, double unlocks).
//
// `semaphore` is a counting semaphore on a futex word of its own (no `mutex`), so it also works
// during start-up. Its timed wait runs on the monotonic clock, so a step of the
// wall clock neither shortens nor lengthens a wait.
//
// The lock rules are written as clang thread-safety annotations (GUARDED_BY on what a mutex
// guards, REQUIRES on functions their caller must call with it held); a clang build checks them
// with -Wthread-safety as an error, and with g++ the macros expand to nothing. Debug builds also
// check at run time that the caller of assert_locked holds the mutex.
//
// `callback` is a deferred call: a plain function pointer stored with up to three `str`
// arguments and one integer. It is a value: timers, waiting lists and the thread that finally
// runs it each hold their own copy.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "core/str.h"

#if defined(__clang__)
#define VELMORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELMORA_THREAD_ATTRIBUTE(x)
#endif
// A type that is a lock.
#define CAPABILITY(x) VELMORA_THREAD_ATTRIBUTE(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VELMORA_THREAD_ATTRIBUTE(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(x) VELMORA_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) VELMORA_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function whose caller holds the locks.
#define REQUIRES(...) VELMORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function whose caller must not hold the locks (it takes them itself).
#define EXCLUDES(...) VELMORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMORA_THREAD_ATTRIBUTE(assert_capability(x))
// A function whose locking the analysis cannot follow; its comment says why it is right.
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// 1 while the process is single-threaded; cleared once by the thread starter (after its
// "Starting threads" log line, before the first pthread_create) and never set again.
// Written only by the start-up thread before any other thread exists.
extern unsigned char single_threaded;

#if defined(__SANITIZE_THREAD__)
#define VELMORA_POSIX_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_POSIX_MUTEX 1
#endif
#endif

// A non-recursive lock. Locking twice from one thread deadlocks once threads run; before that
// nothing locks. A thread that waits for it sleeps in the kernel; an unlock wakes one waiter.
class CAPABILITY("mutex") mutex {
public:
#ifdef VELMORA_POSIX_MUTEX
  pthread_mutex_t m;
#else
  // Bit 0 is set while the lock is held; each thread waiting for it adds 2 while it waits.
  // Only atomic operations touch it.
  uint32_t word = 0;
#endif
#ifndef NDEBUG
  // The thread that holds the lock (debug builds, for assert_locked); zero when none. Written
  // by the holder only, right after it takes the lock and right before it lets it go.
  std::atomic<pthread_t> owner{};
#endif

  mutex();
  // A mutex for very short, hot critical sections: under contention it spins briefly before
  // sleeping (the string mutex).
  enum adaptive_tag { adaptive };
  explicit mutex(adaptive_tag);
  ~mutex();
  mutex(mutex const&) = delete;
  mutex& operator=(mutex const&) = delete;

  void lock() ACQUIRE();
  // Takes the lock when it is free, without waiting; true when taken.
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();

#ifndef VELMORA_POSIX_MUTEX
private:
  void lock_contended();
  bool spins = false;  // the adaptive kind
#endif
};

// Holds a `mutex` for the lifetime of a scope.
class SCOPED_CAPABILITY mutex_guard {
public:
  mutex& held;
  explicit mutex_guard(mutex& m) ACQUIRE(m) : held(m) { held.lock(); }
  ~mutex_guard() RELEASE() { held.unlock(); }
  mutex_guard(mutex_guard const&) = delete;
  mutex_guard& operator=(mutex_guard const&) = delete;
};

// Names, at the top of a function, the lock its caller must hold, where a reader looks first;
// the thread-safety analysis takes the lock as held from there on. Debug builds check that the
// calling thread holds it and abort naming `function_name` when it does not; every call made
// while `single_threaded` is set passes (nothing locks then).
#ifdef NDEBUG
inline void assert_locked(mutex& held, char const*) ASSERT_CAPABILITY(held) { (void)held; }
#else
void assert_locked(mutex& held, char const* function_name) ASSERT_CAPABILITY(held);
#endif

// Fills `deadline` with the monotonic clock `ms` milliseconds from now; `ms` is taken as
// unsigned, so -1 means about 49.7 days (a "wait until posted").
void deadline_after_ms(timespec& deadline, int32_t ms);

// What a semaphore wait ended with.
enum wait_result : int { wait_failed = 0, wait_timed_out = 1, wait_posted = 2 };

class semaphore {
public:
  // The futex word: the posts not yet taken, plus `sleepers_bit` while a waiter may sleep on it.
  // Only atomic operations touch it.
  int32_t count = 0;

  semaphore() = default;
  semaphore(semaphore const&) = delete;
  semaphore& operator=(semaphore const&) = delete;

  // Adds one post and wakes the waiters, if any (one takes the post, the others sleep again).
  // May be called with any other lock held. The last access to the semaphore's memory is the
  // atomic add itself, so a waiter that takes the post may destroy the semaphore at once
  // (a semaphore on the waiter's stack): the wake that follows only names the address.
  void post();
  // Waits for and takes one post. Returns wait_posted, or wait_failed when a futex wait failed
  // on the way (the post is still taken).
  wait_result wait();
  // Waits at most `ms` milliseconds (unsigned; -1 waits until posted). Returns wait_posted when
  // a post was taken, wait_timed_out when the time ran out, wait_failed on another error.
  wait_result wait_ms(int32_t ms);

private:
  static constexpr uint32_t sleepers_bit = 0x80000000u;
  bool try_take();
  // One step of a wait: takes a post or sleeps once (until `deadline`, or unbounded when null).
  // Returns wait_posted, wait_timed_out, wait_failed, or -1 to go round again.
  int wait_step(timespec const* deadline);
};

// Number of live `callback` objects, for the statistics dump.
extern std::atomic<int32_t> callback_objects;

// A deferred call of kind 1 to 6:
//   1 f()            2 f(a)          3 f(value)
//   4 f(a, b)        5 f(a, value)   6 f(a, b, c)
// Text arguments reach the function as `str const&`; whatever the function returns is ignored.
class callback {
public:
  using invoker_fn = void (*)(callback const&);

  int32_t kind = 1;
  void (*function)() = nullptr;  // the real type is restored by `invoker`
  str a, b, c;
  int32_t value = 0;
  invoker_fn invoker = nullptr;

  callback();
  template <class R>
  explicit callback(R (*f)()) : kind(1) {
    bind(f, &call1<R>);
  }
  template <class R>
  callback(R (*f)(str const&), str const& a1) : kind(2), a(a1) {
    bind(f, &call2<R>);
  }
  template <class R>
  callback(R (*f)(int), int v) : kind(3), value(v) {
    bind(f, &call3<R>);
  }
  template <class R>
  callback(R (*f)(str const&, str const&), str const& a1, str const& b1) : kind(4), a(a1), b(b1) {
    bind(f, &call4<R>);
  }
  template <class R>
  callback(R (*f)(str const&, int), str const& a1, int v) : kind(5), a(a1), value(v) {
    bind(f, &call5<R>);
  }
  template <class R>
  callback(R (*f)(str const&, str const&, str const&), str const& a1, str const& b1, str const& c1)
      : kind(6), a(a1), b(b1), c(c1) {
    bind(f, &call6<R>);
  }

  callback(callback const& other);
  callback& operator=(callback const& other);
  ~callback();

  // Calls the function as `kind` says; does nothing for an unknown kind or no function.
  void run() const;

private:
  template <class F>
  void bind(F f, invoker_fn inv) {
    function = reinterpret_cast<void (*)()>(f);
    invoker = inv;
    callback_objects.fetch_add(1, std::memory_order_relaxed);
  }
  template <class R>
  static void call1(callback const& cb) {
    reinterpret_cast<R (*)()>(cb.function)();
  }
  template <class R>
  static void call2(callback const& cb) {
    reinterpret_cast<R (*)(str const&)>(cb.function)(cb.a);
  }
  template <class R>
  static void call3(callback const& cb) {
    reinterpret_cast<R (*)(int)>(cb.function)(cb.value);
  }
  template <class R>
  static void call4(callback const& cb) {
    reinterpret_cast<R (*)(str const&, str const&)>(cb.function)(cb.a, cb.b);
  }
  template <class R>
  static void call5(callback const& cb) {
    reinterpret_cast<R (*)(str const&, int)>(cb.function)(cb.a, cb.value);
  }
  template <class R>
  static void call6(callback const& cb) {
    reinterpret_cast<R (*)(str const&, str const&, str const&)>(cb.function)(cb.a, cb.b, cb.c);
  }
};
