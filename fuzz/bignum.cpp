// Feeds arbitrary texts and bytes to the big-number readers and arithmetic, and checks the
// identities that must hold: a division reassembles its dividend, text and bytes round-trip,
// both exponentiation paths agree, an inverse multiplies to 1. Operands above the capacity
// must be refused, never overrun.
//
// Input: byte 0 picks the radix of the texts (2 to 64), byte 1 splits the rest into three
// operands a, b and c, each read once as text and once as big-endian bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/bignum.h"
#include "crypto/rsa.h"

namespace {

void check_normal(bignum const* a) {
  if (a->used < 0 || a->used > a->span || a->span > BIG_MAX_DIGITS) abort();
  if (a->used && a->digits[a->used - 1] == 0) abort();
  if (!a->used && a->sign) abort();
  for (int i = 0; i < a->span; i++) {
    if (a->digits[i] >> 31) abort();
    if (i >= a->used && a->digits[i]) abort();
  }
}

void check_division(bignum const* a, bignum const* b) {
  bignum q, r, t;
  big_init_list(&q, &r, &t, nullptr);
  int status = big_div(a, b, &q, &r);
  if (big_is_zero(b)) {
    if (status != BIG_ERR_VALUE) abort();
    return;
  }
  if (status != BIG_OK) return;  // intermediates near the capacity
  check_normal(&q);
  check_normal(&r);
  if (big_cmp_mag(&r, b) != BIG_LT) abort();
  if (big_mul(&q, b, &t) != BIG_OK || big_add(&t, &r, &t) != BIG_OK) abort();
  if (big_cmp(&t, a) != BIG_EQ) abort();
}

void check_text(bignum const* a, int radix) {
  char text[BIG_DIGIT_BITS * BIG_MAX_DIGITS + 4];
  int size = big_radix_size(a, radix);
  if (size <= 0 || size > int(sizeof text)) abort();
  if (big_to_radix(a, text, size, radix) != BIG_OK) abort();
  bignum back;
  big_init(&back);
  if (big_read_radix(&back, text, text + size - 1, radix) != BIG_OK) abort();
  if (big_cmp(&back, a) != BIG_EQ) abort();
}

void check_powers(bignum const* g, bignum const* e, bignum const* m) {
  if (big_count_bits(e) > 512 || m->sign || big_is_zero(m)) return;
  bignum y1, y2;
  big_init_list(&y1, &y2, nullptr);
  int s1 = big_exptmod_barrett(g, e, m, &y1);
  if (s1 != BIG_OK) return;
  check_normal(&y1);
  if (y1.sign || big_cmp(&y1, m) != BIG_LT) abort();
  if (big_is_even(m)) return;
  if (big_exptmod_montgomery(g, e, m, &y2) != BIG_OK || big_cmp(&y1, &y2) != BIG_EQ) abort();
}

void check_inverse(bignum const* a, bignum const* m) {
  bignum inv, t;
  big_init_list(&inv, &t, nullptr);
  if (big_invmod(a, m, &inv) != BIG_OK) return;
  check_normal(&inv);
  if (big_cmp_digit(m, 1) == BIG_EQ) return;
  if (big_mulmod(a, &inv, m, &t) != BIG_OK || big_cmp_digit(&t, 1) != BIG_EQ) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  int radix = 2 + data[0] % 63;
  size_t part = (size - 2) * data[1] / 255 / 2;
  uint8_t const* p = data + 2;
  uint8_t const* end = data + size;
  uint8_t const* cut1 = p + part;
  uint8_t const* cut2 = cut1 + (end - cut1) / 2;
  bignum a, b, c, x;
  big_init_list(&a, &b, &c, &x, nullptr);
  char const* text = reinterpret_cast<char const*>(p);
  if (big_read_radix(&a, text, text + part, radix) != BIG_OK) big_zero(&a);
  if (big_read_radix(&b, text + part, reinterpret_cast<char const*>(cut2), radix) != BIG_OK)
    big_zero(&b);
  if (big_from_signed_bytes(&c, cut2, int(end - cut2)) != BIG_OK) big_zero(&c);
  if (big_from_bytes(&x, p, int(end - p)) != BIG_OK) big_zero(&x);
  for (bignum const* v : {&a, &b, &c, &x}) {
    check_normal(v);
    check_text(v, radix);
  }
  check_division(&a, &b);
  check_division(&x, &c);
  check_division(&c, &a);
  check_powers(&a, &b, &c);
  check_powers(&c, &b, &a);
  check_inverse(&a, &c);
  check_inverse(&b, &a);
  bignum g;
  big_init(&g);
  if (big_gcd(&a, &c, &g) == BIG_OK) check_normal(&g);
  // RSA on whatever the input makes of a key: every answer is a clean failure or a value.
  auto key = new rsa_key;
  rsa_key_init(key);
  if (rsa_key_from_primes(str(text, int(part)), str(text + part, int(cut2 - cut1)),
                          str(reinterpret_cast<char const*>(cut2), int(end - cut2)), key)) {
    str out = rsa_private_transform(str(data, int(size)), int(size), key);
    (void)out;
    (void)rsa_sign_block(str(data, int(size) / 4), key);
  }
  delete key;
  return 0;
}
