// Fixed-point operators of the G.729 coder. Internal to the g729_* files.
//
// They saturate at the 16- and 32-bit limits exactly as the ITU-T basic operators (G.191) of the
// standard's bit-exact description do (add16 is the standard's add, mul32 its L_mult, dpf_split
// its L_Extract, and so on): a coder whose sums wrap around turns loud input into full-scale
// clicks and leaves the standard's output, so every operator here clips. The standard's
// process-wide overflow flag does not exist either: the few routines that need to know whether
// a sum saturated use the `_chk` variants, which raise a flag owned by the caller.
#pragma once

#include <cstdint>

namespace g729 {

using w16 = int16_t;
using w32 = int32_t;

constexpr w32 max32 = 0x7fffffff;
constexpr w32 min32 = static_cast<w32>(0x80000000u);

inline w16 sat16(w32 v) { return static_cast<w16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
inline w32 sat32(int64_t v) { return static_cast<w32>(v > max32 ? max32 : v < min32 ? min32 : v); }

inline w16 add16(w16 a, w16 b) { return sat16(w32(a) + b); }
inline w16 sub16(w16 a, w16 b) { return sat16(w32(a) - b); }
inline w16 neg16(w16 a) { return a == -32768 ? 32767 : static_cast<w16>(-a); }
inline w16 abs16(w16 a) { return a == -32768 ? 32767 : static_cast<w16>(a < 0 ? -a : a); }
inline w16 mul16(w16 a, w16 b) { return sat16((w32(a) * b) >> 15); }
inline w16 mul16_r(w16 a, w16 b) { return sat16((w32(a) * b + 16384) >> 15); }
inline w16 shr16(w16 a, int n);
inline w16 shl16(w16 a, int n) {
  if (n < 0) return shr16(a, -n);
  if (n > 15) return a == 0 ? 0 : (a > 0 ? 32767 : -32768);
  return sat16(w32(a) * (1 << n));
}
inline w16 shr16(w16 a, int n) {
  if (n < 0) return shl16(a, -n);
  if (n >= 15) return a < 0 ? -1 : 0;
  return static_cast<w16>(a >> n);
}
inline w16 hi16(w32 L) { return static_cast<w16>(L >> 16); }
inline w16 lo16(w32 L) { return static_cast<w16>(L); }
inline w32 to_hi32(w16 a) { return static_cast<w32>(static_cast<uint32_t>(a) << 16); }
inline w32 to_lo32(w16 a) { return a; }
inline w32 add32(w32 a, w32 b) { return sat32(int64_t(a) + b); }
inline w32 sub32(w32 a, w32 b) { return sat32(int64_t(a) - b); }
inline w32 neg32(w32 a) { return a == min32 ? max32 : -a; }
inline w32 abs32(w32 a) { return a == min32 ? max32 : (a < 0 ? -a : a); }
inline w32 mul32(w16 a, w16 b) {
  w32 p = w32(a) * b;
  return p == 0x40000000 ? max32 : p * 2;
}
inline w32 mac32(w32 L, w16 a, w16 b) { return add32(L, mul32(a, b)); }
inline w32 msu32(w32 L, w16 a, w16 b) { return sub32(L, mul32(a, b)); }
inline w16 round16(w32 L) { return hi16(add32(L, 0x8000)); }
inline w32 shr32(w32 L, int n);
inline w32 shl32(w32 L, int n) {
  if (n <= 0) return shr32(L, -n);
  if (n >= 31) return L == 0 ? 0 : (L > 0 ? max32 : min32);
  int64_t v = int64_t(L) << n;
  return sat32(v);
}
inline w32 shr32(w32 L, int n) {
  if (n < 0) return shl32(L, -n);
  if (n >= 31) return L < 0 ? -1 : 0;
  return L >> n;
}
inline w32 shr32_r(w32 L, int n) {
  if (n > 31) return 0;
  w32 r = shr32(L, n);
  if (n > 0 && (L & (w32(1) << (n - 1)))) r++;
  return r;
}
inline int norm32(w32 L) {
  if (L == 0) return 0;
  if (L == -1) return 31;
  if (L < 0) L = ~L;
  return __builtin_clz(static_cast<uint32_t>(L)) - 1;
}
inline int norm16(w16 a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  w32 v = a < 0 ? ~w32(a) : a;
  return __builtin_clz(static_cast<uint32_t>(v)) - 17;
}
// a / b in Q15 for 0 <= a <= b, b > 0 (the standard's div_s).
inline w16 div16(w16 a, w16 b) {
  if (a <= 0 || b <= 0) return 0;
  if (a >= b) return 32767;
  return static_cast<w16>((w32(a) << 15) / b);
}

// Saturating sums that tell the caller when they saturated.
inline w32 add32_chk(w32 a, w32 b, bool& o) {
  int64_t v = int64_t(a) + b;
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}
inline w32 mac32_chk(w32 L, w16 a, w16 b, bool& o) {
  if (a == -32768 && b == -32768) o = true;
  return add32_chk(L, mul32(a, b), o);
}
inline w32 msu32_chk(w32 L, w16 a, w16 b, bool& o) {
  if (a == -32768 && b == -32768) o = true;
  int64_t v = int64_t(L) - mul32(a, b);
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}
inline w32 shl32_chk(w32 L, int n, bool& o) {
  if (n <= 0) return shr32(L, -n);
  int64_t v = int64_t(L) << n;
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}

// acc plus the n products term(0..n-1) (each a mul32 value), saturating after every step
// exactly as a chain of mac32 would. A plain 64-bit sum equals that chain whenever no partial
// sum leaves the 32-bit range: certainly so when the magnitudes add up to less than 2^31 (the
// common case, and a loop without a carried comparison, so it vectorises), else when the
// partial sums checked one by one stay in range; otherwise the chain runs step by step. `o` is
// raised when a step saturated.
template <class Term>
inline w32 mac_chain(w32 acc, int n, Term term, bool& o) {
  int64_t sum = acc, magnitude = acc < 0 ? -int64_t(acc) : acc;
  for (int i = 0; i < n; i++) {
    int64_t t = term(i);
    sum += t;
    magnitude += t < 0 ? -t : t;
  }
  if (magnitude <= max32) return static_cast<w32>(sum);
  int64_t partial = acc;
  bool in_range = true;
  for (int i = 0; i < n; i++) {
    partial += term(i);
    in_range &= partial >= min32 && partial <= max32;
  }
  if (in_range) return static_cast<w32>(sum);
  o = true;
  for (int i = 0; i < n; i++) acc = add32(acc, term(i));
  return acc;
}
template <class Term>
inline w32 mac_chain(w32 acc, int n, Term term) {
  bool o = false;
  return mac_chain(acc, n, term, o);
}

// acc + sum of mul32(x[i], y[i]), saturating after every step exactly as a chain of mac32
// (n <= 1000). The first pass is two vectorisable 32-bit sums: the products, and a coarse
// bound of their magnitudes (each |x y| >> 8); when that bound keeps every partial sum inside
// 32 bits, the plain sum is the chain's value. Otherwise the chain runs as mac_chain does.
inline w32 dot_chain(w32 acc, w16 const* x, w16 const* y, int n, bool& o) {
  uint32_t sum = 0, coarse = 0;
  for (int i = 0; i < n; i++) {
    w32 p = w32(x[i]) * y[i];
    sum += static_cast<uint32_t>(p);
    coarse += static_cast<uint32_t>(p < 0 ? -p : p) >> 8;
  }
  int64_t const bound = (acc < 0 ? -int64_t(acc) : acc) + 512 * (int64_t(coarse) + n);
  if (bound <= max32) return static_cast<w32>(static_cast<uint32_t>(acc) + 2 * sum);
  return mac_chain(
      acc, n, [&](int i) { return mul32(x[i], y[i]); }, o);
}
inline w32 dot_chain(w32 acc, w16 const* x, w16 const* y, int n) {
  bool o = false;
  return dot_chain(acc, x, y, n, o);
}

// Double precision: a 32-bit value as a high part and a 15-bit low part.
inline void dpf_split(w32 L, w16& hi, w16& lo) {
  hi = hi16(L);
  lo = lo16(msu32(L >> 1, hi, 16384));
}
inline w32 dpf_join(w16 hi, w16 lo) { return mac32(to_hi32(hi), lo, 1); }
inline w32 dpf_mul(w16 hi1, w16 lo1, w16 hi2, w16 lo2) {
  w32 L = mul32(hi1, hi2);
  L = mac32(L, mul16(hi1, lo2), 1);
  return mac32(L, mul16(lo1, hi2), 1);
}
inline w32 dpf_mul16(w16 hi, w16 lo, w16 n) { return mac32(mul32(hi, n), mul16(lo, n), 1); }
w32 dpf_div(w32 L_num, w16 denom_hi, w16 denom_lo);

void g729_log2(w32 L, w16& exponent, w16& fraction);
w32 g729_pow2(w16 exponent, w16 fraction);
w32 g729_inv_sqrt(w32 L);

}  // namespace g729
