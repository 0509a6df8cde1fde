// Feeds arbitrary bytes to the G.729 decoder as a run of 10-byte frames on one channel that
// lives across inputs (renewed now and then), and checks that unpacking then packing gives
// every frame back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/g729.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static g729_state* state = [] {
    auto* s = new g729_state();
    s->reset();
    return s;
  }();
  static unsigned runs = 0;
  if (++runs % 500 == 0) state->reset();
  int16_t audio[g729_frame_samples];
  for (size_t at = 0; at + g729_frame_bytes <= size; at += g729_frame_bytes) {
    int16_t params[11];
    uint8_t again[g729_frame_bytes];
    g729_unpack(data + at, params);
    g729_pack(params, again);
    if (std::memcmp(again, data + at, g729_frame_bytes) != 0) __builtin_trap();
    g729_decode_frame(*state, data + at, audio);
  }
  return 0;
}
