// Routines that the G.729 encoder and decoder share: the double-precision and mathematical
// operators, the LP filters, the LSP decoding, interpolation and conversion, the adaptive
// codebook interpolation and the gain predictor (ITU-T G.729 clauses 3.2, 3.7, 3.9, 4.1).
#include "codecs/g729_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codecs/g729_tables.h"

namespace g729 {

w32 dpf_div(w32 L_num, w16 denom_hi, w16 denom_lo) {
  // 1/denom by one Newton step from a 16-bit first guess, then times the numerator.
  w16 approx = div16(16383, denom_hi);
  w32 L_32 = dpf_mul16(denom_hi, denom_lo, approx);
  L_32 = sub32(max32, L_32);
  w16 hi, lo;
  dpf_split(L_32, hi, lo);
  L_32 = dpf_mul16(hi, lo, approx);
  dpf_split(L_32, hi, lo);
  w16 n_hi, n_lo;
  dpf_split(L_num, n_hi, n_lo);
  L_32 = dpf_mul(n_hi, n_lo, hi, lo);
  return shl32(L_32, 2);
}

void g729_log2(w32 L, w16& exponent, w16& fraction) {
  if (L <= 0) {
    exponent = 0;
    fraction = 0;
    return;
  }
  int n = norm32(L);
  L = shl32(L, n);
  exponent = static_cast<w16>(30 - n);
  int i = static_cast<int>(L >> 25) - 32;
  w16 a = static_cast<w16>((L >> 10) & 0x7fff);
  w32 t = to_hi32(tablog[i]);
  w16 d = sub16(tablog[i], tablog[i + 1]);
  t = msu32(t, d, a);
  fraction = hi16(t);
}

w32 g729_pow2(w16 exponent, w16 fraction) {
  w32 L = mul32(fraction, 32);
  int i = hi16(L);
  w16 a = static_cast<w16>(lo16(L >> 1) & 0x7fff);
  L = to_hi32(tabpow[i]);
  w16 d = sub16(tabpow[i], tabpow[i + 1]);
  L = msu32(L, d, a);
  return shr32_r(L, 30 - exponent);
}

w32 g729_inv_sqrt(w32 L) {
  if (L <= 0) return 0x3fffffff;
  int n = norm32(L);
  L = shl32(L, n);
  int e = 30 - n;
  if ((e & 1) == 0) L = L >> 1;
  e = (e >> 1) + 1;
  int i = static_cast<int>(L >> 25) - 16;
  w16 a = static_cast<w16>((L >> 10) & 0x7fff);
  w32 y = to_hi32(tabsqr[i]);
  w16 d = sub16(tabsqr[i], tabsqr[i + 1]);
  y = msu32(y, d, a);
  return shr32(y, e);
}

// 1/A(z) with the standard's saturating chain, sample by sample: no partial sum can leave 32
// bits while 2 (|a0| max|x| + sum |a_j| max|y|) fits, max|y| being the largest output (or
// memory) sample so far; such a sample is a plain multiply-add, and only the final scaling by 8
// can saturate. Otherwise the chain saturates step by step.
static bool syn_filt_checked(w16 const* a, w16 const* x, w16* yy, int n, int64_t head,
                             int64_t tail_sum) {
  int ypeak = 0;
  for (int j = -10; j < 0; j++) ypeak = std::max(ypeak, std::abs(int(yy[j])));
  bool overflow = false;
  for (int i = 0; i < n; i++) {
    w32 s;
    if (2 * (head + tail_sum * ypeak) <= max32) {
      s = w32(a[0]) * x[i];
      for (int j = 1; j <= 10; j++) s -= w32(a[j]) * yy[i - j];
      s = shl32_chk(s * 2, 3, overflow);
    } else {
      s = mul32(x[i], a[0]);
      for (int j = 1; j <= 10; j++) s = msu32_chk(s, a[j], yy[i - j], overflow);
      s = shl32_chk(s, 3, overflow);
    }
    yy[i] = round16(s);
    ypeak = std::max(ypeak, std::abs(int(yy[i])));
  }
  return overflow;
}

bool g729_syn_filt_checked(w16 const* a, w16 const* x, w16* y, int n, w16* mem, bool update) {
  w16 tmp[100];
  std::memcpy(tmp, mem, sizeof(w16) * 10);
  w16* yy = tmp + 10;
  int64_t tail_sum = 0;
  for (int j = 1; j <= 10; j++) tail_sum += std::abs(int(a[j]));
  int xpeak = 0, ypeak = 0;
  for (int i = 0; i < n; i++) xpeak = std::max(xpeak, std::abs(int(x[i])));
  for (int j = 0; j < 10; j++) ypeak = std::max(ypeak, std::abs(int(tmp[j])));
  int64_t const head = int64_t(std::abs(int(a[0]))) * xpeak;
  // First the plain recursion in wrapping arithmetic, which is exact when every output fits in
  // 16 bits and the largest of them keeps the bound of syn_filt_checked: then no partial sum
  // of the standard's chain saturated, nor did the scaling. Only c1 * y1 waits for the previous
  // output; the older taps form a tree of independent products.
  uint32_t const c0 = uint32_t(a[0]), c1 = uint32_t(a[1]), c2 = uint32_t(a[2]), c3 = uint32_t(a[3]),
                 c4 = uint32_t(a[4]), c5 = uint32_t(a[5]), c6 = uint32_t(a[6]), c7 = uint32_t(a[7]),
                 c8 = uint32_t(a[8]), c9 = uint32_t(a[9]), c10 = uint32_t(a[10]);
  uint32_t y1 = uint32_t(yy[-1]), y2 = uint32_t(yy[-2]), y3 = uint32_t(yy[-3]),
           y4 = uint32_t(yy[-4]), y5 = uint32_t(yy[-5]), y6 = uint32_t(yy[-6]),
           y7 = uint32_t(yy[-7]), y8 = uint32_t(yy[-8]), y9 = uint32_t(yy[-9]),
           y10 = uint32_t(yy[-10]);
  int32_t wide[90];
  for (int i = 0; i < n; i++) {
    uint32_t older = (c0 * uint32_t(x[i]) - (c2 * y2 + c3 * y3)) -
                     ((c4 * y4 + c5 * y5) + (c6 * y6 + c7 * y7)) -
                     ((c8 * y8 + c9 * y9) + c10 * y10);
    // Half the standard's sum; (16 s + 0x8000) >> 16 is (s + 2048) >> 12.
    int32_t out = static_cast<int32_t>(older - c1 * y1 + 2048) >> 12;
    wide[i] = out;
    y10 = y9, y9 = y8, y8 = y7, y7 = y6, y6 = y5, y5 = y4, y4 = y3, y3 = y2, y2 = y1;
    y1 = uint32_t(out);
  }
  // The range checks after the recursion, where they vectorise.
  uint32_t out_of_range = 0;
  for (int i = 0; i < n; i++) {
    int32_t out = wide[i];
    out_of_range |= uint32_t(out + 32768) >> 16;
    ypeak = std::max(ypeak, out < 0 ? -out : out);
    yy[i] = static_cast<w16>(out);
  }
  bool overflow = false;
  if (out_of_range != 0 || 2 * (head + tail_sum * ypeak) > max32) {
    std::memcpy(tmp, mem, sizeof(w16) * 10);
    overflow = syn_filt_checked(a, x, yy, n, head, tail_sum);
  }
  std::memcpy(y, yy, sizeof(w16) * n);
  if (update) std::memcpy(mem, y + n - 10, sizeof(w16) * 10);
  return overflow;
}

void g729_residual(w16 const* a, w16 const* x, w16* y, int n) {
  int64_t coef_sum = 0;
  for (int j = 0; j <= 10; j++) coef_sum += a[j] < 0 ? -int64_t(a[j]) : a[j];
  int peak = 0;
  for (int i = -10; i < n; i++) peak = std::max(peak, x[i] < 0 ? -int(x[i]) : int(x[i]));
  if (2 * int64_t(peak) * coef_sum <= max32 && n <= 40) {
    // No partial sum can saturate: plain multiply-adds, as 16-tap dot products (the first five
    // taps zero) over a copy of the input, so that they vectorise: y[i] = sum k[m] buf[i + 1 + m].
    w16 k[16] = {}, buf[56] = {};
    for (int m = 5; m < 16; m++) k[m] = a[15 - m];
    std::memcpy(buf + 6, x - 10, sizeof(w16) * (n + 10));
    for (int i = 0; i < n; i++) {
      w32 s = 0;
#pragma GCC unroll 1  // keep the loop whole for the vectoriser (two 8-wide multiply-adds)
      for (int m = 0; m < 16; m++) s += w32(k[m]) * buf[i + 1 + m];
      y[i] = round16(shl32(s * 2, 3));
    }
    return;
  }
  for (int i = 0; i < n; i++) {
    w16 const* xi = x + i;
    w32 s = mac_chain(mul32(xi[0], a[0]), 10, [&](int j) { return mul32(a[j + 1], xi[-j - 1]); });
    y[i] = round16(shl32(s, 3));
  }
}

void g729_weight_lp(w16 const* a, w16 gamma, w16* ap) {
  ap[0] = a[0];
  w16 f = gamma;
  for (int i = 1; i < 10; i++) {
    ap[i] = round16(mul32(a[i], f));
    f = round16(mul32(f, gamma));
  }
  ap[10] = round16(mul32(a[10], f));
}

// F1 or F2 of the LSP-to-LP conversion from every second LSP, in Q24.
static void lsp_polynomial(w16 const* lsp, w32* f) {
  f[0] = mul32(4096, 2048);
  f[1] = msu32(0, lsp[0], 512);
  for (int i = 2; i <= 5; i++) {
    w16 l = lsp[2 * (i - 1)];
    f[i] = f[i - 2];
    for (int j = i; j > 1; j--) {
      w16 hi, lo;
      dpf_split(f[j - 1], hi, lo);
      w32 t = shl32(dpf_mul16(hi, lo, l), 1);
      f[j] = add32(f[j], f[j - 2]);
      f[j] = sub32(f[j], t);
    }
    f[1] = msu32(f[1], l, 512);
  }
}

void g729_lsp_to_lp(w16 const* lsp, w16* a) {
  w32 f1[6], f2[6];
  lsp_polynomial(lsp, f1);
  lsp_polynomial(lsp + 1, f2);
  for (int i = 5; i > 0; i--) {
    f1[i] = add32(f1[i], f1[i - 1]);
    f2[i] = sub32(f2[i], f2[i - 1]);
  }
  a[0] = 4096;
  for (int i = 1, j = 10; i <= 5; i++, j--) {
    a[i] = lo16(shr32_r(add32(f1[i], f2[i]), 13));
    a[j] = lo16(shr32_r(sub32(f1[i], f2[i]), 13));
  }
}

void g729_interpolate_lp(w16 const* lsp_old, w16 const* lsp_new, w16* az) {
  w16 lsp[10];
  for (int i = 0; i < 10; i++) lsp[i] = add16(shr16(lsp_new[i], 1), shr16(lsp_old[i], 1));
  g729_lsp_to_lp(lsp, az);
  g729_lsp_to_lp(lsp_new, az + 11);
}

void g729_lsf_to_lsp(w16 const* lsf, w16* lsp) {
  for (int i = 0; i < 10; i++) {
    w16 freq = mul16(lsf[i], 20861);  // 1/(2 pi) in Q17
    int ind = freq >> 8;
    w16 offset = static_cast<w16>(freq & 0xff);
    if (ind > 63) ind = 63;
    w32 t = mul32(slope_cos[ind], offset);
    lsp[i] = add16(table2[ind], lo16(shr32(t, 13)));
  }
}

void lsf_rearrange(w16* buf, int from, int to, w16 gap) {
  for (int j = from; j < to; j++) {
    w16 diff = sub16(buf[j - 1], buf[j]);
    w16 t = shr16(add16(diff, gap), 1);
    if (t > 0) {
      buf[j - 1] = sub16(buf[j - 1], t);
      buf[j] = add16(buf[j], t);
    }
  }
}

void lsf_from_indexes(int mode, int c0, int c1, int c2, w16 (*hist)[10], w16* lsf) {
  w16 buf[10];
  for (int j = 0; j < 5; j++) buf[j] = add16(lspcb1[c0][j], lspcb2[c1][j]);
  for (int j = 5; j < 10; j++) buf[j] = add16(lspcb1[c0][j], lspcb2[c2][j]);
  lsf_rearrange(buf, 1, 10, 10);
  lsf_rearrange(buf, 1, 10, 5);
  for (int j = 0; j < 10; j++) {
    w32 L = mul32(buf[j], fg_sum[mode][j]);
    for (int k = 0; k < 4; k++) L = mac32(L, hist[k][j], fg[mode][k][j]);
    lsf[j] = hi16(L);
  }
  std::memmove(hist[1], hist[0], sizeof(w16) * 30);
  std::memcpy(hist[0], buf, sizeof(w16) * 10);
  // Stability: order, lowest value, minimum distance, highest value.
  for (int j = 0; j < 9; j++) {
    if (lsf[j + 1] < lsf[j]) {
      w16 t = lsf[j + 1];
      lsf[j + 1] = lsf[j];
      lsf[j] = t;
    }
  }
  if (lsf[0] < 40) lsf[0] = 40;
  for (int j = 0; j < 9; j++) {
    if (w32(lsf[j + 1]) - lsf[j] < 321) lsf[j + 1] = add16(lsf[j], 321);
  }
  if (lsf[9] > 25681) lsf[9] = 25681;
}

void g729_lsp_decode(g729_state& s, w16 const* prm, w16* lsp_q) {
  w16 lsf[10];
  lsf_from_indexes((prm[0] >> 7) & 1, prm[0] & 127, (prm[1] >> 5) & 31, prm[1] & 31, s.dec_lsf_hist,
                   lsf);
  g729_lsf_to_lsp(lsf, lsp_q);
}

// out[j] = round16(2 sum k[m] src[j + m]) over the 24 taps of k (the last four are zero, so
// that each sum is three 8-wide multiply-adds), for sums that cannot saturate.
static void interpolate_block(w16 const* k, w16 const* src, w16* out, int len) {
  for (int j = 0; j < len; j++) {
    w32 sum = 0;
    for (int m = 0; m < 24; m++) sum += w32(k[m]) * src[j + m];
    out[j] = round16(sum * 2);
  }
}

void g729_adaptive_vector(w16* exc, int t0, int frac, int n) {
  w16 const* x0 = exc - t0;
  frac = -frac;
  if (frac < 0) {
    frac += 3;
    x0--;
  }
  // Sample j is a 20-tap filter over x0[j - 9 .. j + 10]: tap m weighs x0[j - 9 + m].
  w16 k[24] = {};
  int64_t coef_sum = 0;
  for (int i = 0; i < 10; i++) {
    k[9 - i] = inter_3l[frac + 3 * i];
    k[10 + i] = inter_3l[3 - frac + 3 * i];
  }
  for (int m = 0; m < 20; m++) coef_sum += std::abs(int(k[m]));
  // Samples written early are read again when t0 < n + 10, so the vector is built in blocks
  // that read only finished samples (t0 - 10 >= 9 samples each). A block is plain multiply-adds
  // when its largest input times the sum of the coefficient magnitudes fits in 32 bits (no
  // partial sum can saturate); otherwise it follows the standard's order of saturating sums.
  int const block = t0 >= n + 10 ? n : t0 - 10;
  int peak = 0;
  for (int from = 0; from < n; from += block) {
    int to = std::min(n, from + block);
    // The inputs of this block not yet seen: x0[from - 9 .. to + 9] less the previous block's.
    for (w16 const* p = x0 + (from == 0 ? -9 : from + 10); p < x0 + to + 10; p++)
      peak = std::max(peak, std::abs(int(*p)));
    if (2 * int64_t(peak) * coef_sum <= max32) {
      interpolate_block(k, x0 + from - 9, exc + from, to - from);
    } else {
      for (int j = from; j < to; j++) {
        w16 const* x1 = x0 + j;
        w16 const* x2 = x1 + 1;
        exc[j] = round16(mac_chain(0, 20, [&](int m) {
          int i = m >> 1;
          return m & 1 ? mul32(x2[i], k[10 + i]) : mul32(x1[-i], k[9 - i]);
        }));
      }
    }
  }
}

void g729_gain_predict(w16 const* hist, w16 const* code, w16& gcode0, w16& exp_gcode0) {
  w32 L = dot_chain(0, code, code, 40);
  w16 exp, frac;
  g729_log2(L, exp, frac);
  L = dpf_mul16(exp, frac, -24660);
  L = mac32(L, 32588, 32);
  L = shl32(L, 10);
  for (int i = 0; i < 4; i++) L = mac32(L, pred[i], hist[i]);
  gcode0 = hi16(L);
  L = mul32(gcode0, 5439);
  L = shr32(L, 8);
  w16 hi, lo;
  dpf_split(L, hi, lo);
  gcode0 = lo16(g729_pow2(14, lo));
  exp_gcode0 = sub16(14, hi);
}

void g729_gain_update(w16* hist, w32 gbk12) {
  for (int i = 3; i > 0; i--) hist[i] = hist[i - 1];
  w16 exp, frac;
  g729_log2(gbk12, exp, frac);
  w32 L = dpf_join(sub16(exp, 13), frac);
  w16 t = hi16(shl32(L, 13));
  hist[0] = mul16(t, 24660);
}

void g729_gain_decode(g729_state& s, int index, w16 const* code, w16& gain_pitch, w16& gain_code) {
  int i1 = imap1[index >> 4];
  int i2 = imap2[index & 15];
  gain_pitch = add16(gbk1[i1][0], gbk2[i2][0]);
  w16 gcode0, exp_gcode0;
  g729_gain_predict(s.dec_energy_hist, code, gcode0, exp_gcode0);
  w32 gbk12 = w32(gbk1[i1][1]) + gbk2[i2][1];
  w16 t = lo16(shr32(gbk12, 1));
  w32 L = mul32(t, gcode0);
  L = shl32(L, -exp_gcode0 + 4);
  gain_code = hi16(L);
  g729_gain_update(s.dec_energy_hist, gbk12);
}

// Lag of subframe 1, or of subframe 2 relative to t0 (which holds subframe 1's lag).
void g729_decode_lag(int index, bool first, int& t0, int& frac) {
  if (first) {
    if (index < 197) {
      t0 = mul16(static_cast<w16>(index + 2), 10923) + 19;
      frac = index - 3 * t0 + 58;
    } else {
      t0 = index - 112;
      frac = 0;
    }
    return;
  }
  int t0_min = t0 - 5;
  if (t0_min < 20) t0_min = 20;
  int t0_max = t0_min + 9;
  if (t0_max > 143) t0_min = 143 - 9;
  int i = mul16(static_cast<w16>(index + 2), 10923) - 1;
  t0 = t0_min + i;
  frac = index - 2 - 3 * i;
}

void g729_fixed_decode(int signs, int positions, w16* code) {
  int pos[4];
  pos[0] = (positions & 7) * 5;
  pos[1] = ((positions >> 3) & 7) * 5 + 1;
  pos[2] = ((positions >> 6) & 7) * 5 + 2;
  pos[3] = ((positions >> 10) & 7) * 5 + 3 + ((positions >> 9) & 1);
  std::memset(code, 0, sizeof(w16) * 40);
  for (int k = 0; k < 4; k++) code[pos[k]] = (signs >> k) & 1 ? 8191 : -8192;
}

}  // namespace g729
