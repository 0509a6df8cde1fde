// Fixed-point operators of the G.729 coder: the ITU-T basic operators (G.191), which saturate
// at the 16- and 32-bit limits. Internal to the g729_* files.
//
// The standard's process-wide overflow flag does not exist here: the few routines that need to
// know whether a sum saturated use the `_o` variants, which raise a flag owned by the caller.
#pragma once

#include <cstdint>

namespace g729 {

using w16 = int16_t;
using w32 = int32_t;

constexpr w32 max32 = 0x7fffffff;
constexpr w32 min32 = static_cast<w32>(0x80000000u);

inline w16 sat16(w32 v) { return static_cast<w16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
inline w32 sat32(int64_t v) { return static_cast<w32>(v > max32 ? max32 : v < min32 ? min32 : v); }

inline w16 add(w16 a, w16 b) { return sat16(w32(a) + b); }
inline w16 sub(w16 a, w16 b) { return sat16(w32(a) - b); }
inline w16 negate(w16 a) { return a == -32768 ? 32767 : static_cast<w16>(-a); }
inline w16 abs_s(w16 a) { return a == -32768 ? 32767 : static_cast<w16>(a < 0 ? -a : a); }
inline w16 mult(w16 a, w16 b) { return sat16((w32(a) * b) >> 15); }
inline w16 mult_r(w16 a, w16 b) { return sat16((w32(a) * b + 16384) >> 15); }
inline w16 shr(w16 a, int n);
inline w16 shl(w16 a, int n) {
  if (n < 0) return shr(a, -n);
  if (n > 15) return a == 0 ? 0 : (a > 0 ? 32767 : -32768);
  return sat16(w32(a) * (1 << n));
}
inline w16 shr(w16 a, int n) {
  if (n < 0) return shl(a, -n);
  if (n >= 15) return a < 0 ? -1 : 0;
  return static_cast<w16>(a >> n);
}
inline w16 extract_h(w32 L) { return static_cast<w16>(L >> 16); }
inline w16 extract_l(w32 L) { return static_cast<w16>(L); }
inline w32 L_deposit_h(w16 a) { return static_cast<w32>(static_cast<uint32_t>(a) << 16); }
inline w32 L_deposit_l(w16 a) { return a; }
inline w32 L_add(w32 a, w32 b) { return sat32(int64_t(a) + b); }
inline w32 L_sub(w32 a, w32 b) { return sat32(int64_t(a) - b); }
inline w32 L_negate(w32 a) { return a == min32 ? max32 : -a; }
inline w32 L_abs(w32 a) { return a == min32 ? max32 : (a < 0 ? -a : a); }
inline w32 L_mult(w16 a, w16 b) {
  w32 p = w32(a) * b;
  return p == 0x40000000 ? max32 : p * 2;
}
inline w32 L_mac(w32 L, w16 a, w16 b) { return L_add(L, L_mult(a, b)); }
inline w32 L_msu(w32 L, w16 a, w16 b) { return L_sub(L, L_mult(a, b)); }
inline w16 round16(w32 L) { return extract_h(L_add(L, 0x8000)); }
inline w32 L_shr(w32 L, int n);
inline w32 L_shl(w32 L, int n) {
  if (n <= 0) return L_shr(L, -n);
  if (n >= 31) return L == 0 ? 0 : (L > 0 ? max32 : min32);
  int64_t v = int64_t(L) << n;
  return sat32(v);
}
inline w32 L_shr(w32 L, int n) {
  if (n < 0) return L_shl(L, -n);
  if (n >= 31) return L < 0 ? -1 : 0;
  return L >> n;
}
inline w32 L_shr_r(w32 L, int n) {
  if (n > 31) return 0;
  w32 r = L_shr(L, n);
  if (n > 0 && (L & (w32(1) << (n - 1)))) r++;
  return r;
}
inline int norm_l(w32 L) {
  if (L == 0) return 0;
  if (L == -1) return 31;
  if (L < 0) L = ~L;
  return __builtin_clz(static_cast<uint32_t>(L)) - 1;
}
inline int norm_s(w16 a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  w32 v = a < 0 ? ~w32(a) : a;
  return __builtin_clz(static_cast<uint32_t>(v)) - 17;
}
// a / b in Q15 for 0 <= a <= b, b > 0 (the standard's div_s).
inline w16 div_s(w16 a, w16 b) {
  if (a <= 0 || b <= 0) return 0;
  if (a >= b) return 32767;
  return static_cast<w16>((w32(a) << 15) / b);
}

// Saturating sums that tell the caller when they saturated.
inline w32 L_add_o(w32 a, w32 b, bool& o) {
  int64_t v = int64_t(a) + b;
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}
inline w32 L_mac_o(w32 L, w16 a, w16 b, bool& o) {
  if (a == -32768 && b == -32768) o = true;
  return L_add_o(L, L_mult(a, b), o);
}
inline w32 L_msu_o(w32 L, w16 a, w16 b, bool& o) {
  if (a == -32768 && b == -32768) o = true;
  int64_t v = int64_t(L) - L_mult(a, b);
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}
inline w32 L_shl_o(w32 L, int n, bool& o) {
  if (n <= 0) return L_shr(L, -n);
  int64_t v = int64_t(L) << n;
  if (v > max32 || v < min32) o = true;
  return sat32(v);
}

// acc plus the n products term(0..n-1) (each an L_mult value), saturating after every step
// exactly as a chain of L_mac would. A plain 64-bit sum equals that chain whenever no partial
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
  for (int i = 0; i < n; i++) acc = L_add(acc, term(i));
  return acc;
}
template <class Term>
inline w32 mac_chain(w32 acc, int n, Term term) {
  bool o = false;
  return mac_chain(acc, n, term, o);
}

// acc + sum of L_mult(x[i], y[i]), saturating after every step exactly as a chain of L_mac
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
  return mac_chain(acc, n, [&](int i) { return L_mult(x[i], y[i]); }, o);
}
inline w32 dot_chain(w32 acc, w16 const* x, w16 const* y, int n) {
  bool o = false;
  return dot_chain(acc, x, y, n, o);
}

// Double precision: a 32-bit value as a high part and a 15-bit low part.
inline void L_Extract(w32 L, w16& hi, w16& lo) {
  hi = extract_h(L);
  lo = extract_l(L_msu(L >> 1, hi, 16384));
}
inline w32 L_Comp(w16 hi, w16 lo) { return L_mac(L_deposit_h(hi), lo, 1); }
inline w32 Mpy_32(w16 hi1, w16 lo1, w16 hi2, w16 lo2) {
  w32 L = L_mult(hi1, hi2);
  L = L_mac(L, mult(hi1, lo2), 1);
  return L_mac(L, mult(lo1, hi2), 1);
}
inline w32 Mpy_32_16(w16 hi, w16 lo, w16 n) { return L_mac(L_mult(hi, n), mult(lo, n), 1); }
w32 Div_32(w32 L_num, w16 denom_hi, w16 denom_lo);

void Log2(w32 L, w16& exponent, w16& fraction);
w32 Pow2(w16 exponent, w16 fraction);
w32 Inv_sqrt(w32 L);

}  // namespace g729
