// Big numbers: modular arithmetic, Montgomery and Barrett reduction, exponentiation.
#include "crypto/bignum.h"

namespace {

bool fits_product(bignum const* a, bignum const* b) {
  return int64_t(big_count_bits(a)) + big_count_bits(b) <= int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS;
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

// The reduction of the digit-wise exponentiation (Barrett's, with mu).
struct reducer {
  bignum const* m;
  bignum const* mu;
  int reduce(bignum* x) const { return big_barrett_reduce(x, m, mu); }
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
// table[0] is M[1], table[1 + j - 2^(w-1)] is M[j]; square(x) and multiply(x, y) work in place.
template <class Value, class Square, class Multiply>
int scan_exponent(bignum const* e, Value* table, int w, Value* res, Square square,
                  Multiply multiply) {
  int half = 1 << (w - 1);
  int mode = 0, bitcpy = 0, bitbuf = 0;
  int status = BIG_OK;
  for (int idx = e->used - 1; idx >= 0 && status == BIG_OK; idx--) {
    uint32_t buf = e->digits[idx];
    for (int bitcnt = BIG_DIGIT_BITS - 1; bitcnt >= 0 && status == BIG_OK; bitcnt--) {
      int bit = (buf >> bitcnt) & 1;
      if (mode == 0 && bit == 0) continue;  // leading zero bits
      if (mode == 1 && bit == 0) {
        status = square(res);
        continue;
      }
      bitbuf |= bit << (w - ++bitcpy);
      mode = 2;
      if (bitcpy == w) {
        for (int i = 0; i < w && status == BIG_OK; i++) status = square(res);
        if (status == BIG_OK) status = multiply(res, &table[1 + bitbuf - half]);
        bitcpy = bitbuf = 0;
        mode = 1;
      }
    }
  }
  // A last, partial window: square and multiply bit by bit.
  for (int i = 0; mode == 2 && i < bitcpy && status == BIG_OK; i++) {
    status = square(res);
    bitbuf <<= 1;
    if (status == BIG_OK && (bitbuf & (1 << w))) status = multiply(res, &table[0]);
  }
  return status;
}

int scan_exponent(bignum const* e, bignum* table, int w, bignum* res, reducer const& r) {
  return scan_exponent(
      e, table, w, res, [&r](bignum* x) { return square_reduce(x, r); },
      [&r](bignum* x, bignum const* y) { return multiply_reduce(x, y, r); });
}

// ---- Montgomery exponentiation on 64-bit words ---------------------------------------------
// The hot loop of every RSA and Diffie-Hellman operation. It packs the residues into 64-bit
// words and multiplies with 128-bit products, a quarter of the multiplications that 31-bit
// digits need; the Montgomery radix is then 2^(64n) for n words. Values enter and leave as
// ordinary residues, so the result is the same as with digit-wise reduction.

constexpr int max_words = (BIG_DIGIT_BITS * BIG_MAX_DIGITS + 63) / 64;

struct word_value {
  uint64_t w[max_words];
};

struct word_modulus {
  int n;             // words
  uint64_t inverse;  // -m^-1 mod 2^64
  uint64_t m[max_words];
};

void to_words(bignum const* a, uint64_t* out, int n) {
  for (int i = 0; i < n; i++) out[i] = 0;
  for (int i = 0; i < a->used; i++) {
    int bit = BIG_DIGIT_BITS * i;
    uint64_t d = a->digits[i];
    out[bit / 64] |= d << (bit % 64);
    if (bit % 64 > 64 - BIG_DIGIT_BITS && bit / 64 + 1 < n)
      out[bit / 64 + 1] |= d >> (64 - bit % 64);
  }
}

int from_words(uint64_t const* w, int n, bignum* a) {
  int digits = (64 * n + BIG_DIGIT_BITS - 1) / BIG_DIGIT_BITS;
  if (digits > BIG_MAX_DIGITS) digits = BIG_MAX_DIGITS;  // the value is below the modulus
  big_zero(a);
  if (a->span < digits) (void)big_grow(a, digits);
  for (int i = 0; i < digits; i++) {
    int bit = BIG_DIGIT_BITS * i;
    uint64_t d = w[bit / 64] >> (bit % 64);
    if (bit % 64 > 64 - BIG_DIGIT_BITS && bit / 64 + 1 < n) d |= w[bit / 64 + 1] << (64 - bit % 64);
    a->digits[i] = uint32_t(d) & BIG_DIGIT_MASK;
  }
  a->used = digits;
  big_clamp(a);
  return BIG_OK;
}

// out = the n words at r, plus `top` as the word above them, minus m when that is not below
// m; for values below 2m.
void subtract_once(uint64_t const* r, uint64_t top, word_modulus const& mod, uint64_t* out) {
  int n = mod.n;
  bool subtract = top != 0;
  if (!subtract) {
    subtract = true;
    for (int i = n - 1; i >= 0; i--) {
      if (r[i] != mod.m[i]) {
        subtract = r[i] > mod.m[i];
        break;
      }
    }
  }
  uint64_t borrow = 0;
  for (int i = 0; i < n; i++) {
    unsigned __int128 d = (unsigned __int128)r[i] - (subtract ? mod.m[i] : 0) - borrow;
    out[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
}

// out = a * b / 2^(64n) mod m (coarsely integrated operand scanning); out may be a or b.
void word_montgomery_multiply(uint64_t const* a, uint64_t const* b, word_modulus const& mod,
                              uint64_t* out) {
  using u128 = unsigned __int128;
  int n = mod.n;
  uint64_t t[max_words + 2];
  for (int i = 0; i < n + 2; i++) t[i] = 0;
  for (int i = 0; i < n; i++) {
    uint64_t bi = b[i];
    u128 c = 0;
    for (int j = 0; j < n; j++) {
      c = u128(a[j]) * bi + t[j] + uint64_t(c >> 64);
      t[j] = uint64_t(c);
    }
    c = u128(t[n]) + uint64_t(c >> 64);
    t[n] = uint64_t(c);
    t[n + 1] = uint64_t(c >> 64);
    uint64_t q = t[0] * mod.inverse;
    c = u128(q) * mod.m[0] + t[0];
    for (int j = 1; j < n; j++) {
      c = u128(q) * mod.m[j] + t[j] + uint64_t(c >> 64);
      t[j - 1] = uint64_t(c);
    }
    c = u128(t[n]) + uint64_t(c >> 64);
    t[n - 1] = uint64_t(c);
    t[n] = t[n + 1] + uint64_t(c >> 64);
  }
  subtract_once(t, t[n], mod, out);
}

// out = a^2 / 2^(64n) mod m: the square first, each cross product once and doubled, then a
// separate reduction; about a quarter fewer multiplications than the general product.
void word_montgomery_square(uint64_t const* a, word_modulus const& mod, uint64_t* out) {
  using u128 = unsigned __int128;
  int n = mod.n;
  uint64_t t[2 * max_words];
  for (int i = 0; i < 2 * n; i++) t[i] = 0;
  for (int i = 0; i < n; i++) {
    u128 c = 0;
    for (int j = i + 1; j < n; j++) {
      c = u128(a[i]) * a[j] + t[i + j] + uint64_t(c >> 64);
      t[i + j] = uint64_t(c);
    }
    t[i + n] = uint64_t(c >> 64);
  }
  for (int i = 2 * n - 1; i > 0; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);  // below a^2/2
  t[0] <<= 1;
  uint64_t carry = 0;
  for (int i = 0; i < n; i++) {
    u128 sq = u128(a[i]) * a[i];
    u128 lo = u128(t[2 * i]) + uint64_t(sq) + carry;
    t[2 * i] = uint64_t(lo);
    u128 hi = u128(t[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(lo >> 64);
    t[2 * i + 1] = uint64_t(hi);
    carry = uint64_t(hi >> 64);
  }
  // Reduction: add q * m at word i so that the low n words become zero.
  uint64_t extra = 0;  // the word above t[2n - 1]
  for (int i = 0; i < n; i++) {
    uint64_t q = t[i] * mod.inverse;
    u128 c = 0;
    for (int j = 0; j < n; j++) {
      c = u128(q) * mod.m[j] + t[i + j] + uint64_t(c >> 64);
      t[i + j] = uint64_t(c);
    }
    uint64_t up = uint64_t(c >> 64);
    for (int k = i + n; up && k < 2 * n; k++) {
      u128 sum = u128(t[k]) + up;
      t[k] = uint64_t(sum);
      up = uint64_t(sum >> 64);
    }
    extra += up;
  }
  subtract_once(t + n, extra, mod, out);
}

int exptmod_words(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  int w = window_bits(big_count_bits(e));
  word_modulus modulus;
  word_modulus* mod = &modulus;
  mod->n = (big_count_bits(m) + 63) / 64;
  to_words(m, mod->m, mod->n);
  uint64_t x = mod->m[0];  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; i++) x *= 2 - mod->m[0] * x;
  mod->inverse = ~x + 1;
  word_value table[table_size];
  word_value res;
  // Into the Montgomery domain by multiplying with R^2 mod m, R = 2^(64n): one division for
  // the whole exponentiation.
  bignum t;
  big_init(&t);
  int status = big_set_pow2(&t, 128 * mod->n);
  if (status == BIG_OK) status = big_mod(&t, m, &t);
  if (status == BIG_OK) to_words(&t, res.w, mod->n);
  if (status == BIG_OK) status = big_mod(g, m, &t);
  if (status == BIG_OK) to_words(&t, table[0].w, mod->n);
  big_clear(&t);
  if (status != BIG_OK) return status;
  word_montgomery_multiply(table[0].w, res.w, *mod, table[0].w);
  word_value unit{};
  unit.w[0] = 1;
  word_montgomery_multiply(unit.w, res.w, *mod, res.w);  // R mod m, the domain's 1
  word_modulus const& md = *mod;
  auto square = [&md](word_value* v) {
    word_montgomery_square(v->w, md, v->w);
    return BIG_OK;
  };
  auto multiply = [&md](word_value* v, word_value const* f) {
    word_montgomery_multiply(v->w, f->w, md, v->w);
    return BIG_OK;
  };
  int half = 1 << (w - 1);
  table[1] = table[0];
  for (int i = 0; i < w - 1; i++) square(&table[1]);
  for (int j = 1; j < half; j++)
    word_montgomery_multiply(table[j].w, table[0].w, md, table[j + 1].w);
  scan_exponent(e, table, w, &res, square, multiply);
  // Out of the Montgomery domain: multiply by plain 1.
  word_montgomery_multiply(res.w, unit.w, md, res.w);
  return from_words(res.w, mod->n, y);
}

// Checks shared by both variants: a positive modulus whose squares and reduction
// temporaries fit, and a non-negative exponent.
bool exptmod_arguments_fit(bignum const* e, bignum const* m) {
  return !m->sign && m->used > 0 && !e->sign && 2 * m->used + 3 <= BIG_MAX_DIGITS;
}

int exptmod_barrett_digits(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  int w = window_bits(big_count_bits(e));
  bignum table[table_size];
  int entries = 1 + (1 << (w - 1));
  for (int i = 0; i < entries; i++) big_init(&table[i]);
  bignum res, mu;
  big_init_list(&res, &mu, nullptr);
  reducer r{m, &mu};
  int status = big_mod(g, m, &table[0]);
  if (status == BIG_OK) status = big_barrett_setup(&mu, m);
  big_set_digit(&res, 1);
  if (status == BIG_OK) status = fill_table(table, w, r);
  if (status == BIG_OK) status = scan_exponent(e, table, w, &res, r);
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

int big_sqrmod(bignum const* a, bignum const* m, bignum* c) { return big_mulmod(a, a, m, c); }

int big_montgomery_setup(bignum const* m, uint32_t* rho) {
  if (m->used == 0 || (m->digits[0] & 1) == 0) return BIG_ERR_VALUE;
  uint32_t b = m->digits[0];
  uint32_t x = (((b + 2) & 4) << 1) + b;  // inverse of b modulo 2^4
  x *= 2 - b * x;                         // modulo 2^8
  x *= 2 - b * x;                         // modulo 2^16
  x *= 2 - b * x;                         // modulo 2^32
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
  if (!exptmod_arguments_fit(e, m) || (m->digits[0] & 1) == 0) return BIG_ERR_VALUE;
  return exptmod_words(g, e, m, y);
}

int big_exptmod_barrett(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  if (!exptmod_arguments_fit(e, m)) return BIG_ERR_VALUE;
  return exptmod_barrett_digits(g, e, m, y);
}

int big_exptmod(bignum const* g, bignum const* e, bignum const* m, bignum* y) {
  bool odd = m->used > 0 && (m->digits[0] & 1);
  if (odd && m->used > 4) return big_exptmod_montgomery(g, e, m, y);
  return big_exptmod_barrett(g, e, m, y);
}

int big_submod(bignum const* a, bignum const* b, bignum const* m, bignum* c) {
  bignum t;
  big_init(&t);
  int status = big_sub(a, b, &t);
  if (status == BIG_OK) status = big_mod(&t, m, c);
  big_clear(&t);
  return status;
}
