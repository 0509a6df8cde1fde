// WAV audio files of the exchange: one channel at 8000 samples per second, either 16-bit PCM
// (format 1, 44-byte header) or GSM 06.10 in Microsoft's WAV49 packing (format 49, 65-byte
// blocks of two frames, 60-byte header). All numbers little-endian.
//
// Reading accepts any RIFF/WAVE file: the chunks are walked with 64-bit offsets, an odd-sized
// chunk is followed by its pad byte (the RIFF rule), a "data" chunk running past the end of the
// file is cut at the end, and a chunk other than "data" running past the end ends the walk.
// Pure functions, any thread.
#pragma once

#include <cstdint>

#include "core/str.h"

constexpr int wav_format_pcm = 1;
constexpr int wav_format_ulaw = 7;
constexpr int wav_format_gsm = 49;
constexpr int wav_gsm_block = 65;  // bytes of one WAV49 block
constexpr int wav_gsm_block_samples = 320;

struct wav_layout {
  bool is_wave = false;  // begins with "RIFF" and has "WAVE" at 8
  bool has_fmt = false;
  bool has_data = false;
  int format = 0;  // low byte of the format field; 0 without "fmt "
  int channels = 0;
  int rate = 0;
  int64_t data_offset = 0;
  int64_t data_size = 0;  // never past the end of the file
};

// The layout of a whole file's bytes. A recording that never had its sizes written (RIFF and
// data sizes 0, the state a crash leaves) is taken to run to the end of the file.
[[nodiscard]] wav_layout walk_wav(char const* bytes, int64_t length);
[[nodiscard]] wav_layout walk_wav(str const& file);

// The data chunk's bytes and the format code (0 when there is no "fmt " chunk, empty data when
// there is no "data" chunk or the file is no RIFF/WAVE file).
struct wav_contents {
  int format = 0;
  str data;
};
[[nodiscard]] wav_contents parse_wav_file(str const& file);

// The header the exchange writes: 60 bytes for format 49, else 44 bytes of 16-bit PCM, with the
// sizes for `data_length` bytes of data.
[[nodiscard]] str wav_header(int format, uint32_t data_length);
// Offsets of the two size fields in that header.
constexpr int wav_riff_size_offset = 4;
[[nodiscard]] int wav_data_size_offset(int format);
// The RIFF size for `data_length` bytes of data.
[[nodiscard]] uint32_t wav_riff_size(int format, uint32_t data_length);

[[nodiscard]] uint32_t read_le32(char const* bytes);

// Joins the data of two WAV files of one format into `output` (which may be one of the inputs):
// the joined file is written beside it and renamed over it, so a crash leaves the old file or
// the whole new one. False, with "Cannot append %s to %s: Different codec" (media, level 3),
// when the formats differ; false when a file cannot be read or the output cannot be written.
// Reads and writes on the calling thread.
[[nodiscard]] bool append_wav_file(str const& output, str const& first, str const& second);
