#include "crypto/aes.h"

#include <cstring>

#include "crypto/hash_bytes.h"

uint8_t aes_sbox[256];
uint32_t aes_round_tables[4][256];

namespace {

// Multiplication by x in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t xtime(uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); }

uint8_t gf_multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b; b >>= 1, a = xtime(a))
    if (b & 1) product ^= a;
  return product;
}

void aes_sbox_init() {
  // FIPS-197 5.1.1: the multiplicative inverse followed by the affine map; row k of the map is
  // the k-th entry below (each row is the previous one rotated left by one bit).
  static constexpr uint8_t affine_rows[8] = {0x1f, 0x3e, 0x7c, 0xf8, 0xf1, 0xe3, 0xc7, 0x8f};
  for (int i = 0; i < 256; i++) {
    uint8_t inverse = 0;
    for (int c = 1; c < 256 && i; c++) {
      if (gf_multiply(static_cast<uint8_t>(i), static_cast<uint8_t>(c)) == 1) {
        inverse = static_cast<uint8_t>(c);
        break;
      }
    }
    uint8_t value = 0x63;
    for (int k = 0; k < 8; k++)
      if (inverse & (1 << k)) value ^= affine_rows[k];
    aes_sbox[i] = value;
  }
}

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The tables exist before main, so nothing can encrypt with empty tables.
struct tables_at_start {
  tables_at_start() { aes_init_tables(); }
} tables_at_start_instance;

}  // namespace

void aes_init_tables() {
  aes_sbox_init();
  for (int i = 0; i < 256; i++) {
    uint32_t s = aes_sbox[i];
    uint32_t s2 = xtime(static_cast<uint8_t>(s));
    uint32_t s3 = s2 ^ s;
    uint32_t t = s2 | s << 8 | s << 16 | s3 << 24;
    aes_round_tables[0][i] = t;
    aes_round_tables[1][i] = rotl(t, 8);
    aes_round_tables[2][i] = rotl(t, 16);
    aes_round_tables[3][i] = rotl(t, 24);
  }
}

void aes_key_expansion(uint8_t const key[16], aes_round_keys& round_keys) {
  uint32_t* w = round_keys.words;
  for (int i = 0; i < 4; i++) w[i] = load_le32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = 4; i < 44; i++) {
    uint32_t t = w[i - 1];
    if (i % 4 == 0) {
      // RotWord then SubWord; in little-endian words the rotation is a right rotation.
      t = rotl(t, 24);
      t = uint32_t{aes_sbox[t & 0xff]} | uint32_t{aes_sbox[(t >> 8) & 0xff]} << 8 |
          uint32_t{aes_sbox[(t >> 16) & 0xff]} << 16 | uint32_t{aes_sbox[t >> 24]} << 24;
      t ^= rcon;
      rcon = xtime(rcon);
    }
    w[i] = w[i - 4] ^ t;
  }
}

void aes_encrypt_block(uint8_t block[16], aes_round_keys const& round_keys) {
  uint32_t const* rk = round_keys.words;
  auto const& t0 = aes_round_tables[0];
  auto const& t1 = aes_round_tables[1];
  auto const& t2 = aes_round_tables[2];
  auto const& t3 = aes_round_tables[3];
  uint32_t s0 = load_le32(block) ^ rk[0];
  uint32_t s1 = load_le32(block + 4) ^ rk[1];
  uint32_t s2 = load_le32(block + 8) ^ rk[2];
  uint32_t s3 = load_le32(block + 12) ^ rk[3];
  for (int round = 1; round < 10; round++) {
    rk += 4;
    uint32_t n0 = t0[s0 & 0xff] ^ t1[(s1 >> 8) & 0xff] ^ t2[(s2 >> 16) & 0xff] ^ t3[s3 >> 24] ^ rk[0];
    uint32_t n1 = t0[s1 & 0xff] ^ t1[(s2 >> 8) & 0xff] ^ t2[(s3 >> 16) & 0xff] ^ t3[s0 >> 24] ^ rk[1];
    uint32_t n2 = t0[s2 & 0xff] ^ t1[(s3 >> 8) & 0xff] ^ t2[(s0 >> 16) & 0xff] ^ t3[s1 >> 24] ^ rk[2];
    uint32_t n3 = t0[s3 & 0xff] ^ t1[(s0 >> 8) & 0xff] ^ t2[(s1 >> 16) & 0xff] ^ t3[s2 >> 24] ^ rk[3];
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{aes_sbox[a & 0xff]} | uint32_t{aes_sbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{aes_sbox[(c >> 16) & 0xff]} << 16 | uint32_t{aes_sbox[d >> 24]} << 24;
  };
  store_le32(block, last(s0, s1, s2, s3) ^ rk[0]);
  store_le32(block + 4, last(s1, s2, s3, s0) ^ rk[1]);
  store_le32(block + 8, last(s2, s3, s0, s1) ^ rk[2]);
  store_le32(block + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

namespace {

// The first 16 bytes of a value, missing bytes zero.
void first_16(str const& value, uint8_t out[16]) {
  memset(out, 0, 16);
  int n = value.length() < 16 ? value.length() : 16;
  if (n > 0) memcpy(out, value.data(), static_cast<size_t>(n));
}

}  // namespace

aes_cm::aes_cm()
    : counter_block{}, base_block{}, keystream_block{}, counter_start(0), keystream_left(0),
      round_keys{} {}

void aes_cm::set_master_key(str const& key, str const& salt) {
  master_salt = salt;
  master_key = key;
  first_16(salt, counter_block);
  counter_block[14] = counter_block[15] = 0;
  memcpy(base_block, counter_block, 16);
  uint8_t k[16];
  first_16(key, k);
  aes_key_expansion(k, round_keys);
  keystream_left = 0;
}

void aes_cm::next_block() {
  memcpy(keystream_block, counter_block, 16);
  aes_encrypt_block(keystream_block, round_keys);
  keystream_left = 16;
  // RFC 3711 4.1.1: only the low 16 bits count blocks.
  if (++counter_block[15] == 0) ++counter_block[14];
}

bool aes_cm::crypt(uint8_t* data, size_t length) {
  size_t counter = size_t{counter_block[14]} << 8 | counter_block[15];
  if (length + counter > 65535) return false;
  size_t left = static_cast<size_t>(keystream_left);
  if (left >= length) {
    uint8_t const* k = keystream_block + 16 - left;
    for (size_t i = 0; i < length; i++) data[i] ^= k[i];
    keystream_left = static_cast<int32_t>(left - length);
    return true;
  }
  uint8_t const* k = keystream_block + 16 - left;
  for (size_t i = 0; i < left; i++) data[i] ^= k[i];
  data += left;
  length -= left;
  for (; length >= 16; data += 16, length -= 16) {
    next_block();
    for (int i = 0; i < 16; i++) data[i] ^= keystream_block[i];
  }
  if (length) {
    next_block();
    for (size_t i = 0; i < length; i++) data[i] ^= keystream_block[i];
  }
  keystream_left = 0;
  return true;
}

void aes_cm::restart_counter(int counter) {
  memcpy(counter_block, base_block, 16);
  counter_block[14] = static_cast<uint8_t>(counter >> 8);
  counter_block[15] = static_cast<uint8_t>(counter);
  keystream_left = 0;
}

void aes_cm::fill_with_label(str const& salt, uint8_t label, str& out, int length) {
  // RFC 3711 4.3.1: x = key_id XOR master salt, key_id = label || index DIV kdr (0 here), so
  // the label lands on byte 7 of the 14-byte salt; the IV is x * 2^16.
  first_16(salt, counter_block);
  counter_block[14] = counter_block[15] = 0;
  counter_block[7] ^= label;
  keystream_left = 0;
  out = str(static_cast<unsigned char>(0), length);
  // length is 16 or 20: far below the counter limit, so crypt cannot refuse.
  (void)crypt(reinterpret_cast<uint8_t*>(out.writable_data()), static_cast<size_t>(length));
}

void aes_cm::derive(str const& salt, uint8_t key_label, uint8_t auth_label, uint8_t salt_label) {
  str key, new_salt, auth;
  fill_with_label(salt, key_label, key, 16);
  fill_with_label(salt, salt_label, new_salt, 16);
  fill_with_label(salt, auth_label, auth, 20);
  session_key = key;
  session_salt = new_salt;
  session_auth_key = auth;
  set_master_key(key, new_salt);
}

void aes_cm::derive_srtp_keys(str const& salt) { derive(salt, 0x00, 0x01, 0x02); }

void aes_cm::derive_srtcp_keys(str const& salt) { derive(salt, 0x03, 0x04, 0x05); }
