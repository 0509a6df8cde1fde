// A thin wrapper of libgsm, the GSM 06.10 full-rate coder: one coder state that encodes and
// decodes plain 33-byte frames (RFC 3551 "GSM", first nibble 0xD) and, switched per call, the
// 65-byte frame pairs of GSM WAV files ("WAV49", Microsoft's packing of two frames).
//
// libgsm keeps its state on the heap; the wrapper owns it. A copy is a fresh coder (coder
// history is never shared). One coder must not be used by two threads at once; different coders
// are independent.
#pragma once

#include <cstdint>

struct gsm_state;

class gsm_coder {
public:
  static constexpr int frame_bytes = 33;
  static constexpr int pair_bytes = 65;
  static constexpr int frame_samples = 160;

  gsm_coder();
  gsm_coder(gsm_coder const&) : gsm_coder() {}
  gsm_coder& operator=(gsm_coder const&);
  ~gsm_coder();

  // Back to the state of a newly created coder.
  void reset();
  // 160 samples to one plain frame.
  void encode(int16_t const* samples, uint8_t* frame);
  // One plain frame to 160 samples. A frame without the 0xD signature (or a coder libgsm could
  // not create) gives silence and false.
  bool decode(uint8_t const* frame, int16_t* samples);
  // One WAV49 pair (bytes 0..32 and 33..64) to 320 samples.
  void decode_wav49_pair(uint8_t const* pair, int16_t* samples);
  // 320 samples to one WAV49 pair (65 bytes).
  void encode_wav49_pair(int16_t const* samples, uint8_t* pair);

private:
  gsm_state* state_;
};
