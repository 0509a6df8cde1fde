// Block buffering shared by the 64-byte-block hashes (MD5, SHA-1, SHA-256): the running bit
// count, the tail of an incomplete block, and the final padding. Internal to crypto/.
//
// The compression function is a template argument so that every hash keeps a direct, inlinable
// call per block: this is the hot path of every TLS record MAC and SRTP packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/hash_bytes.h"

using hash_compress_fn = void (*)(uint32_t* state, uint8_t const* block);

// Adds length bytes to a hash whose state, pending block and 64-bit bit count (two words) the
// caller owns. The first (bit_count_low / 8) % 64 bytes of pending are the incomplete block.
template <hash_compress_fn compress>
inline void hash_absorb(uint32_t* state, uint8_t* pending, uint32_t& bit_count_low,
                        uint32_t& bit_count_high, void const* data, size_t length) {
  auto p = static_cast<uint8_t const*>(data);
  size_t used = (bit_count_low >> 3) & 63;
  uint64_t bits = ((uint64_t{bit_count_high} << 32) | bit_count_low) + (uint64_t{length} << 3);
  bit_count_low = static_cast<uint32_t>(bits);
  bit_count_high = static_cast<uint32_t>(bits >> 32);
  if (used) {
    size_t take = 64 - used;
    if (length < take) {
      if (length) memcpy(pending + used, p, length);
      return;
    }
    memcpy(pending + used, p, take);
    compress(state, pending);
    p += take;
    length -= take;
  }
  for (; length >= 64; p += 64, length -= 64) compress(state, p);
  if (length) memcpy(pending, p, length);
}

// The final block (RFC 1321 3.4, FIPS 180-4 5.1.1): one set bit, zeros up to 56 mod 64, then the
// message length in bits, little-endian for MD5, big-endian (high word first) for the SHA family.
template <hash_compress_fn compress>
inline void hash_pad(uint32_t* state, uint8_t* pending, uint32_t& bit_count_low,
                     uint32_t& bit_count_high, bool big_endian) {
  static constexpr uint8_t fill_bytes[64] = {0x80};
  uint8_t count[8];
  if (big_endian) {
    store_be32(count, bit_count_high);
    store_be32(count + 4, bit_count_low);
  } else {
    store_le32(count, bit_count_low);
    store_le32(count + 4, bit_count_high);
  }
  size_t used = (bit_count_low >> 3) & 63;
  hash_absorb<compress>(state, pending, bit_count_low, bit_count_high, fill_bytes,
                        used < 56 ? 56 - used : 120 - used);
  hash_absorb<compress>(state, pending, bit_count_low, bit_count_high, count, 8);
}
