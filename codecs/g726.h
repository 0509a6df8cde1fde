// The ADPCM coder of ITU-T G.726 on uniform PCM at both ends (no A-law or mu-law conversion,
// no synchronous coding adjustment), for code widths 2 to 5 bits (16 to 40 kbit/s). The exchange
// uses 4 bits: "g726-32/8000".
//
// One routine serves both directions and updates the state identically whether it encodes a
// sample or decodes a code, so an encoder and a decoder that see the same codes stay in step.
// A state is a plain value owned by its caller (the transcoder holds one per direction); the
// functions keep nothing else, so any number of states may be used on any threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Field names and fixed-point formats are the standard's. dq1..dq6, sr1 and sr2 are in its
// 11-bit floating format (sign, 4-bit exponent, 6-bit mantissa), kept as signed values.
struct g726_state {
  int width = 4;  // code width in bits, 2..5
  int a1, a2;     // pole predictor coefficients
  int ap;         // adaptation speed control
  int b[6];       // zero predictor coefficients b1..b6
  int dml, dms;   // long- and short-term averages of F(I)
  int dq[6];      // past quantized differences dq1..dq6
  int pk1, pk2;   // signs of the last two partial reconstructed signals
  int sr1, sr2;   // last two reconstructed signals
  int td;         // tone detector
  int yl;         // slow (locked) scale factor
  int yu;         // fast (unlocked) scale factor

  g726_state() { reset(); }
  // The standard's initial values for everything but the width.
  void reset();
};

// Codes one 16-bit sample; the code lies in 0 .. 2^width - 1.
uint8_t g726_encode(g726_state& state, int16_t sample);
// Decodes the low `width` bits of a code into a 16-bit sample.
int16_t g726_decode(g726_state& state, uint8_t code);
// The shared routine: with `encoding` true, `value` is a sample and the result its code; else
// `value` is a code and the result the decoded sample.
int g726_code(g726_state& state, int value, bool encoding);

// 32 kbit/s in the RFC 3551 packing: byte k holds the code of sample 2k in its low four bits and
// that of sample 2k + 1 in its high four bits. Encoding takes 2 * bytes samples; decoding gives
// 2 * bytes samples. Samples are little-endian byte pairs (any alignment).
void g726_encode_packed(g726_state& state, uint8_t const* linear_le, size_t bytes, uint8_t* out);
void g726_decode_packed(g726_state& state, uint8_t const* codes, size_t bytes, uint8_t* linear_le);
