// Big numbers: multiplication and squaring.
//
// With 31-bit digits a partial product takes 62 bits, so a 64-bit column accumulator holds
// only four of them; the column methods therefore serve tiny operands only, and everything
// else goes through the schoolbook loops, which carry after every partial product.
#include "crypto/bignum.h"

#include <cstring>

namespace {

// Products that may need more digits than the capacity are refused before any work.
bool product_fits(int bits_a, int bits_b) {
  return int64_t(bits_a) + bits_b <= int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS;
}

// c = (|a| * |b|) mod 2^(31n) by columns; for at most three result digits.
void mul_low_columns(bignum const* a, bignum const* b, bignum* c, int n) {
  uint64_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < a->used; i++) {
    for (int j = 0; j < b->used && i + j < n; j++)
      w[i + j] += uint64_t(a->digits[i]) * b->digits[j];
  }
  if (c->span < n) (void)big_grow(c, n);
  int old_used = c->used;
  for (int k = 1; k < n; k++) {
    w[k] += w[k - 1] >> BIG_DIGIT_BITS;
    c->digits[k - 1] = uint32_t(w[k - 1]) & BIG_DIGIT_MASK;
  }
  c->digits[n - 1] = uint32_t(w[n - 1]) & BIG_DIGIT_MASK;
  c->used = n;
  for (int k = n; k < old_used; k++) c->digits[k] = 0;
  big_clamp(c);
}

}  // namespace

int big_mul_low_digits(bignum const* a, bignum const* b, bignum* c, int n) {
  if (n > BIG_MAX_DIGITS) n = BIG_MAX_DIGITS;  // callers check that the product fits
  if (n <= 0) {
    big_zero(c);
    return BIG_OK;
  }
  bignum t;
  (void)big_init_size(&t, n);
  t.used = n;
  for (int i = 0; i < a->used && i < n; i++) {
    uint64_t carry = 0;
    uint64_t ai = a->digits[i];
    int k = b->used < n - i ? b->used : n - i;
    uint32_t* row = t.digits + i;
    for (int j = 0; j < k; j++) {
      uint64_t r = row[j] + ai * b->digits[j] + carry;
      row[j] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
    if (i + k < n) t.digits[i + k] = uint32_t(carry);
  }
  big_clamp(&t);
  big_swap(&t, c);
  c->sign = 0;
  big_clear(&t);
  return BIG_OK;
}

int big_mul_high_digits(bignum const* a, bignum const* b, bignum* c, int n) {
  int total = a->used + b->used + 1;
  if (total > BIG_MAX_DIGITS) {
    // Only the digits from n up are wanted; the top one is always zero for operands that fit.
    if (a->used + b->used > BIG_MAX_DIGITS) return BIG_ERR_VALUE;
    total = BIG_MAX_DIGITS;
  }
  bignum t;
  (void)big_init_size(&t, total);
  t.used = total;
  for (int i = 0; i < a->used; i++) {
    uint64_t carry = 0;
    uint64_t ai = a->digits[i];
    int j = n - i > 0 ? n - i : 0;
    for (; j < b->used; j++) {
      uint64_t r = t.digits[i + j] + ai * b->digits[j] + carry;
      t.digits[i + j] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
    if (i + b->used < total) t.digits[i + b->used] = uint32_t(carry);
  }
  big_clamp(&t);
  big_swap(&t, c);
  c->sign = 0;
  big_clear(&t);
  return BIG_OK;
}

int big_mul(bignum const* a, bignum const* b, bignum* c) {
  int neg = a->sign != b->sign;
  if (!product_fits(big_count_bits(a), big_count_bits(b))) {
    big_zero(c);
    return BIG_ERR_VALUE;
  }
  int n = a->used + b->used + 1;
  if (n <= 3) {
    mul_low_columns(a, b, c, n);
  } else {
    int status = big_mul_low_digits(a, b, c, n);
    if (status != BIG_OK) return status;
  }
  // A zero product stays non-negative whatever the operands' signs.
  c->sign = c->used ? neg : 0;
  return BIG_OK;
}

static void sqr_school(bignum const* a, bignum* b) {
  int p = a->used;
  int n = 2 * p + 1 <= BIG_MAX_DIGITS ? 2 * p + 1 : BIG_MAX_DIGITS;
  bignum t;
  (void)big_init_size(&t, n);
  t.used = n;
  for (int i = 0; i < p; i++) {
    uint64_t ai = a->digits[i];
    uint64_t r = t.digits[2 * i] + ai * ai;
    t.digits[2 * i] = uint32_t(r) & BIG_DIGIT_MASK;
    uint64_t carry = r >> BIG_DIGIT_BITS;
    // 2*a[i]*a[j] < 2^63 and the sum with the column and the carry stays below 2^64.
    uint64_t twice = ai << 1;
    for (int j = i + 1; j < p; j++) {
      r = t.digits[i + j] + twice * a->digits[j] + carry;
      t.digits[i + j] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
    for (int k = i + p; carry && k < n; k++) {
      r = t.digits[k] + carry;
      t.digits[k] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
  }
  big_clamp(&t);
  big_swap(&t, b);
  big_clear(&t);
}

int big_sqr(bignum const* a, bignum* b) {
  if (!product_fits(big_count_bits(a), big_count_bits(a))) {
    big_zero(b);
    return BIG_ERR_VALUE;
  }
  if (a->used <= 1) {
    mul_low_columns(a, a, b, 2 * a->used + 1);
  } else {
    sqr_school(a, b);
  }
  b->sign = 0;
  return BIG_OK;
}

int big_pow_digit(bignum const* a, uint32_t d, bignum* c) {
  bignum g;
  big_init_copy(&g, a);
  big_set_digit(c, 1);
  int status = BIG_OK;
  // From bit 30 down: bit 31 of the digit never takes part.
  for (int i = 0; i < BIG_DIGIT_BITS && status == BIG_OK; i++) {
    status = big_sqr(c, c);
    if (status == BIG_OK && (d & (1u << 30))) status = big_mul(c, &g, c);
    d <<= 1;
  }
  big_clear(&g);
  return status;
}
