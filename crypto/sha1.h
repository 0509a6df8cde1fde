// SHA-1 (FIPS 180-1): streaming context and one-shot helper.
//
// Pure computation: no locks, no logging; a context belongs to the thread that created it.
// Used by TLS 1.0 record MACs and handshake hashes, SRTP and STUN authentication (through HMAC)
// and the SQL client's password scramble.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"

// One SHA-1 computation: construct, update any number of times, then final() once. final()
// does not reset the context; a context serves exactly one message.
class sha1_context {
public:
  sha1_context();

  void update(void const* data, size_t length);
  void update(str const& data) { update(data.data(), static_cast<size_t>(data.length())); }
  // Writes the 20 digest bytes to out.
  void final(uint8_t* out);

  uint32_t bit_count_low;
  uint32_t bit_count_high;
  uint32_t state[5];
  // Bytes of an incomplete block; the first (bit_count_low / 8) % 64 of them are valid.
  uint8_t block[64];
};

// Compresses one 64-byte block into the context's state.
void sha1_transform(sha1_context& context, uint8_t const* block);

[[nodiscard]] str sha1(str const& data);
void sha1_raw(void const* data, size_t length, uint8_t out[20]);
