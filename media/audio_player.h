// Playing and recording WAV files on the media side.
//
// `audio_player` plays one file from the read cache (audio_files.h) as 16-bit linear audio at
// 8 kHz: PCM, mu-law (format 7) or GSM WAV49 (format 49), or generated silence for the names
// "space<N>" (N tenths of a second). Until the audio file thread has cached the file, a player
// yields silence; it never waits for the file system.
//
// `audio_recorder` writes a recording in 16-bit PCM or GSM WAV49 through the audio file thread,
// in chunks of more than 64000 bytes and a last one when it stops.
//
// Handles are values: copies share one reader or writer (counted); the last handle to close a
// reader releases its cache entry, the last to stop a writer queues the final write. Used only
// under srv_run_mutex.
#pragma once

#include <cstdint>
#include <deque>

#include "codecs/gsm_coder.h"
#include "core/str.h"

struct audio_reader;
struct audio_writer;

class audio_player {
public:
  audio_player() = default;
  audio_player(audio_player const& other);
  audio_player& operator=(audio_player const& other);
  ~audio_player() { close(); }

  // Closes the current file, then opens `file` (`keep`: the cache entry stays after the last
  // release, for music on hold). An empty name logs "Trying to open file without filename".
  void open(str const& file, bool keep);
  void close();
  // Exactly n bytes of 16-bit little-endian audio, silence while the file loads, paused or
  // closed; an empty str at the end of the file.
  [[nodiscard]] str read(int32_t n);
  // 1 normal, 0 paused, above 1 skips ahead, below 0 goes back.
  void set_speed(int32_t speed);
  void skip(int32_t ms);
  void rewind();
  [[nodiscard]] int32_t length_ms() const;
  [[nodiscard]] bool is_open() const { return reader_ != nullptr; }
  [[nodiscard]] bool is_loaded() const;

private:
  void load_header();
  void advance(int64_t step);
  [[nodiscard]] str read_gsm(int32_t n);

  audio_reader* reader_ = nullptr;
  int32_t speed_ = 1;
};

class audio_recorder {
public:
  audio_recorder() = default;
  audio_recorder(audio_recorder const& other);
  audio_recorder& operator=(audio_recorder const& other);
  ~audio_recorder() { stop(); }

  // Stops the current recording and starts one into `file`: format 49 writes GSM WAV49, any
  // other 16-bit PCM; at most `seconds` of audio are kept.
  void start(str const& file, uint32_t format, int32_t seconds);
  // One piece of 16-bit linear audio (callers pass 10 ms, 160 bytes).
  void record(str const& piece);
  // Drops this handle's share; the last one queues the final write (sizes, FileWritten).
  void stop();
  // Later writes go to `new_name`; the file written so far is renamed by the audio thread.
  void rename(str const& new_name);
  [[nodiscard]] bool is_open() const { return writer_ != nullptr; }
  // With trimming (the default) the first 20 ms and the last 120 ms of 10 ms pieces are cut,
  // which removes the clicks of pressing a key to start and stop.
  bool trim = true;

private:
  void write_block(str const& piece);

  audio_writer* writer_ = nullptr;
};

// 16-bit value of a G.711 mu-law byte.
[[nodiscard]] int16_t expand_ulaw(uint8_t byte);
