// The processor's AES and SHA instructions (x86-64: AES-NI and the SHA extensions), used by the
// block ciphers and hashes of this folder where the processor has them. The portable code stays
// beside them and is what runs everywhere else.
//
// The two switches are set before main from what the processor reports and are only read
// afterwards. Tests turn them off (single-threaded, before any context exists) to run the same
// vectors through the portable code.
#pragma once

#include <cstddef>
#include <cstdint>

extern bool crypto_aes_instructions;
extern bool crypto_sha_instructions;

// Whether this processor has them (independent of the switches).
bool cpu_has_aes_instructions();
bool cpu_has_sha_instructions();

// Encrypts `count` consecutive 16-byte blocks in place with an expanded key whose round keys lie
// in memory as FIPS-197 bytes (the aes_round_keys / aes_key layout), `rounds` 10 or 14. Only
// when cpu_has_aes_instructions().
void aes_hw_encrypt_blocks(uint8_t* blocks, size_t count, uint32_t const* round_keys, int rounds);
// The same for decryption with a key set up for the equivalent inverse cipher.
void aes_hw_decrypt_blocks(uint8_t* blocks, size_t count, uint32_t const* round_keys, int rounds);

// AES-128 counter mode over whole blocks: XORs the keystream of counter_block, counter_block + 1
// ... (the 16-bit big-endian counter in its bytes 14 and 15, which it advances) over `blocks`
// blocks of data.
void aes_hw_ctr_blocks(uint8_t* data, size_t blocks, uint8_t counter_block[16],
                       uint32_t const* round_keys);

// One SHA-1 compression of a 64-byte block into state[5]. Only when cpu_has_sha_instructions().
void sha1_hw_compress(uint32_t state[5], uint8_t const* block);
