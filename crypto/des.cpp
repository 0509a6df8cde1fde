/*
 * Runs DES and triple DES by table lookup: a key is expanded into 32-word schedules, and a block
 * goes through the initial permutation, sixteen rounds per pass and the final permutation. The
 * lookup tables, the permutations and the schedule words share one rotated bit layout, so none of
 * them can be changed alone. Decryption runs the same rounds over a schedule stored in reverse
 * round order. The setup functions must fill a des_context before a block function uses it, and
 * the CBC steps also carry the chaining value in it from one block to the next.
 */
#include "crypto/des.h"

#include <cstring>

#include "crypto/hash_bytes.h"

namespace {

// FIPS 46-3 tables, 1-based bit numbers as printed in the standard.
constexpr uint8_t s_boxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Entry i - 1 names the S-box output bit that becomes bit i of the round result. The first entry,
// 16, moves the last output bit of the fourth S-box to the most significant position.
constexpr uint8_t p_permutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                       26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                       3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill one key half and the last 28 the other. Multiples of 8 do not occur,
// so the lowest bit of each key byte, the parity bit, has no effect on the schedule and is not
// checked.
constexpr uint8_t pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                             10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                             14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries draw only on positions 1 to 28 and the last 24 only on 29 to 56, so the
// first raw word of a round depends on one key half and the second on the other.
constexpr uint8_t pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotation of the two key halves before each round.
constexpr uint8_t total_rotation[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// SP[n][x]: S-box n+1 of the 6-bit input x, through P, placed in the block function's word
// layout, where both halves are rotated left by one bit: bit i (1 = most significant) of the
// standard half lives at word bit (33 - i) mod 32.
struct sp_tables {
  uint32_t sp[8][64];
  constexpr sp_tables() : sp{} {
    for (int n = 0; n < 8; n++) {
      for (int x = 0; x < 64; x++) {
        // The outer two of the six input bits choose the row and the middle four the column. For x
        // = 27 (011011) that is row 1 and column 13, which in the first S-box gives 5.
        int row = ((x >> 4) & 2) | (x & 1);
        int column = (x >> 1) & 15;
        int value = s_boxes[n][row * 16 + column];
        uint32_t word = 0;
        for (int i = 1; i <= 32; i++) {
          int source = p_permutation[i - 1];  // 1-based bit of the S-box output
          // Keeps only the four output bits that belong to this S-box. P is a permutation, so the
          // words of different boxes never share a set bit and the round can combine them with
          // XOR.
          if ((source - 1) / 4 != n) continue;
          int bit_in_box = (source - 1) % 4;  // 0 = most significant of the four
          // Continuing with value 5 (0101) of the first S-box: its bits 2 and 4 are set, P sends
          // them to bits 17 and 31, and these land at word bits 16 and 2, so the entry is
          // 0x00010004.
          if (value & (8 >> bit_in_box)) word |= uint32_t{1} << ((33 - i) % 32);
        }
        sp[n][x] = word;
      }
    }
  }
};

// Being constexpr, the tables are computed at compile time, so they are ready before any dynamic
// initialization and need no locking.
constexpr sp_tables tables;

// n must be 1 to 31, since 0 would shift by the full word width. Rotating right by 31 is the way
// to rotate left by 1 here.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One Feistel round, using two key words. With the half rotated left by one, the overlapping 6-bit
// groups of the E expansion already sit in the low six bits of the four bytes: those of the
// even-numbered S-boxes in source itself, those of the odd-numbered ones after a rotation by 4. No
// expansion step is needed, and the 0x3f masks drop the neighbouring bits. The macro expects work,
// f, sp and keys in the enclosing scope and advances keys.
#define DES_HALF_ROUND(target, source)                                               \
  work = rotr(source, 4) ^ *keys++;                                                  \
  f = sp[6][work & 0x3f] ^ sp[4][(work >> 8) & 0x3f] ^ sp[2][(work >> 16) & 0x3f] ^  \
      sp[0][(work >> 24) & 0x3f];                                                    \
  work = source ^ *keys++;                                                           \
  f ^= sp[7][work & 0x3f] ^ sp[5][(work >> 8) & 0x3f] ^ sp[3][(work >> 16) & 0x3f] ^ \
       sp[1][(work >> 24) & 0x3f];                                                   \
  target ^= f;

// The initial permutation as exchange-and-mask steps, leaving both halves rotated left by one.
inline void initial_permutation(uint32_t& left, uint32_t& right) {
  // In each exchange work holds the bits in which two fields differ, so XORing it into both sides
  // swaps them without a third copy. For a left byte 0xab and a right byte 0xcd the first step
  // gives work 0x07, then right 0xca and left 0xdb: the high nibble of left has traded places with
  // the low nibble of right.
  uint32_t work;
  work = ((left >> 4) ^ right) & 0x0f0f0f0f;
  right ^= work;
  left ^= work << 4;
  work = ((left >> 16) ^ right) & 0x0000ffff;
  right ^= work;
  left ^= work << 16;
  // From here the shifted side is right instead of left. The steps do not commute, so their order
  // and their sides must stay as they are.
  work = ((right >> 2) ^ left) & 0x33333333;
  left ^= work;
  right ^= work << 2;
  work = ((right >> 8) ^ left) & 0x00ff00ff;
  left ^= work;
  right ^= work << 8;
  // The last exchange, of single bits, is merged with the rotation. Rotating right first lines its
  // even bits up with the odd bits of left, so one mask swaps them without shifts; left is rotated
  // only afterwards.
  right = rotr(right, 31);
  work = (left ^ right) & 0xaaaaaaaa;
  left ^= work;
  right ^= work;
  left = rotr(left, 31);
}

// Runs the steps of initial_permutation backwards with the two parameters in mirrored roles. Hence
// final_permutation(right, left) is the exact inverse of initial_permutation(left, right), and
// callers have to pass the halves in that swapped order.
inline void final_permutation(uint32_t& left, uint32_t& right) {
  uint32_t work;
  right = rotr(right, 1);
  work = (left ^ right) & 0xaaaaaaaa;
  left ^= work;
  right ^= work;
  left = rotr(left, 1);
  work = ((left >> 8) ^ right) & 0x00ff00ff;
  right ^= work;
  left ^= work << 8;
  work = ((left >> 2) ^ right) & 0x33333333;
  right ^= work;
  left ^= work << 2;
  work = ((right >> 16) ^ left) & 0x0000ffff;
  left ^= work;
  right ^= work << 16;
  work = ((right >> 4) ^ left) & 0x0f0f0f0f;
  left ^= work;
  right ^= work << 4;
}

// Sixteen rounds on a pair already in the rotated layout; the halves come out exchanged.
inline void des_rounds(uint32_t& left, uint32_t& right, uint32_t const* keys) {
  // The round macro refers to the table by this local name.
  auto const& sp = tables.sp;
  uint32_t work, f;
  // Each turn does two rounds with the targets alternating, which saves the swap after every
  // round. It takes four key words, so eight turns use up the 32 words of one schedule; keys is a
  // local copy and the caller's pointer does not move.
  for (int i = 0; i < 8; i++) {
    DES_HALF_ROUND(left, right)
    DES_HALF_ROUND(right, left)
  }
  // This gives the R, L order that DES output has before its final permutation. It is also the
  // order in which a following pass expects its input, so des3_crypt_raw can chain passes
  // directly.
  uint32_t t = left;
  left = right;
  right = t;
}

#undef DES_HALF_ROUND

// Regroups the 48 bits of each round key to match the lookups. A raw pair holds the 6-bit pieces
// for S-boxes 1 to 4 and 5 to 8; the cooked pair holds those for 1, 3, 5, 7 and then 2, 4, 6, 8,
// one in the low six bits of each byte, from the top byte down. The round can then XOR a whole
// word and index four tables.
void cook_key(uint32_t const raw[32], uint32_t cooked[32]) {
  for (int i = 0; i < 16; i++) {
    uint32_t r0 = raw[2 * i], r1 = raw[2 * i + 1];
    cooked[2 * i] = ((r0 & 0xfc0000) << 6) | ((r0 & 0xfc0) << 10) | ((r1 & 0xfc0000) >> 10) |
                    ((r1 & 0xfc0) >> 6);
    cooked[2 * i + 1] =
        ((r0 & 0x3f000) << 12) | ((r0 & 0x3f) << 16) | ((r1 & 0x3f000) >> 4) | (r1 & 0x3f);
  }
}

// Reads the first 8 bytes of a value, missing bytes as zero.
void read_block(str const& value, uint8_t out[8]) {
  // Clearing first supplies the padding; a value longer than 8 bytes is simply cut off.
  memset(out, 0, 8);
  int n = value.length() < 8 ? value.length() : 8;
  if (n > 0) memcpy(out, value.data(), static_cast<size_t>(n));
}

// Writes 8 bytes at positions 0 to 7 of the target, growing it to 8 bytes when shorter.
void write_block(str& target, uint8_t const bytes[8]) {
  // A longer target is not resized, so its bytes from position 8 on are kept.
  if (target.length() < 8) {
    str grown(static_cast<unsigned char>(0), 8);
    if (target.length() > 0)
      memcpy(grown.writable_data(), target.data(), static_cast<size_t>(target.length()));
    target = grown;
  }
  // Needs the 8 bytes of room ensured above.
  memcpy(target.writable_data(), bytes, 8);
}

// Passes 1 means single DES with 32 schedule words; another value means triple DES with 96. The
// input is copied to a local block before anything is written, so in and out may be the same
// value.
void crypt_str(str const& in, str& out, uint32_t const* schedule, int passes) {
  uint8_t block[8];
  read_block(in, block);
  if (passes == 1)
    des_crypt_raw(block, block, schedule);
  else
    des3_crypt_raw(block, block, schedule);
  write_block(out, block);
}

// The count is only checked, never used: sixteen rounds run for either accepted value.
bool rounds_valid(int rounds) { return rounds == 0 || rounds == 16; }

}  // namespace

// Spreads the key into one byte per bit, derives each round's 48 bits as two 24-bit words, and
// lets cook_key rearrange them. All key bit positions count from the most significant bit of
// key[0].
void des_key_schedule(uint8_t const key[8], bool decrypt, uint32_t schedule[32]) {
  uint8_t selected[56], rotated[56];
  for (int j = 0; j < 56; j++) {
    // Bit number 57, the first entry, becomes 56 and so selects the top bit of key[7].
    int bit = pc1[j] - 1;
    selected[j] = (key[bit >> 3] >> (7 - (bit & 7))) & 1;
  }
  uint32_t raw[32];
  for (int i = 0; i < 16; i++) {
    // Decryption stores the same round keys last to first: round 0 goes to words 30 and 31, round
    // 15 to words 0 and 1.
    int m = decrypt ? (15 - i) * 2 : i * 2;
    for (int j = 0; j < 28; j++) {
      // The rotation counts from the unrotated halves, not from the previous round, so rounds are
      // independent. Each half wraps within its own 28 positions: with rotation 4 and j = 26, l is
      // 30, which picks selected[2] for the first half and selected[30] for the second.
      int l = j + total_rotation[i];
      rotated[j] = selected[l < 28 ? l : l - 28];
      rotated[j + 28] = selected[l < 28 ? l + 28 : l];
    }
    // The loop below only sets bits, so both words must start at zero.
    raw[m] = raw[m + 1] = 0;
    for (int j = 0; j < 24; j++) {
      if (rotated[pc2[j] - 1]) raw[m] |= uint32_t{1} << (23 - j);
      if (rotated[pc2[j + 24] - 1]) raw[m + 1] |= uint32_t{1} << (23 - j);
    }
  }
  cook_key(raw, schedule);
}

// Both input words are loaded before anything is stored, so in and out may be the same buffer;
// crypt_str and the CBC encryption step rely on this.
void des_crypt_raw(uint8_t const in[8], uint8_t out[8], uint32_t const* schedule) {
  uint32_t left = load_be32(in), right = load_be32(in + 4);
  initial_permutation(left, right);
  des_rounds(left, right, schedule);
  // The rounds left the halves exchanged; the final steps work on the unexchanged pair and the
  // block comes out as R then L.
  final_permutation(right, left);
  store_be32(out, left);
  store_be32(out + 4, right);
}

// Expects 96 consecutive words, three schedules in the order in which they are applied. The
// direction of each pass lies entirely in its schedule, so this function serves encryption and
// decryption alike, also in place.
void des3_crypt_raw(uint8_t const in[8], uint8_t out[8], uint32_t const* schedules) {
  uint32_t left = load_be32(in), right = load_be32(in + 4);
  initial_permutation(left, right);
  // The permutations between the three passes cancel out, so only the outer ones are run.
  des_rounds(left, right, schedules);
  des_rounds(left, right, schedules + 32);
  des_rounds(left, right, schedules + 64);
  // The rounds left the halves exchanged; the final steps work on the unexchanged pair and the
  // block comes out as R then L.
  final_permutation(right, left);
  store_be32(out, left);
  store_be32(out + 4, right);
}

int des_setup(str const& key, int key_length, int rounds, des_context& context) {
  // Checked before the context is touched. The key_length argument is separate from the real
  // length of key: a shorter key with key_length 8 is accepted and padded with zeros.
  if (key_length != 8 || !rounds_valid(rounds)) return 0;
  uint8_t k[8];
  read_block(key, k);
  des_key_schedule(k, false, context.des_keys);
  des_key_schedule(k, true, context.des_keys + 32);
  return 1;
}

int des3_setup(str const& key, int key_length, int rounds, des_context& context) {
  if (key_length != 24 || !rounds_valid(rounds)) return 0;
  uint8_t k[24] = {};
  int n = key.length() < 24 ? key.length() : 24;
  if (n > 0) memcpy(k, key.data(), static_cast<size_t>(n));
  // The second group of three undoes the first, with the keys in reverse order and each direction
  // flipped. If all three keys are equal, the first two passes cancel and the result is that of
  // single DES.
  uint32_t* s = context.des3_keys;
  des_key_schedule(k, false, s);
  des_key_schedule(k + 8, true, s + 32);
  des_key_schedule(k + 16, false, s + 64);
  des_key_schedule(k + 16, true, s + 96);
  des_key_schedule(k + 8, false, s + 128);
  des_key_schedule(k, true, s + 160);
  return 1;
}

// Starts a chain, and must run again with a new iv before another message is processed in the same
// context.
int des_cbc_start(int cipher_id, str const& iv, str const& key, int key_length, int rounds,
                  des_context& context, bool triple) {
  int ok = triple ? des3_setup(key, key_length, rounds, context)
                  : des_setup(key, key_length, rounds, context);
  if (!ok) return 0;
  context.block_length = 8;
  context.cipher_id = cipher_id;
  // Stored at the length given; the block steps read its first 8 bytes and pad a shorter one with
  // zeros.
  context.iv = iv;
  return 1;
}

// This and the next three functions process one block without chaining: they take the context as
// const and neither read nor change iv.
void des_encrypt_block(str const& in, str& out, des_context const& context) {
  crypt_str(in, out, context.des_keys, 1);
}

void des_decrypt_block(str const& in, str& out, des_context const& context) {
  crypt_str(in, out, context.des_keys + 32, 1);
}

void des3_encrypt_block(str const& in, str& out, des_context const& context) {
  crypt_str(in, out, context.des3_keys, 3);
}

void des3_decrypt_block(str const& in, str& out, des_context const& context) {
  crypt_str(in, out, context.des3_keys + 96, 3);
}

int des_cbc_encrypt_block(str const& in, str& out, des_context& context, bool triple) {
  // Rejected before any output is written, so out stays as it was too.
  if (context.block_length < 0 || context.block_length > 20) return 0;
  uint8_t block[8], chain[8];
  read_block(in, block);
  read_block(context.iv, chain);
  // The cipher block is 8 bytes whatever block_length says.
  int n = context.block_length < 8 ? context.block_length : 8;
  // The cap at 8 keeps the index inside both buffers for a block_length of 9 to 20. A smaller
  // value such as 4 would chain only the first four bytes.
  for (int i = 0; i < n; i++) block[i] ^= chain[i];
  if (triple)
    des3_crypt_raw(block, block, context.des3_keys);
  else
    des_crypt_raw(block, block, context.des_keys);
  write_block(out, block);
  // This ciphertext is what the next block is XORed with, so blocks must be passed in message
  // order. Decryption advances the same field, so a context should serve one direction of one
  // stream at a time.
  context.iv = str(block, 8);
  return 1;
}

int des_cbc_decrypt_block(str const& in, str& out, des_context& context, bool triple) {
  if (context.block_length < 0 || context.block_length > 20) return 0;
  // The ciphertext keeps its own buffer because it is needed again as the next chaining value
  // after the decrypted block has been produced.
  uint8_t cipher[8], block[8], chain[8];
  read_block(in, cipher);
  read_block(context.iv, chain);
  if (triple)
    des3_crypt_raw(cipher, block, context.des3_keys + 96);
  else
    des_crypt_raw(cipher, block, context.des_keys + 32);
  int n = context.block_length < 8 ? context.block_length : 8;
  // Chaining is removed after the cipher has run, the reverse of the order used for encryption.
  for (int i = 0; i < n; i++) block[i] ^= chain[i];
  write_block(out, block);
  // Taken from the copy: `in` and `out` may be the same value.
  context.iv = str(cipher, 8);
  return 1;
}

// The argument is both the offered size and the result: 12 becomes 8, while 7 fails and stays 7.
int des_key_size(int& key_size) {
  if (key_size < 8) return 0;
  key_size = 8;
  return 1;
}

// Sizes from 24 up are lowered to 24, so 32 becomes 24; 16 is refused, which leaves no two-key
// form.
int des3_key_size(int& key_size) {
  if (key_size < 24) return 0;
  key_size = 24;
  return 1;
}

namespace {

// The test compares mode with 1 only, so another value would take the decrypting branch.
struct known_answer {
  int number;
  int mode;  // 1 encrypt, 0 decrypt
  uint8_t key[8];
  uint8_t input[8];
  uint8_t output[8];
};

// Published DES validation values (FIPS 46 worked example and the widely used ECB set).
constexpr known_answer known_answers[20] = {{1,
                                             1,
                                             {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1},
                                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                             {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05}},
                                            {2,
                                             1,
                                             {0x0e, 0x32, 0x92, 0x32, 0xea, 0x6d, 0x0d, 0x73},
                                             {0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87, 0x87},
                                             {0, 0, 0, 0, 0, 0, 0, 0}},
                                            {3,
                                             1,
                                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                             {0x4e, 0x6f, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74},
                                             {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15}},
                                            {4,
                                             1,
                                             {0, 0, 0, 0, 0, 0, 0, 0},
                                             {0, 0, 0, 0, 0, 0, 0, 0},
                                             {0x8c, 0xa6, 0x4d, 0xe9, 0xc1, 0xb1, 0x23, 0xa7}},
                                            {5,
                                             1,
                                             {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                             {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                             {0x73, 0x59, 0xb2, 0x16, 0x3e, 0x4e, 0xdc, 0x58}},
                                            {6,
                                             1,
                                             {0x30, 0, 0, 0, 0, 0, 0, 0},
                                             {0x10, 0, 0, 0, 0, 0, 0, 0x01},
                                             {0x95, 0x8e, 0x6e, 0x62, 0x7a, 0x05, 0x55, 0x7b}},
                                            {7,
                                             1,
                                             {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
                                             {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
                                             {0xf4, 0x03, 0x79, 0xab, 0x9e, 0x0e, 0xc5, 0x33}},
                                            {8,
                                             1,
                                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                             {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
                                             {0x17, 0x66, 0x8d, 0xfc, 0x72, 0x92, 0x53, 0x2d}},
                                            {9,
                                             1,
                                             {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
                                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                             {0x8a, 0x5a, 0xe1, 0xf8, 0x1a, 0xb8, 0xf2, 0xdd}},
                                            {10,
                                             1,
                                             {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
                                             {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                                             {0xed, 0x39, 0xd9, 0x50, 0xfa, 0x74, 0xbc, 0xc4}},
                                            {11,
                                             1,
                                             {0x7c, 0xa1, 0x10, 0x45, 0x4a, 0x1a, 0x6e, 0x57},
                                             {0x01, 0xa1, 0xd6, 0xd0, 0x39, 0x77, 0x67, 0x42},
                                             {0x69, 0x0f, 0x5b, 0x0d, 0x9a, 0x26, 0x93, 0x9b}},
                                            {12,
                                             1,
                                             {0x01, 0x31, 0xd9, 0x61, 0x9d, 0xc1, 0x37, 0x6e},
                                             {0x5c, 0xd5, 0x4c, 0xa8, 0x3d, 0xef, 0x57, 0xda},
                                             {0x7a, 0x38, 0x9d, 0x10, 0x35, 0x4b, 0xd2, 0x71}},
                                            {13,
                                             1,
                                             {0x07, 0xa1, 0x13, 0x3e, 0x4a, 0x0b, 0x26, 0x86},
                                             {0x02, 0x48, 0xd4, 0x38, 0x06, 0xf6, 0x71, 0x72},
                                             {0x86, 0x8e, 0xbb, 0x51, 0xca, 0xb4, 0x59, 0x9a}},
                                            {14,
                                             1,
                                             {0x38, 0x49, 0x67, 0x4c, 0x26, 0x02, 0x31, 0x9e},
                                             {0x51, 0x45, 0x4b, 0x58, 0x2d, 0xdf, 0x44, 0x0a},
                                             {0x71, 0x78, 0x87, 0x6e, 0x01, 0xf1, 0x9b, 0x2a}},
                                            {15,
                                             0,
                                             {0x04, 0xb9, 0x15, 0xba, 0x43, 0xfe, 0xb5, 0xb6},
                                             {0xaf, 0x37, 0xfb, 0x42, 0x1f, 0x8c, 0x40, 0x95},
                                             {0x42, 0xfd, 0x44, 0x30, 0x59, 0x57, 0x7f, 0xa2}},
                                            {16,
                                             0,
                                             {0x01, 0x13, 0xb9, 0x70, 0xfd, 0x34, 0xf2, 0xce},
                                             {0x86, 0xa5, 0x60, 0xf1, 0x0e, 0xc6, 0xd8, 0x5b},
                                             {0x05, 0x9b, 0x5e, 0x08, 0x51, 0xcf, 0x14, 0x3a}},
                                            {17,
                                             0,
                                             {0x01, 0x70, 0xf1, 0x75, 0x46, 0x8f, 0xb5, 0xe6},
                                             {0x0c, 0xd3, 0xda, 0x02, 0x00, 0x21, 0xdc, 0x09},
                                             {0x07, 0x56, 0xd8, 0xe0, 0x77, 0x47, 0x61, 0xd2}},
                                            {18,
                                             0,
                                             {0x43, 0x29, 0x7f, 0xad, 0x38, 0xe3, 0x73, 0xfe},
                                             {0xea, 0x67, 0x6b, 0x2c, 0xb7, 0xdb, 0x2b, 0x7a},
                                             {0x76, 0x25, 0x14, 0xb8, 0x29, 0xbf, 0x48, 0x6a}},
                                            {19,
                                             0,
                                             {0x07, 0xa7, 0x13, 0x70, 0x45, 0xda, 0x2a, 0x16},
                                             {0xdf, 0xd6, 0x4a, 0x81, 0x5c, 0xaf, 0x1a, 0x0f},
                                             {0x3b, 0xdd, 0x11, 0x90, 0x49, 0x37, 0x28, 0x02}},
                                            {20,
                                             0,
                                             {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
                                             {0x80, 0, 0, 0, 0, 0, 0, 0},
                                             {0x95, 0xf8, 0xa5, 0xe5, 0xdd, 0x31, 0xd9, 0x00}}};

}  // namespace

// Goes through des_setup and the str block functions, so key scheduling, padding helpers and
// rounds are all covered. Vectors 1 to 14 exercise the encryption schedule and 15 to 20 the
// decryption one; the CBC steps are not run. The first mismatch ends the test with 0.
int des_self_test() {
  for (auto const& v : known_answers) {
    des_context context;
    if (!des_setup(str(v.key, 8), 8, 0, context)) return 0;
    str out;
    if (v.mode == 1)
      des_encrypt_block(str(v.input, 8), out, context);
    else
      des_decrypt_block(str(v.input, 8), out, context);
    // The length is tested first so that memcmp cannot read past a shorter result.
    if (out.length() != 8 || memcmp(out.data(), v.output, 8) != 0) return 0;
  }
  return 1;
}

// Checks that decryption restores the block under three different keys, which would fail if the
// two schedule groups did not mirror each other. It compares no fixed ciphertext, so the
// single-DES vectors run first to pin down the cipher itself.
int des3_self_test() {
  if (!des_self_test()) return 0;
  uint8_t key[24], block[8];
  // Bytes 0 to 23 give K1 = 0 to 7, K2 = 8 to 15 and K3 = 16 to 23, so a mixed-up key order shows.
  for (int i = 0; i < 24; i++) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 8; i++) block[i] = static_cast<uint8_t>(i);
  des_context context;
  if (!des3_setup(str(key, 24), 24, 0, context)) return 0;
  str cipher, plain;
  des3_encrypt_block(str(block, 8), cipher, context);
  des3_decrypt_block(cipher, plain, context);
  return plain.length() == 8 && memcmp(plain.data(), block, 8) == 0 ? 1 : 0;
}
