// Feeds arbitrary payloads and audio through every codec of the transcoder, both ways: the
// first byte picks the codec id (including ids without a coder), decode or encode, and whether
// decoded audio is taken whole. One transcoder lives across inputs, so coder state and the GSM
// remainders carry over as they do on a call port; it is renewed now and then. Codec-list words
// go through codec_from_name as well.
#include <cstddef>
#include <cstdint>

#include "codecs/codec_registry.h"
#include "codecs/transcoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool initialised = (init_codecs("0 8 9 18 2 3"), true);
  (void)initialised;
  static transcoder* coder = new transcoder();
  static unsigned runs = 0;
  if (++runs % 500 == 0) *coder = transcoder();
  if (size < 1) return 0;
  int codec = data[0] & 15;  // 0..8 are the known ids and "no codec", 9..15 unknown ones
  bool decoding = data[0] & 16;
  bool take_all = data[0] & 32;
  bool reset = data[0] & 64;
  str payload(data + 1, static_cast<int32_t>(size - 1));
  if (reset) coder->reset();
  if (decoding) {
    str audio = coder->decode(codec, payload, take_all);
    if (audio.length() % 2 != 0) __builtin_trap();
  } else {
    int32_t kept = coder->encoder_remainder.length();
    str out = coder->encode(codec, payload);
    // Every coder shrinks or keeps the size; GSM codes its kept partial block too.
    int32_t most = codec == codec_gsm ? (kept + payload.length()) / 320 * 33 : payload.length();
    if (out.length() > most) __builtin_trap();
  }
  if (data[0] & 128) (void)codec_from_name(payload);
  return 0;
}
