/*
 * Keeps records in a shared file mapping so that the next process can read back what this one
 * left. open reuses the slots in place when the file's layout matches, otherwise copies the
 * records into a fresh layout, and then registers the journal with the heartbeat thread. After
 * that put and release flip a slot's state byte in the mapping, while free_slots tracks the free
 * slots in memory. journals_mutex covers the list of open journals and the unmapping, not put or
 * release.
 */
#include "core/slot_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"

namespace {

// The 23 characters and the terminating zero fill the 24 bytes exactly.
char const magic[24] = "velmora slot journal 1\n";
constexpr int magic_bytes = 24;
constexpr int slot_size_at = 24;  // uint32
constexpr int slots_at = 28;      // uint32
constexpr int heartbeat_at = 32;  // int64, 8-byte aligned
constexpr int record_at = 8;      // a slot: state byte, 3 spare, uint32 length, the record
constexpr int max_slots = 1 << 20;

// The open journals the heartbeat thread serves; guarded by journals_mutex (a leaf). Never
// destroyed: journals that are globals close in exit handlers, in no order to rely on.
std::mutex& journals_mutex = *new std::mutex;
std::vector<slot_journal*>& open_journals = *new std::vector<slot_journal*>;

uint32_t read_u32(unsigned char const* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void write_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

void journal_log(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

// The records of a mapped file of the given layout, in slot order.
std::vector<str> used_records(unsigned char const* base, int slots, int slot_size) {
  std::vector<str> records;
  for (int i = 0; i < slots; i++) {
    unsigned char const* s = base + int64_t(slot_size) * (i + 1);
    // Acquire pairs with the release store in put: once the state reads 1, the length and the
    // bytes are complete.
    if (__atomic_load_n(s, __ATOMIC_ACQUIRE) != 1) continue;
    uint32_t const n = read_u32(s + 4);
    if (n > uint32_t(slot_size - record_at)) continue;  // never written so: not a record
    records.emplace_back(reinterpret_cast<char const*>(s + record_at), int(n));
  }
  return records;
}

// The layout a file's header names; false when it names none (no journal, or cut short).
bool header_layout(unsigned char const* head, int64_t file_bytes, int& slots, int& slot_size) {
  if (file_bytes < 64 || std::memcmp(head, magic, magic_bytes) != 0) return false;
  slot_size = int(read_u32(head + slot_size_at));
  slots = int(read_u32(head + slots_at));
  // slots is bounded before slots + 1 is formed and the product is 64-bit, so a damaged header
  // cannot overflow past the size test. Four slots of 128 bytes need 5 * 128 = 640 bytes.
  return slot_size >= 128 && slot_size % 64 == 0 && slots > 0 && slots <= max_slots &&
         int64_t(slot_size) * (slots + 1) <= file_bytes;
}

void* heartbeat_thread(void*) {
  for (;;) {
    ::sleep(1);
    int64_t const now = int64_t(ms_timestamp::current().value);
    // Held through beat and flush, so close cannot unmap a journal while it is being served.
    std::lock_guard<std::mutex> lock(journals_mutex);
    for (slot_journal* j : open_journals) {
      j->beat(now);
      j->flush();
    }
  }
  return nullptr;
}

}  // namespace

slot_journal::~slot_journal() { close(); }

unsigned char* slot_journal::slot_at(int slot) const {
  // The header takes the first slot size: with 128-byte slots, slot 3 starts at 512.
  return base + int64_t(slot_bytes) * (slot + 1);
}

bool slot_journal::map_file(int fd, int slots, int slot_size, bool fresh) {
  int64_t const bytes = int64_t(slot_size) * (slots + 1);
  // Cutting to zero before growing makes every byte read as zero, so no old record survives and
  // all slots start free.
  if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(bytes)) != 0)) return false;
  void* p = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  base = static_cast<unsigned char*>(p);
  mapped_bytes = bytes;
  slot_count = slots;
  slot_bytes = slot_size;
  if (fresh) {
    std::memcpy(base, magic, magic_bytes);
    write_u32(base + slot_size_at, uint32_t(slot_size));
    write_u32(base + slots_at, uint32_t(slots));
  }
  return true;
}

bool slot_journal::open(str const& file_name, int slots, int slot_size) {
  close();
  if (slots <= 0 || slots > max_slots || slot_size < 128 || slot_size % 64 != 0) return false;
  // c_str is not const, since it may move the text to another block, so it needs a handle of its
  // own.
  str name = file_name;
  int const fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    journal_log(1, str_format("Journal: Cannot open %s", file_name));
    return false;
  }
  struct stat st {};
  int64_t const file_bytes = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  // What the previous process left: read with the layout the file names.
  std::vector<str> carried;
  int old_slots = 0, old_size = 0;
  bool in_place = false;
  if (file_bytes >= 64) {
    void* p = ::mmap(nullptr, size_t(file_bytes), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      auto const* old = static_cast<unsigned char const*>(p);
      if (header_layout(old, file_bytes, old_slots, old_size)) {
        int64_t beat;
        std::memcpy(&beat, old + heartbeat_at, 8);
        left_heartbeat = beat;
        in_place = old_slots == slots && old_size == slot_size;
        // Must be read before map_file, which empties the file when the layout differs.
        if (!in_place) carried = used_records(old, old_slots, old_size);
      }
      ::munmap(p, size_t(file_bytes));
    }
  }
  bool const mapped = map_file(fd, slots, slot_size, !in_place);
  ::close(fd);
  if (!mapped) {
    journal_log(1, str_format("Journal: Cannot map %s", file_name));
    base = nullptr;
    return false;
  }
  free_slots.clear();
  left.clear();
  // Runs downwards so that the stack hands out the lowest number first: three free slots are
  // pushed as 2, 1, 0 and put takes 0.
  for (int i = slots - 1; i >= 0; i--) {
    unsigned char const* s = slot_at(i);
    bool used = in_place && s[0] == 1 && read_u32(s + 4) <= uint32_t(slot_size - record_at);
    if (used)
      left.push_back({i, str(reinterpret_cast<char const*>(s + record_at), int(read_u32(s + 4)))});
    else
      free_slots.push_back(i);
  }
  // Slot order, as the records were laid out.
  std::vector<left_record> ordered(left.rbegin(), left.rend());
  left = std::move(ordered);
  for (str const& record : carried) {
    int const slot = put(record);
    if (slot >= 0) left.push_back({slot, record});
  }
  // put stamped the current time while carrying records over, so the previous process's heartbeat
  // is written back.
  if (!in_place) beat(left_heartbeat);
  std::lock_guard<std::mutex> lock(journals_mutex);
  open_journals.push_back(this);
  return true;
}

// Records still in use keep their state byte, so the next open lists them as left. A second call
// does nothing.
void slot_journal::close() {
  if (base == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(journals_mutex);
    for (size_t i = 0; i < open_journals.size(); i++)
      if (open_journals[i] == this) open_journals.erase(open_journals.begin() + int64_t(i));
    ::msync(base, size_t(mapped_bytes), MS_ASYNC);
    ::munmap(base, size_t(mapped_bytes));
    base = nullptr;
  }
  free_slots.clear();
  left.clear();
  slot_count = 0;
}

int slot_journal::put(str const& record) {
  // With 128-byte slots a record of 120 bytes fits and one of 121 is refused.
  if (base == nullptr || free_slots.empty() || record.length() > slot_bytes - record_at) return -1;
  int const slot = free_slots.back();
  free_slots.pop_back();
  unsigned char* s = slot_at(slot);
  std::memcpy(s + record_at, record.peek(), size_t(record.length()));
  write_u32(s + 4, uint32_t(record.length()));
  // The record is complete before its slot says so.
  __atomic_store_n(s, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
  beat(int64_t(ms_timestamp::current().value));
  return slot;
}

void slot_journal::release(int slot) {
  if (base == nullptr || slot < 0 || slot >= slot_count) return;
  unsigned char* s = slot_at(slot);
  // Pushing a slot that is already free would put its number on the stack twice, and two records
  // would then share it.
  if (s[0] != 1) return;
  __atomic_store_n(s, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
  free_slots.push_back(slot);
  beat(int64_t(ms_timestamp::current().value));
}

// Call this before releasing left slots one by one: a slot that put has reused since would be
// freed with its new record.
void slot_journal::release_left() {
  for (left_record const& r : left) release(r.slot);
  left.clear();
}

void slot_journal::beat(int64_t wall_ms) {
  if (base == nullptr) return;
  // Relaxed is enough, as no other data is read on the strength of this value.
  __atomic_store_n(reinterpret_cast<int64_t*>(base + heartbeat_at), wall_ms, __ATOMIC_RELAXED);
}

void slot_journal::flush() {
  if (base != nullptr) ::msync(base, size_t(mapped_bytes), MS_ASYNC);
}

void start_journal_heartbeat() {
  static std::once_flag once;
  // The flag is set even when the thread cannot be created, so a later call does not try again.
  std::call_once(once, [] {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, heartbeat_thread, nullptr) == 0)
      pthread_detach(thread);
    else
      journal_log(0, str("Journal: Cannot start the heartbeat thread"));
  });
}
