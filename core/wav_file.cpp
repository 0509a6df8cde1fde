/*
 * Finds the format and the data of a WAV file held whole in memory, builds headers for new ones,
 * and joins two files into one. walk_wav yields only offsets and sizes, and parse_wav_file cuts
 * the data out by them. append_wav_file ties these together: it walks both inputs, compares their
 * formats, then writes one fresh header followed by both data parts.
 */
#include "core/wav_file.h"

#include <cstring>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"

namespace {

void put_le32(char* out, uint32_t value) {
  for (int i = 0; i < 4; i++) out[i] = char((value >> (8 * i)) & 0xff);
}

void put_le16(char* out, uint32_t value) {
  out[0] = char(value & 0xff);
  out[1] = char((value >> 8) & 0xff);
}

}  // namespace

uint32_t read_le32(char const* bytes) {
  // Unsigned bytes keep values above 0x7f from being sign-extended into the higher bits.
  auto const* b = reinterpret_cast<unsigned char const*>(bytes);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

wav_layout walk_wav(char const* bytes, int64_t length) {
  wav_layout layout;
  if (length < 12 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0)
    return layout;
  layout.is_wave = true;
  bool unfinished = read_le32(bytes + 4) == 0;
  int64_t offset = 12;
  // A chunk's id and size take eight bytes, which must fit before they are read. The two chunks
  // may come in either order.
  while (offset + 8 <= length && !(layout.has_fmt && layout.has_data)) {
    char const* id = bytes + offset;
    int64_t size = read_le32(bytes + offset + 4);
    int64_t body = offset + 8;
    int64_t left = length - body;
    if (memcmp(id, "data", 4) == 0) {
      layout.has_data = true;
      layout.data_offset = body;
      // A data chunk past the end is played up to the end; a recording whose sizes were never
      // written (RIFF size 0 too) runs to the end of what reached the disk.
      layout.data_size = size > left || (size == 0 && unfinished) ? left : size;
    } else if (size > left) {
      break;
    } else if (memcmp(id, "fmt ", 4) == 0) {
      layout.has_fmt = true;
      auto const* b = reinterpret_cast<unsigned char const*>(bytes + body);
      // Each field is read only if the chunk is long enough to hold it. The rate comes from its
      // two low bytes: 0x40 0x1f gives 64 + 256 * 31 = 8000.
      layout.format = size >= 2 ? b[0] : 0;
      layout.channels = size >= 4 ? b[2] : 0;
      layout.rate = size >= 6 ? b[4] + 256 * b[5] : 0;
    }
    // RIFF: a chunk of odd size is followed by one pad byte.
    offset = body + size + (size & 1);
  }
  return layout;
}

wav_layout walk_wav(str const& file) { return walk_wav(file.data(), file.length()); }

wav_contents parse_wav_file(str const& file) {
  wav_contents contents;
  wav_layout layout = walk_wav(file);
  contents.format = layout.format;
  if (layout.has_data && layout.data_size > 0)
    contents.data = file.substr(int32_t(layout.data_offset), int32_t(layout.data_size));
  return contents;
}

int wav_data_size_offset(int format) { return format == wav_format_gsm ? 56 : 40; }

// The RIFF size leaves out its own first eight bytes: 44 - 8 = 36 or 60 - 8 = 52, so 16000 bytes
// of PCM give 16036.
uint32_t wav_riff_size(int format, uint32_t data_length) {
  return data_length + (format == wav_format_gsm ? 52 : 36);
}

str wav_header(int format, uint32_t data_length) {
  bool gsm = format == wav_format_gsm;
  char h[60] = {};
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, wav_riff_size(format, data_length));
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, gsm ? 20 : 16);
  put_le16(h + 20, gsm ? wav_format_gsm : wav_format_pcm);
  put_le16(h + 22, 1);
  put_le32(h + 24, 8000);
  // Bytes per second: 8000 / 320 = 25 blocks of 65 bytes for GSM, or 8000 samples of two bytes.
  put_le32(h + 28, gsm ? 1625 : 16000);
  put_le16(h + 32, gsm ? wav_gsm_block : 2);
  put_le16(h + 34, gsm ? 0 : 16);
  if (gsm) {
    put_le16(h + 36, 2);
    put_le16(h + 38, wav_gsm_block_samples);
    memcpy(h + 40, "fact", 4);
    put_le32(h + 44, 4);
    put_le32(h + 48, 12800);
  }
  int data = wav_data_size_offset(format) - 4;
  memcpy(h + data, "data", 4);
  put_le32(h + data + 4, data_length);
  return str(h, data + 8);
}

bool append_wav_file(str const& output, str const& first, str const& second) {
  // Both inputs are in memory before anything is written, so the output may replace either.
  str one = read_file(first);
  str two = read_file(second);
  // A missing or foreign file is no codec mismatch: say what is wrong with it.
  for (str const* name : {&first, &second}) {
    // Compares addresses, not names, so equal names still work. A file without data passes and
    // adds nothing.
    if (walk_wav(name == &first ? one : two).has_fmt) continue;
    log_message(log_media, 3, str_format("Cannot append %s to %s: %s is no WAV file", first,
                                         second, *name));
    return false;
  }
  wav_contents a = parse_wav_file(one);
  wav_contents b = parse_wav_file(two);
  if (a.format != b.format) {
    log_message(log_media, 3, str_format("Cannot append %s to %s: Different codec", first, second));
    return false;
  }
  int64_t total = int64_t(a.data.length()) + b.data.length();
  // Summed in 64 bits; the cap leaves room for the header below the 32-bit signed limit.
  if (total > 0x7fff0000) return false;
  str joined = wav_header(a.format, uint32_t(total));
  joined += a.data;
  joined += b.data;
  return write_file(joined, output, 0644);
}
