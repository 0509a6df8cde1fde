// Signed multi-precision integers in fixed records, for RSA and the TLS key exchange.
//
// A `bignum` is a plain record that its owner keeps on the stack or inside another record
// (an RSA key); no operation allocates memory. Digits are 31 bits wide, least significant
// first, so every partial product and carry fits 64-bit arithmetic.
//
// Every operation is a free function on record pointers. Unless a function says otherwise, a
// result record may be the same record as one or both operands. Operations that can fail
// return a status: BIG_OK, or BIG_ERR_VALUE for an invalid argument (division by zero, no
// inverse, a bad radix, an even Montgomery modulus) and for a result or an intermediate value
// that does not fit the capacity of BIG_MAX_DIGITS digits. After a failure the result record
// holds a valid number (often zero) that carries no meaning; operands not named as results are
// never written.
//
// Records are independent: any number of threads may work on different records at once. The
// exponentiation keeps its window table on the calling thread's stack (about 40 KB).
#pragma once

#include <cstdint>

// Digit size and capacity. 288 digits hold 8,928 bits: a 4096-bit modulus with every
// intermediate value of its exponentiation (squares, Montgomery and Barrett temporaries).
inline constexpr int BIG_DIGIT_BITS = 31;
inline constexpr uint32_t BIG_DIGIT_MASK = 0x7FFFFFFFu;
inline constexpr int BIG_MAX_DIGITS = 288;

// Status codes.
inline constexpr int BIG_OK = 0;
inline constexpr int BIG_ERR_MEMORY = -2;
inline constexpr int BIG_ERR_VALUE = -3;

// Comparison results.
inline constexpr int BIG_LT = -1;
inline constexpr int BIG_EQ = 0;
inline constexpr int BIG_GT = 1;

// Value: (-1)^sign * sum(digits[i] * 2^(31*i)) over i < used.
// Invariants kept by every operation: each digit is below 2^31; `used` is 0 or the top digit
// is non-zero; a zero has sign 0; slots from `used` to `span` - 1 are zero; slots at and above
// `span` may hold stale digits and are never read.
struct bignum {
  int32_t used;  // significant digits; 0 for the value zero
  int32_t span;  // digit slots in service, counted from digit 0
  int32_t sign;  // 0 non-negative, 1 negative
  uint32_t digits[BIG_MAX_DIGITS];
};

// ---- Life cycle ---------------------------------------------------------------------------
// A record is initialised before first use. Clearing only marks it empty.

// Zero with 64 slots in service.
int big_init(bignum* a);
// Zero with n + 16 slots in service (capped at the capacity); BIG_ERR_VALUE when n exceeds it.
[[nodiscard]] int big_init_size(bignum* a, int n);
// big_init of target a, then a copy of b.
int big_init_copy(bignum* a, bignum const* b);
// big_init of every record of a null-terminated list.
int big_init_list(bignum* a, ...);
void big_clear(bignum* a);
void big_clear_list(bignum* a, ...);
void big_zero(bignum* a);
// Puts n slots in service (zeroing the new ones); BIG_ERR_VALUE beyond the capacity.
[[nodiscard]] int big_grow(bignum* a, int n);
int big_shrink(bignum* a);
// Restores the normal form after the top digits may have become zero.
void big_clamp(bignum* a);
// b = a.
int big_copy(bignum const* a, bignum* b);
void big_swap(bignum* a, bignum* b);
// a = d & BIG_DIGIT_MASK.
void big_set_digit(bignum* a, uint32_t d);
int big_set_u32(bignum* a, uint32_t v);
// a = 2^b for 0 <= b < 31 * BIG_MAX_DIGITS, else BIG_ERR_VALUE.
[[nodiscard]] int big_set_pow2(bignum* a, int b);

// ---- Comparison and inspection ------------------------------------------------------------
int big_cmp_mag(bignum const* a, bignum const* b);
int big_cmp(bignum const* a, bignum const* b);
int big_cmp_digit(bignum const* a, uint32_t d);
int big_count_bits(bignum const* a);
inline bool big_is_zero(bignum const* a) { return a->used == 0; }
inline bool big_is_even(bignum const* a) { return a->used == 0 || (a->digits[0] & 1) == 0; }

// ---- Addition, subtraction, single digits ---------------------------------------------------
// |c| = |a| + |b|, and |c| = |a| - |b| for |a| >= |b|; c's sign is not written.
[[nodiscard]] int big_add_mag(bignum const* a, bignum const* b, bignum* c);
[[nodiscard]] int big_sub_mag(bignum const* a, bignum const* b, bignum* c);
[[nodiscard]] int big_add(bignum const* a, bignum const* b, bignum* c);
[[nodiscard]] int big_sub(bignum const* a, bignum const* b, bignum* c);
[[nodiscard]] int big_add_digit(bignum const* a, uint32_t d, bignum* c);
[[nodiscard]] int big_sub_digit(bignum const* a, uint32_t d, bignum* c);
// |c| = |a| * d for d below 2^31; c's sign is left as it was (but a zero gets sign 0).
[[nodiscard]] int big_mul_digit(bignum const* a, uint32_t d, bignum* c);

// ---- Shifts ---------------------------------------------------------------------------------
[[nodiscard]] int big_shl_digits(bignum* a, int k);  // a *= 2^(31k)
int big_shr_digits(bignum* a, int k);                // a /= 2^(31k), magnitude truncated
[[nodiscard]] int big_shl_bits(bignum const* a, int b, bignum* c);
// c = |a| / 2^b truncated, with a's sign; r (may be null) = big_mod_pow2(a, b).
[[nodiscard]] int big_shr_bits(bignum const* a, int b, bignum* c, bignum* r);
// c = a with every magnitude bit at position b and above cleared; sign of a.
int big_mod_pow2(bignum const* a, int b, bignum* c);
int big_div_2(bignum const* a, bignum* b);
[[nodiscard]] int big_mul_2(bignum const* a, bignum* b);
int big_abs(bignum const* a, bignum* b);
int big_neg(bignum const* a, bignum* b);
// Digit-wise AND, OR and XOR of the magnitudes. The result takes the sign of the operand with
// more digits (of b when both have as many).
int big_and(bignum const* a, bignum const* b, bignum* c);
int big_or(bignum const* a, bignum const* b, bignum* c);
int big_xor(bignum const* a, bignum const* b, bignum* c);

// ---- Multiplication and squaring ----------------------------------------------------------
[[nodiscard]] int big_mul(bignum const* a, bignum const* b, bignum* c);
// c = (|a| * |b|) mod 2^(31n), sign 0.
[[nodiscard]] int big_mul_low_digits(bignum const* a, bignum const* b, bignum* c, int n);
// The digits of |a| * |b| from position n up, formed only from the digit pairs (i, j) with
// i + j >= n, so slightly below the true high part; digits of c below n carry no meaning.
[[nodiscard]] int big_mul_high_digits(bignum const* a, bignum const* b, bignum* c, int n);
// b = a^2, sign 0.
[[nodiscard]] int big_sqr(bignum const* a, bignum* b);
// c = a^d for the low 31 bits of d (bit 31 takes no part); a^0 = 1.
[[nodiscard]] int big_pow_digit(bignum const* a, uint32_t d, bignum* c);

// ---- Division, divisors, inverses -----------------------------------------------------------
// c = a / b truncated toward zero, d = a - c*b (sign of a); c and d may each be null but not
// the same record.
[[nodiscard]] int big_div(bignum const* a, bignum const* b, bignum* c, bignum* d);
// c (may be null) = a / k truncated; *r (may be null) = |a| mod k. BIG_ERR_VALUE for k = 0.
[[nodiscard]] int big_div_digit(bignum const* a, uint32_t k, bignum* c, uint32_t* r);
// *r = a mod k in 0..k-1.
[[nodiscard]] int big_mod_digit(bignum const* a, uint32_t k, uint32_t* r);
// c = a mod m in 0..|m|-1.
[[nodiscard]] int big_mod(bignum const* a, bignum const* m, bignum* c);
// Greatest common divisor and least common multiple, both non-negative; gcd(0, 0) = 0.
[[nodiscard]] int big_gcd(bignum const* a, bignum const* b, bignum* c);
[[nodiscard]] int big_lcm(bignum const* a, bignum const* b, bignum* c);
// c = the inverse of a modulo m in 0..m-1; BIG_ERR_VALUE for m <= 0 or when there is none.
[[nodiscard]] int big_invmod(bignum const* a, bignum const* m, bignum* c);
// *out = the Jacobi symbol (a/n), -1, 0 or 1, for a >= 0 and an odd n > 0.
[[nodiscard]] int big_jacobi(bignum const* a, bignum const* n, int* out);
// c = the integer k-th root of a, truncated toward zero (the cube root of -27 is -3).
// BIG_ERR_VALUE for k of 0 or above 2^31 - 1, for an even k with a negative a, and when an
// intermediate power does not fit the capacity (roots of numbers above about 1/k of it).
[[nodiscard]] int big_root(bignum const* a, uint32_t k, bignum* c);
// a = a random non-negative number of at most n digits from the kernel's random source;
// 1 on success, 0 when a step fails or n is above the capacity.
[[nodiscard]] int big_random_fill(bignum* a, int n);
// a = a random non-negative number of n + 1 digits whose top digit is not zero (zero for
// n <= 0), from the kernel's random source.
[[nodiscard]] int big_random(bignum* a, int n);

// ---- Modular arithmetic and exponentiation -------------------------------------------------
// Results in 0..|m|-1.
[[nodiscard]] int big_addmod(bignum const* a, bignum const* b, bignum const* m, bignum* c);
[[nodiscard]] int big_submod(bignum const* a, bignum const* b, bignum const* m, bignum* c);
[[nodiscard]] int big_mulmod(bignum const* a, bignum const* b, bignum const* m, bignum* c);
[[nodiscard]] int big_sqrmod(bignum const* a, bignum const* m, bignum* c);
// *rho = -m^-1 mod 2^31; BIG_ERR_VALUE for an even m.
[[nodiscard]] int big_montgomery_setup(bignum const* m, uint32_t* rho);
// a = 2^(31k) mod m, k the digit count of m (1 in the Montgomery domain).
[[nodiscard]] int big_montgomery_norm(bignum* a, bignum const* m);
// x = x * 2^(-31k) mod m, for 0 <= x < m * 2^(31k).
[[nodiscard]] int big_montgomery_reduce(bignum* x, bignum const* m, uint32_t rho);
// mu = floor(2^(62k) / m).
[[nodiscard]] int big_barrett_setup(bignum* mu, bignum const* m);
// x = x mod m, for 0 <= x < 2^(62k).
[[nodiscard]] int big_barrett_reduce(bignum* x, bignum const* m, bignum const* mu);
// y = g^e mod m for e >= 0 and m > 0 (else BIG_ERR_VALUE); y in 0..m-1. The general entry
// takes the Montgomery path for an odd modulus of more than 4 digits, else Barrett's.
[[nodiscard]] int big_exptmod(bignum const* g, bignum const* e, bignum const* m, bignum* y);
[[nodiscard]] int big_exptmod_montgomery(bignum const* g, bignum const* e, bignum const* m,
                                         bignum* y);
[[nodiscard]] int big_exptmod_barrett(bignum const* g, bignum const* e, bignum const* m, bignum* y);

// ---- Text and bytes -----------------------------------------------------------------------
// Digit alphabet: "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/".
// Reads the text p..end in radix 2..64: an optional leading '-', then digits; up to radix 35
// lower-case letters count as upper case; reading stops at the first character that is no
// digit of the radix. BIG_ERR_VALUE for a bad radix (a untouched) or a value above capacity.
[[nodiscard]] int big_read_radix(bignum* a, char const* p, char const* end, int radix);
// Writes a as NUL-terminated text into out, which has room for `room` bytes (the count
// big_radix_size gives). BIG_ERR_VALUE for a bad radix or too little room.
[[nodiscard]] int big_to_radix(bignum const* a, char* out, int room, int radix);
// Characters big_to_radix writes, NUL included; 0 for a bad radix.
int big_radix_size(bignum const* a, int radix);
// Bytes of |a|; 0 for zero.
int big_byte_size(bignum const* a);
// a = the unsigned big-endian value of the n bytes at buf (n <= 0: zero).
[[nodiscard]] int big_from_bytes(bignum* a, uint8_t const* buf, int n);
// The first byte is the sign (non-zero: negative), the rest as big_from_bytes.
[[nodiscard]] int big_from_signed_bytes(bignum* a, uint8_t const* buf, int n);
// The sign byte (1 negative, 0 otherwise), then big_to_bytes of |a| into the n - 1 bytes
// after it. BIG_ERR_VALUE for n < 1.
[[nodiscard]] int big_to_signed_bytes(bignum const* a, uint8_t* buf, int n);
// big_byte_size + 1: the room big_to_signed_bytes needs.
int big_signed_byte_size(bignum const* a);
// Writes |a| big-endian into buf, at most max bytes (the least significant when it is longer).
int big_to_bytes(bignum const* a, uint8_t* buf, int max);
// Writes |a| as exactly n big-endian bytes, zeros in front; BIG_ERR_VALUE when it is longer.
[[nodiscard]] int big_to_bytes_fixed(bignum const* a, uint8_t* buf, int n);

// Fills n bytes from the kernel's random source (getrandom); false when it fails.
[[nodiscard]] bool big_random_bytes(void* out, int n);
