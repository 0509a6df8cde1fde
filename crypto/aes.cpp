/*
 * Computes AES with look-up tables and builds the RFC 3711 counter mode and key derivation on top
 * of it. A static object fills the S-boxes and round tables before main, and every cipher routine
 * here only reads them. Keys are first expanded into little-endian words; aes_cm uses the AES-128
 * schedule, while aes_set_key prepares a schedule for one direction of the single-block functions.
 * When crypto_aes_instructions is set, the same expanded words go to the aes_hw functions instead
 * of the table rounds, so both paths depend on one word layout. An aes_cm is keyed first, then
 * gets its counter block, and then crypt runs through the keystream.
 */
#include "crypto/aes.h"

#include <cstring>
#include <mutex>

#include "crypto/cpu_crypto.h"
#include "crypto/hash_bytes.h"

uint8_t aes_sbox[256];
uint32_t aes_round_tables[4][256];

namespace {

// The inverse S-box and the four inverse round tables (InvSubBytes and InvMixColumns combined):
// table 0 holds (14s, 9s, 13s, 11s) of the inverse S-box value s, least significant first,
// tables 1 to 3 are it rotated like the forward tables. Written with them, read-only after.
uint8_t aes_inverse_sbox[256];
uint32_t aes_inverse_tables[4][256];

// Multiplication by x in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t xtime(uint8_t v) { return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication in GF(2^8): a is doubled once per bit of b and added by XOR where
// the bit is set. For 0x57 times 3, bit 0 adds 0x57, a becomes 0xae, and bit 1 adds that, giving
// 0xf9.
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
    // The inverse is found by trying each c until the product is 1, which is affordable because it
    // runs once. Zero has no inverse: the test on i skips the search and leaves 0, so aes_sbox[0]
    // is just the constant 0x63.
    for (int c = 1; c < 256 && i; c++) {
      if (gf_multiply(static_cast<uint8_t>(i), static_cast<uint8_t>(c)) == 1) {
        inverse = static_cast<uint8_t>(c);
        break;
      }
    }
    // 0x63 is the constant of the affine map, and each set bit of the inverse adds one row. For i
    // = 1 the inverse is 1, so only row 0 counts: 0x63 ^ 0x1f = 0x7c.
    uint8_t value = 0x63;
    for (int k = 0; k < 8; k++)
      if (inverse & (1 << k)) value ^= affine_rows[k];
    aes_sbox[i] = value;
  }
}

// n must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compute_tables();

// The tables exist before main, so nothing can encrypt with empty tables.
struct tables_at_start {
  tables_at_start() { aes_init_tables(); }
} tables_at_start_instance;

}  // namespace

void aes_init_tables() {
  // The tables are computed once: later calls (the media thread's start) find them ready and
  // write nothing, so no thread ever reads a table while another writes it.
  static std::once_flag once;
  // A caller that arrives while another is still computing waits here, so a return from this
  // function means the tables are complete.
  std::call_once(once, compute_tables);
}

namespace {

// The order matters: the forward tables and the inverse S-box are read off the S-box, and the
// inverse tables off the inverse S-box.
void compute_tables() {
  aes_sbox_init();
  for (int i = 0; i < 256; i++) {
    uint32_t s = aes_sbox[i];
    uint32_t s2 = xtime(static_cast<uint8_t>(s));
    uint32_t s3 = s2 ^ s;
    // For i = 0, s is 0x63, twice that is 0xc6 and three times is 0xa5, so the entry is
    // 0xa56363c6.
    uint32_t t = s2 | s << 8 | s << 16 | s3 << 24;
    aes_round_tables[0][i] = t;
    aes_round_tables[1][i] = rotl(t, 8);
    aes_round_tables[2][i] = rotl(t, 16);
    aes_round_tables[3][i] = rotl(t, 24);
  }
  // The S-box is a permutation of the byte values, so this loop fills every slot of the inverse.
  for (int i = 0; i < 256; i++) aes_inverse_sbox[aes_sbox[i]] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; i++) {
    uint8_t s = aes_inverse_sbox[i];
    // The products are widened to 32 bits before shifting, since a byte promoted to int could
    // overflow when shifted by 24. For s = 1 the entry is 0x0b0d090e.
    uint32_t t = uint32_t{gf_multiply(s, 14)} | uint32_t{gf_multiply(s, 9)} << 8 |
                 uint32_t{gf_multiply(s, 13)} << 16 | uint32_t{gf_multiply(s, 11)} << 24;
    aes_inverse_tables[0][i] = t;
    aes_inverse_tables[1][i] = rotl(t, 8);
    aes_inverse_tables[2][i] = rotl(t, 16);
    aes_inverse_tables[3][i] = rotl(t, 24);
  }
}

}  // namespace

// Copies the key into words 0 to 3 and derives each later word from the one before it and the one
// four back. The first word of each round key also goes through the S-box and the round constant.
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
      // The constant belongs to the first byte of the word, which is the lowest byte in
      // little-endian order. It is used ten times, running 1, 2, 4 up to 0x80, and then 0x1b and
      // 0x36 after the reduction in xtime.
      t ^= rcon;
      rcon = xtime(rcon);
    }
    w[i] = w[i - 4] ^ t;
  }
}

namespace {

// One AES-128 encryption of `count` independent blocks (1 or 2) side by side: the two chains of
// table look-ups overlap in the processor, which nearly doubles counter-mode throughput.
template <int count>
inline void encrypt_blocks(uint8_t* const blocks[count], aes_round_keys const& round_keys) {
  uint32_t const* rk = round_keys.words;
  auto const& t0 = aes_round_tables[0];
  auto const& t1 = aes_round_tables[1];
  auto const& t2 = aes_round_tables[2];
  auto const& t3 = aes_round_tables[3];
  uint32_t s[count][4];
  for (int b = 0; b < count; b++)
    for (int i = 0; i < 4; i++) s[b][i] = load_le32(blocks[b] + 4 * i) ^ rk[i];
  // Nine full rounds; the tenth has no MixColumns and so cannot use the combined tables.
  for (int round = 1; round < 10; round++) {
    rk += 4;
    for (int b = 0; b < count; b++) {
      uint32_t* v = s[b];
      // Row r of a new column comes from column c + r, which is ShiftRows. The low byte of a word
      // is row 0, and the table number matches the row, because each table is already rotated to
      // that row's position.
      uint32_t n0 = t0[v[0] & 0xff] ^ t1[(v[1] >> 8) & 0xff] ^ t2[(v[2] >> 16) & 0xff] ^
                    t3[v[3] >> 24] ^ rk[0];
      uint32_t n1 = t0[v[1] & 0xff] ^ t1[(v[2] >> 8) & 0xff] ^ t2[(v[3] >> 16) & 0xff] ^
                    t3[v[0] >> 24] ^ rk[1];
      uint32_t n2 = t0[v[2] & 0xff] ^ t1[(v[3] >> 8) & 0xff] ^ t2[(v[0] >> 16) & 0xff] ^
                    t3[v[1] >> 24] ^ rk[2];
      uint32_t n3 = t0[v[3] & 0xff] ^ t1[(v[0] >> 8) & 0xff] ^ t2[(v[1] >> 16) & 0xff] ^
                    t3[v[2] >> 24] ^ rk[3];
      // The state is written back only after all four new columns exist, as each of them reads all
      // four old ones.
      v[0] = n0;
      v[1] = n1;
      v[2] = n2;
      v[3] = n3;
    }
  }
  rk += 4;
  // Final round: SubBytes and ShiftRows only.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{aes_sbox[a & 0xff]} | uint32_t{aes_sbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{aes_sbox[(c >> 16) & 0xff]} << 16 | uint32_t{aes_sbox[d >> 24]} << 24;
  };
  for (int b = 0; b < count; b++) {
    uint32_t* v = s[b];
    store_le32(blocks[b], last(v[0], v[1], v[2], v[3]) ^ rk[0]);
    store_le32(blocks[b] + 4, last(v[1], v[2], v[3], v[0]) ^ rk[1]);
    store_le32(blocks[b] + 8, last(v[2], v[3], v[0], v[1]) ^ rk[2]);
    store_le32(blocks[b] + 12, last(v[3], v[0], v[1], v[2]) ^ rk[3]);
  }
}

}  // namespace

void aes_encrypt_block(uint8_t block[16], aes_round_keys const& round_keys) {
  // The round count is fixed at 10 because aes_round_keys holds only an AES-128 schedule.
  if (crypto_aes_instructions) return aes_hw_encrypt_blocks(block, 1, round_keys.words, 10);
  uint8_t* blocks[1] = {block};
  encrypt_blocks<1>(blocks, round_keys);
}

namespace {

uint32_t sub_word(uint32_t t) {
  return uint32_t{aes_sbox[t & 0xff]} | uint32_t{aes_sbox[(t >> 8) & 0xff]} << 8 |
         uint32_t{aes_sbox[(t >> 16) & 0xff]} << 16 | uint32_t{aes_sbox[t >> 24]} << 24;
}

// InvMixColumns of one word: the inverse tables undo the S-box they include.
uint32_t inverse_mix_word(uint32_t w) {
  // Indexing with the S-box value of a byte x cancels the inverse S-box inside the table, so the
  // entry holds the multiples 14x, 9x, 13x and 11x of x itself.
  return aes_inverse_tables[0][aes_sbox[w & 0xff]] ^
         aes_inverse_tables[1][aes_sbox[(w >> 8) & 0xff]] ^
         aes_inverse_tables[2][aes_sbox[(w >> 16) & 0xff]] ^
         aes_inverse_tables[3][aes_sbox[w >> 24]];
}

}  // namespace

// Expands forward first, whatever the direction, then either copies the schedule or turns it into
// the one aes_decrypt needs. A key set for one direction gives wrong results in the other.
bool aes_set_key(uint8_t const* key, size_t length, bool decrypt, aes_key& out) {
  if (length != 16 && length != 32) return false;
  // A 16-byte key gives nk 4, 10 rounds and 44 words; a 32-byte key gives nk 8, 14 rounds and 60
  // words, which exactly fills w.
  int const nk = static_cast<int>(length / 4);
  int const rounds = nk + 6;
  int const total = 4 * (rounds + 1);
  uint32_t w[60];
  for (int i = 0; i < nk; i++) w[i] = load_le32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word(rotl(t, 24)) ^ rcon;
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys get this extra substitution, halfway through each group of eight words,
      // without rotation or round constant.
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  out.rounds = rounds;
  if (!decrypt) {
    memcpy(out.words, w, sizeof(uint32_t) * static_cast<size_t>(total));
    return true;
  }
  for (int r = 0; r <= rounds; r++)
    for (int j = 0; j < 4; j++) {
      // Round keys are taken from the end, but the four words inside each keep their order: with
      // 10 rounds, r = 0 takes words 40 to 43. The first and last stay unmixed because no
      // InvMixColumns lies between them and the block's ends.
      uint32_t v = w[4 * (rounds - r) + j];
      out.words[4 * r + j] = (r == 0 || r == rounds) ? v : inverse_mix_word(v);
    }
  return true;
}

void aes_encrypt(uint8_t block[16], aes_key const& key) {
  if (crypto_aes_instructions) return aes_hw_encrypt_blocks(block, 1, key.words, key.rounds);
  uint32_t const* rk = key.words;
  auto const& t0 = aes_round_tables[0];
  auto const& t1 = aes_round_tables[1];
  auto const& t2 = aes_round_tables[2];
  auto const& t3 = aes_round_tables[3];
  uint32_t v[4];
  for (int i = 0; i < 4; i++) v[i] = load_le32(block + 4 * i) ^ rk[i];
  // The same rounds as encrypt_blocks, but the count comes from the key, so 128-bit and 256-bit
  // keys share this code.
  for (int round = 1; round < key.rounds; round++) {
    rk += 4;
    uint32_t n0 = t0[v[0] & 0xff] ^ t1[(v[1] >> 8) & 0xff] ^ t2[(v[2] >> 16) & 0xff] ^
                  t3[v[3] >> 24] ^ rk[0];
    uint32_t n1 = t0[v[1] & 0xff] ^ t1[(v[2] >> 8) & 0xff] ^ t2[(v[3] >> 16) & 0xff] ^
                  t3[v[0] >> 24] ^ rk[1];
    uint32_t n2 = t0[v[2] & 0xff] ^ t1[(v[3] >> 8) & 0xff] ^ t2[(v[0] >> 16) & 0xff] ^
                  t3[v[1] >> 24] ^ rk[2];
    uint32_t n3 = t0[v[3] & 0xff] ^ t1[(v[0] >> 8) & 0xff] ^ t2[(v[1] >> 16) & 0xff] ^
                  t3[v[2] >> 24] ^ rk[3];
    v[0] = n0, v[1] = n1, v[2] = n2, v[3] = n3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t{aes_sbox[a & 0xff]} | uint32_t{aes_sbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{aes_sbox[(c >> 16) & 0xff]} << 16 | uint32_t{aes_sbox[d >> 24]} << 24;
  };
  store_le32(block, last(v[0], v[1], v[2], v[3]) ^ rk[0]);
  store_le32(block + 4, last(v[1], v[2], v[3], v[0]) ^ rk[1]);
  store_le32(block + 8, last(v[2], v[3], v[0], v[1]) ^ rk[2]);
  store_le32(block + 12, last(v[3], v[0], v[1], v[2]) ^ rk[3]);
}

// The equivalent inverse cipher: InvShiftRows takes row r of column c from column c - r.
void aes_decrypt(uint8_t block[16], aes_key const& key) {
  if (crypto_aes_instructions) return aes_hw_decrypt_blocks(block, 1, key.words, key.rounds);
  uint32_t const* rk = key.words;
  auto const& t0 = aes_inverse_tables[0];
  auto const& t1 = aes_inverse_tables[1];
  auto const& t2 = aes_inverse_tables[2];
  auto const& t3 = aes_inverse_tables[3];
  uint32_t v[4];
  for (int i = 0; i < 4; i++) v[i] = load_le32(block + 4 * i) ^ rk[i];
  for (int round = 1; round < key.rounds; round++) {
    rk += 4;
    uint32_t n0 = t0[v[0] & 0xff] ^ t1[(v[3] >> 8) & 0xff] ^ t2[(v[2] >> 16) & 0xff] ^
                  t3[v[1] >> 24] ^ rk[0];
    uint32_t n1 = t0[v[1] & 0xff] ^ t1[(v[0] >> 8) & 0xff] ^ t2[(v[3] >> 16) & 0xff] ^
                  t3[v[2] >> 24] ^ rk[1];
    uint32_t n2 = t0[v[2] & 0xff] ^ t1[(v[1] >> 8) & 0xff] ^ t2[(v[0] >> 16) & 0xff] ^
                  t3[v[3] >> 24] ^ rk[2];
    uint32_t n3 = t0[v[3] & 0xff] ^ t1[(v[2] >> 8) & 0xff] ^ t2[(v[1] >> 16) & 0xff] ^
                  t3[v[0] >> 24] ^ rk[3];
    v[0] = n0, v[1] = n1, v[2] = n2, v[3] = n3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The last round undoes only the byte substitution and the row shift, so it reads the plain
    // inverse S-box instead of the combined tables.
    return uint32_t{aes_inverse_sbox[a & 0xff]} | uint32_t{aes_inverse_sbox[(b >> 8) & 0xff]} << 8 |
           uint32_t{aes_inverse_sbox[(c >> 16) & 0xff]} << 16 |
           uint32_t{aes_inverse_sbox[d >> 24]} << 24;
  };
  store_le32(block, last(v[0], v[3], v[2], v[1]) ^ rk[0]);
  store_le32(block + 4, last(v[1], v[0], v[3], v[2]) ^ rk[1]);
  store_le32(block + 8, last(v[2], v[1], v[0], v[3]) ^ rk[2]);
  store_le32(block + 12, last(v[3], v[2], v[1], v[0]) ^ rk[3]);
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
    : counter_block{},
      base_block{},
      keystream_block{},
      counter_start(0),
      keystream_left(0),
      round_keys{} {}

// Builds the starting counter block from the first 14 bytes of the salt and keeps a copy in
// base_block, from which restart_counter rebuilds it. Keystream made under the previous key is
// discarded.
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

// Encrypts a copy of the counter block and only then advances the counter, so counter_block names
// the next block to be produced.
void aes_cm::next_block() {
  memcpy(keystream_block, counter_block, 16);
  aes_encrypt_block(keystream_block, round_keys);
  keystream_left = 16;
  // RFC 3711 4.1.1: only the low 16 bits count blocks.
  if (++counter_block[15] == 0) ++counter_block[14];
}

bool aes_cm::crypt(uint8_t* data, size_t length) {
  size_t counter = size_t{counter_block[14]} << 8 | counter_block[15];
  // Checked before any byte changes. New blocks never outnumber the bytes asked for, so once this
  // passes the 16-bit counter cannot wrap and repeat keystream. With the counter at 5, up to 65530
  // bytes are accepted.
  if (length + counter > 65535) return false;
  size_t left = static_cast<size_t>(keystream_left);
  if (left >= length) {
    // The unused bytes are the last ones of the block: with 4 left, reading starts at byte 12. A
    // call with length 0 also ends here.
    uint8_t const* k = keystream_block + 16 - left;
    for (size_t i = 0; i < length; i++) data[i] ^= k[i];
    keystream_left = static_cast<int32_t>(left - length);
    return true;
  }
  uint8_t const* k = keystream_block + 16 - left;
  for (size_t i = 0; i < left; i++) data[i] ^= k[i];
  data += left;
  length -= left;
  if (crypto_aes_instructions) {
    // The tail below continues from counter_block, so this call is relied on to advance it past
    // the blocks it used. Fewer than 16 bytes remain afterwards, and both block loops are skipped.
    aes_hw_ctr_blocks(data, length / 16, counter_block, round_keys.words);
    data += length / 16 * 16;
    length %= 16;
  }
  for (; length >= 32; data += 32, length -= 32) {
    // Two successive counter values are encrypted together. Without the processor instructions, 70
    // bytes take two passes here, and the last 6 go to the partial block at the end.
    uint8_t pair[32];
    memcpy(pair, counter_block, 16);
    if (++counter_block[15] == 0) ++counter_block[14];
    memcpy(pair + 16, counter_block, 16);
    if (++counter_block[15] == 0) ++counter_block[14];
    uint8_t* blocks[2] = {pair, pair + 16};
    encrypt_blocks<2>(blocks, round_keys);
    for (int i = 0; i < 32; i++) data[i] ^= pair[i];
  }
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

// Overwrites all 16 bytes, so an IV placed in counter_block earlier is lost. Only the low 16 bits
// of the counter count: 0x0102 puts 1 in byte 14 and 2 in byte 15.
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
  // The block was rebuilt from the salt just above, so labels of successive calls do not mix.
  counter_block[7] ^= label;
  keystream_left = 0;
  // XORing keystream over zero bytes leaves the keystream itself, which is the derived value.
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
  // This must come last: it replaces the round keys, and all three values have to be derived under
  // the master key. Afterwards master_key and master_salt hold the session values too.
  set_master_key(key, new_salt);
}

void aes_cm::derive_srtp_keys(str const& salt) { derive(salt, 0x00, 0x01, 0x02); }

void aes_cm::derive_srtcp_keys(str const& salt) { derive(salt, 0x03, 0x04, 0x05); }
