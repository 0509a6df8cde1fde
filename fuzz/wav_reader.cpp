// Feeds arbitrary bytes to the WAV reader: the chunk walk must stay inside the file whatever
// the sizes say, and a player over the file (through the read cache, as the media thread reads)
// must end without reading past it, at normal, fast and backward speeds.
#include <stdint.h>
#include <stdlib.h>

#include "media/audio_files.h"
#include "media/audio_player.h"
#include "core/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 1 << 20) return 0;
  str file(data, int32_t(size));
  wav_layout layout = walk_wav(file);
  if (layout.has_data && (layout.data_offset < 12 || layout.data_size < 0 ||
                          layout.data_offset + layout.data_size > int64_t(size)))
    abort();
  wav_contents contents = parse_wav_file(file);
  if (contents.data.length() != (layout.has_data ? layout.data_size : 0)) abort();

  // No audio file thread here: the cache entry is made by hand, the queued requests dropped.
  audio_cache["fuzz.wav"].data = file;
  int32_t speed = size ? int32_t(data[size - 1] % 4) - 1 : 1;  // -1, 0, 1 or 2
  audio_player player;
  player.set_speed(speed == 0 ? 1 : speed);
  player.open("fuzz.wav", false);
  for (int i = 0; i < 2000; i++) {
    str piece = player.read(160);
    if (piece.is_empty()) break;
    if (piece.length() != 160) abort();
  }
  (void)player.length_ms();
  player.close();
  audio_queue.clear();
  audio_cache.clear();
  return 0;
}
