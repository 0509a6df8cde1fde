/*
 * Turns cached WAV bytes into 16-bit audio for playback, and gathers recorded pieces into batches
 * of file writes. Opening a player only queues a read request; each later read tries to parse the
 * header until the cache has the file, then fetches bytes at the current position and moves it by
 * the playing speed. Recorded pieces pass through an optional trimming queue and the encoder into
 * a pending buffer, which is queued for writing when large or on stopping. Position, speed and
 * pending data live in the counted reader or writer, so copies of a handle affect one another.
 */
#include "media/audio_player.h"

#include <cstring>
#include <optional>

#include "codecs/g711.h"
#include "core/log.h"
#include "core/str_format.h"
#include "media/audio_files.h"
#include "media/media_settings.h"
#include "core/wav_file.h"

// The format of generated silence.
constexpr uint32_t format_silence = 255;

struct audio_reader {
  int32_t use_count = 1;
  str file;  // empty for generated silence
  bool loaded = false;
  // Sizes, offset and position count bytes as stored in the file, not decoded audio; position is
  // relative to data_offset.
  int64_t data_size = 0;
  int64_t data_offset = 0;
  int64_t position = 0;
  int64_t end_limit = 0;
  int32_t speed = 1;
  uint32_t format = 0;
  // Decoded audio not yet handed out, since one GSM block yields more than a usual read takes.
  str decoded_gsm;
  // Made when the header shows a GSM file: most files played (every ringback) are PCM or
  // mu-law, and a coder is a heap state of libgsm made and zeroed for nothing.
  std::optional<gsm_coder> gsm;
};

struct audio_writer {
  int32_t use_count = 1;
  // Bytes handed to record, including those trimmed away; data_written counts bytes after trimming
  // and encoding.
  uint32_t offered = 0;
  uint32_t data_written = 0;
  // Both limit and length count 10 ms units.
  int32_t limit = 0;
  uint32_t length = 0;
  str file;
  str pending;
  std::deque<str> trim_queue;
  uint32_t format = 0;
  // True until the first chunk is queued, so later chunks of the same recording do not create the
  // file again.
  bool create = true;
  str gsm_input;
  gsm_coder gsm;
};

namespace {

constexpr int pending_flush = 64000;
constexpr uint32_t trim_start_bytes = 410;
constexpr uint32_t trim_end_bytes = 2050;

}  // namespace

int16_t expand_ulaw(uint8_t byte) { return g711::decode_ulaw(byte); }

audio_player::audio_player(audio_player const& other)
    : reader_(other.reader_), speed_(other.speed_) {
  if (reader_) reader_->use_count++;
}

// Handles on the same reader must not go through close, which on self-assignment could delete the
// reader about to be copied.
audio_player& audio_player::operator=(audio_player const& other) {
  if (this == &other || reader_ == other.reader_) {
    speed_ = other.speed_;
    return *this;
  }
  close();
  reader_ = other.reader_;
  speed_ = other.speed_;
  if (reader_) reader_->use_count++;
  return *this;
}

void audio_player::close() {
  if (!reader_) return;
  if (--reader_->use_count <= 0) {
    // Generated silence has no name and never queued a read, so there is no cache entry to
    // release.
    if (!reader_->file.is_empty()) queue_audio_release(reader_->file);
    delete reader_;
  }
  reader_ = nullptr;
}

void audio_player::open(str const& file, bool keep) {
  close();
  if (file.is_empty()) {
    log_message(log_media, 1, "Trying to open file without filename");
    return;
  }
  reader_ = new audio_reader;
  reader_->speed = speed_;
  if (file.starts_with("space")) {
    // "space5" gives 5 * 1600 = 8000 bytes, or 500 ms. If the number is not above zero, the name
    // is opened as an ordinary file.
    int tenths = file.substr_from(5).to_int();
    if (tenths > 0) {
      reader_->loaded = true;
      reader_->format = format_silence;
      reader_->data_size = reader_->end_limit = int64_t(tenths) * 1600;
      return;
    }
  }
  reader_->file = file;
  queue_audio_read(file, keep);
}

bool audio_player::is_loaded() const { return reader_ && reader_->loaded; }

// The handle keeps the speed for files it opens later; the shared reader's speed changes for every
// copy at once.
void audio_player::set_speed(int32_t speed) {
  speed_ = speed;
  if (reader_) reader_->speed = speed;
}

void audio_player::load_header() {
  bool found = false;
  str file = read_cached_file(reader_->file, found);
  if (!found) return;
  // Set before the layout is checked: a file that is no usable WAV keeps an end limit of 0, so
  // reads report its end instead of yielding silence forever.
  reader_->loaded = true;
  wav_layout layout = walk_wav(file);
  if (!layout.is_wave || !layout.has_data) return;
  reader_->format = uint32_t(layout.format);
  if (layout.format == wav_format_gsm) reader_->gsm.emplace();  // a fresh coder
  // A wrong channel count or rate is only logged; the data is still played as 8 kHz mono.
  if (layout.has_fmt && layout.channels != 1 && log_enabled(log_media, 2))
    log_message(
        log_media, 2,
        str_format("WAV: File %s has %d channels (should be 1)", reader_->file, layout.channels));
  if (layout.has_fmt && layout.rate != 8000 && log_enabled(log_media, 2))
    log_message(log_media, 2,
                str_format("WAV: File %s has a sampling rate of %d (should be 8000)", reader_->file,
                           layout.rate));
  reader_->data_offset = layout.data_offset;
  reader_->data_size = reader_->end_limit = layout.data_size;
  reader_->position = 0;
  reader_->speed = speed_;
}

void audio_player::advance(int64_t step) {
  // With speed 2, a read of 160 PCM bytes moves on 320, so every other piece is left out; with
  // speed -1 it moves back 160.
  reader_->position += step * reader_->speed;
  if (reader_->position < 0) {
    // Rewinding past the start pauses there.
    reader_->position = 0;
    // Only the reader is paused; speed_ keeps the requested value, and a later set_speed starts
    // playback again.
    reader_->speed = 0;
  }
}

// Decodes whole blocks until n bytes are ready. One 65-byte block gives 320 samples, or 640 bytes,
// enough for four reads of 160. When no whole block is left, the result is empty and a remainder
// shorter than n is not returned.
str audio_player::read_gsm(int32_t n) {
  audio_reader& r = *reader_;
  for (;;) {
    if (r.decoded_gsm.length() >= n) {
      str out = r.decoded_gsm.left(n);
      r.decoded_gsm = r.decoded_gsm.substr_from(n);
      return out;
    }
    if (r.position + wav_gsm_block > r.end_limit) return str();
    bool found = false;
    str block = read_cached_bytes(r.file, r.data_offset + r.position, wav_gsm_block, found);
    if (block.length() < wav_gsm_block) return str();
    advance(wav_gsm_block);
    int16_t samples[wav_gsm_block_samples];
    if (!r.gsm) r.gsm.emplace();
    r.gsm->decode_wav49_pair(reinterpret_cast<uint8_t const*>(block.data()), samples);
    r.decoded_gsm.append_bytes(samples, sizeof samples);
  }
}

str audio_player::read(int32_t n) {
  // Checked before loading, so a paused reader does not look at the cache and its position stays
  // put.
  if (!reader_ || reader_->speed == 0 || n <= 0) return str(char(0), n > 0 ? n : 0);
  if (!reader_->loaded) load_header();
  if (!reader_->loaded) return str(char(0), n);
  audio_reader& r = *reader_;
  if (r.format == wav_format_gsm) return read_gsm(n);
  if (r.format == format_silence) {
    // The end is reported once a full piece no longer fits; a shorter last piece is not delivered.
    if (r.position + n > r.end_limit) return str();
    r.position += n;
    return str(char(0), n);
  }
  bool found = false;
  if (r.format == wav_format_ulaw) {
    // Mu-law stores one byte per sample, so 160 bytes of output need 80 from the file, and the
    // position advances by those 80.
    int32_t m = n / 2;
    if (m == 0 || r.position + m > r.end_limit) return str();
    str bytes = read_cached_bytes(r.file, r.data_offset + r.position, m, found);
    if (bytes.length() < m) return str();
    str out(nullptr, n);
    g711::decode_ulaw(reinterpret_cast<uint8_t const*>(bytes.data()), size_t(m),
                      reinterpret_cast<uint8_t*>(out.writable_data()));
    advance(m);
    return out;
  }
  if (r.position + n > r.end_limit) return str();
  str bytes = read_cached_bytes(r.file, r.data_offset + r.position, n, found);
  if (bytes.length() < n) return str();
  advance(n);
  return bytes;
}

// Moves forward in whole file units, independent of speed, rounding down: 100 ms of GSM is two 40
// ms blocks, 130 bytes, so 80 ms. Zero or negative steps do nothing, and a step past the end stops
// at the end.
void audio_player::skip(int32_t ms) {
  if (!reader_ || !reader_->loaded) return;
  audio_reader& r = *reader_;
  int64_t step = r.format == wav_format_gsm    ? int64_t(ms / 40) * 65
                 : r.format == wav_format_ulaw ? int64_t(ms / 10) * 80
                                               : int64_t(ms / 10) * 160;
  if (step <= 0) return;
  r.position += step;
  if (r.position > r.end_limit) r.position = r.end_limit;
}

// Counts whole units only: 1000 mu-law bytes are 12 units of 80, giving 120 ms. The result is 0
// until the header is loaded.
int32_t audio_player::length_ms() const {
  if (!reader_) return 0;
  int64_t end = reader_->end_limit;
  int64_t ms = reader_->format == wav_format_gsm    ? end / 65 * 40
               : reader_->format == wav_format_ulaw ? end / 80 * 10
                                                    : end / 160 * 10;
  return int32_t(ms);
}

void audio_player::rewind() {
  if (!reader_) return;
  reader_->position = 0;
  // The decoder carries state from block to block, so the first block needs a new one.
  if (reader_->format == wav_format_gsm) reader_->gsm.emplace();  // a fresh coder
}

// ---- Recorder ----

audio_recorder::audio_recorder(audio_recorder const& other)
    : trim(other.trim), writer_(other.writer_) {
  if (writer_) writer_->use_count++;
}

audio_recorder& audio_recorder::operator=(audio_recorder const& other) {
  if (this == &other) return *this;
  if (writer_ != other.writer_) {
    stop();
    writer_ = other.writer_;
    if (writer_) writer_->use_count++;
  }
  trim = other.trim;
  return *this;
}

void audio_recorder::start(str const& file, uint32_t format, int32_t seconds) {
  stop();
  writer_ = new audio_writer;
  writer_->file = file;
  writer_->format = format;
  // Ten seconds become 1000 units. With zero or negative seconds the limit is 0 and write_block
  // discards every piece.
  writer_->limit = seconds > 0 ? seconds * 100 : 0;
}

void audio_recorder::write_block(str const& piece) {
  audio_writer& w = *writer_;
  if (int64_t(w.length) >= w.limit) return;
  if (w.format == wav_format_gsm) {
    w.gsm_input += piece;
    // A block needs 640 bytes of input, four pieces of 10 ms; the rest waits in gsm_input for the
    // next call.
    while (w.gsm_input.length() >= 640) {
      int16_t samples[wav_gsm_block_samples];
      memcpy(samples, w.gsm_input.data(), sizeof samples);
      w.gsm_input = w.gsm_input.substr_from(640);
      w.length += 4;
      uint8_t block[wav_gsm_block];
      w.gsm.encode_wav49_pair(samples, block);
      w.pending.append_bytes(block, wav_gsm_block);
      w.data_written += wav_gsm_block;
    }
  } else {
    w.length += uint32_t(piece.length() / 160);
    w.pending += piece;
    w.data_written += uint32_t(piece.length());
  }
  // In PCM, 400 pieces of 160 bytes make exactly 64000 and do not flush; the 401st does, after
  // about four seconds.
  if (w.pending.length() > pending_flush) {
    queue_audio_write(w.file, w.pending, w.format, w.create, false, w.data_written);
    w.create = false;
    w.pending = str();
  }
}

void audio_recorder::record(str const& piece) {
  if (!writer_) return;
  audio_writer& w = *writer_;
  w.offered += uint32_t(piece.length());
  if (!trim) {
    write_block(piece);
    return;
  }
  // With 160-byte pieces the totals 160 and 320 are dropped, and the third piece, at 480, is the
  // first one kept.
  if (w.offered <= trim_start_bytes) return;
  w.trim_queue.push_back(piece);
  // Holds back the newest pieces, as it cannot know which will be the last. The size test takes
  // all queued pieces to be as long as this one: at 160 bytes, the 13th makes 2080 and releases
  // the oldest, leaving 12, or 120 ms.
  if (w.trim_queue.size() * size_t(piece.length()) > trim_end_bytes) {
    str first = w.trim_queue.front();
    w.trim_queue.pop_front();
    write_block(first);
  }
}

void audio_recorder::stop() {
  if (!writer_) return;
  if (--writer_->use_count <= 0) {
    audio_writer& w = *writer_;
    // Queued even when nothing is pending, because the final flag must reach the file thread.
    // Pieces still in trim_queue, and GSM input short of a block, go away with the writer; the
    // former is what trims the end.
    queue_audio_write(w.file, w.pending, w.format, w.create, true, w.data_written);
    delete writer_;
  }
  writer_ = nullptr;
}

void audio_recorder::rename(str const& new_name) {
  if (!writer_) return;
  // Under audio_mutex with the queueing, so no write of the old name is queued after it.
  mutex_guard guard(audio_mutex);
  audio_request r;
  r.kind = audio_request_kind::rename;
  r.file = writer_->file;
  r.text = new_name;
  audio_queue.push_back(r);
  // Changed after the request has taken the old name. Pending audio is queued under the new one,
  // since write_block and stop read the name only when they queue.
  writer_->file = new_name;
}
