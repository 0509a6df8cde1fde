// Big numbers: conversion to and from text in radix 2 to 64 and big-endian bytes.
#include "crypto/bignum.h"

#include <cstring>

namespace {

// Converts big numbers to and from digit strings and big-endian byte strings. Text is read by
// multiply-and-add and written by repeated division, which yields digits in reverse order, so the
// result is turned round at the end. Byte conversion regroups bits between 8-bit bytes and 31-bit
// digits without any division. The signed byte forms put one sign byte in front of the magnitude
// and leave the rest to the unsigned routines.
char const alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// Value of a character as a digit, 64 for a character that is no digit in any radix.
int digit_value(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 36;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return 64;
}

void reverse_bytes(uint8_t* buf, int n) {
  for (int i = 0, j = n - 1; i < j; i++, j--) {
    uint8_t t = buf[i];
    buf[i] = buf[j];
    buf[j] = t;
  }
}

}  // namespace

// Horner's scheme: "123" in radix 10 goes 1, 12, 123. The first character that is no digit in this
// radix ends the number without an error, so an empty range gives 0.
int big_read_radix(bignum* a, char const* p, char const* end, int radix) {
  if (radix < 2 || radix > 64) return BIG_ERR_VALUE;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  big_zero(a);
  for (; p < end; p++) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (radix <= 35 && ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
    int value = digit_value(ch);
    if (value >= radix) break;
    int status = big_mul_digit(a, uint32_t(radix), a);
    if (status == BIG_OK) status = big_add_digit(a, uint32_t(value), a);
    if (status != BIG_OK) return status;
  }
  // Set only after the loop, so that "-0" stays non-negative.
  a->sign = negative && a->used ? 1 : 0;
  return BIG_OK;
}

// Room for sign, digits and terminating zero: -255 in radix 16 needs 1 + 2 + 1 = 4. Returns 0 on a
// bad radix or a failed division.
int big_radix_size(bignum const* a, int radix) {
  if (radix < 2 || radix > 64) return 0;
  int count = a->sign ? 1 : 0;
  if (radix == 2) return big_count_bits(a) + count + 1;
  bignum t;
  big_init_copy(&t, a);
  t.sign = 0;
  while (t.used) {
    uint32_t r;
    if (big_div_digit(&t, uint32_t(radix), &t, &r) != BIG_OK) {
      big_clear(&t);
      return 0;
    }
    count++;
  }
  big_clear(&t);
  return count + 1;
}

int big_to_radix(bignum const* a, char* out, int room, int radix) {
  if (radix < 2 || radix > 64) return BIG_ERR_VALUE;
  if (room < big_radix_size(a, radix)) return BIG_ERR_VALUE;
  bignum t;
  big_init_copy(&t, a);
  if (t.sign) {
    *out++ = '-';
    t.sign = 0;
  }
  int n = 0;
  while (t.used) {
    uint32_t d;
    if (big_div_digit(&t, uint32_t(radix), &t, &d) != BIG_OK) {
      big_clear(&t);
      return BIG_ERR_VALUE;
    }
    out[n++] = alphabet[d];
  }
  // `out` has already moved past a minus sign, so only the digits are reversed.
  reverse_bytes(reinterpret_cast<uint8_t*>(out), n);
  out[n] = '\0';
  big_clear(&t);
  return BIG_OK;
}

int big_byte_size(bignum const* a) {
  int bits = big_count_bits(a);
  return bits / 8 + (bits % 8 ? 1 : 0);
}

int big_from_bytes(bignum* a, uint8_t const* buf, int n) {
  big_zero(a);
  // Leading zero bytes add nothing, so only the rest counts against the capacity.
  while (n > 0 && *buf == 0) {
    buf++;
    n--;
  }
  if (n <= 0) return BIG_OK;
  int64_t bits = int64_t(n) * 8;
  int top = buf[0];
  // The top byte is non-zero here, as __builtin_clz requires. Four bytes starting with 0x01 count
  // 32 - 7 = 25 bits, one digit; starting with 0x80 they count 32, two digits.
  bits -= 8 - (32 - __builtin_clz(uint32_t(top)));
  if (bits > int64_t(BIG_DIGIT_BITS) * BIG_MAX_DIGITS) return BIG_ERR_VALUE;
  int digits = int((bits + BIG_DIGIT_BITS - 1) / BIG_DIGIT_BITS);
  if (a->span < digits) (void)big_grow(a, digits);
  // Collect bits from the least significant byte up.
  uint64_t acc = 0;
  int acc_bits = 0;
  int d = 0;
  for (int i = n - 1; i >= 0; i--) {
    acc |= uint64_t(buf[i]) << acc_bits;
    acc_bits += 8;
    if (acc_bits >= BIG_DIGIT_BITS) {
      a->digits[d++] = uint32_t(acc) & BIG_DIGIT_MASK;
      acc >>= BIG_DIGIT_BITS;
      acc_bits -= BIG_DIGIT_BITS;
    }
  }
  // Leftover bits may be just leading zeros of the top byte; the bound on `d` then keeps them from
  // taking a digit beyond those counted.
  if (acc_bits > 0 && d < digits) a->digits[d++] = uint32_t(acc);
  a->used = d;
  big_clamp(a);
  return BIG_OK;
}

int big_from_signed_bytes(bignum* a, uint8_t const* buf, int n) {
  if (n <= 0) {
    big_zero(a);
    return BIG_OK;
  }
  int status = big_from_bytes(a, buf + 1, n - 1);
  if (status == BIG_OK && buf[0] && a->used) a->sign = 1;
  return status;
}

// When `max` is too small the low-order bytes are kept: 0x010203 with max 2 writes 02 03.
int big_to_bytes(bignum const* a, uint8_t* buf, int max) {
  int size = big_byte_size(a);
  int n = size < max ? size : max;
  // Byte i from the end is bits 8i .. 8i+7 of the magnitude.
  for (int i = 0; i < n; i++) {
    int bit = 8 * i;
    int d = bit / BIG_DIGIT_BITS;
    int s = bit % BIG_DIGIT_BITS;
    uint64_t v = a->digits[d] >> s;
    // Byte 3 starts at bit 24: seven bits come from digit 0, the eighth from digit 1.
    if (s > BIG_DIGIT_BITS - 8 && d + 1 < a->used)
      v |= uint64_t(a->digits[d + 1]) << (BIG_DIGIT_BITS - s);
    buf[n - 1 - i] = uint8_t(v);
  }
  return BIG_OK;
}

// Pads with zeros on the left and refuses a value that is too long, where big_to_bytes would cut
// it.
int big_to_bytes_fixed(bignum const* a, uint8_t* buf, int n) {
  int size = big_byte_size(a);
  if (size > n) return BIG_ERR_VALUE;
  memset(buf, 0, size_t(n - size));
  return big_to_bytes(a, buf + (n - size), size);
}

int big_signed_byte_size(bignum const* a) { return big_byte_size(a) + 1; }

int big_to_signed_bytes(bignum const* a, uint8_t* buf, int n) {
  if (n < 1) return BIG_ERR_VALUE;
  buf[0] = a->sign ? 1 : 0;
  return big_to_bytes(a, buf + 1, n - 1);
}
