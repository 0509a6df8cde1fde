// G.711 mu-law and A-law (ITU-T G.711) by table lookup.
//
// Mu-law is the exchange's primary form. A-law is produced and read through mu-law with the
// code conversion tables of G.711, so there is no direct linear-to-A-law coder: an A-law byte
// decodes to the mu-law decoder value of its converted code, and a sample encodes with mu-law's
// resolution before conversion. Codes are the bytes as transmitted (bit inversions applied);
// the top bit is 1 for zero and positive values.
//
// Linear audio is signed 16-bit samples (little-endian when carried in a `str`). The tables are
// constants; every function is safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/str.h"

namespace g711 {

// Mu-law code of each 14-bit value v, at index v + 8192.
extern std::array<uint8_t, 16384> const ulaw_encode_table;
// Decoder output of each mu-law code in 16-bit scale (G.711's 14-bit value times 4).
extern std::array<int16_t, 256> const ulaw_decode_table;
// G.711's code conversions.
extern std::array<uint8_t, 256> const ulaw_to_alaw_table;
extern std::array<uint8_t, 256> const alaw_to_ulaw_table;

// One sample: the 14-bit value is s / 4 truncated toward zero, so -1 .. -3 code as zero.
inline uint8_t encode_ulaw(int16_t s) { return ulaw_encode_table[s / 4 + 8192]; }
inline int16_t decode_ulaw(uint8_t code) { return ulaw_decode_table[code]; }
inline uint8_t encode_alaw(int16_t s) { return ulaw_to_alaw_table[encode_ulaw(s)]; }
inline int16_t decode_alaw(uint8_t code) { return ulaw_decode_table[alaw_to_ulaw_table[code]]; }

// Buffer forms for the media path: `count` samples to `count` bytes and back. Little-endian
// byte buffers are read and written byte by byte, so any alignment is fine.
void encode_ulaw(uint8_t const* linear_le, size_t count, uint8_t* out);
void encode_alaw(uint8_t const* linear_le, size_t count, uint8_t* out);
void decode_ulaw(uint8_t const* codes, size_t count, uint8_t* linear_le);
void decode_alaw(uint8_t const* codes, size_t count, uint8_t* linear_le);

}  // namespace g711

// Linear audio (16-bit little-endian samples) to one mu-law byte per sample; an odd trailing
// byte of the input is ignored.
str ulaw_encode(str const& linear);
// One 16-bit little-endian sample per mu-law byte.
str ulaw_decode(str const& bytes);
// Each byte through G.711's mu-law to A-law, or A-law to mu-law, conversion table.
str ulaw_to_alaw(str const& bytes);
str alaw_to_ulaw(str const& bytes);
