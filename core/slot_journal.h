// A journal of the few records that must survive a crash of the process: a file of fixed-size
// slots mapped into memory (MAP_SHARED), so that writing a record is a copy into the page cache
// and no system call. What is written there is the kernel's the moment it is written: a kill -9
// a microsecond later loses nothing, and the next process reads it back. (A power failure may
// lose the last second; the heartbeat thread hands the pages to the disk once a second.)
//
// Each slot holds one record (a text) or nothing. A record is written in place, and only then
// is its slot marked used by one byte, so a crash in the middle of a write leaves a free slot,
// never a torn record; releasing a record clears that byte again. The file also holds a
// heartbeat: the wall-clock time (ms since 1970) that the heartbeat thread writes once a second
// and every put and release writes too, so that the next process knows, to the second, until
// when the records were still live.
//
// The file is the journal's own: its name is fixed by the user, its size is slots x slot size
// (sparse: untouched slots take no disk). Not thread-safe: each journal is used under one lock
// of its user's choosing (the half that owns it), except that the heartbeat thread writes the
// heartbeat field, which is a single aligned 64-bit store.
#pragma once

#include <cstdint>
#include <vector>

#include "core/str.h"

class slot_journal {
public:
  slot_journal() = default;
  slot_journal(slot_journal const&) = delete;
  slot_journal& operator=(slot_journal const&) = delete;
  ~slot_journal();

  // Opens `file_name` (relative to the working directory), creating it when missing, with
  // `slots` slots of `slot_size` bytes (a multiple of 64, at least 128). The records a previous
  // process left there are kept in their slots and listed by left_records until release_left.
  // A file of another layout is read, then laid out anew with its records carried over. False
  // when the file cannot be made or mapped (logged); the journal then takes nothing and
  // put returns -1.
  [[nodiscard]] bool open(str const& file_name, int slots, int slot_size);
  void close();
  [[nodiscard]] bool is_open() const { return base != nullptr; }

  // Writes `record` into a free slot and returns the slot's number; -1 when the journal is not
  // open, full, or the record longer than a slot holds (slot size minus 8).
  [[nodiscard]] int put(str const& record);
  // Frees a slot put returned (or one of the left records). Out of range or free: nothing.
  void release(int slot);

  // The records left by the previous process, with their slots, as open found them.
  struct left_record {
    int slot;
    str text;
  };
  [[nodiscard]] std::vector<left_record> const& left_records() const { return left; }
  // The last heartbeat of the previous process (wall ms since 1970); 0 when none.
  [[nodiscard]] int64_t left_heartbeat_ms() const { return left_heartbeat; }
  // Frees every slot of the left records and forgets them.
  void release_left();
  // Forgets the left records without freeing their slots (each is released on its own).
  void forget_left() { left.clear(); }
  // Slots in use now.
  [[nodiscard]] int used() const { return slot_count - int(free_slots.size()); }

  // Writes the heartbeat (wall ms); the heartbeat thread calls it for every open journal.
  void beat(int64_t wall_ms);
  // Hands the dirty pages to the disk without waiting (msync MS_ASYNC).
  void flush();

private:
  [[nodiscard]] bool map_file(int fd, int slots, int slot_size, bool fresh);
  [[nodiscard]] unsigned char* slot_at(int slot) const;

  unsigned char* base = nullptr;  // the mapping; header in the first slot-size bytes
  int64_t mapped_bytes = 0;
  int slot_count = 0;
  int slot_bytes = 0;
  std::vector<int> free_slots;  // a stack of free slot numbers
  std::vector<left_record> left;
  int64_t left_heartbeat = 0;
};

// Starts, once, the thread that writes every open journal's heartbeat and flushes it once a
// second. Journals open before or after it are all served.
void start_journal_heartbeat();
