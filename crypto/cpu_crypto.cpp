/*
 * Runs AES and the SHA-1 compression on x86 processor instructions; on other processors the same
 * functions have empty bodies and both flags are false. Callers must test crypto_aes_instructions
 * or crypto_sha_instructions first, since an unsupported instruction faults and an empty body
 * leaves the data unchanged. The AES functions load the expanded key once, then work through the
 * data in place in groups of independent blocks. No state is kept between calls here: the CTR
 * counter and the SHA-1 state live in the caller's arrays.
 */
#include "crypto/cpu_crypto.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VELMORA_X86_CRYPTO 1
#endif

#if VELMORA_X86_CRYPTO

namespace {

// CPUID leaf 1 ECX: SSE4.1 is bit 19, AES bit 25; leaf 7 EBX: the SHA extensions are bit 29.
bool cpuid_bit(unsigned leaf, int reg, int bit) {
  // reg indexes this array in the order EAX, EBX, ECX, EDX, so 1 means EBX and 2 means ECX.
  unsigned r[4] = {};
  // The call returns 0 when the processor does not offer the leaf, which counts as a missing
  // feature.
  if (!__get_cpuid_count(leaf, 0, &r[0], &r[1], &r[2], &r[3])) return false;
  return (r[reg] >> bit) & 1;
}

}  // namespace

// SSE4.1 is required as well, because the functions below are compiled for both features.
bool cpu_has_aes_instructions() { return cpuid_bit(1, 2, 25) && cpuid_bit(1, 2, 19); }

bool cpu_has_sha_instructions() { return cpuid_bit(7, 1, 29) && cpuid_bit(1, 2, 19); }

namespace {

// Allows these instructions in the marked functions only, so the rest of the program still runs on
// processors without them.
#define AES_TARGET __attribute__((target("aes,sse4.1")))
#define SHA_TARGET __attribute__((target("sha,sse4.1")))

inline AES_TARGET __m128i load_block(void const* p) {
  return _mm_loadu_si128(static_cast<__m128i const*>(p));
}

// Up to eight blocks at a time: the rounds of independent blocks overlap in the pipeline.
template <int n, bool decrypt>
inline AES_TARGET void crypt_group(uint8_t* blocks, __m128i const* rk, int rounds) {
  __m128i b[n];
  for (int i = 0; i < n; i++) b[i] = _mm_xor_si128(load_block(blocks + 16 * i), rk[0]);
  // Round key 0 was mixed in above, so the middle rounds are 1 to rounds - 1; the last round has
  // its own instruction because AES leaves out the column mixing there.
  for (int r = 1; r < rounds; r++)
    for (int i = 0; i < n; i++) b[i] = decrypt ? _mm_aesdec_si128(b[i], rk[r]) : _mm_aesenc_si128(b[i], rk[r]);
  for (int i = 0; i < n; i++) {
    b[i] = decrypt ? _mm_aesdeclast_si128(b[i], rk[rounds]) : _mm_aesenclast_si128(b[i], rk[rounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * i), b[i]);
  }
}

// words holds 4 * (rounds + 1) values in order of use. For decryption the middle keys must already
// have the inverse column mixing applied, as the aesdec instruction expects.
template <bool decrypt>
AES_TARGET void crypt_blocks(uint8_t* blocks, size_t count, uint32_t const* words, int rounds) {
  // Room for AES-256, the longest case: 14 rounds plus the initial key.
  __m128i rk[15];
  for (int r = 0; r <= rounds; r++) rk[r] = load_block(words + 4 * r);
  // 13 blocks, for example, run as one group of eight, one of four and one single block.
  for (; count >= 8; count -= 8, blocks += 128) crypt_group<8, decrypt>(blocks, rk, rounds);
  if (count >= 4) crypt_group<4, decrypt>(blocks, rk, rounds), count -= 4, blocks += 64;
  for (; count; count--, blocks += 16) crypt_group<1, decrypt>(blocks, rk, rounds);
}

template <int n>
inline AES_TARGET void ctr_group(uint8_t* data, __m128i base, uint16_t counter, __m128i const* rk) {
  __m128i b[n];
  for (int i = 0; i < n; i++) {
    // Only the last two bytes of the counter block count, so 65535 is followed by 0 without a
    // carry into the bytes before.
    uint16_t const c = static_cast<uint16_t>(counter + i);
    // Lane 7 is bytes 14 and 15. The swap makes the number big-endian in memory: 0x0102 is
    // inserted as 0x0201 and stored as 01 02.
    b[i] = _mm_xor_si128(_mm_insert_epi16(base, static_cast<uint16_t>(c << 8 | c >> 8), 7), rk[0]);
  }
  for (int r = 1; r < 10; r++)
    for (int i = 0; i < n; i++) b[i] = _mm_aesenc_si128(b[i], rk[r]);
  for (int i = 0; i < n; i++) {
    b[i] = _mm_aesenclast_si128(b[i], rk[10]);
    auto at = reinterpret_cast<__m128i*>(data + 16 * i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), b[i]));
  }
}

// Four rounds of SHA-1 (group i of 20). msg holds the schedule for groups i to i+3; e_this is
// the E value for this group, e_next receives the current ABCD for the next one.
template <int i>
inline SHA_TARGET __attribute__((always_inline)) void sha1_group(__m128i& abcd, __m128i& e0,
                                                                 __m128i& e1, __m128i* msg) {
  // The two E registers swap roles in each group, which avoids a copy.
  __m128i& e_this = i % 2 == 0 ? e0 : e1;
  __m128i& e_next = i % 2 == 0 ? e1 : e0;
  // In group 0 E already sits in the top lane and is simply added; later groups must first derive
  // E by rotating the saved A, which sha1nexte does.
  if (i == 0)
    e_this = _mm_add_epi32(e_this, msg[0]);
  else
    e_this = _mm_sha1nexte_epu32(e_this, msg[i % 4]);
  // Must be saved before the rounds below change abcd.
  e_next = abcd;
  // Each schedule slot is built in three steps over three groups. For group 4, msg[0] gets
  // sha1msg1 in group 1, the XOR in group 2 and sha1msg2 here in group 3. The bounds on i skip the
  // words taken straight from the block and those past group 19.
  if (i >= 3 && i <= 18) msg[(i + 1) % 4] = _mm_sha1msg2_epu32(msg[(i + 1) % 4], msg[i % 4]);
  // i / 5 selects the function and constant for each 20 rounds: groups 0 to 4 use 0, groups 15 to
  // 19 use 3.
  abcd = _mm_sha1rnds4_epu32(abcd, e_this, i / 5);
  if (i >= 1 && i <= 16) msg[(i + 3) % 4] = _mm_sha1msg1_epu32(msg[(i + 3) % 4], msg[i % 4]);
  if (i >= 2 && i <= 17) msg[(i + 2) % 4] = _mm_xor_si128(msg[(i + 2) % 4], msg[i % 4]);
}

// The group number has to be a compile-time constant because sha1rnds4 takes it as an immediate.
// The comma fold runs the groups in ascending order, which the schedule depends on.
template <int... i>
inline SHA_TARGET __attribute__((always_inline)) void sha1_groups(
    __m128i& abcd, __m128i& e0, __m128i& e1, __m128i* msg, std::integer_sequence<int, i...>) {
  (sha1_group<i>(abcd, e0, e1, msg), ...);
}

}  // namespace

void aes_hw_encrypt_blocks(uint8_t* blocks, size_t count, uint32_t const* round_keys, int rounds) {
  crypt_blocks<false>(blocks, count, round_keys, rounds);
}

void aes_hw_decrypt_blocks(uint8_t* blocks, size_t count, uint32_t const* round_keys, int rounds) {
  crypt_blocks<true>(blocks, count, round_keys, rounds);
}

// XORs a key stream into data, so the same call encrypts and decrypts. It takes whole blocks and
// an AES-128 key schedule: ten rounds, eleven round keys.
AES_TARGET void aes_hw_ctr_blocks(uint8_t* data, size_t blocks, uint8_t counter_block[16],
                                  uint32_t const* round_keys) {
  __m128i rk[11];
  for (int r = 0; r <= 10; r++) rk[r] = load_block(round_keys + 4 * r);
  __m128i const base = load_block(counter_block);
  auto counter = static_cast<uint16_t>(counter_block[14] << 8 | counter_block[15]);
  for (; blocks >= 8; blocks -= 8, data += 128, counter = static_cast<uint16_t>(counter + 8))
    ctr_group<8>(data, base, counter, rk);
  for (; blocks; blocks--, data += 16, counter++) ctr_group<1>(data, base, counter, rk);
  // Writes back the next unused counter, so a following call continues the stream: starting at
  // 0x00ff, three blocks leave 0x0102.
  counter_block[14] = static_cast<uint8_t>(counter >> 8);
  counter_block[15] = static_cast<uint8_t>(counter);
}

SHA_TARGET void sha1_hw_compress(uint32_t state[5], uint8_t const* block) {
  // The message words are big-endian; the instructions want word 0 in the highest lane.
  __m128i const byte_order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1b reverses the four lanes, putting A in the highest one as the SHA instructions expect; the
  // same shuffle restores the order before storing.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i const abcd_before = abcd;
  __m128i const e_before = e0;
  __m128i msg[4];
  for (int i = 0; i < 4; i++)
    msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(block + 16 * i)),
                              byte_order);
  sha1_groups(abcd, e0, e1, msg, std::make_integer_sequence<int, 20>());
  // The last group left its starting ABCD in e0. sha1nexte rotates that A into the final E and
  // adds the old E in one step.
  e0 = _mm_sha1nexte_epu32(e0, e_before);
  abcd = _mm_add_epi32(abcd, abcd_before);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#else

// Constant false keeps callers that test the flags away from the empty functions below.
bool cpu_has_aes_instructions() { return false; }
bool cpu_has_sha_instructions() { return false; }
void aes_hw_encrypt_blocks(uint8_t*, size_t, uint32_t const*, int) {}
void aes_hw_decrypt_blocks(uint8_t*, size_t, uint32_t const*, int) {}
void aes_hw_ctr_blocks(uint8_t*, size_t, uint8_t*, uint32_t const*) {}
void sha1_hw_compress(uint32_t*, uint8_t const*) {}

#endif

// Set once during static initialisation; an initialiser in another file that runs earlier may
// still read false.
bool crypto_aes_instructions = cpu_has_aes_instructions();
bool crypto_sha_instructions = cpu_has_sha_instructions();
