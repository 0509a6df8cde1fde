// String storage: handles, sharing rings, copy-on-write, size classes and their statistics.

#include "core/str.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "core/lock.h"

namespace {

// The one lock of the string class: guards every ring link, every size-class record, every
// block header and the counters. A leaf lock. Built before any other static object so that
// strings built by static constructors elsewhere find it (before worker threads start it does
// not lock anyway).
__attribute__((init_priority(101))) mutex str_mutex(mutex::adaptive);

constexpr int class_count = 16;
constexpr int64_t large_block_granule = 32768;
// Largest value a signed 32-bit view can hold, leaving room to round a large block up.
constexpr int64_t max_block_bytes = INT32_MAX - 3 * large_block_granule;

// Ring links are written under str_mutex but read without it by the in-place path of
// `str::extend` (is this handle alone?), so they are published with release/acquire.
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

// Static strings: built first (priority 101, after the mutex above) so that static objects of
// other files may use them; destroyed last.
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

// Plain wrappers of the string mutex; their callers pair them.
void str_lock() NO_THREAD_SAFETY_ANALYSIS { str_mutex.lock(); }
void str_unlock() NO_THREAD_SAFETY_ANALYSIS { str_mutex.unlock(); }

// ---- Allocator ---------------------------------------------------------------------------

int str_size_class(int64_t n) {
  for (int i = 0; i < class_count; i++)
    if (str::block_size[i].capacity >= n) return i;
  return class_count;
}

int32_t str_class_capacity(int size_class) { return str::block_size[size_class].capacity; }

str_block* str_block_allocate(str* owner, int64_t n) {
  assert_locked(str_mutex, "str_block_allocate");
  if (n < 0) n = 0;
  if (n > max_block_bytes) str_fatal("value too large", n);
  int i = str_size_class(n);
  str_size_class_record* cls = i < class_count ? &str::block_size[i] : nullptr;
  if (cls && cls->free_list) {
    str_block* b = cls->free_list;
    cls->free_list = b->next_free;
    b->capacity = cls->capacity;
    b->flags = 0;
    b->owner = owner;
    return b;
  }
  int64_t capacity;
  if (cls) {
    capacity = cls->capacity;
  } else {
    // n rounded up to 32 KiB plus one spare granule for growth: 4,194,221 bytes take 129.
    capacity = ((n + large_block_granule - 1) / large_block_granule + 1) * large_block_granule;
  }
  // The header's real size is used (it is larger than on 32-bit machines); the capacities
  // stay those of the size-class table.
  int64_t bytes = capacity + static_cast<int64_t>(sizeof(str_block));
  auto* b = static_cast<str_block*>(malloc(static_cast<size_t>(bytes)));
  if (!b) str_fatal("out of memory", bytes);
  if (cls) {
    cls->count++;
    b->next_in_class = cls->blocks;
    cls->blocks = b;
  } else {
    str_large_blocks++;
    b->next_in_class = nullptr;
  }
  str::allocated_size += capacity;
  allocated_memory += bytes;
  b->next_free = nullptr;
  b->capacity = static_cast<int32_t>(capacity);
  b->flags = 0;
  b->owner = owner;
  return b;
}

void str_block_release(str_block* b) {
  assert_locked(str_mutex, "str_block_release");
  int i = str_size_class(b->capacity);
  if (i < class_count) {
    b->next_free = str::block_size[i].free_list;
    str::block_size[i].free_list = b;
    b->owner = nullptr;
    return;
  }
  freed_memory += b->capacity + static_cast<int64_t>(sizeof(str_block));
  free(b);
}

// ---- Rings ---------------------------------------------------------------------------------

void add_to_list(str* handle, str* other) {
  assert_locked(str_mutex, "add_to_list");
  str* after = other->next;
  store_link(handle->prev, other);
  store_link(handle->next, after);
  store_link(after->prev, handle);
  store_link(other->next, handle);
}

void remove_from_list(str* handle) {
  assert_locked(str_mutex, "remove_from_list");
  str* after = handle->next;
  str* before = handle->prev;
  if (handle->block) handle->block->owner = after;
  store_link(before->next, after);
  store_link(after->prev, before);
  store_link(handle->next, handle);
  store_link(handle->prev, handle);
  if (after != handle) compress(after);
}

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
  assert_locked(str_mutex, "compress");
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

// ---- Handle life ----------------------------------------------------------------------------

str::str(str const& other) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  share_from(other);
}

str::str(str&& other) noexcept : block(nullptr), next(this), prev(this), begin(0), end(0) {
  adopt(other);
}

// Takes `other`'s place in its ring; this handle holds no block. `other` is left empty.
void str::adopt(str& other) {
  if (!other.block) return;
  str_lock();
  // Take the other's place in its ring.
  if (other.next == &other) {
    // alone: stays a ring of itself
  } else {
    str* after = other.next;
    str* before = other.prev;
    store_link(prev, before);
    store_link(next, after);
    store_link(before->next, this);
    store_link(after->prev, this);
  }
  block = other.block;
  begin = other.begin;
  end = other.end;
  if (block->owner == &other) block->owner = this;
  other.block = nullptr;
  store_link(other.next, &other);
  store_link(other.prev, &other);
  other.begin = other.end = 0;
  str_unlock();
}

void str::share_from(str const& source) {
  if (!source.block) return;
  str_lock();
  block = source.block;
  add_to_list(this, const_cast<str*>(&source));
  begin = source.begin;
  end = source.end;
  str_unlock();
}

str& str::operator=(str const& other) {
  // A ring's block changes only under its own handles' operations once threads run
  // (compress moves rings only while single-threaded), so this test needs no lock.
  if (other.block == block) {
    begin = other.begin;
    end = other.end;
    return *this;
  }
  reset();
  share_from(other);
  return *this;
}

str& str::operator=(str&& other) noexcept {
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

str::~str() { reset(); }

void str::reset() {
  if (block) {
    str_lock();
    if (next == this)
      str_block_release(block);
    else
      remove_from_list(this);
    str_unlock();
    block = nullptr;
  }
  begin = 0;
  end = 0;
}

// ---- Growing and raw access --------------------------------------------------------------

void str::extend(int32_t n) {
  if (n < 0) n = 0;
  if (!block) {
    str_lock();
    block = str_block_allocate(this, n);
    str_unlock();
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
  str_lock();
  str_block* fresh = str_block_allocate(this, want);
  memcpy(fresh->bytes(), block->bytes() + begin, static_cast<size_t>(len));
  if (next == this)
    str_block_release(block);
  else
    remove_from_list(this);
  block = fresh;
  begin = 0;
  end = static_cast<int32_t>(want);
  str_unlock();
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
  str_lock();
  block = str_block_allocate(this, n);
  str_unlock();
  begin = 0;
  end = n;
}

// ---- Statistics --------------------------------------------------------------------------

str str_memory_statistics() {
  // The counts change under str_mutex on every thread that makes strings: copy them under the
  // lock, then build the text (which takes the lock itself) without it.
  int32_t capacities[16], counts[16];
  str_lock();
  for (int i = 0; i < 16; i++) {
    capacities[i] = str::block_size[i].capacity;
    counts[i] = str::block_size[i].count;
  }
  int32_t const large_blocks = str_large_blocks;
  str_unlock();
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
