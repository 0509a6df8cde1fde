// The audio file thread and its read cache.
//
// The media side never waits for the file system: every file it plays is read whole into the
// read cache by the audio file thread, and every write, delete and rename of its audio files is
// queued to that thread as an `audio_request`. Players read from the cache (silence until the
// file is there); recorders hand their bytes over in large chunks.
//
// `audio_mutex` guards the cache and the queue and nothing else. It is a leaf taken after
// srv_run_mutex, held only for map and list operations, never across a file-system call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "core/lock.h"
#include "core/str.h"

enum class audio_request_kind : uint32_t {
  read = 0,
  release = 1,
  write = 2,
  remove = 3,
  rename = 4
};

struct audio_request {
  audio_request_kind kind = audio_request_kind::read;
  str file;
  str text;  // write: the bytes; rename: the new name
  uint32_t format = 0;
  bool first = false;        // read: keep; write: create the file with its header
  bool finish = false;       // write: the last write of a recording
  uint32_t data_length = 0;  // write: data bytes of the recording so far
};

struct read_cache {
  int32_t use_count = 0;
  bool keep = false;  // stays at use count 0 (music on hold)
  str data;           // the whole file; empty when it could not be read
  // When the use count fell to 0 (rtimestamp clock, never 0 then); 0 while in use. The audio
  // file thread drops an entry unused for a second.
  int64_t idle_since = 0;
};

extern mutex audio_mutex;
// Guarded by audio_mutex.
extern std::map<str, read_cache> audio_cache;
extern std::deque<audio_request> audio_queue;
// Every file ever read stays cached (the --flash option). Set before the thread starts.
extern bool flash_operation;

// Queueing: each takes audio_mutex for the append and wakes the thread when it waits (a rename
// does not wake it; it is served before the next request that does, or within a second). A read
// of a file already cached, and a release, are served at once under audio_mutex when nothing is
// queued and the thread serves nothing: the same work in the same order, without waking it. The
// last release leaves the entry unused in the cache; the thread drops it after a second unused,
// so calls that follow one another take up the same copy of their ringback.
void queue_audio_read(str const& file, bool keep);
void queue_audio_release(str const& file);
void queue_audio_write(str const& file, str const& bytes, uint32_t format, bool create, bool finish,
                       uint32_t data_length);
void queue_audio_delete(str const& file);
void queue_audio_rename(str const& old_name, str const& new_name);

// The bytes [offset, offset + length) of a cached file: `found` false when the file has no cache
// entry; an empty result when fewer than `length` bytes exist there. Takes audio_mutex.
[[nodiscard]] str read_cached_bytes(str const& file, int64_t offset, int32_t length, bool& found);
// The whole cached file (shares its block), for the header walk. Takes audio_mutex.
[[nodiscard]] str read_cached_file(str const& file, bool& found);

// "WAV cache: %d" with the number of cache entries. Takes audio_mutex.
[[nodiscard]] str wav_cache_status();

// Starts the audio file thread (once); start-up calls it last.
[[nodiscard]] bool start_audio_thread();
// Stops and joins it after the requests queued so far (tests).
void stop_audio_thread();
// Number of requests the thread has finished serving (tests wait on it).
[[nodiscard]] int64_t audio_requests_served();
