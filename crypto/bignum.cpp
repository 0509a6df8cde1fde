// Big numbers: records, comparison, addition and subtraction, shifts.
#include "crypto/bignum.h"

#include <cstdarg>
#include <cstring>

namespace {

inline constexpr int initial_span = 64;

// Does nothing when the range is empty or reversed, so callers can pass an old digit count that
// may be below the new one. It upholds the rule that slots from used up to span are zero.
void zero_slots(bignum* a, int from, int to) {
  if (to > from) memset(a->digits + from, 0, size_t(to - from) * sizeof(uint32_t));
}

}  // namespace

int big_init(bignum* a) {
  // Only the slots in service are zeroed; the others are never read before big_grow zeroes
  // them, and clearing all of them would cost more than many operations.
  a->used = 0;
  a->span = initial_span;
  a->sign = 0;
  zero_slots(a, 0, initial_span);
  return BIG_OK;
}

// Reserves 16 slots beyond n, up to the capacity, so n = 1 gives a span of 17. A bad n still
// leaves a usable zero behind the error.
int big_init_size(bignum* a, int n) {
  if (n < 0 || n > BIG_MAX_DIGITS) {
    big_init(a);
    return BIG_ERR_VALUE;
  }
  int span = n + 16 < BIG_MAX_DIGITS ? n + 16 : BIG_MAX_DIGITS;
  a->used = 0;
  a->span = span;
  a->sign = 0;
  zero_slots(a, 0, span);
  return BIG_OK;
}

int big_init_copy(bignum* a, bignum const* b) {
  big_init(a);
  return big_copy(b, a);
}

// The argument list must end with a null pointer, which is the only thing that stops the loop.
int big_init_list(bignum* a, ...) {
  va_list args;
  va_start(args, a);
  for (bignum* p = a; p; p = va_arg(args, bignum*)) big_init(p);
  va_end(args);
  return BIG_OK;
}

// With the span at 0, a later big_grow zeroes slots from the first one on before they return to
// service.
void big_clear(bignum* a) {
  a->used = 0;
  a->span = 0;
}

void big_clear_list(bignum* a, ...) {
  va_list args;
  va_start(args, a);
  for (bignum* p = a; p; p = va_arg(args, bignum*)) big_clear(p);
  va_end(args);
}

void big_zero(bignum* a) {
  zero_slots(a, 0, a->span);
  a->used = 0;
  a->sign = 0;
}

// Sets the span to exactly n, so it can also lower it. Only slots that newly enter service are
// zeroed; existing digits stay, which lets an operation grow a result that is also its operand.
int big_grow(bignum* a, int n) {
  if (n < 0 || n > BIG_MAX_DIGITS) return BIG_ERR_VALUE;
  if (n > a->span) zero_slots(a, a->span, n);
  a->span = n;
  return BIG_OK;
}

int big_shrink(bignum* a) {
  a->span = a->used;
  return BIG_OK;
}

// Restores the normal form the comparisons and the bit count depend on: no zero digit at the top,
// and no negative zero.
void big_clamp(bignum* a) {
  while (a->used > 0 && a->digits[a->used - 1] == 0) a->used--;
  if (a->used == 0) a->sign = 0;
}

int big_copy(bignum const* a, bignum* b) {
  if (a == b) return BIG_OK;
  // The span becomes exactly a's digit count; a->used never exceeds the capacity.
  (void)big_grow(b, a->used);
  memcpy(b->digits, a->digits, size_t(a->used) * sizeof(uint32_t));
  b->used = a->used;
  b->sign = a->sign;
  return BIG_OK;
}

void big_swap(bignum* a, bignum* b) {
  // Slots above both spans carry no meaning, so only the slots in service change places.
  int n = a->span > b->span ? a->span : b->span;
  for (int i = 0; i < n; i++) {
    uint32_t t = a->digits[i];
    a->digits[i] = b->digits[i];
    b->digits[i] = t;
  }
  int32_t t = a->used;
  a->used = b->used;
  b->used = t;
  t = a->span;
  a->span = b->span;
  b->span = t;
  t = a->sign;
  a->sign = b->sign;
  b->sign = t;
}

void big_set_digit(bignum* a, uint32_t d) {
  if (a->span < 1) (void)big_grow(a, 1);
  big_zero(a);
  // The value is cut to one digit; big_set_u32 takes a full 32-bit value.
  a->digits[0] = d & BIG_DIGIT_MASK;
  a->used = a->digits[0] ? 1 : 0;
}

int big_set_u32(bignum* a, uint32_t v) {
  if (a->span < 2) (void)big_grow(a, 2);
  big_zero(a);
  // A digit holds one bit less than a 32-bit word, so the value may need two: 0x80000001 becomes
  // digits 1 and 1.
  a->digits[0] = v & BIG_DIGIT_MASK;
  a->digits[1] = v >> BIG_DIGIT_BITS;
  a->used = 2;
  big_clamp(a);
  return BIG_OK;
}

int big_set_pow2(bignum* a, int b) {
  if (b < 0 || b / BIG_DIGIT_BITS >= BIG_MAX_DIGITS) return BIG_ERR_VALUE;
  int top = b / BIG_DIGIT_BITS;
  big_zero(a);
  if (a->span < top + 1) (void)big_grow(a, top + 1);
  // big_zero and big_grow together have cleared every slot below this one. For b = 40, with 31-bit
  // digits, this sets bit 9 of digit 1.
  a->digits[top] = 1u << (b % BIG_DIGIT_BITS);
  a->used = top + 1;
  return BIG_OK;
}

// Comparing digit counts first is valid only because clamped numbers have no leading zero digits.
int big_cmp_mag(bignum const* a, bignum const* b) {
  if (a->used != b->used) return a->used > b->used ? BIG_GT : BIG_LT;
  for (int i = a->used - 1; i >= 0; i--) {
    if (a->digits[i] != b->digits[i]) return a->digits[i] > b->digits[i] ? BIG_GT : BIG_LT;
  }
  return BIG_EQ;
}

int big_cmp(bignum const* a, bignum const* b) {
  if (a->sign != b->sign) return a->sign ? BIG_LT : BIG_GT;
  // Of two negative numbers the one with the larger magnitude is smaller, hence the swapped
  // operands.
  return a->sign ? big_cmp_mag(b, a) : big_cmp_mag(a, b);
}

int big_cmp_digit(bignum const* a, uint32_t d) {
  if (a->sign) return BIG_LT;
  if (a->used > 1) return BIG_GT;
  uint32_t v = a->used ? a->digits[0] : 0;
  if (v == d) return BIG_EQ;
  return v > d ? BIG_GT : BIG_LT;
}

int big_count_bits(bignum const* a) {
  if (a->used == 0) return 0;
  uint32_t top = a->digits[a->used - 1];
  // The top digit of a clamped number is not zero, which __builtin_clz requires. Two digits with 5
  // on top give 31 + 3 = 34 bits.
  return BIG_DIGIT_BITS * (a->used - 1) + (32 - __builtin_clz(top));
}

// Adds magnitudes and leaves the sign to the caller. c may be a or b: the lengths are read first,
// and each digit is read before its slot is written.
int big_add_mag(bignum const* a, bignum const* b, bignum* c) {
  bignum const* longer = a->used >= b->used ? a : b;
  int max = longer->used;
  int min = a->used >= b->used ? b->used : a->used;
  // The carry digit needs one slot more; at the capacity a carry out of the top is an error.
  int need = max < BIG_MAX_DIGITS ? max + 1 : max;
  if (c->span < need) (void)big_grow(c, need);
  int old_used = c->used;
  uint32_t carry = 0;
  for (int i = 0; i < min; i++) {
    // Two 31-bit digits plus a carry reach at most 2^32 - 1, so the sum fits and its top bit is
    // the next carry.
    uint32_t s = a->digits[i] + b->digits[i] + carry;
    c->digits[i] = s & BIG_DIGIT_MASK;
    carry = s >> BIG_DIGIT_BITS;
  }
  for (int i = min; i < max; i++) {
    uint32_t s = longer->digits[i] + carry;
    c->digits[i] = s & BIG_DIGIT_MASK;
    carry = s >> BIG_DIGIT_BITS;
  }
  if (max == BIG_MAX_DIGITS && carry) {
    big_zero(c);
    return BIG_ERR_VALUE;
  }
  c->used = need;
  if (need > max) c->digits[max] = carry;
  // If c held a longer number before, its old upper digits are cleared here.
  zero_slots(c, need, old_used);
  big_clamp(c);
  return BIG_OK;
}

// Requires |a| >= |b|, which add_signed ensures by comparing first; otherwise a borrow would be
// lost at the top.
int big_sub_mag(bignum const* a, bignum const* b, bignum* c) {
  int n = a->used;
  if (c->span < n) (void)big_grow(c, n);
  int old_used = c->used;
  uint32_t borrow = 0;
  for (int i = 0; i < b->used; i++) {
    uint32_t d = a->digits[i] - b->digits[i] - borrow;
    c->digits[i] = d & BIG_DIGIT_MASK;
    // A negative difference wraps and sets the top bit, which becomes the borrow: 0 - 1 gives
    // 0xffffffff, so the digit is 0x7fffffff and the borrow 1.
    borrow = d >> BIG_DIGIT_BITS;
  }
  for (int i = b->used; i < n; i++) {
    uint32_t d = a->digits[i] - borrow;
    c->digits[i] = d & BIG_DIGIT_MASK;
    borrow = d >> BIG_DIGIT_BITS;
  }
  c->used = n;
  zero_slots(c, n, old_used);
  big_clamp(c);
  return BIG_OK;
}

// c = sa*|a| + sb*|b| for the signs given; shared by addition and subtraction. The magnitude
// comparison comes before any digit of c is written, the sign after.
static int add_signed(bignum const* a, int sa, bignum const* b, int sb, bignum* c) {
  int status;
  int sign;
  if (sa == sb) {
    status = big_add_mag(a, b, c);
    sign = sa;
  } else if (big_cmp_mag(a, b) != BIG_LT) {
    status = big_sub_mag(a, b, c);
    sign = sa;
  } else {
    status = big_sub_mag(b, a, c);
    sign = sb;
  }
  // Equal magnitudes of opposite sign cancel to zero, which must not keep a negative sign.
  c->sign = c->used ? sign : 0;
  return status;
}

int big_add(bignum const* a, bignum const* b, bignum* c) {
  return add_signed(a, a->sign, b, b->sign, c);
}

int big_sub(bignum const* a, bignum const* b, bignum* c) {
  // Subtraction is addition with b's sign flipped. The flipped sign is passed by value, so b
  // itself stays untouched.
  return add_signed(a, a->sign, b, 1 - b->sign, c);
}

namespace {

// c = a `op` d, through a one-digit number.
int with_digit(bignum const* a, uint32_t d, bignum* c,
               int (*op)(bignum const*, bignum const*, bignum*)) {
  bignum t;
  (void)big_init_size(&t, 1);
  big_set_digit(&t, d);
  int status = op(a, &t, c);
  big_clear(&t);
  return status;
}

}  // namespace

int big_add_digit(bignum const* a, uint32_t d, bignum* c) { return with_digit(a, d, c, &big_add); }

int big_sub_digit(bignum const* a, uint32_t d, bignum* c) { return with_digit(a, d, c, &big_sub); }

int big_mul_digit(bignum const* a, uint32_t d, bignum* c) {
  int n = a->used;
  int need = n < BIG_MAX_DIGITS ? n + 1 : n;
  if (c->span < need) (void)big_grow(c, need);
  int old_used = c->used;
  uint64_t carry = 0;
  for (int i = 0; i < n; i++) {
    // The product is formed in 64 bits and has room for the carry as well.
    uint64_t r = uint64_t(a->digits[i]) * d + carry;
    c->digits[i] = uint32_t(r) & BIG_DIGIT_MASK;
    carry = r >> BIG_DIGIT_BITS;
  }
  if (n == BIG_MAX_DIGITS && carry) {
    big_zero(c);
    return BIG_ERR_VALUE;
  }
  if (need > n) c->digits[n] = uint32_t(carry);
  c->used = need;
  zero_slots(c, need, old_used);
  big_clamp(c);
  return BIG_OK;
}

int big_shl_digits(bignum* a, int k) {
  if (k <= 0 || a->used == 0) return BIG_OK;
  if (a->used + k > BIG_MAX_DIGITS) {
    big_zero(a);
    return BIG_ERR_VALUE;
  }
  if (a->span < a->used + k) (void)big_grow(a, a->used + k);
  // Source and target overlap, so memmove is needed, and the low slots may be zeroed only after
  // the digits have moved.
  memmove(a->digits + k, a->digits, size_t(a->used) * sizeof(uint32_t));
  zero_slots(a, 0, k);
  a->used += k;
  return BIG_OK;
}

int big_shr_digits(bignum* a, int k) {
  if (k <= 0) return BIG_OK;
  // Every digit is shifted out, so the result is zero.
  if (a->used <= k) {
    big_zero(a);
    return BIG_OK;
  }
  int n = a->used - k;
  memmove(a->digits, a->digits + k, size_t(n) * sizeof(uint32_t));
  zero_slots(a, n, a->used);
  a->used = n;
  big_clamp(a);
  return BIG_OK;
}

int big_shl_bits(bignum const* a, int b, bignum* c) {
  if (b < 0) return BIG_ERR_VALUE;
  (void)big_copy(a, c);
  if (c->used == 0 || b == 0) return BIG_OK;
  // Tested in 64 bits before anything moves, so a result too large for the capacity becomes zero
  // with an error instead of losing its top bits.
  if (int64_t(big_count_bits(c)) + b > int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS) {
    big_zero(c);
    return BIG_ERR_VALUE;
  }
  // The shift is split into whole digits and a rest below one digit: 40 becomes one digit and 9
  // bits. The extra slot in need is for the bits carried out of the top digit.
  int whole = b / BIG_DIGIT_BITS;
  int r = b % BIG_DIGIT_BITS;
  int need = c->used + whole + 1;
  if (need > BIG_MAX_DIGITS) need = BIG_MAX_DIGITS;  // the bit count above proves it fits
  if (c->span < need) (void)big_grow(c, need);
  if (whole) {
    memmove(c->digits + whole, c->digits, size_t(c->used) * sizeof(uint32_t));
    zero_slots(c, 0, whole);
    c->used += whole;
  }
  if (r) {
    uint32_t carry = 0;
    for (int i = whole; i < c->used; i++) {
      uint32_t d = c->digits[i];
      c->digits[i] = ((d << r) | carry) & BIG_DIGIT_MASK;
      carry = d >> (BIG_DIGIT_BITS - r);
    }
    if (carry) c->digits[c->used++] = carry;
  }
  big_clamp(c);
  return BIG_OK;
}

int big_mod_pow2(bignum const* a, int b, bignum* c) {
  if (b <= 0) {
    big_zero(c);
    return BIG_OK;
  }
  (void)big_copy(a, c);
  // The magnitude is already below 2^b, so the copy is the result.
  if (int64_t(b) >= int64_t(BIG_DIGIT_BITS) * a->used) return BIG_OK;
  int whole = b / BIG_DIGIT_BITS;
  // For b = 40 two digits are kept and the upper one is masked to 9 bits. For b = 62 two whole
  // digits are kept, and the mask of 0 hits a slot already cleared.
  int keep = whole + (b % BIG_DIGIT_BITS ? 1 : 0);
  zero_slots(c, keep, c->used);
  c->digits[whole] &= (1u << (b % BIG_DIGIT_BITS)) - 1;
  big_clamp(c);
  return BIG_OK;
}

int big_shr_bits(bignum const* a, int b, bignum* c, bignum* r) {
  if (b <= 0) {
    (void)big_copy(a, c);
    if (r) big_zero(r);
    return BIG_OK;
  }
  // The remainder is taken before c is written, because c may be a, and is handed to r only at the
  // end. Both results keep a's sign, so shifting -5 by 1 gives -2 with remainder -1.
  bignum low;
  if (r) {
    big_init(&low);
    (void)big_mod_pow2(a, b, &low);
  }
  (void)big_copy(a, c);
  big_shr_digits(c, b / BIG_DIGIT_BITS);
  int s = b % BIG_DIGIT_BITS;
  if (s && c->used) {
    uint32_t carry = 0;
    for (int i = c->used - 1; i >= 0; i--) {
      uint32_t d = c->digits[i];
      c->digits[i] = (d >> s) | (carry << (BIG_DIGIT_BITS - s));
      carry = d & ((1u << s) - 1);
    }
  }
  big_clamp(c);
  if (r) {
    big_swap(&low, r);
    big_clear(&low);
  }
  return BIG_OK;
}

int big_div_2(bignum const* a, bignum* b) {
  if (b->span < a->used) (void)big_grow(b, a->used);
  int old_used = b->used;
  uint32_t carry = 0;
  for (int i = a->used - 1; i >= 0; i--) {
    uint32_t d = a->digits[i];
    // Working from the top, the bit dropped from the higher digit enters at bit 30, the highest
    // bit of a digit. The magnitude is halved, so -3 becomes -1.
    b->digits[i] = (d >> 1) | (carry << 30);
    carry = d & 1;
  }
  b->used = a->used;
  zero_slots(b, b->used, old_used);
  b->sign = a->sign;
  big_clamp(b);
  return BIG_OK;
}

int big_mul_2(bignum const* a, bignum* b) {
  int n = a->used;
  // At full capacity a set top bit would need another digit, so this is refused before b receives
  // any digits.
  if (n == BIG_MAX_DIGITS && (a->digits[n - 1] >> 30)) {
    big_zero(b);
    return BIG_ERR_VALUE;
  }
  int need = n < BIG_MAX_DIGITS ? n + 1 : n;
  if (b->span < need) (void)big_grow(b, need);
  int old_used = b->used;
  uint32_t carry = 0;
  for (int i = 0; i < n; i++) {
    uint32_t d = a->digits[i];
    b->digits[i] = ((d << 1) | carry) & BIG_DIGIT_MASK;
    // Bit 30 moves into the next digit: 0x40000000 doubled gives digit 0 and carry 1.
    carry = d >> 30;
  }
  b->used = n;
  if (carry) b->digits[b->used++] = carry;
  zero_slots(b, b->used, old_used);
  b->sign = a->sign;
  return BIG_OK;
}

int big_abs(bignum const* a, bignum* b) {
  (void)big_copy(a, b);
  b->sign = 0;
  return BIG_OK;
}

int big_neg(bignum const* a, bignum* b) {
  (void)big_copy(a, b);
  // A zero stays non-negative: a negative zero would compare below zero.
  b->sign = b->used ? 1 - b->sign : 0;
  return BIG_OK;
}

namespace {

enum class bit_op { and_op, or_op, xor_op };

// The bitwise operations combine magnitudes; the result takes the sign of the operand with
// more digits (of b when both have as many), as the temporary starts as its copy.
int bitwise(bignum const* a, bignum const* b, bignum* c, bit_op op) {
  bool const a_longer = a->used > b->used;
  bignum const* longer = a_longer ? a : b;
  bignum const* shorter = a_longer ? b : a;
  bignum t;
  // Working in a temporary lets c be either operand. The shorter number counts as having zero
  // digits above its top, so OR and XOR leave the copied upper digits as they are.
  big_init_copy(&t, longer);
  for (int i = 0; i < shorter->used; i++) {
    uint32_t const d = shorter->digits[i];
    t.digits[i] = op == bit_op::and_op  ? t.digits[i] & d
                  : op == bit_op::or_op ? t.digits[i] | d
                                        : t.digits[i] ^ d;
  }
  // AND with the missing upper digits of the shorter number gives zero, so they are cleared before
  // clamping.
  if (op == bit_op::and_op)
    for (int i = shorter->used; i < t.used; i++) t.digits[i] = 0;
  big_clamp(&t);
  big_swap(&t, c);
  big_clear(&t);
  return BIG_OK;
}

}  // namespace

int big_and(bignum const* a, bignum const* b, bignum* c) {
  return bitwise(a, b, c, bit_op::and_op);
}
int big_or(bignum const* a, bignum const* b, bignum* c) { return bitwise(a, b, c, bit_op::or_op); }
int big_xor(bignum const* a, bignum const* b, bignum* c) {
  return bitwise(a, b, c, bit_op::xor_op);
}
