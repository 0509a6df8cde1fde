// MD5 (RFC 1321): streaming context and one-shot helpers.
//
// Pure computation: no locks, no logging. Any thread may use any function; a context belongs to
// the thread that created it. MD5 is kept for HTTP/SIP digest authentication, TLS 1.0 and as a
// fingerprint (md5_hex); it is not collision resistant and must not be used for new signatures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"

// One MD5 computation: construct, update any number of times, then final() once. final() does
// not reset the context; a context serves exactly one message.
class md5_context {
public:
  md5_context();
  ~md5_context() = default;

  void update(str const& data);
  void update(void const* data, size_t length);
  // The 16 digest bytes.
  str final();
  // The digest as 32 lower-case hex digits.
  str final_hex();
  // Writes the 16 digest bytes to out (hot paths that avoid allocation).
  void final_raw(uint8_t out[16]);

  uint32_t state[4];
  uint32_t bit_count_low;
  uint32_t bit_count_high;
  // Bytes of an incomplete block; the first (bit_count_low / 8) % 64 of them are valid.
  uint8_t pending[64];
};

// Compresses one 64-byte block into the context's state. The str form needs at least 64 bytes
// and ignores a shorter value.
void md5_transform(md5_context& context, uint8_t const* block);
void md5_transform(md5_context& context, str const& block);

[[nodiscard]] str md5(str const& data);
// Two lower-case hex digits per byte, high nibble first.
[[nodiscard]] str md5_hex(str const& data);
void md5_raw(void const* data, size_t length, uint8_t out[16]);

// Writes `count` bytes as lower-case hex (2 * count characters) to out.
void bytes_to_lower_hex(uint8_t const* bytes, size_t count, char* out);
