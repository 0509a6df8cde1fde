// Keyed MACs of RFC 2104 (HMAC-MD5, HMAC-SHA1) and the data expansion functions P_MD5 and
// P_SHA1 of the TLS 1.0 pseudo-random function (RFC 2246 5).
//
// Pure computation: no locks, no logging; any thread. In every keyed function the key (secret)
// comes before the data (seed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"

[[nodiscard]] str hmac_md5(str const& key, str const& data);
[[nodiscard]] str hmac_sha1(str const& key, str const& data);

// P_hash of RFC 2246 5: HMAC(S, A(i) + seed) blocks until at least `length` bytes are there.
// The result is not cut: a whole number of 16-byte (MD5) or 20-byte (SHA-1) blocks. The TLS
// PRF takes as many bytes as it needs from each and XORs them. A length of 0 or less gives "".
[[nodiscard]] str tls_p_md5(str const& secret, str const& seed, int length);
[[nodiscard]] str tls_p_sha1(str const& secret, str const& seed, int length);

// An HMAC-SHA1 key with its inner and outer pad blocks already hashed, for hot paths that MAC
// many messages under one key (SRTP packets): each MAC then costs only the message's blocks
// and two final blocks. Plain value; the owner serialises its use.
class hmac_sha1_key {
public:
  hmac_sha1_key() = default;
  explicit hmac_sha1_key(str const& key) { set(key.data(), static_cast<size_t>(key.length())); }

  void set(void const* key, size_t length);
  // The MAC of the concatenation of up to two byte ranges; either may be empty.
  void mac(void const* a, size_t a_length, void const* b, size_t b_length, uint8_t out[20]) const;

  sha1_context inner;
  sha1_context outer;
};

// The same for HMAC-MD5 (the TLS 1.0 PRF).
class hmac_md5_key {
public:
  void set(void const* key, size_t length);
  // The MAC of the concatenation of up to two byte ranges; either may be empty.
  void mac(void const* a, size_t a_length, void const* b, size_t b_length, uint8_t out[16]) const;

  md5_context inner;
  md5_context outer;
};
