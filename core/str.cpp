// String storage: handles, sharing rings, copy-on-write, size classes and their statistics.

#include "core/str.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "core/lock.h"

namespace {

// The string locks, all leaves, constant-initialised so that strings built by static
// constructors elsewhere find them.
// Ring locks: the links of a ring are guarded by the lock its block's address selects, so that
// copies on different threads rarely meet on one lock. The allocator lock guards the shared
// free lists, the class records and the counters.
constexpr int ring_lock_count = 32;
// A string lock is held for a handful of stores, never across anything that may block, so it
// spins (yielding now and then, should its holder have lost its processor) instead of paying
// for a mutex: taking it is one atomic exchange, leaving it one plain store. It locks from the
// first moment, so a thread's last strings may be handed back while it ends, whatever the
// start-up state of the process.
class CAPABILITY("mutex") string_lock {
public:
  // The free lock is taken in line; the wait for a held one is out of line, so that the ring
  // steps around it (every copy and end of a shared handle) keep their registers.
  void lock() ACQUIRE() {
    if (__builtin_expect(!held.exchange(true, std::memory_order_acquire), 1)) return;
    wait_and_lock();
  }
  void unlock() RELEASE() { held.store(false, std::memory_order_release); }

private:
  __attribute__((noinline, cold)) void wait_and_lock() {
    do {
      int spins = 0;
      while (held.load(std::memory_order_relaxed)) {
        if (++spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          sched_yield();
          spins = 0;
        }
      }
    } while (held.exchange(true, std::memory_order_acquire));
  }

  alignas(64) std::atomic<bool> held{false};
};
class SCOPED_CAPABILITY string_lock_guard {
public:
  explicit string_lock_guard(string_lock& l) ACQUIRE(l) : held(l) { held.lock(); }
  ~string_lock_guard() RELEASE() { held.unlock(); }
  string_lock_guard(string_lock_guard const&) = delete;
  string_lock_guard& operator=(string_lock_guard const&) = delete;

private:
  string_lock& held;
};

constinit string_lock ring_locks[ring_lock_count];
constinit string_lock allocator_lock;

string_lock& ring_lock_of(str_block const* b) {
  uint64_t a = reinterpret_cast<uintptr_t>(b) >> 4;
  return ring_locks[(a * 0x9E3779B97F4A7C15ull) >> 59];
}

constexpr int class_count = 16;
constexpr int64_t large_block_granule = 32768;
// Largest value a signed 32-bit view can hold, leaving room to round a large block up.
constexpr int64_t max_block_bytes = INT32_MAX - 3 * large_block_granule;

// Ring links are written under the ring lock but read without it by the in-place path of
// `str::extend` and by the lock-free paths of a handle alone (is this handle alone?), so they
// are published with release/acquire.
inline void store_link(str*& field, str* value) {
  std::atomic_ref<str*>(field).store(value, std::memory_order_release);
}
inline str* load_link(str* const& field) {
  return std::atomic_ref<str* const>(field).load(std::memory_order_acquire);
}

inline void pin(str_block* b) {
  std::atomic_ref<uint32_t> flags(b->flags);
  if (!(flags.load(std::memory_order_relaxed) & str_block_pinned))
    flags.fetch_or(str_block_pinned, std::memory_order_relaxed);
}

inline bool is_pinned(str_block* b) {
  return std::atomic_ref<uint32_t>(b->flags).load(std::memory_order_relaxed) & str_block_pinned;
}

// Out of memory, or a value beyond 2 GiB: nothing sensible can go on. Written with plain
// system calls because logging itself needs strings.
[[noreturn]] void str_fatal(char const* what, int64_t n) {
  char text[160];
  int len = snprintf(text, sizeof text, "String: %s (%lld bytes), ending the process\n", what,
                     static_cast<long long>(n));
  if (len > 0) {
    ssize_t ignored = write(2, text, static_cast<size_t>(len));
    (void)ignored;
  }
  syslog(LOG_CRIT, "String: %s (%lld bytes), ending the process", what, static_cast<long long>(n));
  abort();
}

}  // namespace

char const str_empty_buffer[256] = {};
char const str_empty_cstr[1] = {0};

char const* str::str_empty_buffer_ptr() { return str_empty_buffer; }

int64_t allocated_memory = 0;
int64_t freed_memory = 0;
int32_t str_large_blocks = 0;
int64_t str::allocated_size = 0;

str_size_class_record str::block_size[16] = {
    {44, nullptr, nullptr, 0},      {172, nullptr, nullptr, 0},     {428, nullptr, nullptr, 0},
    {940, nullptr, nullptr, 0},     {1964, nullptr, nullptr, 0},    {4012, nullptr, nullptr, 0},
    {8108, nullptr, nullptr, 0},    {16300, nullptr, nullptr, 0},   {32684, nullptr, nullptr, 0},
    {65452, nullptr, nullptr, 0},   {130988, nullptr, nullptr, 0},  {262060, nullptr, nullptr, 0},
    {524204, nullptr, nullptr, 0},  {1048492, nullptr, nullptr, 0}, {2097068, nullptr, nullptr, 0},
    {4194220, nullptr, nullptr, 0},
};

// Static strings: built first (priority 101) so that static objects of other files may use
// them; destroyed last.
__attribute__((init_priority(101))) str str::null;
__attribute__((init_priority(101))) str str::lws(" \t\r\n");
__attribute__((init_priority(101))) str str::crlf("\r\n");
__attribute__((init_priority(101))) str str::space(" ");
__attribute__((init_priority(101))) str str::newline("\n");
__attribute__((init_priority(101))) str str::t("true");
__attribute__((init_priority(101))) str str::f("false");
__attribute__((init_priority(101))) str str::slash("/");
__attribute__((init_priority(101))) str str::c_file("file");
__attribute__((init_priority(101))) str str::c_dir("dir");
__attribute__((init_priority(101))) str str::dot(".");
__attribute__((init_priority(101))) str str::dot_dot("..");

// Every string lock, in one fixed order; their callers pair them.
void str_lock() NO_THREAD_SAFETY_ANALYSIS {
  allocator_lock.lock();
  for (string_lock& l : ring_locks) l.lock();
}
void str_unlock() NO_THREAD_SAFETY_ANALYSIS {
  for (int i = ring_lock_count - 1; i >= 0; i--) ring_locks[i].unlock();
  allocator_lock.unlock();
}

// ---- Allocator ---------------------------------------------------------------------------

// Class i holds 2^(7+i) - 84 bytes, so the class of n is the bit width of n + 83, less 7:
// computed, not searched, since every block taken and returned asks for it.
int str_size_class(int64_t n) {
  if (n <= str::block_size[0].capacity) return 0;
  if (n > str::block_size[class_count - 1].capacity) return class_count;
  return (64 - __builtin_clzll(static_cast<uint64_t>(n + 83))) - 7;
}

int32_t str_class_capacity(int size_class) { return str::block_size[size_class].capacity; }

namespace {

// Each thread keeps its own short free list of the small classes, so that most strings are
// made and dropped without a lock. A list that grows past its limit hands the older half back
// to the shared list in one locked step; an empty one takes up to half its limit from there.
// What a thread keeps is bounded (about 32 KiB a class), and a thread that ends hands all of
// it back.
constexpr int cached_classes = 9;  // up to 32,684 data bytes
constexpr int32_t cache_limit[cached_classes] = {64, 64, 64, 32, 16, 8, 4, 2, 1};

enum : unsigned char { cache_unused = 0, cache_in_use = 1, cache_closed = 2 };

struct thread_block_cache {
  str_block* head[cached_classes];
  str_block* tail[cached_classes];  // the oldest block of each list, null when it is empty
  int32_t count[cached_classes];
  unsigned char state;  // cache_unused until the thread's first block, cache_closed at its end
};
constinit thread_local thread_block_cache block_cache{};

// Puts the chain first..last (n blocks, linked by next_free) on the class's shared list.
void hand_back(int size_class, str_block* first, str_block* last) {
  string_lock_guard hold(allocator_lock);
  last->next_free = str::block_size[size_class].free_list;
  str::block_size[size_class].free_list = first;
}

void close_block_cache(void*) {
  thread_block_cache& c = block_cache;
  for (int i = 0; i < cached_classes; i++) {
    str_block* first = c.head[i];
    if (!first) continue;
    str_block* last = first;
    while (last->next_free) last = last->next_free;
    hand_back(i, first, last);
    c.head[i] = nullptr;
    c.tail[i] = nullptr;
    c.count[i] = 0;
  }
  // Strings dropped later in the thread's exit go straight to the shared lists.
  c.state = cache_closed;
}

pthread_key_t make_cache_key() {
  pthread_key_t key;
  pthread_key_create(&key, close_block_cache);
  return key;
}

// The thread's first use of its cache registers the hand-back at thread exit; null once the
// thread is ending.
__attribute__((noinline)) thread_block_cache* first_thread_cache() {
  thread_block_cache& c = block_cache;
  if (c.state == cache_in_use) return &c;
  if (c.state == cache_closed) return nullptr;
  static pthread_key_t const key = make_cache_key();
  pthread_setspecific(key, &c);
  c.state = cache_in_use;
  return &c;
}

// The thread's cache, or null once the thread is ending. Inline for the case of every block
// but a thread's first: a test of its state.
inline thread_block_cache* thread_cache() {
  thread_block_cache& c = block_cache;
  if (__builtin_expect(c.state == cache_in_use, 1)) return &c;
  return first_thread_cache();
}

str_block* prepare(str_block* b, int32_t capacity, str* owner) {
  b->next_free = nullptr;
  b->capacity = capacity;
  b->flags = 0;
  b->owner = owner;
  return b;
}

// Moves up to half the class's limit from the shared list to the thread's own.
void refill(thread_block_cache& c, int size_class) {
  int32_t want = cache_limit[size_class] > 1 ? cache_limit[size_class] / 2 : 1;
  string_lock_guard hold(allocator_lock);
  str_size_class_record& cls = str::block_size[size_class];
  while (want-- > 0 && cls.free_list) {
    str_block* b = cls.free_list;
    cls.free_list = b->next_free;
    if (!c.head[size_class]) c.tail[size_class] = b;
    b->next_free = c.head[size_class];
    c.head[size_class] = b;
    c.count[size_class]++;
  }
}

str_block* malloc_block(int size_class, int64_t capacity, str* owner) {
  int64_t bytes = capacity + static_cast<int64_t>(sizeof(str_block));
  auto* b = static_cast<str_block*>(malloc(static_cast<size_t>(bytes)));
  if (!b) str_fatal("out of memory", bytes);
  string_lock_guard hold(allocator_lock);
  if (size_class < class_count) {
    str_size_class_record& cls = str::block_size[size_class];
    cls.count++;
    b->next_in_class = cls.blocks;
    cls.blocks = b;
  } else {
    str_large_blocks++;
    b->next_in_class = nullptr;
  }
  str::allocated_size += capacity;
  allocated_memory += bytes;
  return prepare(b, static_cast<int32_t>(capacity), owner);
}

}  // namespace

str_block* str_block_allocate(str* owner, int64_t n) {
  if (n < 0) n = 0;
  if (n > max_block_bytes) str_fatal("value too large", n);
  int i = str_size_class(n);
  if (i < cached_classes) {
    if (thread_block_cache* c = thread_cache()) {
      if (!c->head[i]) refill(*c, i);
      if (str_block* b = c->head[i]) {
        c->head[i] = b->next_free;
        if (!c->head[i]) c->tail[i] = nullptr;
        c->count[i]--;
        return prepare(b, str::block_size[i].capacity, owner);
      }
      return malloc_block(i, str::block_size[i].capacity, owner);
    }
  }
  if (i < class_count) {
    str_size_class_record& cls = str::block_size[i];
    {
      string_lock_guard hold(allocator_lock);
      if (str_block* b = cls.free_list) {
        cls.free_list = b->next_free;
        return prepare(b, cls.capacity, owner);
      }
    }
    return malloc_block(i, cls.capacity, owner);
  }
  // n rounded up to 32 KiB plus one spare granule for growth: 4,194,221 bytes take 129.
  int64_t capacity =
      ((n + large_block_granule - 1) / large_block_granule + 1) * large_block_granule;
  return malloc_block(class_count, capacity, owner);
}

void str_block_release(str_block* b) {
  int i = str_size_class(b->capacity);
  b->owner = nullptr;
  if (i < cached_classes) {
    if (thread_block_cache* c = thread_cache()) {
      if (!c->head[i]) c->tail[i] = b;
      b->next_free = c->head[i];
      c->head[i] = b;
      if (++c->count[i] <= cache_limit[i]) return;
      // Keep the newest half (still in the processor's cache), hand back the rest: its end is
      // the list's known tail, so only the kept half is walked.
      int32_t keep = cache_limit[i] / 2;
      if (keep == 0) {
        // A class that keeps one block: both go back (the one kept until now is the tail).
        str_block* last = c->tail[i];
        c->head[i] = nullptr;
        c->tail[i] = nullptr;
        c->count[i] = 0;
        hand_back(i, b, last);
        return;
      }
      str_block* last_kept = b;
      for (int32_t k = 1; k < keep; k++) last_kept = last_kept->next_free;
      str_block* first = last_kept->next_free;
      str_block* last = c->tail[i];
      last_kept->next_free = nullptr;
      c->tail[i] = last_kept;
      c->count[i] = keep;
      hand_back(i, first, last);
      return;
    }
  }
  if (i < class_count) {
    b->next_free = nullptr;
    hand_back(i, b, b);
    return;
  }
  {
    string_lock_guard hold(allocator_lock);
    freed_memory += b->capacity + static_cast<int64_t>(sizeof(str_block));
  }
  free(b);
}

// ---- Rings ---------------------------------------------------------------------------------

namespace {

// The ring steps themselves, inline in the handle operations that use them on every copy and
// every end of a handle; add_to_list and remove_from_list are the same for other callers.
inline void link_after(str* handle, str* other) {
  str* after = other->next;
  store_link(handle->prev, other);
  store_link(handle->next, after);
  store_link(after->prev, handle);
  store_link(other->next, handle);
}

}  // namespace

void add_to_list(str* handle, str* other) { link_after(handle, other); }

// In a ring of two the handle that stays is left alone, and its thread may then see that
// without the lock and free the block or the handle itself: so its `next` (the link that
// test reads) is written last, after everything else of the ring and the block.
static inline void ring_unlink(str* handle) {
  str* after = handle->next;
  str* before = handle->prev;
  if (handle->block) handle->block->owner = after;
  store_link(after->prev, before);
  store_link(handle->next, handle);
  store_link(handle->prev, handle);
  bool compressing = single_threaded && after != handle;
  store_link(before->next, after);
  if (compressing) compress(after);
}

void remove_from_list(str* handle) { ring_unlink(handle); }

int32_t count_references(str const* handle) {
  int32_t n = 1;
  for (str const* h = handle->next; h != handle; h = h->next) n++;
  return n;
}

// Moves the views of a ring out of a big block they use only a small part of. Handles of a
// ring may belong to other threads that read their views without the lock, so moving their
// block is only safe while the process is single-threaded (start-up, where large file images
// are cut into table cells). Once worker threads run, rings stay where they are: correctness
// before the memory saving.
void compress(str* handle) {
  if (!single_threaded) return;
  str_block* old = handle->block;
  if (!old || is_pinned(old)) return;
  int k = str_size_class(old->capacity);
  if (k == 0 || k == class_count) return;
  int32_t limit = str_class_capacity(k - 1);
  int32_t lo = handle->begin, hi = handle->end;
  if (hi - lo > limit) return;
  int allowance = 16;
  for (str* h = handle->next; h != handle; h = h->next) {
    if (h->begin < lo) lo = h->begin;
    if (h->end > hi) hi = h->end;
    if (hi - lo > limit) return;
    if (allowance == 0) return;
    allowance--;
  }
  str_block* moved = str_block_allocate(handle, hi - lo);
  memcpy(moved->bytes(), old->bytes() + lo, static_cast<size_t>(hi - lo));
  str_block_release(old);
  str* h = handle;
  do {
    h->block = moved;
    h->begin -= lo;
    h->end -= lo;
    h = h->next;
  } while (h != handle);
}

// Leaves the ring of `b` (this handle's block): a handle alone returns the block; otherwise
// it unlinks under the ring lock, and returns the block if it found itself alone there after
// all. The handle's fields other than its links are left to the caller.
static inline void leave_ring(str* handle, str_block* b) {
  if (load_link(handle->next) == handle) {
    str_block_release(b);
    return;
  }
  string_lock& ring = ring_lock_of(b);
  ring.lock();
  bool alone = handle->next == handle;
  if (!alone) ring_unlink(handle);
  ring.unlock();
  if (alone) str_block_release(b);
}

// ---- Handle life ----------------------------------------------------------------------------

// Takes `other`'s place in its ring; this handle holds no block. `other` is left empty.
void str::adopt(str& other) {
  if (!other.block) return;
  if (load_link(other.next) == &other) {
    // Alone: no other handle, so no other thread, reaches the block.
    block = other.block;
    block->owner = this;
  } else {
    string_lock& ring = ring_lock_of(other.block);
    ring.lock();
    if (other.next != &other) {
      str* after = other.next;
      str* before = other.prev;
      store_link(prev, before);
      store_link(next, after);
      store_link(before->next, this);
      store_link(after->prev, this);
    }
    block = other.block;
    if (block->owner == &other) block->owner = this;
    store_link(other.next, &other);
    store_link(other.prev, &other);
    ring.unlock();
  }
  begin = other.begin;
  end = other.end;
  other.block = nullptr;
  other.begin = other.end = 0;
}

void str::share_from(str const& source) {
  if (!source.block) return;
  if (load_link(source.next) == &source) {
    // Alone: `source` belongs to this thread and no other handle reaches the block, so no
    // other thread can touch the ring while the two handles link up.
    block = source.block;
    begin = source.begin;
    end = source.end;
    str* const other = const_cast<str*>(&source);
    store_link(prev, other);
    store_link(next, other);
    store_link(other->prev, this);
    store_link(other->next, this);
    return;
  }
  string_lock& ring = ring_lock_of(source.block);
  ring.lock();
  block = source.block;
  link_after(this, const_cast<str*>(&source));
  begin = source.begin;
  end = source.end;
  ring.unlock();
}

// The other handle uses another block than this one (compress moves rings only while
// single-threaded, so the inline test of the blocks needed no lock).
str& str::assign_other_block(str const& other) {
  reset();
  share_from(other);
  return *this;
}

str& str::move_assign(str& other) {
  if (this == &other) return *this;
  if (other.block == block) {
    begin = other.begin;
    end = other.end;
    other.reset();
    return *this;
  }
  reset();
  adopt(other);
  return *this;
}

void str::leave_block() {
  leave_ring(this, block);
  block = nullptr;
}

// ---- Growing and raw access --------------------------------------------------------------

void str::extend(int32_t n) {
  if (n < 0) n = 0;
  if (!block) {
    block = str_block_allocate(this, n);
    begin = 0;
    end = n;
    return;
  }
  if (load_link(next) == this && static_cast<int64_t>(end) + n <= block->capacity) {
    end += n;
    return;
  }
  int32_t len = end - begin;
  int64_t want = static_cast<int64_t>(len) + n;
  // While the block is shared nobody writes the view's bytes, so they are copied unlocked.
  str_block* fresh = str_block_allocate(this, want);
  memcpy(fresh->bytes(), block->bytes() + begin, static_cast<size_t>(len));
  leave_ring(this, block);
  block = fresh;
  begin = 0;
  end = static_cast<int32_t>(want);
}

char const* str::data() const {
  if (!block) return str_empty_buffer;
  pin(block);
  return block->bytes() + begin;
}

char* str::writable_data() {
  if (!block) return const_cast<char*>(str_empty_buffer);
  extend(0);
  pin(block);
  return block->bytes() + begin;
}

char const* str::c_str() {
  if (is_empty()) return str_empty_cstr;
  extend(1);
  block->bytes()[end - 1] = 0;
  end--;
  pin(block);
  return block->bytes() + begin;
}

void str::take_new_block(int32_t n) {
  block = str_block_allocate(this, n);
  begin = 0;
  end = n;
}

// ---- Statistics --------------------------------------------------------------------------

str str_memory_statistics() {
  // The counts change under the allocator lock on every thread that makes strings: copy them
  // under it, then build the text (which may take it itself) without it.
  int32_t capacities[16], counts[16];
  allocator_lock.lock();
  for (int i = 0; i < 16; i++) {
    capacities[i] = str::block_size[i].capacity;
    counts[i] = str::block_size[i].count;
  }
  int32_t const large_blocks = str_large_blocks;
  allocator_lock.unlock();
  int64_t sum = 0;
  for (int i = 0; i < 16; i++) sum += static_cast<int64_t>(capacities[i]) * counts[i];
  char text[64];
  int n = snprintf(text, sizeof text, "%lld:", static_cast<long long>(sum));
  str out(text, n);
  for (int i = 0; i < 16; i++) {
    n = snprintf(text, sizeof text, " %d/%d", capacities[i], counts[i]);
    out.append_bytes(text, n);
  }
  n = snprintf(text, sizeof text, " %d", large_blocks);
  out.append_bytes(text, n);
  return out;
}
