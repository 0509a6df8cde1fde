// DES (FIPS 46-3) and triple DES in the encrypt-decrypt-encrypt form with three keys, with a
// CBC context holding the key schedules and the chaining value; used by the TLS DES suites.
//
// Blocks, keys and IVs are `str` values: a short input reads as if padded with zero bytes, and
// outputs are written at positions 0 to 7 of the target (which grows to 8 bytes when shorter).
// Results: 1 success, 0 failure. No shared state; a context belongs to its owner's thread.
#pragma once

#include <cstdint>

#include "core/str.h"

class des_context {
public:
  des_context() : cipher_id(0), block_length(0), des_keys{}, des3_keys{} {}

  int32_t cipher_id;     // as given to des_cbc_start; nothing reads it
  int32_t block_length;  // 8 after a successful start
  str iv;                // CBC chaining value, 8 bytes after a start
  // Single DES: the encryption schedule (32 words: two per round, in round order), then the
  // decryption schedule.
  uint32_t des_keys[64];
  // Triple DES: E(K1), D(K2), E(K3), then D(K3), E(K2), D(K1); 32 words each.
  uint32_t des3_keys[192];
};

// Builds both single-DES schedules from the key's first 8 bytes. Fails (0, context unchanged)
// unless key_length is exactly 8 and rounds is 0 or 16.
[[nodiscard]] int des_setup(str const& key, int key_length, int rounds, des_context& context);
// The six triple-DES schedules from K1 = bytes 0-7, K2 = 8-15, K3 = 16-23. Fails unless
// key_length is exactly 24 and rounds is 0 or 16.
[[nodiscard]] int des3_setup(str const& key, int key_length, int rounds, des_context& context);
// des3_setup when triple is set, else des_setup; on success block_length = 8, cipher_id and iv
// are set. A failure leaves the context as it was.
[[nodiscard]] int des_cbc_start(int cipher_id, str const& iv, str const& key, int key_length,
                                int rounds, des_context& context, bool triple);

void des_encrypt_block(str const& in, str& out, des_context const& context);
void des_decrypt_block(str const& in, str& out, des_context const& context);
void des3_encrypt_block(str const& in, str& out, des_context const& context);
void des3_decrypt_block(str const& in, str& out, des_context const& context);

// One CBC step of one block; the callers walk a message in 8-byte steps. Fail (0, iv untouched)
// when block_length is outside 0..20.
[[nodiscard]] int des_cbc_encrypt_block(str const& in, str& out, des_context& context, bool triple);
[[nodiscard]] int des_cbc_decrypt_block(str const& in, str& out, des_context& context, bool triple);

// 0 when the size is below 8 (24); else the size becomes 8 (24) and the result is 1.
[[nodiscard]] int des_key_size(int& key_size);
[[nodiscard]] int des3_key_size(int& key_size);

// Known-answer tests; 1 when every vector matches.
[[nodiscard]] int des_self_test();
[[nodiscard]] int des3_self_test();

// Raw forms for hot paths: `schedule` points at 32 words (one direction of one key).
void des_key_schedule(uint8_t const key[8], bool decrypt, uint32_t schedule[32]);
void des_crypt_raw(uint8_t const in[8], uint8_t out[8], uint32_t const* schedule);
void des3_crypt_raw(uint8_t const in[8], uint8_t out[8], uint32_t const* schedules);
