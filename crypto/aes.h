// AES-128 (FIPS-197), AES-128 and AES-256 in both directions for CBC records, the AES counter mode of RFC 3711 (AES-CM) and the SRTP/SRTCP session key
// derivation of RFC 3711 4.3 with a key derivation rate of 0.
//
// The cipher tables are computed once by aes_init_tables(); this file's static initialiser
// already runs it before main, and later calls (start-up, the media thread) return at once. An
// aes_cm has no lock: it belongs to one SRTP context and is used only by the thread that owns that
// context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"

// The S-box and the four round tables (SubBytes, ShiftRows and MixColumns combined). Table 0
// holds the bytes (2s, s, s, 3s) least significant first; tables 1 to 3 are it rotated by one,
// two and three bytes towards the most significant end. Written once, by the first
// aes_init_tables() (before main), under std::call_once; read-only afterwards, so no lock.
extern uint8_t aes_sbox[256];
extern uint32_t aes_round_tables[4][256];

void aes_init_tables();

// The expanded AES-128 key: 11 round keys of 16 bytes, kept as 44 words whose bytes are in
// little-endian order (word w of round key r covers bytes 4w..4w+3 of that round key).
struct aes_round_keys {
  uint32_t words[44];
};

void aes_key_expansion(uint8_t const key[16], aes_round_keys& round_keys);
// One AES-128 encryption of 16 bytes in place.
void aes_encrypt_block(uint8_t block[16], aes_round_keys const& round_keys);

// An expanded AES-128 or AES-256 key for one direction: encryption, or the equivalent inverse
// cipher of FIPS-197 5.3.5 (round keys in reverse order, InvMixColumns applied to the inner ones).
struct aes_key {
  uint32_t words[60];
  int rounds = 0;  // 10 (128-bit key) or 14 (256-bit key); 0 before a key is set
};

// Expands a 16- or 32-byte key for encryption or decryption; false (nothing set) for any other
// length.
[[nodiscard]] bool aes_set_key(uint8_t const* key, size_t length, bool decrypt, aes_key& out);
// One block in place with a key set for that direction.
void aes_encrypt(uint8_t block[16], aes_key const& key);
void aes_decrypt(uint8_t block[16], aes_key const& key);

// One AES-CM keystream state (RFC 3711 4.1.1). The owner writes the IV into bytes 0 to 13 of
// counter_block before each packet; bytes 14 and 15 are the 16-bit big-endian block counter.
class aes_cm {
public:
  aes_cm();
  // Never copied: the state holds the keys. Moved only while it is being set up.
  aes_cm(aes_cm const&) = delete;
  aes_cm& operator=(aes_cm const&) = delete;
  aes_cm(aes_cm&&) = default;
  aes_cm& operator=(aes_cm&&) = default;

  // Keys the state with the first 16 bytes of key and salt; missing bytes count as zero.
  void set_master_key(str const& key, str const& salt);
  // XORs keystream over data[0..length) in place (encryption and decryption alike). Refuses,
  // changing nothing and returning false, when length plus the block counter exceeds 65,535.
  // Every call that produces keystream drops the unused rest of its last block.
  [[nodiscard]] bool crypt(uint8_t* data, size_t length);
  // Session values of RFC 3711 4.3 (labels 0, 1, 2 for SRTP; 3, 4, 5 for SRTCP) from a state
  // that set_master_key just keyed with the master key and this salt; then re-keys the state
  // with the session key and salt.
  void derive_srtp_keys(str const& master_salt);
  void derive_srtcp_keys(str const& master_salt);
  // counter_block = base_block with the counter in bytes 14 and 15 (big-endian, as the keystream
  // counts); nothing left of the current keystream block.
  void restart_counter(int counter);

  uint8_t counter_block[16];
  uint8_t base_block[16];
  uint8_t keystream_block[16];
  int32_t counter_start;
  int32_t keystream_left;
  aes_round_keys round_keys;
  str master_salt;
  str master_key;
  str session_key;       // 16 bytes after a derivation
  str session_auth_key;  // 20 bytes after a derivation
  str session_salt;      // 16 bytes, of which the first 14 are the RFC 3711 session salt

private:
  void next_block();
  void derive(str const& master_salt, uint8_t key_label, uint8_t auth_label, uint8_t salt_label);
  void fill_with_label(str const& master_salt, uint8_t label, str& out, int length);
};
