// Big numbers: modular arithmetic, Montgomery and Barrett reduction, exponentiation.
#include "crypto/bignum.h"

namespace {

bool fits_product(bignum const* a, bignum const* b) {
  return int64_t(big_count_bits(a)) + big_count_bits(b) <=
         int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS;
}

// The window table holds M[1] and the upper half M[2^(w-1)] .. M[2^w - 1]; every window
// starts with a 1 bit, so the lower half is never needed. The window is capped at 6 bits: at
// 4096-bit exponents a wider one saves a few percent but would take several times the stack.
constexpr int max_window = 6;
constexpr int table_size = 1 + (1 << (max_window - 1));

int window_bits(int exponent_bits) {
  if (exponent_bits <= 7) return 2;
  if (exponent_bits <= 36) return 3;
  if (exponent_bits <= 140) return 4;
  if (exponent_bits <= 450) return 5;
  return max_window;
}

// One exponentiation's reduction: Montgomery's (rho) or Barrett's (mu).
struct reducer {
  bool montgomery;
  uint32_t rho;
  bignum const* m;
  bignum* mu;
  int reduce(bignum* x) const {
    return montgomery ? big_montgomery_reduce(x, m, rho) : big_barrett_reduce(x, m, mu);
  }
};

int square_reduce(bignum* x, reducer const& r) {
  int status = big_sqr(x, x);
  return status == BIG_OK ? r.reduce(x) : status;
}

int multiply_reduce(bignum* x, bignum const* y, reducer const& r) {
  int status = big_mul(x, y, x);
  return status == BIG_OK ? r.reduce(x) : status;
}

// Fills the table from M[1]: M[2^(w-1)] = M[1]^(2^(w-1)), then each entry is the one before
// times M[1].
int fill_table(bignum* table, int w, reducer const& r) {
  int half = 1 << (w - 1);
  bignum* first = &table[1];
  (void)big_copy(&table[0], first);
  int status = BIG_OK;
  for (int i = 0; i < w - 1 && status == BIG_OK; i++) status = square_reduce(first, r);
  for (int j = 1; j < half && status == BIG_OK; j++) {
    status = big_mul(&table[j], &table[0], &table[j + 1]);
    if (status == BIG_OK) status = r.reduce(&table[j + 1]);
  }
  return status;
}

// res = res^(2^w') * M[...] for each window of the exponent, most significant bit first.
int scan_exponent(bignum const* e, bignum* table, int w, bignum* res, reducer const& r) {
  int half = 1 << (w - 1);
  int mode = 0, bitcpy = 0, bitbuf = 0;
  int status = BIG_OK;
  for (int idx = e->used - 1; idx >= 0 && status == BIG_OK; idx--) {
    uint32_t buf = e->digits[idx];
    for (int bitcnt = BIG_DIGIT_BITS - 1; bitcnt >= 0 && status == BIG_OK; bitcnt--) {
      int bit = (buf >> bitcnt) & 1;
      if (mode == 0 && bit == 0) continue;  // leading zero bits
      if (mode == 1 && bit == 0) {
        status = square_reduce(res, r);
        continue;
      }
      bitbuf |= bit << (w - ++bitcpy);
      mode = 2;
      if (bitcpy == w) {
        for (int i = 0; i < w && status == BIG_OK; i++) status = square_reduce(res, r);
        if (status == BIG_OK) status = multiply_reduce(res, &table[1 + bitbuf - half], r);
        bitcpy = bitbuf = 0;
        mode = 1;
      }
    }
  }
  // A last, partial window: square and multiply bit by bit.
  for (int i = 0; mode == 2 && i < bitcpy && status == BIG_OK; i++) {
    status = square_reduce(res, r);
    bitbuf <<= 1;
    if (status == BIG_OK && (bitbuf & (1 << w))) status = multiply_reduce(res, &table[0], r);
  }
  return status;
}

int exptmod_window(bignum const* g, bignum const* e, bignum const* m, bignum* y,
                   bool montgomery) {
  if (m->sign || m->used == 0 || e->sign) return BIG_ERR_VALUE;
  int k = m->used;
  // Room for the square of a residue and the reduction's temporaries.
  if (2 * k + 3 > BIG_MAX_DIGITS) return BIG_ERR_VALUE;
  int w = window_bits(big_count_bits(e));
  bignum table[table_size];
  int entries = 1 + (1 << (w - 1));
  for (int i = 0; i < entries; i++) big_init(&table[i]);
  bignum res, mu;
  big_init_list(&res, &mu, nullptr);
  reducer r{montgomery, 0, m, &mu};
  int status = big_mod(g, m, &table[0]);
  if (status == BIG_OK && montgomery) {
    status = big_montgomery_setup(m, &r.rho);
    if (status == BIG_OK) status = big_montgomery_norm(&res, m);
    if (status == BIG_OK) status = big_mulmod(&table[0], &res, m, &table[0]);
  } else if (status == BIG_OK) {
    status = big_barrett_setup(&mu, m);
    big_set_digit(&res, 1);
  }
  if (status == BIG_OK) status = fill_table(table, w, r);
  if (status == BIG_OK) status = scan_exponent(e, table, w, &res, r);
  if (status == BIG_OK && montgomery) status = r.reduce(&res);
  // Modulo 1 everything is 0, also the 1 that a zero exponent leaves.
  if (status == BIG_OK && big_cmp_mag(&res, m) != BIG_LT) status = big_mod(&res, m, &res);
  if (status == BIG_OK) big_swap(&res, y);
  for (int i = 0; i < entries; i++) big_clear(&table[i]);
  big_clear_list(&res, &mu, nullptr);
  return status;
}

}  // namespace

int big_addmod(bignum const* a, bignum const* b, bignum const* m, bignum* c) {
  bignum t;
  big_init(&t);
  int status = big_add(a, b, &t);
  if (status == BIG_OK) status = big_mod(&t, m, c);
  big_clear(&t);
  return status;
}

int big_mulmod(bignum const* a, bignum const* b, bignum const* m, bignum* c) {
  bignum t;
  big_init(&t);
  int status;
  if (fits_product(a, b)) {
    status = big_mul(a, b, &t);
  } else {
    // Operands above the modulus are reduced first so that their product has room.
    bignum ra, rb;
    big_init_list(&ra, &rb, nullptr);
    status = big_mod(a, m, &ra);
    if (status == BIG_OK) status = big_mod(b, m, &rb);
    if (status == BIG_OK) status = big_mul(&ra, &rb, &t);
    big_clear_list(&ra, &rb, nullptr);
  }
  if (status == BIG_OK) status = big_mod(&t, m, c);
  big_clear(&t);
  return status;
}

int big_sqrmod(bignum const* a, bignum const* m, bignum* c) {
  return big_mulmod(a, a, m, c);
}

int big_montgomery_setup(bignum const* m, uint32_t* rho) {
  if (m->used == 0 || (m->digits[0] & 1) == 0) return BIG_ERR_VALUE;
  uint32_t b = m->digits[0];
  uint32_t x = (((b + 2) & 4) << 1) + b;  // inverse of b modulo 2^4
  x *= 2 - b * x;                          // modulo 2^8
  x *= 2 - b * x;                          // modulo 2^16
  x *= 2 - b * x;                          // modulo 2^32
  *rho = (1u << BIG_DIGIT_BITS) - (x & BIG_DIGIT_MASK);
  return BIG_OK;
}

int big_montgomery_norm(bignum* a, bignum const* m) {
  if (m->used == 0) return BIG_ERR_VALUE;
  int bits = big_count_bits(m);
  int status = big_set_pow2(a, bits - 1);
  if (status != BIG_OK) return status;
  if (big_cmp_mag(a, m) != BIG_LT) (void)big_sub_mag(a, m, a);
  // Double up from 2^(bits-1) to 2^(31k), staying below m.
  for (int j = bits - 1; j < BIG_DIGIT_BITS * m->used; j++) {
    if ((status = big_mul_2(a, a)) != BIG_OK) return status;
    if (big_cmp_mag(a, m) != BIG_LT) (void)big_sub_mag(a, m, a);
  }
  return BIG_OK;
}

int big_montgomery_reduce(bignum* x, bignum const* m, uint32_t rho) {
  int k = m->used;
  int n = 2 * k + 1;
  if (k == 0 || n > BIG_MAX_DIGITS || x->sign || x->used > 2 * k) return BIG_ERR_VALUE;
  if (x->span < n) (void)big_grow(x, n);
  x->used = n;  // slots above the old count are zero
  uint32_t* xd = x->digits;
  uint32_t const* md = m->digits;
  for (int i = 0; i < k; i++) {
    uint64_t mu = (uint64_t(xd[i]) * rho) & BIG_DIGIT_MASK;
    uint64_t carry = 0;
    uint32_t* row = xd + i;
    for (int j = 0; j < k; j++) {
      uint64_t r = mu * md[j] + carry + row[j];
      row[j] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
    for (int p = i + k; carry && p < n; p++) {
      uint64_t r = xd[p] + carry;
      xd[p] = uint32_t(r) & BIG_DIGIT_MASK;
      carry = r >> BIG_DIGIT_BITS;
    }
  }
  big_clamp(x);
  big_shr_digits(x, k);
  if (big_cmp_mag(x, m) != BIG_LT) (void)big_sub_mag(x, m, x);
  return BIG_OK;
}

int big_barrett_setup(bignum* mu, bignum const* m) {
  if (m->used == 0) return BIG_ERR_VALUE;
  int status = big_set_pow2(mu, 2 * BIG_DIGIT_BITS * m->used);
  if (status == BIG_OK) status = big_div(mu, m, mu, nullptr);
  return status;
}

int big_barrett_reduce(bignum* x, bignum const* m, bignum const* mu) {
  int k = m->used;
  // Outside 0 <= x < 2^(62k) the quotient estimate is off by more than the final
  // subtractions can mend.
  if (k == 0 || x->sign || x->used > 2 * k) return BIG_ERR_VALUE;
  bignum q;
  big_init_copy(&q, x);
  big_shr_digits(&q, k - 1);
  int status = big_mul_high_digits(&q, mu, &q, k - 1);
  if (status == BIG_OK) {
    big_shr_digits(&q, k + 1);
    (void)big_mod_pow2(x, BIG_DIGIT_BITS * (k + 1), x);
    status = big_mul_low_digits(&q, m, &q, k + 1);
  }
  if (status == BIG_OK) status = big_sub(x, &q, x);
  if (status == BIG_OK && x->sign) {
    big_set_digit(&q, 1);
    status = big_shl_digits(&q, k + 1);
    if (status == BIG_OK) status = big_add(x, &q, x);
  }
  while (status == BIG_OK && big_cmp(x, m) != BIG_LT) status = big_sub_mag(x, m, x);
  big_clear(&q);
  return status;
}

int big_exptmod_montgomery(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  if (m->used == 0 || (m->digits[0] & 1) == 0) return BIG_ERR_VALUE;
  return exptmod_window(g, e, m, y, true);
}

int big_exptmod_barrett(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  return exptmod_window(g, e, m, y, false);
}

int big_exptmod(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  bool odd = m->used > 0 && (m->digits[0] & 1);
  if (odd && m->used > 4) return big_exptmod_montgomery(g, e, m, y);
  return big_exptmod_barrett(g, e, m, y);
}
