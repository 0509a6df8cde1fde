// ITU-T G.722 at 64 kbit/s (mode 1: 6 bits for the lower band, 2 for the higher band, one byte
// per pair of 16 kHz samples) run at 8 kHz for "g722/8000": the encoder makes each 8 kHz sample
// into a pair of 16 kHz samples by linear interpolation, the decoder makes each pair of 16 kHz
// samples into one by averaging. One payload byte thus stands for one 8 kHz sample period, and
// the RTP clock is 8000 Hz as RFC 3551 has it for G.722.
//
// The coders are plain values owned by their caller (the transcoder holds one g722_codec per
// direction pair); nothing is shared, so any number of them may run on any threads.
#pragma once

#include <cstddef>
#include <cstdint>

// One sub-band's adaptive predictor: the pole-zero predictor of G.722 with its histories.
struct g722_band {
  int s = 0;             // predictor output
  int sz = 0;            // zero-section output
  int p[3] = {0, 0, 0};  // partial reconstructed signal: current and two past
  int a1 = 0, a2 = 0;    // pole coefficients
  int r1 = 0, r2 = 0;    // reconstructed signal, two past
  int d[7] = {0};        // quantized difference: current and six past
  int b[7] = {0};        // zero coefficients b1..b6 (b[0] unused)

  // The predictor update of one band with quantized difference `d`; both coders, both bands.
  void update(int d);
};

namespace g722 {

class encoder {
public:
  int sl = 0, sh = 0;       // signal estimates of the two bands
  int detl = 32, deth = 8;  // scale factors
  int nbl = 0, nbh = 0;     // log scale factors
  int x[24] = {0};          // transmit QMF delay line, newest first
  g722_band low, high;

  // Encodes two consecutive 16 kHz samples in 14-bit scale, earlier one first.
  uint8_t encode_pair(int first, int second);
};

class decoder {
public:
  int detl = 32, deth = 8;
  int sl = 0, sh = 0;
  int nbl = 0, nbh = 0;
  int xd[12] = {0};  // receive QMF delay line of band differences, newest first
  int xs[12] = {0};  // and of band sums
  g722_band low, high;

  // Decodes one byte's two codes into one 8 kHz sample in 14-bit scale.
  int decode_code(int il, int ih);
  // Decodes `count` bytes into `count` 16-bit samples at 8 kHz (little-endian byte pairs).
  // Four times the 14-bit value can pass the 16-bit range; it is saturated, not wrapped.
  void decode(size_t count, uint8_t* samples_le, uint8_t const* bytes);
};

}  // namespace g722

// A G.722 decoder and encoder for one transcoder, with the encoder's previous input sample.
struct g722_codec {
  g722::decoder decoder;
  g722::encoder encoder;
  int16_t previous = 0;  // last input sample in 14-bit scale

  // Encodes `count` 16-bit samples at 8 kHz (little-endian byte pairs) into `count` bytes.
  void encode(size_t count, uint8_t const* samples_le, uint8_t* bytes);
  void decode(size_t count, uint8_t* samples_le, uint8_t const* bytes) {
    decoder.decode(count, samples_le, bytes);
  }
  void reset() { *this = g722_codec(); }
};
