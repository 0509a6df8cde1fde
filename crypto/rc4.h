// The RC4 stream cipher (as published: no keystream bytes dropped), for the TLS RC4 suites.
// A state belongs to one connection and its thread; it is copied as plain bytes with the
// TLS session that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"

struct rc4_state {
  int32_t i;
  int32_t j;
  int32_t s[256];
};

// Key scheduling; the key is used cyclically, so only its first 256 bytes matter, and an
// empty key acts as the one-byte key 0. The result carries no meaning.
int rc4_setup(rc4_state& state, str const& key);
// out = in XOR the next keystream bytes; the state advances, so successive calls continue one
// keystream. Encryption and decryption are the same operation.
void rc4_crypt(str& out, rc4_state& state, str const& in);
// The same in place over raw bytes.
void rc4_crypt_raw(rc4_state& state, uint8_t* data, size_t length);
