// Big numbers: division, remainders, gcd, lcm, inverses and random numbers.
#include "crypto/bignum.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace {

// Long division of |x| by |y| (y non-zero, |x| >= |y|): q = quotient, x = remainder. Both
// operands are normalised first so that the top digit of y has bit 30 set, which keeps every
// quotient digit estimate at most two above the true digit.
int long_division(bignum* x, bignum* y, bignum* q, bignum* t1, bignum* t2) {
  int norm = 0;
  while (((y->digits[y->used - 1] << norm) & (1u << 30)) == 0) norm++;
  int status = big_shl_bits(x, norm, x);
  if (status == BIG_OK) status = big_shl_bits(y, norm, y);
  if (status != BIG_OK) return status;
  int n = x->used - 1;
  int t = y->used - 1;
  status = big_init_size(q, n - t + 1);
  if (status != BIG_OK) return status;
  q->used = n - t + 1;
  status = big_shl_digits(y, n - t);
  if (status != BIG_OK) return status;
  while (big_cmp(x, y) != BIG_LT) {
    q->digits[n - t]++;
    if ((status = big_sub(x, y, x)) != BIG_OK) return status;
  }
  big_shr_digits(y, n - t);
  uint32_t const* yd = y->digits;
  if (t1->span < 3) (void)big_grow(t1, 3);
  if (t2->span < 3) (void)big_grow(t2, 3);
  for (int i = n; i > t; i--) {
    int k = i - t - 1;
    uint32_t* xd = x->digits;  // slots up to n stay in service and zero above x->used
    uint32_t qk;
    if (xd[i] == yd[t]) {
      qk = BIG_DIGIT_MASK;
    } else {
      uint64_t est = ((uint64_t(xd[i]) << BIG_DIGIT_BITS) | xd[i - 1]) / yd[t];
      qk = est > BIG_DIGIT_MASK ? BIG_DIGIT_MASK : uint32_t(est);
    }
    // Lower the estimate while the top two digits of y times it exceed the top three of x.
    qk = (qk + 1) & BIG_DIGIT_MASK;
    do {
      qk = (qk - 1) & BIG_DIGIT_MASK;
      if (t1->span < 3) (void)big_grow(t1, 3);
      big_zero(t1);
      t1->digits[0] = t >= 1 ? yd[t - 1] : 0;
      t1->digits[1] = yd[t];
      t1->used = 2;
      if ((status = big_mul_digit(t1, qk, t1)) != BIG_OK) return status;
      big_zero(t2);
      t2->digits[0] = i >= 2 ? xd[i - 2] : 0;
      t2->digits[1] = xd[i - 1];
      t2->digits[2] = xd[i];
      t2->used = 3;
      big_clamp(t2);
    } while (big_cmp_mag(t1, t2) == BIG_GT);
    if ((status = big_mul_digit(y, qk, t1)) != BIG_OK) return status;
    t1->sign = 0;
    if ((status = big_shl_digits(t1, k)) != BIG_OK) return status;
    if ((status = big_sub(x, t1, x)) != BIG_OK) return status;
    if (x->sign) {
      (void)big_copy(y, t1);
      if ((status = big_shl_digits(t1, k)) != BIG_OK) return status;
      if ((status = big_add(x, t1, x)) != BIG_OK) return status;
      qk = (qk - 1) & BIG_DIGIT_MASK;
    }
    q->digits[k] = qk;
  }
  big_clamp(q);
  // The remainder was scaled by the normalisation.
  return big_shr_bits(x, norm, x, nullptr);
}

}  // namespace

int big_div(bignum const* a, bignum const* b, bignum* c, bignum* d) {
  if (b->used == 0) return BIG_ERR_VALUE;
  if (big_cmp_mag(a, b) == BIG_LT) {
    // d takes its copy first, so c may be a.
    if (d) (void)big_copy(a, d);
    if (c) big_zero(c);
    return BIG_OK;
  }
  int neg = a->sign != b->sign;
  int a_sign = a->sign;
  bignum q, t1, t2, x, y;
  big_init_list(&t1, &t2, nullptr);
  big_init_copy(&x, a);
  big_init_copy(&y, b);
  big_init(&q);
  x.sign = 0;
  y.sign = 0;
  int status = long_division(&x, &y, &q, &t1, &t2);
  if (status == BIG_OK) {
    if (c) {
      big_swap(&q, c);
      c->sign = c->used ? neg : 0;
    }
    if (d) {
      big_swap(&x, d);
      d->sign = d->used ? a_sign : 0;
    }
  }
  big_clear_list(&q, &t1, &t2, &x, &y, nullptr);
  return status;
}

int big_div_digit(bignum const* a, uint32_t k, bignum* c, uint32_t* r) {
  k &= BIG_DIGIT_MASK;
  if (k == 0) {
    if (r) *r = 0;
    return BIG_ERR_VALUE;
  }
  // One pass from the top digit down; the quotient is written only once it is complete so
  // that c may be a.
  uint64_t rem = 0;
  int n = a->used;
  int sign = a->sign;
  if (c && c->span < n) (void)big_grow(c, n);
  for (int i = n - 1; i >= 0; i--) {
    uint64_t cur = (rem << BIG_DIGIT_BITS) | a->digits[i];
    uint32_t qd = uint32_t(cur / k);
    rem = cur % k;
    if (c) c->digits[i] = qd;  // a->digits[i] was read first
  }
  if (c) {
    for (int i = n; i < c->used; i++) c->digits[i] = 0;
    c->used = n;
    c->sign = sign;
    big_clamp(c);
  }
  if (r) *r = uint32_t(rem);
  return BIG_OK;
}

int big_mod_digit(bignum const* a, uint32_t k, uint32_t* r) {
  uint32_t rem = 0;
  int status = big_div_digit(a, k, nullptr, &rem);
  if (status != BIG_OK) return status;
  k &= BIG_DIGIT_MASK;
  if (a->sign && rem) rem = k - rem;
  *r = rem;
  return BIG_OK;
}

int big_mod(bignum const* a, bignum const* m, bignum* c) {
  bignum t;
  big_init(&t);
  int status = big_div(a, m, nullptr, &t);
  if (status == BIG_OK && t.sign) {
    // Bring a negative remainder up by |m|: adding a negative m would take it further down.
    status = t.sign == m->sign ? big_sub(&t, m, &t) : big_add(&t, m, &t);
  }
  if (status == BIG_OK) big_swap(&t, c);
  big_clear(&t);
  return status;
}

int big_gcd(bignum const* a, bignum const* b, bignum* c) {
  if (a->used == 0 || b->used == 0) {
    (void)big_abs(a->used ? a : b, c);
    return BIG_OK;
  }
  // Binary gcd: strip common factors of two, then subtract and halve.
  bignum u, v, t;
  big_init_copy(&u, a);
  big_init_copy(&v, b);
  big_init(&t);
  u.sign = v.sign = 0;
  int k = 0;
  while (big_is_even(&u) && big_is_even(&v)) {
    k++;
    big_div_2(&u, &u);
    big_div_2(&v, &v);
  }
  int status = BIG_OK;
  if (!big_is_even(&u)) {
    (void)big_copy(&v, &t);
    t.sign = 1;
  } else {
    (void)big_copy(&u, &t);
  }
  do {
    while (t.used && big_is_even(&t)) big_div_2(&t, &t);
    if (t.used && !t.sign) {
      (void)big_copy(&t, &u);
    } else {
      (void)big_copy(&t, &v);
      v.sign = 0;
    }
    status = big_sub(&u, &v, &t);
  } while (status == BIG_OK && t.used);
  if (status == BIG_OK) status = big_shl_bits(&u, k, &u);
  if (status == BIG_OK) {
    big_swap(&u, c);
    c->sign = 0;
  }
  big_clear_list(&u, &v, &t, nullptr);
  return status;
}

int big_lcm(bignum const* a, bignum const* b, bignum* c) {
  if (a->used == 0 || b->used == 0) {
    big_zero(c);
    return BIG_OK;
  }
  // (a / gcd) * b never needs more room than the result itself.
  bignum g, t;
  big_init_list(&g, &t, nullptr);
  int status = big_gcd(a, b, &g);
  if (status == BIG_OK) status = big_div(a, &g, &t, nullptr);
  if (status == BIG_OK) status = big_mul(&t, b, &t);
  if (status == BIG_OK) {
    big_swap(&t, c);
    c->sign = 0;
  }
  big_clear_list(&g, &t, nullptr);
  return status;
}

// Inverse of a (0 < a < m) for an odd m, by the binary extended Euclidean algorithm.
static int invmod_odd(bignum const* a, bignum const* m, bignum* c) {
  bignum u, v, b, d;
  big_init_copy(&u, m);
  big_init_copy(&v, a);
  big_init_list(&b, &d, nullptr);
  big_set_digit(&d, 1);
  int status = BIG_OK;
  while (status == BIG_OK && u.used) {
    while (status == BIG_OK && big_is_even(&u)) {
      big_div_2(&u, &u);
      if (!big_is_even(&b)) status = big_sub(&b, m, &b);
      big_div_2(&b, &b);
    }
    while (status == BIG_OK && big_is_even(&v)) {
      big_div_2(&v, &v);
      if (!big_is_even(&d)) status = big_sub(&d, m, &d);
      big_div_2(&d, &d);
    }
    if (status != BIG_OK) break;
    if (big_cmp(&u, &v) != BIG_LT) {
      status = big_sub(&u, &v, &u);
      if (status == BIG_OK) status = big_sub(&b, &d, &b);
    } else {
      status = big_sub(&v, &u, &v);
      if (status == BIG_OK) status = big_sub(&d, &b, &d);
    }
  }
  if (status == BIG_OK && big_cmp_digit(&v, 1) != BIG_EQ) status = BIG_ERR_VALUE;
  if (status == BIG_OK) status = big_mod(&d, m, c);
  big_clear_list(&u, &v, &b, &d, nullptr);
  return status;
}

// Inverse of x (0 < x < y) for an even y, by the binary extended Euclidean algorithm with
// both cofactors.
static int invmod_even(bignum const* x, bignum const* y, bignum* c) {
  if (big_is_even(x)) return BIG_ERR_VALUE;
  bignum u, v, a1, b1, a2, b2;
  big_init_copy(&u, x);
  big_init_copy(&v, y);
  big_init_list(&a1, &b1, &a2, &b2, nullptr);
  big_set_digit(&a1, 1);
  big_set_digit(&b2, 1);
  int status = BIG_OK;
  auto halve = [&](bignum* w, bignum* p, bignum* q) {
    big_div_2(w, w);
    if (!big_is_even(p) || !big_is_even(q)) {
      status = big_add(p, y, p);
      if (status == BIG_OK) status = big_sub(q, x, q);
    }
    big_div_2(p, p);
    big_div_2(q, q);
  };
  while (status == BIG_OK && u.used) {
    while (status == BIG_OK && big_is_even(&u)) halve(&u, &a1, &b1);
    while (status == BIG_OK && big_is_even(&v)) halve(&v, &a2, &b2);
    if (status != BIG_OK) break;
    if (big_cmp(&u, &v) != BIG_LT) {
      status = big_sub(&u, &v, &u);
      if (status == BIG_OK) status = big_sub(&a1, &a2, &a1);
      if (status == BIG_OK) status = big_sub(&b1, &b2, &b1);
    } else {
      status = big_sub(&v, &u, &v);
      if (status == BIG_OK) status = big_sub(&a2, &a1, &a2);
      if (status == BIG_OK) status = big_sub(&b2, &b1, &b2);
    }
  }
  if (status == BIG_OK && big_cmp_digit(&v, 1) != BIG_EQ) status = BIG_ERR_VALUE;
  // a2 is congruent to the inverse but may lie outside 0..y-1.
  if (status == BIG_OK) status = big_mod(&a2, y, c);
  big_clear_list(&u, &v, &a1, &b1, &a2, &b2, nullptr);
  return status;
}

int big_invmod(bignum const* a, bignum const* m, bignum* c) {
  if (m->sign || m->used == 0) return BIG_ERR_VALUE;
  // Work on a mod m: a negative a or one above m gets the inverse of its residue, and a
  // multiple of m (zero included) has none; the halving loops would never end on zero.
  bignum r;
  big_init(&r);
  int status = big_mod(a, m, &r);
  if (status == BIG_OK && big_cmp_digit(m, 1) == BIG_EQ) {
    big_zero(c);  // everything is its own inverse modulo 1
  } else if (status == BIG_OK && r.used == 0) {
    status = BIG_ERR_VALUE;
  } else if (status == BIG_OK) {
    status = big_is_even(m) ? invmod_even(&r, m, c) : invmod_odd(&r, m, c);
  }
  big_clear(&r);
  return status;
}

bool big_random_bytes(void* out, int n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, size_t(n), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= int(got);
  }
  return true;
}

int big_random(bignum* a, int n) {
  big_zero(a);
  if (n <= 0) return BIG_OK;
  if (n + 1 > BIG_MAX_DIGITS) return BIG_ERR_VALUE;
  if (a->span < n + 1) (void)big_grow(a, n + 1);
  if (!big_random_bytes(a->digits, int(sizeof(uint32_t)) * (n + 1))) {
    big_zero(a);
    return BIG_ERR_VALUE;
  }
  for (int i = 0; i <= n; i++) a->digits[i] &= BIG_DIGIT_MASK;
  while (a->digits[n] == 0) {
    if (!big_random_bytes(&a->digits[n], sizeof(uint32_t))) {
      big_zero(a);
      return BIG_ERR_VALUE;
    }
    a->digits[n] &= BIG_DIGIT_MASK;
  }
  a->used = n + 1;
  return BIG_OK;
}

int big_jacobi(bignum const* a, bignum const* n, int* out) {
  // The recursion (a/n) = s * ((n mod a1)/a1) as a loop: deep recursion would need a stack of
  // records per level. `sign` collects the factors s of the levels passed.
  bignum x, m, r;
  big_init_copy(&x, a);
  big_init_copy(&m, n);
  big_init(&r);
  int sign = 1;
  int status = BIG_OK;
  for (;;) {
    // (a/1) is 1 for every a, (0/1) included; only the first level can have n = 1.
    if (big_cmp_digit(&m, 1) == BIG_EQ) {
      *out = sign;
      break;
    }
    if (big_is_zero(&x)) {
      *out = 0;
      break;
    }
    if (big_cmp_digit(&x, 1) == BIG_EQ) {
      *out = sign;
      break;
    }
    int e = 0;
    while (big_is_even(&x)) {
      e++;
      (void)big_div_2(&x, &x);
    }
    int s = 1;
    uint32_t m8 = 0, m4 = 0, x4 = 0;
    if ((status = big_mod_digit(&m, 8, &m8)) != BIG_OK) break;
    if (e % 2 == 1) s = m8 == 1 || m8 == 7 ? 1 : m8 == 3 || m8 == 5 ? -1 : 0;
    m4 = m8 % 4;
    if ((status = big_mod_digit(&x, 4, &x4)) != BIG_OK) break;
    if (m4 == 3 && x4 == 3) s = -s;
    sign *= s;
    if (big_cmp_digit(&x, 1) == BIG_EQ || sign == 0) {
      *out = sign;
      break;
    }
    if ((status = big_mod(&m, &x, &r)) != BIG_OK) break;
    big_swap(&m, &x);  // m = the old x
    big_swap(&x, &r);  // x = old m mod old x
  }
  big_clear_list(&x, &m, &r, nullptr);
  return status;
}

int big_root(bignum const* a, uint32_t k, bignum* c) {
  if (k < 1 || k > BIG_DIGIT_MASK || (a->sign && k % 2 == 0)) return BIG_ERR_VALUE;
  bignum x, t1, t2, t3;
  big_init_copy(&x, a);
  big_init_list(&t1, &t2, &t3, nullptr);
  int const negative = x.sign;
  x.sign = 0;
  // Newton's iteration t <- t - (t^k - x) / (k t^(k-1)) from 2, until it stands still.
  big_set_digit(&t2, 2);
  int status = BIG_OK;
  // Each step from above shrinks the distance to the root by at least (k-1)/k, so the number
  // of steps stays well within this bound; it only guards against a value that never settles.
  int steps = 0;
  do {
    if (++steps > 100000) {
      status = BIG_ERR_VALUE;
      break;
    }
    if ((status = big_copy(&t2, &t1)) != BIG_OK) break;
    if ((status = big_pow_digit(&t1, k - 1, &t3)) != BIG_OK) break;
    if ((status = big_mul(&t3, &t1, &t2)) != BIG_OK) break;
    if ((status = big_sub(&t2, &x, &t2)) != BIG_OK) break;
    if ((status = big_mul_digit(&t3, k, &t3)) != BIG_OK) break;
    if ((status = big_div(&t2, &t3, &t3, nullptr)) != BIG_OK) break;
    if ((status = big_sub(&t1, &t3, &t2)) != BIG_OK) break;
  } while (big_cmp(&t1, &t2) != BIG_EQ);
  // The iteration may stop one above the root.
  while (status == BIG_OK) {
    if ((status = big_pow_digit(&t1, k, &t2)) != BIG_OK) break;
    if (big_cmp(&t2, &x) != BIG_GT) break;
    status = big_sub_digit(&t1, 1, &t1);
  }
  if (status == BIG_OK) {
    big_swap(&t1, c);
    c->sign = negative && !big_is_zero(c) ? 1 : 0;
  }
  big_clear_list(&x, &t1, &t2, &t3, nullptr);
  return status;
}

int big_random_fill(bignum* a, int n) {
  big_zero(a);
  if (n > BIG_MAX_DIGITS) return 0;
  uint32_t d = 0;
  for (int i = 1; i <= n + 1; i++) {
    if (d != 0) {
      if (big_add_digit(a, d & BIG_DIGIT_MASK, a) != BIG_OK) return 0;
      if (i <= n && big_shl_digits(a, 1) != BIG_OK) return 0;
    }
    if (!big_random_bytes(&d, sizeof d)) return 0;
  }
  big_clamp(a);
  return 1;
}
