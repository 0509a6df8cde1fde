// SHA-256 (FIPS 180-4): streaming context and one-shot helpers.
//
// Pure computation: no locks, no logging; a context belongs to the thread that created it.
// Used to check sha256WithRSAEncryption signatures of certificates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"

// One SHA-256 computation: construct, update any number of times, then final() once. final()
// does not reset the context; a context serves exactly one message.
class sha256_context {
public:
  sha256_context();

  void update(void const* data, size_t length);
  void update(str const& data) { update(data.data(), static_cast<size_t>(data.length())); }
  // Writes the 32 digest bytes to out.
  void final(uint8_t* out);

  uint32_t bit_count_low;
  uint32_t bit_count_high;
  uint32_t state[8];
  // Bytes of an incomplete block; the first (bit_count_low / 8) % 64 of them are valid.
  uint8_t block[64];
};

[[nodiscard]] str sha256(str const& data);
void sha256_raw(void const* data, size_t length, uint8_t out[32]);
