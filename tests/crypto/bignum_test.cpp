// Big numbers against GMP on random operands of every size class up to the capacity.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignum.h"

namespace {

// The widest magnitude a record can hold, in bits. The tests use it to decide whether an exact
// result must be refused.
constexpr int64_t capacity_bits = int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS;

// One generator serves all tests here, so the operands a test sees depend on the draws made before
// it. Running a single test through a filter gives it other numbers than a full run does.
std::mt19937_64 rng(20261215);

// A GMP integer with automatic clean-up.
struct z_value {
  mpz_t v;
  z_value() { mpz_init(v); }
  explicit z_value(long x) { mpz_init_set_si(v, x); }
  ~z_value() { mpz_clear(v); }
  // An mpz_t owns heap memory through a pointer. A member-wise copy would share that memory, and
  // both destructors would then clear it.
  z_value(z_value const&) = delete;
  z_value& operator=(z_value const&) = delete;
  // These conversions let a z_value go straight into GMP calls, for writing or for reading only.
  operator mpz_ptr() { return v; }
  operator mpz_srcptr() const { return v; }
  // GMP's inline macros (mpz_sgn, mpz_odd_p) dereference their argument.
  __mpz_struct* operator->() { return v; }
  __mpz_struct const* operator->() const { return v; }
};

// mpz_sizeinbase returns 1 for zero, while a zero bignum has 0 bits, hence the special case. The
// sign plays no part.
int64_t bits_of(mpz_srcptr z) { return mpz_sgn(z) ? int64_t(mpz_sizeinbase(z, 2)) : 0; }

void to_mpz(bignum const* a, mpz_ptr z) {
  // Reads the digits lowest first and skips the top bit of each 32-bit word, since a digit carries
  // 31 bits. Digits {0x7fffffff, 1} thus give 2^31 + 2^31 - 1 = 2^32 - 1. The import yields a
  // non-negative number, so the sign is applied afterwards.
  mpz_import(z, size_t(a->used), -1, sizeof(uint32_t), 0, 1, a->digits);
  if (a->sign) mpz_neg(z, z);
}

std::string text_of(mpz_srcptr z) {
  char* s = mpz_get_str(nullptr, 16, z);
  std::string out(s);
  // GMP allocated the string itself, so it has to go back through GMP's own free function, which
  // also wants the size including the terminator.
  void (*free_func)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_func);
  free_func(s, strlen(s) + 1);
  return out;
}

std::string text_of(bignum const* a) {
  z_value z;
  to_mpz(a, z);
  return text_of(z);
}

// Checks the record invariants that every operation must keep.
void expect_normal(bignum const* a, char const* what) {
  // An ASSERT leaves only this helper, not the test that called it. run_binary asks
  // HasFatalFailure after each pair for that reason.
  ASSERT_GE(a->used, 0) << what;
  ASSERT_LE(a->used, a->span) << what;
  ASSERT_LE(a->span, BIG_MAX_DIGITS) << what;
  if (a->used) {
    // A zero top digit would make `used` too large, and two records of the same value could then
    // differ in length.
    EXPECT_NE(a->digits[a->used - 1], 0u) << what;
  } else {
    EXPECT_EQ(a->sign, 0) << what << ": zero must have sign 0";
  }
  for (int i = 0; i < a->used; i++) ASSERT_EQ(a->digits[i] >> 31, 0u) << what;
  // Slots from `used` up to `span` must be zero, and those above `span` may hold anything. With
  // used 2 and span 5, digits 2 to 4 are checked and digit 5 onwards is ignored.
  for (int i = a->used; i < a->span; i++) ASSERT_EQ(a->digits[i], 0u) << what << " slot " << i;
}

// Sets a from z with a random span and stale junk above the span, which no operation may read.
void from_mpz(mpz_srcptr z, bignum* a) {
  // mpz_export writes before the count can be checked, so z must have no more digits than `words`
  // has slots. All four fields of the record are set below, which is why callers may pass one that
  // was not initialised.
  size_t count = 0;
  uint32_t words[BIG_MAX_DIGITS + 2];
  mpz_export(words, &count, -1, sizeof(uint32_t), 0, 1, z);
  ASSERT_LE(count, size_t(BIG_MAX_DIGITS));
  int used = int(count);
  // The span exceeds `used` by 0 to 16 digits, cut off at the capacity, so operations meet both
  // tight and roomy records.
  int span = used + int(rng() % 17);
  if (span > BIG_MAX_DIGITS) span = BIG_MAX_DIGITS;
  // Junk goes over the whole array first and the valid part is then written on top. In the other
  // order the junk would overwrite the number.
  for (int i = 0; i < BIG_MAX_DIGITS; i++) a->digits[i] = uint32_t(rng()) & BIG_DIGIT_MASK;
  for (int i = 0; i < span; i++) a->digits[i] = i < used ? words[i] : 0;
  a->used = used;
  a->span = span;
  a->sign = mpz_sgn(z) < 0 ? 1 : 0;
}

// Random operands: a size class, then a kind (random digits, all ones, a power of two, one,
// zero, sparse digits), then a random sign.
int const size_classes[] = {0,  1,  2,   3,   4,   5,   8,   17,  33,  34,  35, 66,
                            67, 68, 100, 133, 134, 143, 144, 200, 286, 287, 288};

// Sizes above `max_digits` are drawn again. Class 0 is in the table, so the loop can end for any
// limit from 0 up. The size is an upper bound for the result, as some kinds give fewer digits.
void random_mpz(mpz_ptr z, int max_digits) {
  int digits;
  do digits = size_classes[rng() % std::size(size_classes)];
  while (digits > max_digits);
  int kind = int(rng() % 8);
  mpz_set_ui(z, 0);
  if (digits == 0 || kind == 0) return;
  if (kind == 1) {  // all ones
    // Gives 2^(31 * digits) - 1, whose digits are all 0x7fffffff. Adding to such a number carries
    // through its whole length.
    mpz_setbit(z, mp_bitcnt_t(BIG_DIGIT_BITS) * digits);
    mpz_sub_ui(z, z, 1);
  } else if (kind == 2) {  // a power of two
    // The single bit falls at a random place in the top digit, so the digits below it are all
    // zero.
    mpz_setbit(z, mp_bitcnt_t(BIG_DIGIT_BITS) * (digits - 1) + rng() % 31);
  } else if (kind == 3) {
    mpz_set_ui(z, 1 + rng() % 3);
  } else {
    // Builds the number from the top digit down, shifting by one digit and adding the next.
    for (int i = digits - 1; i >= 0; i--) {
      mpz_mul_2exp(z, z, BIG_DIGIT_BITS);
      uint32_t d = uint32_t(rng()) & BIG_DIGIT_MASK;
      if (kind == 4 && rng() % 2) d = 0;  // sparse: many zero digits
      // The top digit is kept above zero, otherwise the number would be shorter than its size
      // class. The replacement lies between 1 and BIG_DIGIT_MASK.
      if (i == digits - 1 && d == 0) d = 1 + uint32_t(rng() % BIG_DIGIT_MASK);
      mpz_add_ui(z, z, d);
    }
    // Dropping 0 to 30 low bits shortens the number by less than one digit, so the top digit is
    // left with fewer bits. A one-digit value may become zero here.
    if (kind == 5) mpz_fdiv_q_2exp(z, z, rng() % 31);  // a partly filled top digit
  }
  if (rng() % 2) mpz_neg(z, z);
}

// Runs `ours` three ways: into a fresh record, into the first operand and into the second,
// and compares each result with GMP's. `fits` tells whether the exact result is expected to
// fit; a result within one digit of the capacity may also be refused.
using binary_ours = std::function<int(bignum const*, bignum const*, bignum*)>;
using binary_ref = std::function<bool(mpz_ptr, mpz_srcptr, mpz_srcptr)>;

// `ref` returns false where the operation is undefined, and `ours` must then answer BIG_ERR_VALUE.
// The return value counts the modes with a wrong result or an unexplained refusal, which lets
// run_binary stop early.
int compare_binary(char const* name, binary_ours const& ours, binary_ref const& ref, mpz_srcptr za,
                   mpz_srcptr zb) {
  z_value want;
  bool defined = ref(want, za, zb);
  int failures = 0;
  for (int mode = 0; mode < 3; mode++) {
    bignum a, b, c;
    big_init(&c);
    // Both operands are rebuilt for each mode, because the mode before may have overwritten one of
    // them. The span and the junk are drawn afresh too.
    from_mpz(za, &a);
    from_mpz(zb, &b);
    bignum* out = mode == 0 ? &c : mode == 1 ? &a : &b;
    int status = ours(&a, &b, out);
    if (!defined) {
      EXPECT_EQ(status, BIG_ERR_VALUE)
          << name << " should fail for " << text_of(za) << ", " << text_of(zb);
      continue;
    }
    if (status != BIG_OK) {
      // 62 bits are two digits. A refusal is accepted when the exact result or either operand
      // comes that close to the capacity, since an operation may need working room above its
      // result.
      bool near_capacity = bits_of(want) > capacity_bits - 62 || bits_of(za) > capacity_bits - 62 ||
                           bits_of(zb) > capacity_bits - 62;
      EXPECT_TRUE(near_capacity) << name << " failed (" << status << ") for " << text_of(za) << ", "
                                 << text_of(zb);
      // When the exact result is too big, the refusal must carry BIG_ERR_VALUE and no other error.
      EXPECT_TRUE(bits_of(want) <= capacity_bits || status == BIG_ERR_VALUE);
      failures += near_capacity ? 0 : 1;
      continue;
    }
    // Reporting success for a result that cannot fit would mean that high digits were lost without
    // notice.
    EXPECT_LE(bits_of(want), capacity_bits) << name << " must refuse a result above capacity";
    expect_normal(out, name);
    z_value got;
    to_mpz(out, got);
    if (mpz_cmp(got, want) != 0) {
      ADD_FAILURE() << name << " mode " << mode << " of " << text_of(za) << " and " << text_of(zb)
                    << " gave " << text_of(got) << ", want " << text_of(want);
      failures++;
    }
  }
  return failures;
}

void run_binary(char const* name, binary_ours const& ours, binary_ref const& ref, int rounds,
                int max_digits = BIG_MAX_DIGITS) {
  int failures = 0;
  // Stops after a handful of failures, because each message prints operands that can be thousands
  // of hex digits long.
  for (int i = 0; i < rounds && failures < 5; i++) {
    z_value za, zb;
    random_mpz(za, max_digits);
    random_mpz(zb, max_digits);
    failures += compare_binary(name, ours, ref, za, zb);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

TEST(bignum, add_and_subtract_agree_with_gmp) {
  run_binary(
      "add", big_add,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        mpz_add(r, a, b);
        return true;
      },
      3000);
  run_binary(
      "sub", big_sub,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        mpz_sub(r, a, b);
        return true;
      },
      3000);
}

TEST(bignum, compare_agrees_with_gmp) {
  for (int i = 0; i < 3000; i++) {
    z_value za, zb;
    random_mpz(za, BIG_MAX_DIGITS);
    // Two random numbers are seldom equal, so a third of the rounds compare a number with its
    // copy. The copy still gets its own span and junk, which must not affect the result.
    if (i % 3 == 0)
      mpz_set(zb, za);
    else
      random_mpz(zb, BIG_MAX_DIGITS);
    bignum a, b;
    from_mpz(za, &a);
    from_mpz(zb, &b);
    int want = mpz_cmp(za, zb);
    // mpz_cmp promises only the sign of its result, so it is mapped to the three codes.
    EXPECT_EQ(big_cmp(&a, &b), want < 0 ? BIG_LT : want > 0 ? BIG_GT : BIG_EQ);
    int want_mag = mpz_cmpabs(za, zb);
    EXPECT_EQ(big_cmp_mag(&a, &b), want_mag < 0 ? BIG_LT : want_mag > 0 ? BIG_GT : BIG_EQ);
    EXPECT_EQ(big_count_bits(&a), bits_of(za));
    // In about a quarter of the rounds the digit is taken from the low bits of |za|. A positive
    // one-digit number then compares as equal, while -5 against 5 must still be less.
    uint32_t d =
        uint32_t(rng() % 4 == 0 ? mpz_get_ui(za) & BIG_DIGIT_MASK : rng() & BIG_DIGIT_MASK);
    int want_d = mpz_cmp_ui(za, d);
    EXPECT_EQ(big_cmp_digit(&a, d), want_d < 0 ? BIG_LT : want_d > 0 ? BIG_GT : BIG_EQ);
  }
}

TEST(bignum, shifts_agree_with_gmp) {
  for (int i = 0; i < 3000; i++) {
    z_value za;
    random_mpz(za, BIG_MAX_DIGITS);
    int b = int(rng() % 400);
    // Each fifth round allows shifts up to 39 bits past the capacity, so that right shifts can
    // empty the number and left shifts can be refused.
    if (i % 5 == 0) b = int(rng() % (BIG_DIGIT_BITS * BIG_MAX_DIGITS + 40));
    bignum a, c, r;
    big_init_list(&c, &r, nullptr);
    z_value want, want_r, got;
    // left by bits, into a fresh record and in place
    mpz_mul_2exp(want, za, mp_bitcnt_t(b));
    for (int in_place = 0; in_place < 2; in_place++) {
      // The in-place pass needs a fresh operand, and the reload keeps the two passes independent.
      from_mpz(za, &a);
      bignum* out = in_place ? &a : &c;
      int status = big_shl_bits(&a, b, out);
      if (bits_of(want) > capacity_bits) {
        EXPECT_EQ(status, BIG_ERR_VALUE);
        continue;
      }
      ASSERT_EQ(status, BIG_OK);
      expect_normal(out, "shl_bits");
      to_mpz(out, got);
      EXPECT_EQ(mpz_cmp(got, want), 0) << "shl " << text_of(za) << " by " << b;
    }
    // right by bits with the remainder
    mpz_tdiv_q_2exp(want, za, mp_bitcnt_t(b));
    mpz_tdiv_r_2exp(want_r, za, mp_bitcnt_t(b));
    from_mpz(za, &a);
    ASSERT_EQ(big_shr_bits(&a, b, &a, &r), BIG_OK);
    expect_normal(&a, "shr_bits");
    expect_normal(&r, "shr_bits remainder");
    to_mpz(&a, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "shr " << text_of(za) << " by " << b;
    to_mpz(&r, got);
    EXPECT_EQ(mpz_cmp(got, want_r), 0) << "shr remainder " << text_of(za) << " by " << b;
    from_mpz(za, &a);
    big_mod_pow2(&a, b, &a);
    expect_normal(&a, "mod_pow2");
    to_mpz(&a, got);
    // Reduction by a power of two keeps a's sign and so must equal the shift's remainder: -5
    // modulo 4 gives -1, not 3.
    EXPECT_EQ(mpz_cmp(got, want_r), 0);
    // halving and doubling
    from_mpz(za, &a);
    // The half goes to c, which leaves a unchanged for the doubling in place further down.
    big_div_2(&a, &c);
    expect_normal(&c, "div_2");
    mpz_tdiv_q_2exp(want, za, 1);
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    mpz_mul_2exp(want, za, 1);
    int status = big_mul_2(&a, &a);
    if (bits_of(want) > capacity_bits) {
      EXPECT_EQ(status, BIG_ERR_VALUE);
    } else {
      ASSERT_EQ(status, BIG_OK);
      expect_normal(&a, "mul_2");
      to_mpz(&a, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
    // whole digits
    int k = int(rng() % 12);
    // Moving down by k digits divides by 2^(31k), truncating towards zero. With k up to 11 and
    // short operands, the whole number can be shifted out, which must leave a proper zero.
    from_mpz(za, &a);
    big_shr_digits(&a, k);
    expect_normal(&a, "shr_digits");
    mpz_tdiv_q_2exp(want, za, mp_bitcnt_t(BIG_DIGIT_BITS) * k);
    to_mpz(&a, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    from_mpz(za, &a);
    mpz_mul_2exp(want, za, mp_bitcnt_t(BIG_DIGIT_BITS) * k);
    status = big_shl_digits(&a, k);
    if (bits_of(want) > capacity_bits) {
      EXPECT_EQ(status, BIG_ERR_VALUE);
    } else {
      ASSERT_EQ(status, BIG_OK);
      expect_normal(&a, "shl_digits");
      to_mpz(&a, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
  }
}

TEST(bignum, digit_operations_agree_with_gmp) {
  for (int i = 0; i < 3000; i++) {
    z_value za, want, got;
    random_mpz(za, BIG_MAX_DIGITS);
    uint32_t d = uint32_t(rng()) & BIG_DIGIT_MASK;
    // Small digits turn up about never among random 31-bit values, so a quarter of the rounds
    // draws from 0 to 15. That also brings in d = 0.
    if (i % 4 == 0) d = uint32_t(rng() % 16);
    bignum a;
    from_mpz(za, &a);
    mpz_add_ui(want, za, d);
    int status = big_add_digit(&a, d, &a);
    if (bits_of(want) <= capacity_bits) {
      ASSERT_EQ(status, BIG_OK);
      expect_normal(&a, "add_digit");
      to_mpz(&a, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
    from_mpz(za, &a);
    mpz_sub_ui(want, za, d);
    status = big_sub_digit(&a, d, &a);
    if (bits_of(want) <= capacity_bits) {
      ASSERT_EQ(status, BIG_OK);
      expect_normal(&a, "sub_digit");
      to_mpz(&a, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
    // |a| * d keeps a's sign when a multiplies in place
    from_mpz(za, &a);
    mpz_mul_ui(want, za, d);
    status = big_mul_digit(&a, d, &a);
    if (bits_of(want) > capacity_bits) {
      EXPECT_EQ(status, BIG_ERR_VALUE);
    } else {
      ASSERT_EQ(status, BIG_OK);
      expect_normal(&a, "mul_digit");
      to_mpz(&a, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
    // GMP cannot divide by zero. division_edge_cases covers that digit.
    if (d == 0) continue;
    from_mpz(za, &a);
    bignum q;
    big_init(&q);
    // Starts from a non-zero value, so that an exact division which forgot to write its remainder
    // would be noticed.
    uint32_t r = 7;
    ASSERT_EQ(big_div_digit(&a, d, &q, &r), BIG_OK);
    expect_normal(&q, "div_digit");
    mpz_tdiv_q_ui(want, za, d);
    to_mpz(&q, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    z_value abs_a;
    mpz_abs(abs_a, za);
    // The two remainders differ for negative numbers. big_div_digit gives that of the magnitude
    // and big_mod_digit the one in 0..d-1: for a = -7 and d = 5 they are 2 and 3.
    EXPECT_EQ(r, mpz_fdiv_ui(abs_a, d));
    ASSERT_EQ(big_mod_digit(&a, d, &r), BIG_OK);
    EXPECT_EQ(r, mpz_fdiv_ui(za, d));
  }
}

TEST(bignum, multiply_and_square_agree_with_gmp) {
  run_binary(
      "mul", big_mul,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        mpz_mul(r, a, b);
        return true;
      },
      3000);
  // Squares, also in place; operands up to the capacity, so some must be refused.
  for (int i = 0; i < 2000; i++) {
    z_value za, want, got;
    random_mpz(za, BIG_MAX_DIGITS);
    mpz_mul(want, za, za);
    bignum a, b;
    from_mpz(za, &a);
    big_init(&b);
    // Odd rounds square in place, where the input digits must not be overwritten while they are
    // still needed.
    bignum* out = i % 2 ? &a : &b;
    int status = big_sqr(&a, out);
    if (bits_of(want) > capacity_bits) {
      EXPECT_EQ(status, BIG_ERR_VALUE);
      continue;
    }
    // The square fits in theory here, so a refusal is accepted only within two digits of the
    // capacity.
    if (status != BIG_OK) {
      EXPECT_GT(bits_of(want), capacity_bits - 62);
      continue;
    }
    expect_normal(out, "sqr");
    to_mpz(out, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << text_of(za);
  }
}

TEST(bignum, partial_products_for_barrett) {
  for (int i = 0; i < 1000; i++) {
    z_value za, zb, want, got;
    random_mpz(za, 70);
    random_mpz(zb, 70);
    mpz_abs(za, za);
    mpz_abs(zb, zb);
    bignum a, b, c;
    from_mpz(za, &a);
    from_mpz(zb, &b);
    big_init(&c);
    // n runs from 0 to 79. It may be zero, cut through the product or lie above all of its digits.
    int n = int(rng() % 80);
    ASSERT_EQ(big_mul_low_digits(&a, &b, &c, n), BIG_OK);
    expect_normal(&c, "mul_low_digits");
    mpz_mul(want, za, zb);
    // The low part is the product modulo 2^(31n), which is exact. For n = 0 it is zero.
    mpz_tdiv_r_2exp(want, want, mp_bitcnt_t(BIG_DIGIT_BITS) * n);
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    // The high part leaves out the carries of the omitted products: never above the true
    // value, and short by less than 2 * min(used) + 1 units of digit n.
    ASSERT_EQ(big_mul_high_digits(&a, &b, &c, n), BIG_OK);
    mpz_mul(want, za, zb);
    mpz_tdiv_q_2exp(want, want, mp_bitcnt_t(BIG_DIGIT_BITS) * n);
    // Digits below n are not compared, so they are shifted out to line the result up with GMP's
    // quotient.
    big_shr_digits(&c, n);
    to_mpz(&c, got);
    EXPECT_LE(mpz_cmp(got, want), 0);
    z_value slack;
    // The shortfall allowed after the shift is (2 * min(used) + 1) * 2^31. With operands of 3 and
    // 5 digits that is 7 * 2^31.
    mpz_set_ui(slack, uint32_t(2 * std::min(a.used, b.used) + 1));
    mpz_mul_2exp(slack, slack, BIG_DIGIT_BITS);
    mpz_add(got, got, slack);
    EXPECT_GE(mpz_cmp(got, want), 0);
  }
}

TEST(bignum, division_agrees_with_gmp) {
  int failures = 0;
  for (int i = 0; i < 4000 && failures < 5; i++) {
    z_value za, zb, want_q, want_r, got;
    random_mpz(za, BIG_MAX_DIGITS);
    do random_mpz(zb, BIG_MAX_DIGITS);
    while (mpz_sgn(zb) == 0);
    if (i % 4 == 0) {  // a quotient of a few digits exercises the digit corrections
      mpz_mul_2exp(za, zb, rng() % 100);
      mpz_sub_ui(za, za, rng() % 3);
    }
    // Shifting zb up can pass the capacity, and from_mpz could not store such a dividend.
    if (bits_of(za) > capacity_bits) continue;
    mpz_tdiv_qr(want_q, want_r, za, zb);
    for (int mode = 0; mode < 3; mode++) {
      bignum a, b, q, r;
      from_mpz(za, &a);
      from_mpz(zb, &b);
      big_init_list(&q, &r, nullptr);
      // Mode 0 writes to fresh records, mode 1 puts the quotient over the dividend, and mode 2
      // puts the remainder over the divisor.
      bignum* qo = mode == 1 ? &a : &q;
      bignum* ro = mode == 2 ? &b : &r;
      int status = big_div(&a, &b, qo, ro);
      if (status != BIG_OK) {
        EXPECT_GT(bits_of(za), capacity_bits - 62) << "div failed for " << text_of(za);
        continue;
      }
      expect_normal(qo, "div quotient");
      expect_normal(ro, "div remainder");
      to_mpz(qo, got);
      if (mpz_cmp(got, want_q)) failures++;
      EXPECT_EQ(mpz_cmp(got, want_q), 0) << text_of(za) << " / " << text_of(zb);
      to_mpz(ro, got);
      EXPECT_EQ(mpz_cmp(got, want_r), 0) << text_of(za) << " % " << text_of(zb);
    }
  }
  run_binary(
      "mod", big_mod,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        // Returning before the call matters, as GMP stops the program on a division by zero.
        // Otherwise mpz_mod gives 0..|b|-1, so -7 modulo 2 is 1 although the remainder of big_div
        // is -1.
        if (mpz_sgn(b) == 0) return false;
        mpz_mod(r, a, b);
        return true;
      },
      2000);
}

TEST(bignum, division_edge_cases) {
  struct {
    // The quotient is cut towards zero and the remainder takes the dividend's sign: 7 = -2 * -3 +
    // 1 and -7 = 2 * -3 - 1.
    long a, b, q, r;
  } const cases[] = {{7, -2, -3, 1}, {-7, 2, -3, -1}, {5, 7, 0, 5},      {7, 7, 1, 0},
                     {-7, -7, 1, 0}, {0, 5, 0, 0},    {1000, 10, 100, 0}};
  for (auto const& c : cases) {
    bignum a, b, q, r;
    big_init_list(&a, &b, &q, &r, nullptr);
    ASSERT_EQ(big_read_radix(&a, std::to_string(c.a).data(),
                             std::to_string(c.a).data() + std::to_string(c.a).size(), 10),
              BIG_OK);
    std::string bs = std::to_string(c.b);
    ASSERT_EQ(big_read_radix(&b, bs.data(), bs.data() + bs.size(), 10), BIG_OK);
    ASSERT_EQ(big_div(&a, &b, &q, &r), BIG_OK);
    z_value zq, zr;
    to_mpz(&q, zq);
    to_mpz(&r, zr);
    EXPECT_EQ(mpz_get_si(zq), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(mpz_get_si(zr), c.r) << c.a << " % " << c.b;
    expect_normal(&q, "q");
    expect_normal(&r, "r");
  }
  bignum a, zero, q;
  big_init_list(&a, &zero, &q, nullptr);
  big_set_digit(&a, 9);
  // The 4 marks the record, so the checks after the failed division can tell that nothing was
  // written to it.
  big_set_digit(&q, 4);
  EXPECT_EQ(big_div(&a, &zero, &q, nullptr), BIG_ERR_VALUE);
  EXPECT_EQ(big_cmp_digit(&q, 4), BIG_EQ) << "a failed division leaves its result alone";
  EXPECT_EQ(big_mod(&a, &zero, &q), BIG_ERR_VALUE);
  uint32_t r = 9;
  EXPECT_EQ(big_div_digit(&a, 0, &q, &r), BIG_ERR_VALUE);
  // Unlike the quotient of big_div above, the remainder is written on failure: the 9 becomes 0.
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(big_mod_digit(&a, 0, &r), BIG_ERR_VALUE);
}

TEST(bignum, gcd_lcm_and_inverse_agree_with_gmp) {
  run_binary(
      "gcd", big_gcd,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        mpz_gcd(r, a, b);
        return true;
      },
      1500, 140);
  // The largest size class within 140 is 134 digits, so the least common multiple needs at most
  // 268.
  run_binary(
      "lcm", big_lcm,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
        mpz_lcm(r, a, b);
        return true;
      },
      1500, 140);
  run_binary(
      "invmod", big_invmod,
      [](mpz_ptr r, mpz_srcptr a, mpz_srcptr m) {
        if (mpz_sgn(m) <= 0) return false;
        // Modulo 1 the only residue is 0, so 0 counts as the inverse. Handling it here keeps the
        // expected value independent of what mpz_invert does with that modulus.
        if (mpz_cmp_ui(m, 1) == 0) {
          mpz_set_ui(r, 0);
          return true;
        }
        return mpz_invert(r, a, m) != 0;
      },
      1500, 140);
  // Inverses that exist: a random unit modulo odd and even moduli.
  for (int i = 0; i < 1500; i++) {
    z_value zm, za, want;
    random_mpz(zm, 140);
    mpz_abs(zm, zm);
    if (mpz_cmp_ui(zm, 2) < 0) continue;
    // Draws until za shares no factor with zm, and `want` keeps the inverse from the last try. The
    // loop ends because 1 is among the values random_mpz produces.
    do random_mpz(za, 140);
    while (mpz_invert(want, za, zm) == 0);
    bignum a, m, c;
    from_mpz(za, &a);
    from_mpz(zm, &m);
    big_init(&c);
    ASSERT_EQ(big_invmod(&a, &m, &c), BIG_OK) << text_of(za) << " mod " << text_of(zm);
    expect_normal(&c, "invmod");
    z_value got;
    to_mpz(&c, got);
    // Equality with GMP also fixes the range: the inverse must lie between 0 and m - 1, even for a
    // negative a.
    EXPECT_EQ(mpz_cmp(got, want), 0) << text_of(za) << " mod " << text_of(zm);
  }
}

TEST(bignum, inverse_edge_cases) {
  struct {
    // Examples: 3 * 5 = 15 = 2 * 7 + 1, and -3 * 5 = -15 = -2 * 8 + 1. A common factor as in 2 and
    // 4, a zero operand or a negative modulus leaves no inverse.
    long a, m, want;  // want -1: no inverse
  } const cases[] = {{3, 7, 5},  {3, 8, 3},  {2, 4, -1}, {4, -7, -1}, {0, 7, -1},
                     {5, 0, -1}, {-3, 8, 5}, {-3, 7, 2}, {10, 7, 5},  {14, 7, -1}};
  for (auto const& c : cases) {
    std::string as = std::to_string(c.a), ms = std::to_string(c.m);
    bignum a, m, r;
    big_init_list(&a, &m, &r, nullptr);
    ASSERT_EQ(big_read_radix(&a, as.data(), as.data() + as.size(), 10), BIG_OK);
    ASSERT_EQ(big_read_radix(&m, ms.data(), ms.data() + ms.size(), 10), BIG_OK);
    int status = big_invmod(&a, &m, &r);
    if (c.want < 0) {
      EXPECT_EQ(status, BIG_ERR_VALUE) << c.a << " mod " << c.m;
    } else {
      ASSERT_EQ(status, BIG_OK) << c.a << " mod " << c.m;
      EXPECT_EQ(big_cmp_digit(&r, uint32_t(c.want)), BIG_EQ) << c.a << " mod " << c.m;
    }
  }
}

TEST(bignum, modular_products_agree_with_gmp) {
  for (int i = 0; i < 2000; i++) {
    z_value za, zb, zm, want, got;
    random_mpz(za, 140);
    random_mpz(zb, 140);
    do random_mpz(zm, 140);
    while (mpz_sgn(zm) == 0);
    mpz_abs(zm, zm);
    bignum a, b, m, c;
    from_mpz(za, &a);
    from_mpz(zb, &b);
    from_mpz(zm, &m);
    big_init(&c);
    // The order of the three products matters: this one needs both operands, the sum then
    // overwrites a, and the square overwrites b last.
    ASSERT_EQ(big_mulmod(&a, &b, &m, &c), BIG_OK);
    expect_normal(&c, "mulmod");
    mpz_mul(want, za, zb);
    mpz_mod(want, want, zm);
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    ASSERT_EQ(big_addmod(&a, &b, &m, &a), BIG_OK);
    mpz_add(want, za, zb);
    mpz_mod(want, want, zm);
    to_mpz(&a, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
    ASSERT_EQ(big_sqrmod(&b, &m, &b), BIG_OK);
    mpz_mul(want, zb, zb);
    mpz_mod(want, want, zm);
    to_mpz(&b, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
  }
}

TEST(bignum, montgomery_and_barrett_reductions) {
  for (int i = 0; i < 1000; i++) {
    z_value zm, zx, want, got, r;
    random_mpz(zm, 140);
    mpz_abs(zm, zm);
    if (mpz_sgn(zm) == 0) continue;
    bignum m, x, t;
    from_mpz(zm, &m);
    big_init_list(&x, &t, nullptr);
    // The digit count of m sets the limits for both methods: Barrett takes x below 2^(62k), and
    // Montgomery works with R = 2^(31k).
    int k = m.used;
    mpz_setbit(r, mp_bitcnt_t(BIG_DIGIT_BITS) * k);  // R = beta^k
    // Barrett: x below beta^(2k)
    for (int j = 0; j < 2 * k; j++) {
      mpz_mul_2exp(zx, zx, BIG_DIGIT_BITS);
      mpz_add_ui(zx, zx, uint32_t(rng()) & BIG_DIGIT_MASK);
    }
    if (i % 3 == 0) {  // m^2 - 1, the largest value squares produce
      mpz_mul(zx, zm, zm);
      mpz_sub_ui(zx, zx, 1);
    }
    from_mpz(zx, &x);
    // The setup derives the constant t from m, and the reduction needs both. x is reduced in
    // place.
    ASSERT_EQ(big_barrett_setup(&t, &m), BIG_OK);
    ASSERT_EQ(big_barrett_reduce(&x, &m, &t), BIG_OK);
    expect_normal(&x, "barrett");
    mpz_mod(want, zx, zm);
    to_mpz(&x, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << text_of(zx) << " mod " << text_of(zm);
    // Montgomery needs m to have an inverse modulo 2^31, and an even number has none. Barrett has
    // no such limit, so it is tested above this branch.
    if (mpz_even_p(zm)) {
      uint32_t rho;
      EXPECT_EQ(big_montgomery_setup(&m, &rho), BIG_ERR_VALUE);
      continue;
    }
    // Montgomery: rho * m = -1 mod 2^31, norm = R mod m, reduce = x / R mod m for x < m R
    uint32_t rho = 0;
    ASSERT_EQ(big_montgomery_setup(&m, &rho), BIG_OK);
    // Only the lowest digit of m matters for rho. For m = 3, rho is 1431655765, because 3 *
    // 1431655765 + 1 = 2^32, a multiple of 2^31.
    EXPECT_EQ(((uint64_t(rho) * m.digits[0] + 1) & BIG_DIGIT_MASK), 0u);
    ASSERT_EQ(big_montgomery_norm(&t, &m), BIG_OK);
    mpz_mod(want, r, zm);
    to_mpz(&t, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "R mod " << text_of(zm);
    mpz_mul(zx, zm, r);
    z_value frac;
    mpz_set_ui(frac, rng());
    // Taking the random value modulo m * R keeps it inside the range that the reduction accepts.
    mpz_mod(zx, frac, zx);  // small x
    // Odd rounds use a value 1 to 1000 below m * R, the top of the allowed range. As m * R is at
    // least 2^31, it stays positive.
    if (i % 2) {
      mpz_mul(zx, zm, r);
      mpz_sub_ui(zx, zx, 1 + rng() % 1000);  // near m R
    }
    from_mpz(zx, &x);
    ASSERT_EQ(big_montgomery_reduce(&x, &m, rho), BIG_OK);
    expect_normal(&x, "montgomery");
    if (mpz_cmp_ui(zm, 1) == 0) continue;
    z_value rinv;
    // m is odd at this point and R is a power of two, so the inverse must exist.
    ASSERT_NE(mpz_invert(rinv, r, zm), 0);
    mpz_mul(want, zx, rinv);
    mpz_mod(want, want, zm);
    to_mpz(&x, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
  }
}

TEST(bignum, exponentiation_agrees_with_gmp_on_both_paths) {
  // digits of the modulus, rounds; the big ones are slow under the sanitizers
  struct {
    int digits, rounds;
  } const classes[] = {{1, 300}, {2, 300}, {3, 200}, {4, 200}, {5, 200},
                       {6, 100}, {17, 60}, {34, 20}, {67, 4},  {133, 1}};
  for (auto const& sc : classes) {
    for (int i = 0; i < sc.rounds; i++) {
      z_value zg, ze, zm, want, got;
      for (int j = 0; j < sc.digits; j++) {
        mpz_mul_2exp(zm, zm, BIG_DIGIT_BITS);
        mpz_add_ui(zm, zm, uint32_t(rng()) & BIG_DIGIT_MASK);
      }
      if (mpz_sgn(zm) == 0) mpz_set_ui(zm, 1);
      // Makes at least each fourth modulus odd, which the Montgomery path needs. The others are
      // odd or even by chance.
      if (i % 4 == 0) mpz_setbit(zm, 0);
      random_mpz(zg, sc.digits + 2);
      // The running time grows with the bits of the exponent, so large moduli get exponents of at
      // most three digits.
      random_mpz(ze, sc.digits <= 34 ? sc.digits : 3);
      mpz_abs(ze, ze);
      if (i % 7 == 0) mpz_set_ui(ze, 0);
      mpz_powm(want, zg, ze, zm);
      bignum g, e, m, y;
      from_mpz(zg, &g);
      from_mpz(ze, &e);
      from_mpz(zm, &m);
      big_init(&y);
      // Path 0 is the general entry, path 1 forces Barrett and path 2 forces Montgomery, which is
      // skipped for an even modulus. They share y, so each call must also replace an older result
      // properly.
      for (int path = 0; path < 3; path++) {
        int status;
        if (path == 0)
          status = big_exptmod(&g, &e, &m, &y);
        else if (path == 1)
          status = big_exptmod_barrett(&g, &e, &m, &y);
        else if (mpz_odd_p(zm))
          status = big_exptmod_montgomery(&g, &e, &m, &y);
        else
          continue;
        ASSERT_EQ(status, BIG_OK) << "path " << path << ": " << text_of(zg) << "^" << text_of(ze)
                                  << " mod " << text_of(zm);
        expect_normal(&y, "exptmod");
        to_mpz(&y, got);
        EXPECT_EQ(mpz_cmp(got, want), 0) << "path " << path << ": " << text_of(zg) << "^"
                                         << text_of(ze) << " mod " << text_of(zm);
      }
      // the result may be any of the operands
      ASSERT_EQ(big_exptmod(&g, &e, &m, &g), BIG_OK);
      to_mpz(&g, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
      // The call above replaced the base, so it is loaded again. The modulus is overwritten last,
      // as nothing after that needs it.
      from_mpz(zg, &g);
      ASSERT_EQ(big_exptmod(&g, &e, &m, &m), BIG_OK);
      to_mpz(&m, got);
      EXPECT_EQ(mpz_cmp(got, want), 0);
    }
  }
}

TEST(bignum, exponentiation_edge_cases) {
  // Initialises y along with the operands, so the caller may pass a bare record. A non-zero `path`
  // picks Barrett instead of the general entry.
  auto power = [](uint32_t g, uint32_t e, uint32_t m, int path, bignum* y) {
    bignum bg, be, bm;
    big_init_list(&bg, &be, &bm, y, nullptr);
    big_set_digit(&bg, g);
    big_set_digit(&be, e);
    big_set_digit(&bm, m);
    return path ? big_exptmod_barrett(&bg, &be, &bm, y) : big_exptmod(&bg, &be, &bm, y);
  };
  bignum y;
  ASSERT_EQ(power(4, 13, 497, 0, &y), BIG_OK);
  // 4^13 = 67108864 = 135027 * 497 + 445.
  EXPECT_EQ(big_cmp_digit(&y, 445), BIG_EQ);
  ASSERT_EQ(power(2, 10, 1000, 0, &y), BIG_OK);
  EXPECT_EQ(big_cmp_digit(&y, 24), BIG_EQ);
  ASSERT_EQ(power(5, 0, 1, 1, &y), BIG_OK);
  EXPECT_EQ(big_cmp_digit(&y, 0), BIG_EQ) << "anything modulo 1 is 0, also x^0";
  EXPECT_EQ(power(5, 3, 0, 0, &y), BIG_ERR_VALUE);
  bignum g, e, m;
  big_init_list(&g, &e, &m, nullptr);
  big_set_digit(&g, 3);
  big_set_digit(&e, 5);
  big_set_digit(&m, 7);
  // The signs are set by hand and put back before the next check, so that each call has a single
  // reason to fail.
  e.sign = 1;
  EXPECT_EQ(big_exptmod(&g, &e, &m, &y), BIG_ERR_VALUE) << "negative exponent";
  e.sign = 0;
  m.sign = 1;
  EXPECT_EQ(big_exptmod(&g, &e, &m, &y), BIG_ERR_VALUE) << "negative modulus";
  m.sign = 0;
  big_set_digit(&m, 8);
  EXPECT_EQ(big_exptmod_montgomery(&g, &e, &m, &y), BIG_ERR_VALUE) << "even Montgomery modulus";
  // A modulus whose squares do not fit is refused, not overrun.
  ASSERT_EQ(big_set_pow2(&m, BIG_DIGIT_BITS * (BIG_MAX_DIGITS / 2 + 2)), BIG_OK);
  ASSERT_EQ(big_add_digit(&m, 1, &m), BIG_OK);
  EXPECT_EQ(big_exptmod(&g, &e, &m, &y), BIG_ERR_VALUE);
  EXPECT_EQ(big_exptmod_barrett(&g, &e, &m, &y), BIG_ERR_VALUE);
}

namespace {

// Text of z in radix r with our alphabet, by repeated division in GMP.
std::string reference_text(mpz_srcptr z, int radix) {
  // A character's position is its value: 'A' is 10, 'a' is 36, '+' is 62 and '/' is 63.
  static char const alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
  z_value t;
  mpz_abs(t, z);
  // Each division yields the next digit from the low end, so digits go in at the front. 255 in
  // radix 16 leaves 15 twice and gives "FF". Zero never enters the loop and gives an empty string.
  std::string out;
  while (mpz_sgn(t)) out.insert(out.begin(), alphabet[mpz_tdiv_q_ui(t, t, radix)]);
  if (mpz_sgn(z) < 0) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

TEST(bignum, radix_text_agrees_with_gmp) {
  for (int i = 0; i < 1500; i++) {
    z_value za, got;
    random_mpz(za, i % 10 ? 40 : BIG_MAX_DIGITS);
    // Steps through the radixes 2 to 64 in turn.
    int radix = 2 + i % 63;
    bignum a, b;
    from_mpz(za, &a);
    big_init(&b);
    std::string want = reference_text(za, radix);
    int size = big_radix_size(&a, radix);
    // The size counts a minus sign and the terminator. Zero has empty text, so its size is 1.
    ASSERT_EQ(size, int(want.size()) + 1) << "radix " << radix;
    // The four extra characters stay 'x' unless the writer goes past the size it was told.
    std::vector<char> out(size_t(size) + 4, 'x');
    ASSERT_EQ(big_to_radix(&a, out.data(), size, radix), BIG_OK);
    EXPECT_EQ(std::string(out.data()), want);
    EXPECT_EQ(out[size_t(size)], 'x') << "writes past the room given";
    EXPECT_EQ(big_to_radix(&a, out.data(), size - 1, radix), BIG_ERR_VALUE);
    ASSERT_EQ(big_read_radix(&b, want.data(), want.data() + want.size(), radix), BIG_OK);
    expect_normal(&b, "read_radix");
    to_mpz(&b, got);
    EXPECT_EQ(mpz_cmp(got, za), 0) << want << " in radix " << radix;
  }
}

TEST(bignum, radix_text_edge_cases) {
  // Reading stops at the first character that is no digit: "12x4" gives 12. Below radix 36 lower
  // case counts as upper case, so "Yy" in radix 35 is 34 * 35 + 34 = 1224 = 0x4c8. In radix 36 'a'
  // stands for 36, which is too large, so "1a" reads as 1.
  struct {
    char const* text;
    int radix;
    char const* want_hex;  // nullptr: BIG_ERR_VALUE
  } const cases[] = {
      {"1A", 16, "1a"},  {"1a", 16, "1a"},   {"1A", 36, "2e"},  {"1a", 36, "1"},
      {"12x4", 10, "c"}, {"+/", 64, "fbf"},  {"", 10, "0"},     {"-", 10, "0"},
      {"-0", 10, "0"},   {"-ff", 16, "-ff"}, {"7", 1, nullptr}, {"7", 65, nullptr},
      {"zz", 35, "0"},   {"Yy", 35, "4c8"},
  };
  for (auto const& c : cases) {
    bignum a;
    big_init(&a);
    // The 99 shows whether a call wrote to the number: a bad radix must keep it, while empty text
    // must replace it with 0.
    big_set_digit(&a, 99);
    int status = big_read_radix(&a, c.text, c.text + strlen(c.text), c.radix);
    if (!c.want_hex) {
      EXPECT_EQ(status, BIG_ERR_VALUE) << c.text;
      EXPECT_EQ(big_cmp_digit(&a, 99), BIG_EQ) << "a bad radix leaves the number alone";
      continue;
    }
    ASSERT_EQ(status, BIG_OK) << c.text;
    expect_normal(&a, c.text);
    EXPECT_EQ(text_of(&a), c.want_hex) << c.text << " in radix " << c.radix;
  }
  // Text whose value is above the capacity is refused.
  std::string ones(size_t(capacity_bits) + 1, '1');
  bignum a;
  big_init(&a);
  EXPECT_EQ(big_read_radix(&a, ones.data(), ones.data() + ones.size(), 2), BIG_ERR_VALUE);
  EXPECT_EQ(big_read_radix(&a, ones.data(), ones.data() + ones.size() - 1, 2), BIG_OK);
  char out[8];
  EXPECT_EQ(big_radix_size(&a, 65), 0);
  EXPECT_EQ(big_to_radix(&a, out, sizeof out, 1), BIG_ERR_VALUE);
}

TEST(bignum, bytes_agree_with_gmp) {
  for (int i = 0; i < 2000; i++) {
    z_value za, got;
    random_mpz(za, BIG_MAX_DIGITS);
    mpz_abs(za, za);
    // Leaves a spare byte, so data() is usable even for zero. mpz_export then writes the highest
    // byte first and reports how many it wrote, 0 for zero.
    std::vector<uint8_t> want((mpz_sizeinbase(za, 2) + 7) / 8 + 1);
    size_t count = 0;
    mpz_export(want.data(), &count, 1, 1, 1, 0, za);
    want.resize(count);
    bignum a, b;
    from_mpz(za, &a);
    big_init(&b);
    ASSERT_EQ(big_byte_size(&a), int(count));
    // Two guard bytes of 0xEE lie behind the number, and the first must survive the write.
    std::vector<uint8_t> out(count + 2, 0xEE);
    ASSERT_EQ(big_to_bytes(&a, out.data(), int(count)), BIG_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    EXPECT_EQ(out[count], 0xEE);
    // leading zero bytes read as nothing
    std::vector<uint8_t> padded(3, 0);
    padded.insert(padded.end(), want.begin(), want.end());
    ASSERT_EQ(big_from_bytes(&b, padded.data(), int(padded.size())), BIG_OK);
    expect_normal(&b, "from_bytes");
    to_mpz(&b, got);
    EXPECT_EQ(mpz_cmp(got, za), 0);
    std::vector<uint8_t> fixed(count + 3, 0xEE);
    ASSERT_EQ(big_to_bytes_fixed(&a, fixed.data(), int(fixed.size())), BIG_OK);
    // The fixed form fills the front with zeros up to the given length, so three extra bytes give
    // exactly `padded`.
    EXPECT_EQ(fixed, padded);
    // Zero has no bytes to spare, so only other values can be given a buffer that is one byte
    // short.
    if (count) {
      EXPECT_EQ(big_to_bytes_fixed(&a, fixed.data(), int(count) - 1), BIG_ERR_VALUE);
    }
  }
}

TEST(bignum, bytes_edge_cases) {
  uint8_t const v256[] = {0, 0, 1, 0};
  bignum a;
  big_init(&a);
  ASSERT_EQ(big_from_bytes(&a, v256, 4), BIG_OK);
  EXPECT_EQ(big_cmp_digit(&a, 256), BIG_EQ);
  EXPECT_EQ(big_byte_size(&a), 2);
  ASSERT_EQ(big_from_bytes(&a, v256, 0), BIG_OK);
  EXPECT_EQ(big_byte_size(&a), 0);
  uint8_t const v3[] = {1, 2, 3};
  ASSERT_EQ(big_from_bytes(&a, v3, 3), BIG_OK);
  uint8_t out[2];
  // The number 0x010203 needs three bytes. With room for two, big_to_bytes keeps the low ones, 2
  // and 3, whereas big_to_bytes_fixed refuses a short buffer.
  big_to_bytes(&a, out, 2);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  // In the signed form the first byte is the sign, 1 for negative, and the magnitude follows.
  uint8_t const neg5[] = {1, 5}, pos5[] = {0, 5};
  ASSERT_EQ(big_from_signed_bytes(&a, neg5, 2), BIG_OK);
  EXPECT_EQ(text_of(&a), "-5");
  ASSERT_EQ(big_from_signed_bytes(&a, pos5, 2), BIG_OK);
  EXPECT_EQ(text_of(&a), "5");
  // More bytes than the capacity holds are refused.
  std::vector<uint8_t> big(size_t(capacity_bits / 8 + 1), 0xFF);
  EXPECT_EQ(big_from_bytes(&a, big.data(), int(big.size())), BIG_ERR_VALUE);
}

TEST(bignum, representation_edge_cases) {
  bignum a, b;
  big_init_list(&a, &b, nullptr);
  EXPECT_EQ(big_cmp_digit(&a, 0), BIG_EQ);
  EXPECT_EQ(big_count_bits(&a), 0);
  ASSERT_EQ(big_set_u32(&a, 0xFFFFFFFFu), BIG_OK);
  // 0xFFFFFFFF has 32 bits and a digit holds 31, so the top bit goes into a second digit: 1 * 2^31
  // + (2^31 - 1).
  EXPECT_EQ(a.used, 2);
  EXPECT_EQ(a.digits[0], BIG_DIGIT_MASK);
  EXPECT_EQ(a.digits[1], 1u);
  // a zero copied over a large value, then a digit added
  ASSERT_EQ(big_set_pow2(&b, 300), BIG_OK);
  big_zero(&a);
  big_copy(&a, &b);
  // With span 0 no slot of b counts as valid, so digits of 2^300 may still lie in the array. The
  // addition must not pick them up.
  EXPECT_EQ(b.span, 0);
  ASSERT_EQ(big_add_digit(&b, 7, &b), BIG_OK);
  EXPECT_EQ(big_cmp_digit(&b, 7), BIG_EQ);
  expect_normal(&b, "add after copy of zero");
  // beta - 1 plus one carries into a second digit
  big_set_digit(&a, BIG_DIGIT_MASK);
  ASSERT_EQ(big_add_digit(&a, 1, &a), BIG_OK);
  EXPECT_EQ(a.used, 2);
  EXPECT_EQ(a.digits[0], 0u);
  EXPECT_EQ(a.digits[1], 1u);
  // negating or multiplying zero never gives a negative zero
  big_zero(&a);
  big_neg(&a, &b);
  EXPECT_EQ(b.sign, 0);
  big_set_digit(&b, 5);
  b.sign = 1;
  // The factors have different signs, yet the product is zero and must carry sign 0.
  ASSERT_EQ(big_mul(&a, &b, &a), BIG_OK);
  EXPECT_EQ(a.sign, 0);
  EXPECT_EQ(big_cmp(&a, &b), BIG_GT);
  EXPECT_EQ(big_grow(&a, BIG_MAX_DIGITS + 1), BIG_ERR_VALUE);
  bignum t;
  EXPECT_EQ(big_init_size(&t, BIG_MAX_DIGITS + 1), BIG_ERR_VALUE);
}

TEST(bignum, random_numbers_have_the_asked_size) {
  bignum a;
  big_init(&a);
  for (int n : {0, 1, 5, 34, BIG_MAX_DIGITS - 1}) {
    ASSERT_EQ(big_random(&a, n), BIG_OK);
    expect_normal(&a, "random");
    // A request for n gives n + 1 digits when n is above zero. That is why BIG_MAX_DIGITS - 1 is
    // the largest request that works and BIG_MAX_DIGITS is refused below.
    EXPECT_EQ(a.used, n ? n + 1 : 0);
  }
  EXPECT_EQ(big_random(&a, BIG_MAX_DIGITS), BIG_ERR_VALUE);
  bignum b;
  big_init(&b);
  ASSERT_EQ(big_random(&a, 10), BIG_OK);
  ASSERT_EQ(big_random(&b, 10), BIG_OK);
  EXPECT_NE(big_cmp(&a, &b), BIG_EQ);
}

namespace {

// Rounds up to whole digits: 31 bits make one digit, 32 make two, and zero has none.
int digits_of(mpz_srcptr z) { return int((bits_of(z) + BIG_DIGIT_BITS - 1) / BIG_DIGIT_BITS); }

// GMP's operation on the magnitudes, with the sign of the operand of more digits (b on a tie).
binary_ref magnitude_op(void (*op)(mpz_ptr, mpz_srcptr, mpz_srcptr)) {
  // `op` is captured by value, since the returned function outlives this call.
  return [op](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    z_value x, y;
    mpz_abs(x, a);
    mpz_abs(y, b);
    op(r, x, y);
    // This is not two's complement. For -5 and 3, both one digit long, 5 & 3 = 1 and the tie takes
    // b's sign, giving 1, where mpz_and on the signed values would give 3.
    mpz_srcptr longer = digits_of(a) > digits_of(b) ? a : b;
    if (mpz_sgn(longer) < 0) mpz_neg(r, r);
    return true;
  };
}

}  // namespace

TEST(bignum, bitwise_operations_agree_with_gmp) {
  run_binary("and", big_and, magnitude_op(mpz_and), 400);
  run_binary("or", big_or, magnitude_op(mpz_ior), 400);
  run_binary("xor", big_xor, magnitude_op(mpz_xor), 400);
}

TEST(bignum, modular_difference_agrees_with_gmp) {
  for (int i = 0; i < 500; i++) {
    z_value za, zb, zm, want, got;
    random_mpz(za, 140);
    random_mpz(zb, 140);
    random_mpz(zm, 140);
    // Negative moduli stay in, and only zero is skipped. The sign of the modulus must not matter:
    // 2 - 5 modulo -7 is 4.
    if (mpz_sgn(zm) == 0) continue;
    bignum a, b, m, c;
    from_mpz(za, &a);
    from_mpz(zb, &b);
    from_mpz(zm, &m);
    big_init(&c);
    ASSERT_EQ(big_submod(&a, &b, &m, &c), BIG_OK);
    expect_normal(&c, "submod");
    mpz_sub(want, za, zb);
    mpz_mod(want, want, zm);  // in 0..|m|-1
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0)
        << text_of(za) << " - " << text_of(zb) << " mod " << text_of(zm);
  }
}

TEST(bignum, power_by_a_digit_agrees_with_gmp) {
  for (int i = 0; i < 400; i++) {
    z_value za, want, got;
    random_mpz(za, 8);
    uint32_t d = uint32_t(rng() % 40);
    // The reference masks bit 31 off, so the real exponent stays below 40 in these rounds too.
    if (i % 50 == 0) d |= 0x80000000u;  // bit 31 takes no part
    bignum a, c;
    from_mpz(za, &a);
    big_init(&c);
    // GMP takes 0^0 as 1, and big_pow_digit has to agree.
    mpz_pow_ui(want, za, d & BIG_DIGIT_MASK);
    int status = big_pow_digit(&a, d, &c);
    // Near or above the capacity the status is left open, so neither the result nor the call in
    // place below is checked.
    if (bits_of(want) > capacity_bits - 62) continue;
    ASSERT_EQ(status, BIG_OK) << text_of(za) << " ^ " << d;
    expect_normal(&c, "pow_digit");
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << text_of(za) << " ^ " << d;
    // The result record may be the base.
    ASSERT_EQ(big_pow_digit(&a, d, &a), BIG_OK);
    to_mpz(&a, got);
    EXPECT_EQ(mpz_cmp(got, want), 0);
  }
}

TEST(bignum, jacobi_symbol_agrees_with_gmp) {
  for (int i = 0; i < 1000; i++) {
    z_value za, zn;
    // Small numbers often share a factor, which makes the symbol 0. The second half of the rounds
    // covers long operands.
    random_mpz(za, i < 500 ? 3 : 70);
    random_mpz(zn, i < 500 ? 3 : 70);
    mpz_abs(za, za);
    mpz_abs(zn, zn);
    // The symbol is defined for odd positive n. Adding 1 also turns zero into 1.
    if (mpz_even_p(zn)) mpz_add_ui(zn, zn, 1);
    bignum a, n;
    from_mpz(za, &a);
    from_mpz(zn, &n);
    // 9 is no possible symbol, so a result that was not written shows up.
    int out = 9;
    ASSERT_EQ(big_jacobi(&a, &n, &out), BIG_OK);
    EXPECT_EQ(out, mpz_jacobi(za, zn)) << "(" << text_of(za) << "/" << text_of(zn) << ")";
  }
}

TEST(bignum, integer_roots_agree_with_gmp) {
  for (int i = 0; i < 120; i++) {
    z_value za, want, got;
    random_mpz(za, 20);
    uint32_t k = 1 + uint32_t(rng() % 6);
    bignum a, c;
    from_mpz(za, &a);
    big_init(&c);
    int status = big_root(&a, k, &c);
    // A negative number has no real root of even order, so this must be refused. Odd roots of
    // negative numbers go on to the comparison.
    if (mpz_sgn(za) < 0 && k % 2 == 0) {
      EXPECT_EQ(status, BIG_ERR_VALUE);
      continue;
    }
    ASSERT_EQ(status, BIG_OK) << "root " << k << " of " << text_of(za);
    expect_normal(&c, "root");
    // The root is cut towards zero: the cube root of -30 is -3.
    mpz_root(want, za, k);
    to_mpz(&c, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "root " << k << " of " << text_of(za);
  }
  bignum a, c;
  big_init(&a);
  big_init(&c);
  big_set_digit(&a, 27);
  EXPECT_EQ(big_root(&a, 0, &c), BIG_ERR_VALUE);
}

TEST(bignum, random_fill_and_signed_bytes) {
  bignum a, b;
  big_init(&a);
  big_init(&b);
  for (int n : {0, 1, 7, 100, BIG_MAX_DIGITS}) {
    // Unlike the other calls, this one answers 1 for success and 0 for failure.
    ASSERT_EQ(big_random_fill(&a, n), 1);
    expect_normal(&a, "random_fill");
    // High digits may come out as zero and are then not counted, so n is only an upper bound.
    EXPECT_LE(a.used, n);
  }
  EXPECT_EQ(big_random_fill(&a, BIG_MAX_DIGITS + 1), 0);
  for (int i = 0; i < 200; i++) {
    z_value za, got;
    random_mpz(za, 40);
    from_mpz(za, &a);
    // 40 digits are 1240 bits or 155 bytes, and the sign byte makes 156, so the buffer is large
    // enough.
    uint8_t buf[40 * 4 + 2];
    int const n = big_signed_byte_size(&a);
    ASSERT_EQ(big_to_signed_bytes(&a, buf, n), BIG_OK);
    // Zero still takes a sign byte, and that byte must be 0.
    EXPECT_EQ(buf[0], mpz_sgn(za) < 0 ? 1 : 0);
    ASSERT_EQ(big_from_signed_bytes(&b, buf, n), BIG_OK);
    to_mpz(&b, got);
    EXPECT_EQ(mpz_cmp(got, za), 0) << text_of(za);
  }
  // With no room at all not even the sign byte fits, so the call must fail without touching the
  // null pointer.
  EXPECT_EQ(big_to_signed_bytes(&a, nullptr, 0), BIG_ERR_VALUE);
}
