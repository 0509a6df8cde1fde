// G.729 Annex A encoder: the input high-pass filter and the analysis of one 10 ms frame into the
// 11 frame parameters (ITU-T G.729 clause 3 with the Annex A simplifications): LP analysis and
// LP-to-LSP conversion, LSP quantisation, open-loop and closed-loop pitch, the algebraic
// codebook search, gain quantisation and the taming of the pitch gain.
//
// Two steps differ from the standard on purpose: an overflowing windowed-speech energy divides
// the window by 4 with truncation toward zero, and the Chebyshev evaluation of the LSP root
// search uses single 32 x 16-bit products in Q24. Everywhere else the frames are the standard
// reference coder's byte for byte; on its test vectors only the first of the two steps ever
// decided a frame (loud sweeps, tone pairs, full-scale noise: tests/codecs/g729_reference_test).
#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/g729.h"
#include "codecs/g729_common.h"
#include "codecs/g729_encoder.h"
#include "codecs/g729_tables.h"

using namespace g729;

// ---------------------------------------------------------------------------------------------
// Input high-pass filter (140 Hz, with division by 2).

void g729_pre_process(g729_state& s, int16_t* sig, int n) {
  // pre_hp_mem: y2 hi, y2 lo, y1 hi, y1 lo, x0, x1; kept in locals.
  w16* mem = s.pre_hp_mem;
  // The two past outputs are held as a high word and a 15-bit low word, so the recursion runs on
  // about 31 bits of precision although the state is made of 16-bit words.
  w16 y2_hi = mem[0], y2_lo = mem[1], y1_hi = mem[2], y1_lo = mem[3], x0 = mem[4], x1 = mem[5];
  // The five products add up to less than 2^31 in magnitude, so the sum cannot saturate;
  // only the final shift can.
  for (int i = 0; i < n; i++) {
    w16 x2 = x1;
    x1 = x0;
    x0 = sig[i];
    // The low word counts in units of 2^-15 of the high one, so its product is shifted down by 15
    // before it joins the high product.
    w32 L = 2 * (w32(y1_hi) * a140[1] + ((w32(y1_lo) * a140[1]) >> 15));
    L += 2 * (w32(y2_hi) * a140[2] + ((w32(y2_lo) * a140[2]) >> 15));
    L += 2 * (w32(x0) * b140[0] + w32(x1) * b140[1] + w32(x2) * b140[2]);
    // Scaling happens in 64 bits before the clamp, since eight times a 32-bit sum may not fit in
    // 32.
    w32 v = sat32(int64_t(L) * 8);
    sig[i] = round16(v);
    // The fed-back value is v, not the rounded sample just stored, which keeps rounding noise out
    // of the recursion. The older output must be saved before the newer one is replaced.
    y2_hi = y1_hi;
    y2_lo = y1_lo;
    y1_hi = static_cast<w16>(v >> 16);
    // The low word lands in 0..32767. For v = 98307 the high word is 1, and (98307 >> 1) - 32768 =
    // 16385 is the low word.
    y1_lo = static_cast<w16>((v >> 1) - (w32(y1_hi) << 15));
  }
  // Writing the locals back lets the next frame continue the filter without a seam; with n = 0 the
  // state comes out as it went in.
  mem[0] = y2_hi;
  mem[1] = y2_lo;
  mem[2] = y1_hi;
  mem[3] = y1_lo;
  mem[4] = x0;
  mem[5] = x1;
}

namespace g729 {

void g729_pre_process_init(g729_state& s) { std::memset(s.pre_hp_mem, 0, sizeof s.pre_hp_mem); }

// ---------------------------------------------------------------------------------------------
// LP analysis.

void g729_autocorr(w16 const* x, w16* r_h, w16* r_l, bool standard_downscaling) {
  // The window spans 240 samples of s.speech: 120 older ones, the 80 being coded and 40 of
  // look-ahead. The windowed copy is separate, so the rescaling below leaves the speech buffer
  // intact.
  w16 y[240];
  for (int i = 0; i < 240; i++) y[i] = mul16_r(x[i], hamwindow[i]);
  w32 sum;
  // Measures the energy, and on overflow shrinks the samples and tries again. Two rounds are
  // enough even at full scale: after them no magnitude exceeds 2048, and 2 * 240 * 2048^2 is about
  // 2.01e9, below 2^31.
  for (;;) {
    bool overflow = false;
    // The sum starts from 1, so silence still gives a non-zero r[0] that can be normalised and
    // divided by in g729_levinson.
    sum = dot_chain(1, y, y, 240, overflow);
    if (!overflow) break;
    // Divide by 4, truncating toward zero; the standard shifts, rounding negative samples down.
    if (standard_downscaling) {
      for (w16& v : y) v = shr16(v, 2);
    } else {
      // Truncation maps -7 to -1, where an arithmetic shift would give -2; small negative samples
      // therefore vanish just as positive ones do.
      for (w16& v : y) v = static_cast<w16>(v / 4);
    }
  }
  // One shift, taken from the energy, is applied to every lag, so the ratios r[k] / r[0] on which
  // the recursion depends are kept.
  int norm = norm32(sum);
  sum = shl32(sum, norm);
  dpf_split(sum, r_h[0], r_l[0]);
  // The energy did not saturate, so (Cauchy-Schwarz) no partial sum of a correlation can:
  // plain multiply-adds.
  for (int k = 1; k <= 10; k++) {
    w32 acc = 0;
    for (int j = 0; j < 240 - k; j++) acc += w32(y[j]) * y[j + k];
    sum = shl32(acc * 2, norm);
    dpf_split(sum, r_h[k], r_l[k]);
  }
}

// Lag 0 is left as it is, and lag i is scaled by table entry i - 1. The scaling is done in place
// on the high and low words.
void g729_lag_window(w16* r_h, w16* r_l) {
  for (int i = 1; i <= 10; i++) {
    w32 x = dpf_mul(r_h[i], r_l[i], lag_h[i - 1], lag_l[i - 1]);
    dpf_split(x, r_h[i], r_l[i]);
  }
}

// Levinson-Durbin recursion from windowed autocorrelations to the Q12 filter A. Intermediate
// coefficients are double-precision Q27 values, which leaves room for magnitudes up to 16. It
// expects r[0] normalised, as g729_autocorr leaves it. The accepted filter is also saved in
// s.lpc_prev_a as the fallback for a later frame.
void g729_levinson(g729_state& s, w16 const* Rh, w16 const* Rl, w16* A) {
  w16* old_A = s.lpc_prev_a;
  w16 Ah[11], Al[11], Anh[11], Anl[11];
  w16 hi, lo, Kh, Kl, alp_h, alp_l;
  w32 t0 = dpf_join(Rh[1], Rl[1]);
  // The division works on the magnitude and the sign is restored afterwards, giving the first
  // reflection coefficient -r[1] / r[0].
  w32 t2 = abs32(t0);
  w32 t = dpf_div(t2, Rh[0], Rl[0]);
  if (t0 > 0) t = neg32(t);
  dpf_split(t, Kh, Kl);
  // Going from Q31 to Q27 makes the reflection coefficient usable as the first predictor
  // coefficient.
  t = shr32(t, 4);
  dpf_split(t, Ah[1], Al[1]);
  t = dpf_mul(Kh, Kl, Kh, Kl);
  t = abs32(t);
  // max32 stands for 1.0 in Q31, so this forms 1 - K^2, the factor by which the prediction error
  // shrinks at this order.
  t = sub32(max32, t);
  dpf_split(t, hi, lo);
  t = dpf_mul(Rh[0], Rl[0], hi, lo);
  // The prediction error is kept normalised so that it can serve as a divisor, and alp_exp
  // accumulates the shifts that were applied to it.
  int alp_exp = norm32(t);
  t = shl32(t, alp_exp);
  dpf_split(t, alp_h, alp_l);

  for (int i = 2; i <= 10; i++) {
    t = 0;
    for (int j = 1; j < i; j++) t = add32(t, dpf_mul(Rh[j], Rl[j], Ah[i - j], Al[i - j]));
    // Products of Q31 correlations and Q27 coefficients are in Q27; four bits up brings the sum to
    // the scale of r[i], which is added next.
    t = shl32(t, 4);
    t = add32(t, dpf_join(Rh[i], Rl[i]));
    w32 t1 = abs32(t);
    t2 = dpf_div(t1, alp_h, alp_l);
    if (t > 0) t2 = neg32(t2);
    // The divisor had been scaled up by 2^alp_exp, so the quotient came out too small by that
    // factor and is raised here.
    t2 = shl32(t2, alp_exp);
    dpf_split(t2, Kh, Kl);
    // A magnitude above 32750 / 32768, about 0.9995, is too close to the stability limit. The
    // function returns without touching old_A, so several such frames in a row reuse one filter;
    // straight after a reset that is the flat filter 1, 0, .., 0.
    if (abs16(Kh) > 32750) {  // unstable: keep the last stable filter
      std::memcpy(A, old_A, sizeof(w16) * 11);
      return;
    }
    // The new coefficients go to separate arrays because step j reads both A[j] and A[i - j] of
    // the previous order. At i = 3, j = 1 needs the old A[2] and j = 2 needs the old A[1], so an
    // update in place would mix the orders.
    for (int j = 1; j < i; j++) {
      t = dpf_mul(Kh, Kl, Ah[i - j], Al[i - j]);
      t = add32(t, dpf_join(Ah[j], Al[j]));
      dpf_split(t, Anh[j], Anl[j]);
    }
    t2 = shr32(t2, 4);
    dpf_split(t2, Anh[i], Anl[i]);
    t = dpf_mul(Kh, Kl, Kh, Kl);
    t = abs32(t);
    t = sub32(max32, t);
    dpf_split(t, hi, lo);
    t = dpf_mul(alp_h, alp_l, hi, lo);
    int j = norm32(t);
    t = shl32(t, j);
    dpf_split(t, alp_h, alp_l);
    // The exponent has to grow together with the normalised error, or the next reflection
    // coefficient would be off by a power of two.
    alp_exp += j;
    for (j = 1; j <= i; j++) {
      Ah[j] = Anh[j];
      Al[j] = Anl[j];
    }
  }
  A[0] = 4096;
  // Q27 becomes Q28 and then Q12 by rounding off 16 bits: 1.0 = 2^27 turns into 2^28 and then
  // 4096.
  for (int i = 1; i <= 10; i++) old_A[i] = A[i] = round16(shl32(dpf_join(Ah[i], Al[i]), 1));
  old_A[0] = 4096;
}

// Chebyshev series of a fifth-order polynomial at x, Q11 coefficients: Q24 values with single
// 32 x 16-bit products (hi part times x, plus the unsigned low 16 bits times x).
static w16 chebyshev_q11(w16 x, w16 const* f) {
  // Multiplies a Q24 value by x in Q15 and stays in Q24. With b = 2^24 (1.0) and x = 16384 (0.5),
  // the high part is 256 and 256 * 16384 * 2 = 2^23, which is 0.5. The results are unsigned so
  // that an overflow wraps with defined behaviour.
  auto times_x = [x](uint32_t b) {
    int32_t h = static_cast<int32_t>(b) >> 16;
    uint32_t l = b & 0xffff;
    return static_cast<uint32_t>(h * x) * 2u +
           static_cast<uint32_t>((static_cast<int32_t>(l) * x) >> 15);
  };
  uint32_t b2 = 1u << 24;
  // Starts the recurrence at b1 = 2x + f[1] in Q24. With x = 16384 (0.5) and f[1] = 2048 (1.0),
  // (16384 + 16384) << 10 = 2^25, which is 2.0.
  uint32_t b1 = static_cast<uint32_t>(x + 8 * f[1]) << 10;
  for (int i = 2; i <= 4; i++) {
    // Clenshaw step b0 = 2 x b1 - b2 + f[i]. The shift by 12 enters half of f[i] in Q24, and the
    // doubling outside makes it whole.
    uint32_t b0 = 2 * (times_x(b1) + (static_cast<uint32_t>(f[i]) << 12)) - b2;
    b2 = b1;
    b1 = b0;
  }
  // The closing step is not doubled: x b1 - b2 + f[5] / 2. The saturating shift by 6 then gives
  // Q14 in the high word, and the root search needs just its sign and relative size.
  uint32_t t = times_x(b1) - b2 + (static_cast<uint32_t>(f[5]) << 12);
  return hi16(shl32(static_cast<w32>(t), 6));
}

// The Chebyshev series in double precision, as the standard evaluates it: with Q10 coefficients
// in Q23 (used when the Q11 coefficients overflow), or with Q11 coefficients in Q24 (the
// standard's Q11 evaluator, which this coder replaces by chebyshev_q11; run only to compare).
static w16 chebyshev_dpf(w16 x, w16 const* f, bool q11) {
  // 1.0 as a high word is 256 in Q24 and 128 in Q23. The recurrence is the one in chebyshev_q11,
  // but on split values and saturating operators.
  w16 b2_h = q11 ? 256 : 128, b2_l = 0, b1_h, b1_l, b0_h, b0_l;
  w32 t = mul32(x, q11 ? 512 : 256);
  t = mac32(t, f[1], 4096);
  dpf_split(t, b1_h, b1_l);
  for (int i = 2; i <= 4; i++) {
    t = dpf_mul16(b1_h, b1_l, x);
    t = shl32(t, 1);
    // Multiplying the high word by -32768 and subtracting twice the low word together take away b2
    // at full precision.
    t = mac32(t, b2_h, -32768);
    t = msu32(t, b2_l, 1);
    t = mac32(t, f[i], 4096);
    dpf_split(t, b0_h, b0_l);
    b2_h = b1_h;
    b2_l = b1_l;
    b1_h = b0_h;
    b1_l = b0_l;
  }
  t = dpf_mul16(b1_h, b1_l, x);
  t = mac32(t, b2_h, -32768);
  t = msu32(t, b2_l, 1);
  t = mac32(t, f[5], 2048);
  // Q24 needs six bits and Q23 seven to reach Q30, so both coefficient scales return a Q14 value.
  t = shl32(t, q11 ? 6 : 7);
  return hi16(t);
}

// Splits A(z) into its sum and difference polynomials, with their trivial roots divided out, and
// finds the ten remaining roots on the cosine axis by a grid search. On failure the caller's
// old_lsp is returned instead, so lsp is filled in either case.
void g729_lp_to_lsp(w16 const* a, w16* lsp, w16 const* old_lsp, bool standard_chebyshev) {
  w16 f1[6], f2[6];
  bool ovf = false;
  f1[0] = f2[0] = 2048;
  for (int i = 0; i < 5; i++) {
    // Formed in 64 bits and tested against the 32- and 16-bit ranges.
    int64_t s = 2 * int64_t(a[i + 1]) * 16384 + 2 * int64_t(a[10 - i]) * 16384;
    // Q12 coefficients times 2^15, then shifted down by 16, come out in Q11. For a[1] = -8192
    // (-2.0) and a[10] = 1024 (0.25) the sum is -3584, or -1.75; less f1[0] = 2048 this gives
    // f1[1] = -5632, or -2.75.
    int64_t d = 2 * int64_t(a[i + 1]) * 16384 - 2 * int64_t(a[10 - i]) * 16384;
    if (s > max32 || s < min32 || d > max32 || d < min32) ovf = true;
    int64_t x1 = (sat32(s) >> 16) - int64_t(f1[i]);
    int64_t x2 = (sat32(d) >> 16) + int64_t(f2[i]);
    if (x1 > 32767 || x1 < -32768 || x2 > 32767 || x2 < -32768) ovf = true;
    // The values must be clamped to be stored, but once ovf is set they are discarded and both
    // polynomials are rebuilt below.
    f1[i + 1] = sat16(static_cast<w32>(x1));
    f2[i + 1] = sat16(static_cast<w32>(x2));
  }
  if (ovf) {
    // The fallback uses Q10, one bit fewer than the normal path, so 1.0 is 1024 and the Q12 sums
    // are divided by 4. The evaluator has to match, which is why the lambda below tests ovf first.
    f1[0] = f2[0] = 1024;
    for (int i = 0; i < 5; i++) {
      int s = a[i + 1] + a[10 - i], d = a[i + 1] - a[10 - i];
      f1[i + 1] = sub16(static_cast<w16>(s / 4), f1[i]);
      f2[i + 1] = add16(static_cast<w16>(d / 4), f2[i]);
    }
  }
  auto cheb = [ovf, standard_chebyshev](w16 x, w16 const* f) {
    if (ovf || standard_chebyshev) return chebyshev_dpf(x, f, !ovf);
    return chebyshev_q11(x, f);
  };
  // nf counts the roots found and ip tells which polynomial is searched. The roots of the two
  // interlace for a stable filter, so the search alternates between them along a single pass over
  // the grid.
  int nf = 0, ip = 0;
  w16 const* coef = f1;
  w16 xlow = grid[0], ylow = cheb(xlow, coef), xhigh, yhigh;
  int j = 0;
  // j reaches 50, so the grid needs 51 points. Finding a root does not use up a grid step.
  while (nf < 10 && j < 50) {
    j++;
    xhigh = xlow;
    yhigh = ylow;
    xlow = grid[j];
    ylow = cheb(xlow, coef);
    // A product that is zero or negative means a sign change or a root exactly on an end point.
    if (mul32(ylow, yhigh) <= 0) {
      // Two halvings narrow the bracket to a quarter of a grid step before the interpolation.
      for (int i = 0; i < 2; i++) {
        // Each end is halved before the addition so that the sum cannot overflow 16 bits.
        w16 xmid = add16(shr16(xlow, 1), shr16(xhigh, 1));
        w16 ymid = cheb(xmid, coef);
        if (mul32(ylow, ymid) <= 0) {
          yhigh = ymid;
          xhigh = xmid;
        } else {
          ylow = ymid;
          xlow = xmid;
        }
      }
      w16 x = sub16(xhigh, xlow), y = sub16(yhigh, ylow), xint;
      // Equal values at both ends would make the slope division below a division by zero.
      if (y == 0) {
        xint = xlow;
      } else {
        // Linear interpolation, xint = xlow - ylow * x / y, with the quotient built from a
        // normalised reciprocal of |y|. For x = 100, y = 1000 and ylow = -500: e = 5, y becomes
        // 32000, its reciprocal 16776, the quotient 102 (about 0.1 in Q10), and ylow times that is
        // -50, so the root lies at xlow + 50, the middle of the bracket.
        w16 sign = y;
        y = abs16(y);
        int e = norm16(y);
        y = shl16(y, e);
        y = div16(16383, y);
        w32 t = mul32(x, y);
        t = shr32(t, 20 - e);
        y = lo16(t);
        if (sign < 0) y = neg16(y);
        t = mul32(ylow, y);
        t = shr32(t, 11);
        xint = sub16(xlow, lo16(t));
      }
      lsp[nf++] = xint;
      // The search resumes from the root itself with the other polynomial, so ylow has to be
      // evaluated anew there. Otherwise the next sign test would compare values of two different
      // functions.
      xlow = xint;
      ip ^= 1;
      coef = ip ? f2 : f1;
      ylow = cheb(xlow, coef);
    }
  }
  // A partial set is of no use: if fewer than ten roots turned up, the ones already written are
  // overwritten too.
  if (nf < 10) std::memcpy(lsp, old_lsp, sizeof(w16) * 10);
}

// ---------------------------------------------------------------------------------------------
// LSP quantisation.

static void g729_lsp_to_lsf(w16 const* lsp, w16* lsf) {
  // ind is carried over from one LSP to the next. Going from the last LSP to the first their
  // values rise, so the table position just moves down and one pass serves all ten.
  int ind = 63;
  for (int i = 9; i >= 0; i--) {
    while (table2[ind] < lsp[i]) {
      ind--;
      if (ind <= 0) break;
    }
    w16 offset = sub16(lsp[i], table2[ind]);
    w32 t = mul32(slope_acos[ind], offset);
    // The table index supplies the upper bits and the slope the rest. Index 32 with zero offset
    // gives 32 << 9 = 16384, and multiplying by 25736 yields 12868, which is pi/2 in Q13.
    w16 freq = add16(shl16(static_cast<w16>(ind), 9), lo16(shr32(t, 12)));
    lsf[i] = mul16(freq, 25736);
  }
}

// Weights LSF errors by how close the neighbours are. A gap of at least about 1 rad gets weight
// 1.0; closer neighbours, which mark a spectral peak, get more.
static void lsf_weights(w16 const* flsp, w16* w) {
  w16 buf[10];
  buf[0] = sub16(flsp[1], 9221);
  for (int i = 1; i < 9; i++) buf[i] = sub16(sub16(flsp[i + 1], flsp[i - 1]), 8192);
  buf[9] = sub16(15485, flsp[8]);
  for (int i = 0; i < 10; i++) {
    if (buf[i] > 0) {
      w[i] = 2048;
    } else {
      // Computes 1 + 10 d^2 in Q11, where d is the shortfall of the gap in Q13. For d = -4096
      // (-0.5), t is first 2048, then 5120, and the weight is 7168, or 3.5.
      w16 t = hi16(shl32(mul32(buf[i], buf[i]), 2));
      t = hi16(shl32(mul32(t, 20480), 2));
      w[i] = add16(t, 2048);
    }
  }
  // The two middle weights are raised by a factor of 1.2.
  w[4] = hi16(shl32(mul32(w[4], 19661), 1));
  w[5] = hi16(shl32(mul32(w[5], 19661), 1));
  w16 m = 0;
  for (int i = 0; i < 10; i++)
    if (w[i] > m) m = w[i];
  // A common shift to full 16-bit range keeps precision in the products below. Both predictor
  // modes are judged with the same weights, so the scale does not affect the choice.
  int sft = norm16(m);
  for (int i = 0; i < 10; i++) w[i] = shl16(w[i], sft);
}

// Tries both predictor modes through the full two-stage search and keeps the one with the smaller
// weighted error. The predictor history is just read until the winner is known.
void g729_lsp_quantise(g729_state& s, w16 const* lsp, w16* lsp_q, w16* ana) {
  w16(*hist)[10] = s.enc_lsf_hist;
  w16 lsf[10], w[10];
  g729_lsp_to_lsf(lsp, lsf);
  lsf_weights(lsf, w);
  int cand[2], idx1[2], idx2[2];
  w32 dist[2];
  for (int mode = 0; mode < 2; mode++) {
    w16 rbuf[10], buf[10];
    for (int j = 0; j < 10; j++) {
      // Subtracts what the four past vectors predict for this mode and undoes the predictor's
      // remaining gain, so that the codebooks are searched for the residual. The shift by 3 treats
      // fg_sum_inv as Q12.
      w32 L = to_hi32(lsf[j]);
      for (int k = 0; k < 4; k++) L = msu32(L, hist[k][j], fg[mode][k][j]);
      w16 t = hi16(L);
      rbuf[j] = hi16(shl32(mul32(t, fg_sum_inv[mode][j]), 3));
    }
    // First stage. Every term is non-negative, so the saturating sum is the plain sum capped
    // at the 32-bit maximum. The codebook holds frequencies in [0, 2^15), so the differences
    // cannot saturate unless the target itself leaves that range.
    int c = 0;
    // With the strict comparison below, the lowest index wins a tie, and if every distance is
    // capped at the maximum, entry 0 stays chosen.
    w32 dmin = max32;
    bool in_range = true;
    for (int j = 0; j < 10; j++) in_range &= rbuf[j] >= 0;
    // The 128 distances side by side, column by column. Doubles hold these integer sums
    // exactly (they stay far below 2^53) and vectorise where 64-bit integers would not.
    double dist1[128] = {};
    if (in_range) {
      // A copy of the first-stage codebook turned to column order, built once on the first call
      // and then shared by both modes and by later frames.
      static auto const columns = [] {
        std::array<std::array<double, 128>, 10> t{};
        for (int i = 0; i < 128; i++)
          for (int j = 0; j < 10; j++) t[j][i] = lspcb1[i][j];
        return t;
      }();
      for (int j = 0; j < 10; j++) {
        double const r = rbuf[j];
        for (int i = 0; i < 128; i++) {
          double t = r - columns[j][i];
          dist1[i] += t * t;
        }
      }
    }
    for (int i = 0; i < 128; i++) {
      int64_t sum = 0;
      if (in_range) {
        sum = 2 * static_cast<int64_t>(dist1[i]);
      } else {
        // With a negative target the difference may leave 16 bits, so it is clamped per term here,
        // which the column loop does not do.
        for (int j = 0; j < 10; j++) {
          int32_t t = sat16(int32_t(rbuf[j]) - lspcb1[i][j]);
          sum += 2 * int64_t(t * t);
        }
      }
      w32 d = sum > max32 ? max32 : static_cast<w32>(sum);
      if (d < dmin) {
        dmin = d;
        c = i;
      }
    }
    cand[mode] = c;
    // Second stage, lower and upper halves.
    for (int half = 0; half < 2; half++) {
      int from = half * 5;
      w16 e[5];
      // The second stage codes what the chosen first-stage row leaves over, five coefficients at a
      // time.
      for (int j = 0; j < 5; j++) e[j] = sub16(rbuf[from + j], lspcb1[c][from + j]);
      int best = 0;
      dmin = max32;
      // The second-stage rows stay within +-4096, so differences from a residual inside
      // +-28000 cannot saturate; mul16(w, t) cannot either, as 0 <= w < 2^15.
      bool plain = true;
      for (int j = 0; j < 5; j++) plain &= e[j] > -28000 && e[j] < 28000;
      for (int k = 0; k < 32; k++) {
        // mul16(w, t) has the sign of t (w >= 0): the terms are non-negative, as above.
        int64_t sum = 0;
        if (plain) {
          for (int j = 0; j < 5; j++) {
            w32 t = w32(e[j]) - lspcb2[k][from + j];
            // The arithmetic shift rounds toward minus infinity just as mul16 does, so both
            // branches give equal sums when nothing saturates.
            sum += int64_t(((w[from + j] * t) >> 15) * t);
          }
          sum *= 2;
        } else {
          for (int j = 0; j < 5; j++) {
            w16 t = sub16(e[j], lspcb2[k][from + j]);
            sum += 2 * int64_t(w32(mul16(w[from + j], t)) * t);
          }
        }
        w32 d = sum > max32 ? max32 : static_cast<w32>(sum);
        if (d < dmin) {
          dmin = d;
          best = k;
        }
      }
      (half == 0 ? idx1 : idx2)[mode] = best;
      for (int j = from; j < from + 5; j++) buf[j] = add16(lspcb1[c][j], lspcb2[best][j]);
      // The upper pass starts at j = 5 and so compares buf[4] with buf[5] across the seam. It
      // relies on the lower half being finished, which is why the halves run in this order.
      lsf_rearrange(buf, half == 0 ? 1 : 5, half == 0 ? 5 : 10, 10);
    }
    lsf_rearrange(buf, 1, 10, 5);
    w32 d = 0;
    for (int j = 0; j < 10; j++) {
      // The error is in the predictor's residual domain; multiplying by fg_sum brings it back to
      // LSF terms. Without that the distances of the two modes could not be compared.
      w16 t = mul16(sub16(buf[j], rbuf[j]), fg_sum[mode][j]);
      w16 t2 = hi16(shl32(mul32(w[j], t), 4));
      d = mac32(d, t2, t);
    }
    dist[mode] = d;
  }
  // Mode 0 wins a tie.
  int mode = sub32(dist[1], dist[0]) < 0 ? 1 : 0;
  // Eight and ten bits, matching the first two packed fields: mode 1 with row 5 gives 133, and
  // halves 3 and 7 give 3 * 32 + 7 = 103.
  ana[0] = static_cast<w16>((mode << 7) | cand[mode]);
  ana[1] = static_cast<w16>((idx1[mode] << 5) | idx2[mode]);
  w16 lsf_q[10];
  // Rebuilds the vector from the indexes by the decoder's own step instead of reusing buf, and
  // moves the history on once, for the chosen mode.
  lsf_from_indexes(mode, cand[mode], idx1[mode], idx2[mode], hist, lsf_q);
  g729_lsf_to_lsp(lsf_q, lsp_q);
}

// ---------------------------------------------------------------------------------------------
// Pitch.

static w32 g729_dot40(w16 const* x, w16 const* y) { return dot_chain(0, x, y, 40); }

// Correlation of the target with the impulse response, scaled to about 13 bits.
static void g729_correlate_target(w16 const* h, w16 const* x, w16* d) {
  // Backward filtering, d[i] = sum of x[i + j] h[j]. Afterwards the correlation of the target with
  // a filtered vector is a plain dot product of d with the unfiltered one, which spares both the
  // pitch and the pulse search a filtering per candidate.
  w32 y32[40], m = 0;
  int64_t hsum = 0;
  int xpeak = 0;
  for (int i = 0; i < 40; i++) {
    hsum += h[i] < 0 ? -int64_t(h[i]) : h[i];
    xpeak = std::max(xpeak, x[i] < 0 ? -int(x[i]) : int(x[i]));
  }
  // When the largest sample times the sum of |h| fits, no partial sum can saturate.
  bool plain = 2 * int64_t(xpeak) * hsum <= max32;
  // The target padded with zeros, so that every sum runs over 40 products and vectorises.
  w16 padded[80] = {};
  std::memcpy(padded, x, sizeof(w16) * 40);
  for (int i = 0; i < 40; i++) {
    w32 s;
    if (plain) {
      s = 0;
      for (int j = 0; j < 40; j++) s += w32(padded[i + j]) * h[j];
      s *= 2;
    } else {
      s = mac_chain(0, 40 - i, [&](int j) { return mul32(x[i + j], h[j]); });
    }
    y32[i] = s;
    s = abs32(s);
    if (s > m) m = s;
  }
  // The peak is brought to 13 bits: for m = 2^24 the norm is 6 and the shift 12, leaving 4096.
  // Magnitudes thus stay within 8192, so the sum of four, as search_pulses forms it, just reaches
  // the 16-bit limit. The cap at 16 keeps very weak targets from being shifted up.
  int j = norm32(m);
  if (j > 16) j = 16;
  j = 18 - j;
  for (int i = 0; i < 40; i++) d[i] = lo16(shr32(y32[i], j));
}

// Finds the best lag in three ranges, 20..39, 40..79 and 80..143, then lets the shorter ones win
// when a longer one looks like their multiple. Working on every second product halves the cost.
int open_loop_pitch(w16 const* w) {
  // w points at the frame; 143 past samples precede it.
  w16 scaled[223];
  // The offset lets s take the same negative indexes as w, down to -143.
  w16* s = scaled + 143;
  bool overflow = false;
  w32 sum = mac_chain(
      0, 112,
      [&](int k) {
        // Runs over the odd-numbered samples from -143 to 79, so the level is judged from half of
        // the buffer.
        int i = -143 + 2 * k;
        return mul32(w[i], w[i]);
      },
      overflow);
  if (overflow) {
    for (int i = -143; i < 80; i++) s[i] = shr16(w[i], 3);
  } else if (sub32(sum, 1048576) < 0) {
    // A weak signal is raised by 8 and an overflowing one lowered by 8. The scale cancels in the
    // comparison of lags, since every lag sees the same scaled buffer.
    for (int i = -143; i < 80; i++) s[i] = shl16(w[i], 3);
  } else {
    for (int i = -143; i < 80; i++) s[i] = w[i];
  }
  // Every second sample of the frame, and of the past at each parity, side by side.
  w16 even[40], past[2][111];
  for (int k = 0; k < 40; k++) even[k] = s[2 * k];
  for (int k = 0; k < 111; k++) {
    past[0][k] = s[-142 + 2 * k];  // the even samples from -142, read by even lags
    past[1][k] = s[-143 + 2 * k];  // the odd ones from -143, read by odd lags
  }
  // Each of the sums below has a magnitude of at most 2 sum s^2 over the whole buffer
  // (2|ab| <= a^2 + b^2, and a sum meets each sample at most twice): when that fits, no partial
  // sum can saturate and they are plain multiply-adds.
  int64_t energy = 0;
  for (int i = -143; i < 80; i++) energy += int32_t(s[i]) * s[i];
  bool const plain = 2 * energy < max32;
  // For t = 21, q starts at past[1][61], which is s[-21]. Lag 143 starts at past[1][0], the oldest
  // sample held, so a longer lag would read outside the array.
  auto corr = [&](int t) {
    // s[2k - t] for k = 0..39
    w16 const* q = (t & 1) ? past[1] + (143 - t) / 2 : past[0] + (142 - t) / 2;
    if (plain) {
      w32 sum = 0;
      for (int k = 0; k < 40; k++) sum += w32(even[k]) * q[k];
      return sum * 2;
    }
    return mac_chain(0, 40, [&](int k) { return mul32(even[k], q[k]); });
  };
  // Divides a range's peak correlation by the root of the energy at that lag, which makes the
  // three peaks comparable. Starting at 1 keeps the energy non-zero for silence.
  auto normalise = [&](w32 max, int t) {
    w32 e = mac_chain(1, 40, [&](int k) { return mul32(s[2 * k - t], s[2 * k - t]); });
    e = g729_inv_sqrt(e);
    w16 mh, ml, eh, el;
    dpf_split(max, mh, ml);
    dpf_split(e, eh, el);
    return lo16(dpf_mul(mh, ml, eh, el));
  };
  w32 max = min32;
  int T1 = 20, T2 = 40, T3 = 80;
  for (int i = 20; i < 40; i++) {
    w32 c = corr(i);
    // The strict test keeps the smaller lag on a tie.
    if (sub32(c, max) > 0) {
      max = c;
      T1 = i;
    }
  }
  w16 max1 = normalise(max, T1);
  max = min32;
  for (int i = 40; i < 80; i++) {
    w32 c = corr(i);
    if (sub32(c, max) > 0) {
      max = c;
      T2 = i;
    }
  }
  w16 max2 = normalise(max, T2);
  max = min32;
  // The long range is scanned at even lags, and the two odd neighbours of the best one are tried
  // afterwards. T3 can therefore end up between 79 and 143.
  for (int i = 80; i < 143; i += 2) {
    w32 c = corr(i);
    if (sub32(c, max) > 0) {
      max = c;
      T3 = i;
    }
  }
  // i keeps the even lag, so both neighbours are taken around it even when the first of them has
  // already replaced T3.
  int i = T3;
  w32 c = corr(i + 1);
  if (sub32(c, max) > 0) {
    max = c;
    T3 = i + 1;
  }
  c = corr(i - 1);
  if (sub32(c, max) > 0) {
    max = c;
    T3 = i - 1;
  }
  w16 max3 = normalise(max, T3);

  // Tests whether T3 is near twice T2, then, by adding T2 once more, near three times T2. With T2
  // = 45, T3 = 92 gives -2 in the first test, and T3 = 137 gives -47 and then -2 in the second. A
  // match adds a quarter of the longer lag's score.
  w16 d = sub16(shl16(static_cast<w16>(T2), 1), static_cast<w16>(T3));
  if (abs16(d) < 5) max2 = add16(max2, shr16(max3, 2));
  d = add16(d, static_cast<w16>(T2));
  if (abs16(d) < 7) max2 = add16(max2, shr16(max3, 2));
  d = sub16(shl16(static_cast<w16>(T1), 1), static_cast<w16>(T2));
  // The same test between T1 and T2, with a bonus of 0.2. max2 may already contain its own bonus,
  // so a chain of multiples can favour the shortest lag.
  if (abs16(d) < 5) max1 = add16(max1, mul16(max2, 6554));
  d = add16(d, static_cast<w16>(T1));
  if (abs16(d) < 7) max1 = add16(max1, mul16(max2, 6554));
  // Strict comparisons again leave the shorter lag in place on equal scores.
  if (max1 < max2) {
    max1 = max2;
    T1 = T2;
  }
  if (max1 < max3) T1 = T3;
  return T1;
}

static int g729_pitch_search(w16* exc, w16 const* xn, w16 const* h, int t0_min, int t0_max,
                             bool first, int& frac) {
  // Refines the lag against the target and leaves the chosen adaptive-codebook vector in
  // exc[0..39].
  w16 dn[40], tmp[40];
  g729_correlate_target(h, xn, dn);
  w32 max = min32;
  int t0 = t0_min;
  for (int t = t0_min; t <= t0_max; t++) {
    // For lags under 40 the window runs into exc[0] and beyond, which at this point still holds
    // the LP residual that g729_encode put there. The scan must therefore finish before the first
    // call of g729_adaptive_vector overwrites it.
    w32 c = g729_dot40(dn, exc - t);
    if (sub32(c, max) > 0) {
      max = c;
      t0 = t;
    }
  }
  g729_adaptive_vector(exc, t0, 0, 40);
  // The reference is measured again on the vector actually built, so that the fractions are
  // compared with it on equal terms.
  max = g729_dot40(dn, exc);
  frac = 0;
  // Subframe 1 has no codes for fractions above lag 85, so the search for them is skipped there.
  if (first && t0 > 84) return t0;
  // The candidates are built in place, so the best one so far is saved and copied back if the last
  // one tried does not win.
  std::memcpy(tmp, exc, sizeof tmp);
  g729_adaptive_vector(exc, t0, -1, 40);
  w32 c = g729_dot40(dn, exc);
  if (sub32(c, max) > 0) {
    max = c;
    frac = -1;
    std::memcpy(tmp, exc, sizeof tmp);
  }
  g729_adaptive_vector(exc, t0, 1, 40);
  c = g729_dot40(dn, exc);
  if (sub32(c, max) > 0) {
    frac = 1;
  } else {
    std::memcpy(exc, tmp, sizeof tmp);
  }
  return t0;
}

// Turns lag and fraction into the transmitted index. For subframe 1 it also sets t0_min and t0_max
// for the search of subframe 2, so it must be called between the two searches.
int g729_encode_lag(int t0, int frac, int& t0_min, int& t0_max, bool first) {
  // With ten lags this spans 1 to 30 and fits five bits: t0 = 50, t0_min = 47 and frac = -1 give
  // 10. t0_min must still be the value used in the search.
  if (!first) return 3 * (t0 - t0_min) + 2 + frac;
  // The two formulas join without overlap: lag 85 with frac 0 gives 197 and lag 86 gives 198. The
  // top lag 143 gives 255, the largest eight-bit value.
  int index = t0 <= 85 ? 3 * t0 - 58 + frac : t0 + 112;
  t0_min = t0 - 5;
  if (t0_min < 20) t0_min = 20;
  t0_max = t0_min + 9;
  // The window is moved rather than cut, so it keeps its ten lags: t0 = 141 first gives 136..145
  // and then 134..143.
  if (t0_max > 143) {
    t0_max = 143;
    t0_min = 134;
  }
  return index;
}

int g729_pitch_parity(int index) {
  // Covers bits 2 to 7 of the index; the two lowest are left out because the loop shifts before it
  // reads. For 197 (11000101) three of those bits are set, the sum is 4 and the parity is 0.
  int t = index >> 1, sum = 1;
  for (int i = 0; i < 6; i++) {
    t >>= 1;
    sum += t & 1;
  }
  return sum & 1;
}

static w16 g729_pitch_gain(w16 const* xn, w16 const* y1, w16* g_coeff) {
  w16 scaled[40];
  // A quarter-scale copy of y1 for use when a sum at full scale overflows.
  for (int i = 0; i < 40; i++) scaled[i] = shr16(y1[i], 2);
  bool overflow = false;
  w32 s = dot_chain(1, y1, y1, 40, overflow);
  int exp_yy, exp_xy;
  w16 yy, xy;
  if (!overflow) {
    exp_yy = norm32(s);
    yy = round16(shl32(s, exp_yy));
  } else {
    s = dot_chain(1, scaled, scaled, 40);
    exp_yy = norm32(s);
    yy = round16(shl32(s, exp_yy));
    // The copy is 1/4 in amplitude and so 1/16 in energy, which costs four in the exponent; in the
    // cross term just one factor is scaled, hence the two below.
    exp_yy -= 4;
  }
  overflow = false;
  s = dot_chain(0, xn, y1, 40, overflow);
  if (!overflow) {
    exp_xy = norm32(s);
    xy = round16(shl32(s, exp_xy));
  } else {
    s = dot_chain(0, xn, scaled, 40);
    exp_xy = norm32(s);
    xy = round16(shl32(s, exp_xy));
    exp_xy -= 2;
  }
  // The mantissas and exponents outlive the gain itself: g729_encode hands them on to the gain
  // quantiser, so they are stored even when the gain turns out to be zero.
  g_coeff[0] = yy;
  g_coeff[1] = static_cast<w16>(15 - exp_yy);
  g_coeff[2] = xy;
  g_coeff[3] = static_cast<w16>(15 - exp_xy);
  if (xy <= 0) {
    g_coeff[3] = -15;
    return 0;
  }
  // yy is at least 16384 after normalising and xy / 2 at most 16383, so the fraction stays below
  // 1. Equal mantissas and exponents give 16384, which is 1.0 in Q14; the cap 19661 is 1.2.
  w16 gain = div16(shr16(xy, 1), yy);
  gain = shr16(gain, exp_xy - exp_yy);
  return gain > 19661 ? 19661 : gain;
}

// Taming: whether the excitation error could grow with this lag, and its update.
static void g729_taming_init(g729_state& s) {
  // 16384 is 1.0 in Q14, the same unit of fresh error that g729_taming_update adds per step.
  for (w32& e : s.taming_err) e = 16384;
}

static bool g729_taming_test(g729_state const& s, int t0, int frac) {
  w32 const* err = s.taming_err;
  // A positive fraction reaches one sample further back. With lag 143 this makes tab_zone be read
  // up to index 152.
  int t1 = frac > 0 ? t0 + 1 : t0;
  int i = t1 - 50;
  if (i < 0) i = 0;
  int zone1 = tab_zone[i], zone2 = tab_zone[t1 + 8];
  w32 m = -1;
  // Takes the worst error estimate among the zones that the interpolated vector can draw on.
  for (i = zone2; i >= zone1; i--)
    if (sub32(err[i], m) > 0) m = err[i];
  return sub32(m, 983040000) > 0;
}

static void g729_taming_update(g729_state& s, w16 gain_pit, int t0) {
  w32* err = s.taming_err;
  w32 worst = -1;
  // One pass through the pitch loop: new error = 1 + gain * old error in Q14. With gain 1.0 and an
  // old error of 1.0 the result is 32768, or 2.0. The step also records the largest result.
  auto step = [&](w32 e) {
    w16 hi, lo;
    dpf_split(e, hi, lo);
    w32 t = shl32(dpf_mul16(hi, lo, gain_pit), 1);
    t = add32(0x4000, t);
    if (sub32(t, worst) > 0) worst = t;
    return t;
  };
  int n = t0 - 40;
  if (n < 0) {
    // With a lag under 40 the vector repeats inside the subframe, so the newest error passes
    // through the gain twice.
    step(step(err[0]));
  } else {
    int zone1 = tab_zone[n], zone2 = tab_zone[t0 - 1];
    for (int i = zone1; i <= zone2; i++) step(err[i]);
  }
  // Shifted from the oldest end so that no entry is lost, and err[0] is written last because the
  // steps above still read it.
  for (int i = 3; i >= 1; i--) err[i] = err[i - 1];
  err[0] = worst;
}

// ---------------------------------------------------------------------------------------------
// Algebraic codebook: 4 pulses on 40 positions, Annex A depth-first search.

namespace {

// rr layout: diagonals rr_ii[track][8], cross terms x[a][b][8][8] (row: the first track).
struct cor_matrix {
  w16 diag[5][8];
  w16 cross[5][5][8][8];  // only [a][b] with a < b and (a, b) != (3, 4)
};

void impulse_correlations(w16 const* H, cor_matrix& rr) {
  w16 h[40];
  w32 cor = dot_chain(0, H, H, 40);
  // Close to overflow h is halved. Otherwise it is raised by half the free bits, since shifting h
  // by k raises its energy by 2k: five free bits allow a shift of 2.
  if (hi16(cor) > 32000) {
    for (int i = 0; i < 40; i++) h[i] = shr16(H[i], 1);
  } else {
    int k = norm32(cor) >> 1;
    for (int i = 0; i < 40; i++) h[i] = shl16(H[i], k);
  }
  // Running correlations: r(a, b) = sum over m = 0..39 - max(a, b) of h[m] h[m + |a - b|],
  // the prefix sums of each lag d, p[n][d] after the terms m = 0..n. All 40 lags advance
  // together, one term each per step (a lag past the end adds the zeros after h), so that the
  // 40 sums are one vector loop instead of 40 chains. h is scaled so that no partial sum
  // leaves 32 bits.
  w16 hz[80] = {};
  std::memcpy(hz, h, sizeof h);
  w16 p[40][40];
  w32 sums[40] = {};
  for (int m = 0; m < 40; m++) {
    w32 hm = h[m];
    for (int d = 0; d < 40; d++) {
      sums[d] += 2 * hm * hz[m + d];
      p[m][d] = hi16(sums[d]);
    }
  }
  // For a = 3 and b = 10 the lag is 7 and the top index 29, so the value covers h[0..29] times
  // h[7..36], all of the response that falls inside the subframe.
  auto r = [&](int a, int b) {
    int d = a > b ? a - b : b - a, top = 39 - (a > b ? a : b);
    return p[top][d];
  };
  for (int t = 0; t < 5; t++)
    for (int i = 0; i < 8; i++) rr.diag[t][i] = r(5 * i + t, 5 * i + t);
  for (int a = 0; a < 5; a++)
    for (int b = a + 1; b < 5; b++) {
      if (a == 3 && b == 4) continue;
      for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) rr.cross[a][b][i][j] = r(5 * i + a, 5 * j + b);
    }
}

}  // namespace

// Picks four signed pulses that maximise correlation squared over energy. Signs are fixed
// beforehand from dn, so just positions are searched. It overwrites dn with magnitudes and
// rr.cross with signed values, and returns the 13-bit position index.
static int search_pulses(w16* dn, cor_matrix& rr, w16 const* h, w16* cod, w16* y, int& signs) {
  w16 sign_dn[40], sign_dn_inv[40];
  for (int i = 0; i < 40; i++) {
    if (dn[i] >= 0) {
      sign_dn[i] = 32767;
      sign_dn_inv[i] = -32768;
    } else {
      sign_dn[i] = -32768;
      sign_dn_inv[i] = 32767;
      dn[i] = neg16(dn[i]);
    }
  }
  for (int a = 0; a < 5; a++)
    for (int b = a + 1; b < 5; b++) {
      if (a == 3 && b == 4) continue;
      for (int i = 0; i < 8; i++) {
        // Folds the product of both pulse signs into the cross term. From here on the search can
        // add correlations and energies as if every pulse were positive.
        w16 const* psign = sign_dn[5 * i + a] < 0 ? sign_dn_inv : sign_dn;
        for (int j = 0; j < 8; j++)
          rr.cross[a][b][i][j] = mul16(rr.cross[a][b][i][j], psign[5 * j + b]);
      }
    }
  // The energy counts diagonal terms once and cross terms twice, so a cross weight is twice the
  // diagonal one. Phase A uses 1/4 and 1/2, and phase B, which scales the phase A energy by
  // another quarter, uses 1/16 and 1/8.
  constexpr w16 q2 = 16384, q4 = 8192, q8 = 4096, q16 = 2048;
  auto C = [&](int a, int b, int i, int j) { return rr.cross[a][b][i][j]; };
  // Ratios are compared by cross-multiplying, sq * alpk > psk * alp, which avoids a division.
  // Starting at -1 over 1 lets the first candidate with positive energy win.
  w16 psk = -1, alpk = 1;
  int ip0 = 0, ip1 = 1, ip2 = 2, ip3 = 3;
  for (int track = 3; track < 5; track++) {
    // Search 3, phase A: track 2 and track 3/4.
    w16 sq = -1, alp = 1, ps = 0;
    int ix = 0, iy = 0, prev_i0 = -1, i0 = 0;
    // Tries the largest and then the second largest correlation on track 2 as the first pulse.
    // prev_i0 excludes the first choice in round two, and since dn is now non-negative, max = -1
    // makes sure a position is found.
    for (int n = 0; n < 2; n++) {
      w16 max = -1;
      for (int j = 2; j < 40; j += 5)
        if (dn[j] > max && prev_i0 != j) {
          max = dn[j];
          i0 = j;
        }
      prev_i0 = i0;
      int j0 = i0 / 5;
      w16 ps1 = dn[i0];
      w32 alp1 = mul32(rr.diag[2][j0], q4);
      for (int k = 0; k < 8; k++) {
        int i1 = track + 5 * k;
        w16 ps2 = add16(ps1, dn[i1]);
        w32 alp2 = mac32(alp1, C(2, track, j0, k), q2);
        alp2 = mac32(alp2, rr.diag[track][k], q4);
        w16 sq2 = mul16(ps2, ps2);
        w16 alp16 = round16(alp2);
        if (msu32(mul32(alp, sq2), sq, alp16) > 0) {
          sq = sq2;
          ps = ps2;
          alp = alp16;
          ix = i0;
          iy = i1;
        }
      }
    }
    i0 = ix;
    int i1 = iy, j0 = i0 / 5, j1 = i1 / 5;
    // Phase B: tracks 0 and 1.
    w16 ps0 = ps;
    w32 alp0 = mul32(alp, q4);
    sq = -1;
    alp = 1;
    w16 vec[8];
    for (int k = 0; k < 8; k++) {
      // The part of the energy that depends only on the track 1 pulse and the two fixed ones is
      // computed ahead, outside the 64-pair loop. Its weights are doubled here because the loop
      // halves the value again.
      w32 s = mul32(C(1, 2, k, j0), q4);
      s = mac32(s, C(1, track, k, j1), q4);
      s = mac32(s, rr.diag[1][k], q8);
      vec[k] = round16(s);
    }
    for (int k2 = 0; k2 < 8; k2++) {
      int i2 = 5 * k2;
      w16 ps1 = add16(ps0, dn[i2]);
      w32 alp1 = mac32(alp0, C(0, 2, k2, j0), q8);
      alp1 = mac32(alp1, C(0, track, k2, j1), q8);
      alp1 = mac32(alp1, rr.diag[0][k2], q16);
      for (int k3 = 0; k3 < 8; k3++) {
        int i3 = 5 * k3 + 1;
        w16 ps2 = add16(ps1, dn[i3]);
        w32 alp2 = mac32(alp1, C(0, 1, k2, k3), q8);
        alp2 = mac32(alp2, vec[k3], q2);
        w16 sq2 = mul16(ps2, ps2);
        w16 alp16 = round16(alp2);
        if (msu32(mul32(alp, sq2), sq, alp16) > 0) {
          sq = sq2;
          alp = alp16;
          ix = i2;
          iy = i3;
        }
      }
    }
    if (msu32(mul32(alpk, sq), psk, alp) > 0) {
      psk = sq;
      alpk = alp;
      ip2 = i0;
      ip3 = i1;
      ip0 = ix;
      ip1 = iy;
    }

    // Search 4, phase A: track 3/4 and track 0.
    sq = -1;
    alp = 1;
    prev_i0 = -1;
    for (int n = 0; n < 2; n++) {
      w16 max = -1;
      for (int j = track; j < 40; j += 5)
        if (dn[j] > max && prev_i0 != j) {
          max = dn[j];
          i0 = j;
        }
      prev_i0 = i0;
      int jj = i0 / 5;
      w16 ps1 = dn[i0];
      w32 alp1 = mul32(rr.diag[track][jj], q4);
      for (int k = 0; k < 8; k++) {
        int ii1 = 5 * k;
        w16 ps2 = add16(ps1, dn[ii1]);
        // The lower track number has to come first, as rr.cross is filled just for a < b; hence
        // the swapped row and column here.
        w32 alp2 = mac32(alp1, C(0, track, k, jj), q2);
        alp2 = mac32(alp2, rr.diag[0][k], q4);
        w16 sq2 = mul16(ps2, ps2);
        w16 alp16 = round16(alp2);
        if (msu32(mul32(alp, sq2), sq, alp16) > 0) {
          sq = sq2;
          ps = ps2;
          alp = alp16;
          ix = i0;
          iy = ii1;
        }
      }
    }
    i0 = ix;
    i1 = iy;
    j0 = i0 / 5;
    j1 = i1 / 5;
    // Phase B: tracks 1 and 2.
    ps0 = ps;
    alp0 = mul32(alp, q4);
    sq = -1;
    alp = 1;
    for (int k = 0; k < 8; k++) {
      w32 s = mul32(C(2, track, k, j0), q4);
      s = mac32(s, C(0, 2, j1, k), q4);
      s = mac32(s, rr.diag[2][k], q8);
      vec[k] = round16(s);
    }
    for (int k2 = 0; k2 < 8; k2++) {
      int i2 = 5 * k2 + 1;
      w16 ps1 = add16(ps0, dn[i2]);
      w32 alp1 = mac32(alp0, C(1, track, k2, j0), q8);
      alp1 = mac32(alp1, C(0, 1, j1, k2), q8);
      alp1 = mac32(alp1, rr.diag[1][k2], q16);
      for (int k3 = 0; k3 < 8; k3++) {
        int i3 = 5 * k3 + 2;
        w16 ps2 = add16(ps1, dn[i3]);
        w32 alp2 = mac32(alp1, C(1, 2, k2, k3), q8);
        alp2 = mac32(alp2, vec[k3], q2);
        w16 sq2 = mul16(ps2, ps2);
        w16 alp16 = round16(alp2);
        if (msu32(mul32(alp, sq2), sq, alp16) > 0) {
          sq = sq2;
          alp = alp16;
          ix = i2;
          iy = i3;
        }
      }
    }
    // The pulses were found in another order than in the first search, so the assignment differs:
    // i0 belongs to track 3 or 4, i1 to track 0, ix to track 1 and iy to track 2.
    if (msu32(mul32(alpk, sq), psk, alp) > 0) {
      psk = sq;
      alpk = alp;
      ip3 = i0;
      ip0 = i1;
      ip1 = ix;
      ip2 = iy;
    }
  }

  int const ip[4] = {ip0, ip1, ip2, ip3};
  std::memset(cod, 0, sizeof(w16) * 40);
  std::memset(y, 0, sizeof(w16) * 40);
  signs = 0;
  for (int k = 0; k < 4; k++) {
    w16 s = sign_dn[ip[k]];
    // 32767 >> 2 is 8191 and -32768 >> 2 is -8192, the two pulse heights that g729_fixed_decode
    // produces.
    cod[ip[k]] = shr16(s, 2);
    if (s > 0) {
      signs |= 1 << k;
      // The filtered code vector is the sum of four shifted copies of h, so no separate filtering
      // is needed.
      for (int i = ip[k], j = 0; i < 40; i++, j++) y[i] = add16(y[i], h[j]);
    } else {
      for (int i = ip[k], j = 0; i < 40; i++, j++) y[i] = sub16(y[i], h[j]);
    }
  }
  // Multiplying by 6554 in Q15 divides by 5 and rounds down, exactly so for positions up to 39.
  int p0 = mul16(static_cast<w16>(ip0), 6554), p1 = mul16(static_cast<w16>(ip1), 6554);
  int p2 = mul16(static_cast<w16>(ip2), 6554), i = mul16(static_cast<w16>(ip3), 6554);
  // The last bit of p3 tells track 3 from track 4. Positions 10, 6, 12 and 14 give 2, 1, 2 and 5,
  // and the index 2 + 8 + 128 + 2560 = 2698.
  int p3 = 2 * i + (ip3 - (5 * i + 3));
  return p0 + (p1 << 3) + (p2 << 6) + (p3 << 9);
}

static int g729_fixed_search(w16 const* x, w16* h, int t0, w16 pitch_sharp, w16* code, w16* y,
                             int& signs) {
  // Q14 to Q15.
  w16 sharp = shl16(pitch_sharp, 1);
  // For short lags the pitch repetition is folded into h before the correlations are taken, so the
  // search already accounts for it and y includes it. The code vector gets the same treatment
  // after the search. Running forward in place makes repeats build up: with t0 = 15, sample 30
  // receives the contribution of sample 15 as well.
  if (t0 < 40)
    for (int i = t0; i < 40; i++) h[i] = add16(h[i], mul16(h[i - t0], sharp));
  cor_matrix rr;
  impulse_correlations(h, rr);
  w16 dn[40];
  g729_correlate_target(h, x, dn);
  int index = search_pulses(dn, rr, h, code, y, signs);
  if (t0 < 40)
    for (int i = t0; i < 40; i++) code[i] = add16(code[i], mul16(code[i - t0], sharp));
  return index;
}

// ---------------------------------------------------------------------------------------------
// Gain quantisation.

static void g729_gain_correlations(w16 const* xn, w16 const* y1, w16 const* y2, w16* g, w16* e) {
  // Scaling y2 down by 8 leaves headroom for the 40-term sums, and the exponents below make up for
  // it.
  w16 s2[40];
  for (int i = 0; i < 40; i++) s2[i] = shr16(y2[i], 3);
  w32 L = dot_chain(1, s2, s2, 40);
  int n = norm32(L);
  g[2] = round16(shl32(L, n));
  e[2] = static_cast<w16>(n + 3);
  L = dot_chain(1, xn, s2, 40);
  n = norm32(L);
  // The error is a quadratic in both gains. The term linear in the code gain is negative, hence
  // the sign, and the extra -1 in the exponents of this and the mixed term supplies their factor
  // of two.
  g[3] = neg16(round16(shl32(L, n)));
  e[3] = static_cast<w16>(n - 6 - 1);
  L = dot_chain(1, y1, s2, 40);
  n = norm32(L);
  g[4] = round16(shl32(L, n));
  e[4] = static_cast<w16>(n - 6 - 1);
}

// Narrows the gain search to 4 of 8 rows of the first codebook and 8 of 16 of the second. It maps
// the ideal gains to one figure per codebook and counts the scaled thresholds each one passes.
static void gain_preselect(w16 const* best_gain, int& cand1, int& cand2, w16 gcode0) {
  w32 L_cfbg = mul32(coef[0][0], best_gain[0]);
  w32 L_acc = shr32(L_coef[1][1], 15);
  L_acc = add32(L_cfbg, L_acc);
  w16 acc_h = hi16(L_acc);
  w32 L_preg = mul32(acc_h, gcode0);
  L_acc = shl32(to_lo32(best_gain[1]), 7);
  L_acc = sub32(L_acc, L_preg);
  acc_h = hi16(shl32(L_acc, 2));
  w32 L_tmp_x = mul32(acc_h, -17103);

  L_acc = shr32(L_coef[0][1], 10);
  L_acc = sub32(L_cfbg, L_acc);
  acc_h = hi16(L_acc);
  acc_h = mul16(acc_h, gcode0);
  w32 L_tmp = mul32(acc_h, coef[1][0]);
  L_preg = mul32(coef[0][0], best_gain[1]);
  L_acc = sub32(L_tmp, shr32(L_preg, 3));
  acc_h = hi16(shl32(L_acc, 2));
  w32 L_tmp_y = mul32(acc_h, -17103);

  // Thresholds in Q14 (thr1) and Q15 (thr2) times gcode0 in Q4, brought to the Q of the
  // estimates.
  auto y_thr = [&](int k) { return shr32(mul32(thr1[k], gcode0), 3); };
  auto x_thr = [&](int k) { return shr32(mul32(thr2[k], gcode0), 5); };
  // cand1 ends in 0..4 and cand2 in 0..8, so cand1 + 3 and cand2 + 7 stay within the two
  // codebooks. The bound is tested before the threshold is read.
  cand1 = 0;
  cand2 = 0;
  // The thresholds are multiplied by gcode0, so their order reverses with its sign and the
  // comparison has to turn round with it.
  if (gcode0 > 0) {
    while (cand1 < 4 && sub32(L_tmp_y, y_thr(cand1)) > 0) cand1++;
    while (cand2 < 8 && sub32(L_tmp_x, x_thr(cand2)) > 0) cand2++;
  } else {
    while (cand1 < 4 && sub32(L_tmp_y, y_thr(cand1)) < 0) cand1++;
    while (cand2 < 8 && sub32(L_tmp_x, x_thr(cand2)) < 0) cand2++;
  }
}

static int g729_gain_quantise(g729_state& s, w16 const* code, w16 const* g_coeff,
                              w16 const* exp_coeff, w16& gain_pit, w16& gain_cod, bool tame) {
  w16* hist = s.enc_energy_hist;
  w16 gcode0, exp_gcode0;
  // Must run before the history is updated at the end, since the prediction rests on past
  // subframes alone.
  g729_gain_predict(hist, code, gcode0, exp_gcode0);

  // The unquantised optimum gains.
  w32 L_tmp1 = mul32(g_coeff[0], g_coeff[2]);
  // Forms the determinant 4 c0 c2 - c4^2 of the two linear equations for the ideal gains: +1
  // accounts for the doubling in mul32 and -2 for the factor 4.
  int exp1 = exp_coeff[0] + exp_coeff[2] + 1 - 2;
  w32 L_tmp2 = mul32(g_coeff[4], g_coeff[4]);
  int exp2 = exp_coeff[4] + exp_coeff[4] + 1;
  w32 L_tmp;
  int exp;
  // The term with the larger exponent is shifted right to the smaller one, so that aligning cannot
  // overflow.
  if (exp1 > exp2) {
    L_tmp = sub32(shr32(L_tmp1, exp1 - exp2), L_tmp2);
    exp = exp2;
  } else {
    L_tmp = sub32(L_tmp1, shr32(L_tmp2, exp2 - exp1));
    exp = exp1;
  }
  int sft = norm32(L_tmp);
  w16 denom = hi16(shl32(L_tmp, sft));
  int exp_denom = exp + sft - 16;
  // The reciprocal is negated because both ideal gains are minus a numerator over the determinant.
  w16 inv_denom = neg16(div16(16384, denom));
  int exp_inv_denom = 14 + 15 - exp_denom;

  // Computes (2ab - cd) times the negated reciprocal. Leaving out the +1 on e1 gives the factor 2,
  // both products are halved before subtracting to avoid overflow, and q sets the Q of the result.
  auto numerator = [&](w16 a, int ea, w16 b, int eb, w16 c, int ec, w16 d, int ed, int q) {
    w32 t1 = mul32(a, b);
    int e1 = ea + eb;
    w32 t2 = mul32(c, d);
    int e2 = ec + ed + 1;
    w32 t;
    int e;
    if (e1 > e2) {
      t = sub32(shr32(t1, e1 - e2 + 1), shr32(t2, 1));
      e = e2 - 1;
    } else {
      t = sub32(shr32(t1, 1), shr32(t2, e2 - e1 + 1));
      e = e1 - 1;
    }
    int s = norm32(t);
    w16 nume = hi16(shl32(t, s));
    int exp_nume = e + s - 16;
    s = exp_nume + exp_inv_denom - q;
    return hi16(shr32(mul32(nume, inv_denom), s));
  };
  w16 best_gain[2];
  best_gain[0] = numerator(g_coeff[2], exp_coeff[2], g_coeff[1], exp_coeff[1], g_coeff[3],
                           exp_coeff[3], g_coeff[4], exp_coeff[4], 9 + 16 - 1);
  // 481 is about 0.94 in Q9. Limiting the ideal pitch gain steers the preselection toward rows
  // that the taming test below will accept.
  if (tame && best_gain[0] > 481) best_gain[0] = 481;
  best_gain[1] = numerator(g_coeff[0], exp_coeff[0], g_coeff[3], exp_coeff[3], g_coeff[1],
                           exp_coeff[1], g_coeff[4], exp_coeff[4], 2 + 16 - 1);

  w16 gcode0_org;
  // Brings gcode0 to Q4 whatever its exponent. The second branch shifts left by 4 - exp_gcode0 on
  // balance, and saturates if it must.
  if (exp_gcode0 >= 4) {
    gcode0_org = shr16(gcode0, exp_gcode0 - 4);
  } else {
    gcode0_org = hi16(shl32(to_lo32(gcode0), 4 + 16 - exp_gcode0));
  }
  int cand1, cand2;
  gain_preselect(best_gain, cand1, cand2, gcode0_org);

  // The exponent each error term would have after multiplication by its gain factors, which differ
  // in scale.
  int exp_min[5] = {exp_coeff[0] + 13, exp_coeff[1] + 14, exp_coeff[2] + 2 * exp_gcode0 - 21,
                    exp_coeff[3] + exp_gcode0 - 3, exp_coeff[4] + exp_gcode0 - 4};
  int e_min = exp_min[0];
  for (int i = 1; i < 5; i++)
    if (exp_min[i] < e_min) e_min = exp_min[i];
  w16 coeff[5], coeff_lsf[5];
  for (int i = 0; i < 5; i++) {
    // All five coefficients are lowered to the smallest exponent, so that the products in the
    // search can be added directly. The low words keep the bits shifted out of the high ones.
    w32 t = shr32(to_hi32(g_coeff[i]), exp_min[i] - e_min);
    dpf_split(t, coeff[i], coeff_lsf[i]);
  }

  w32 dist_min = max32;
  int index1 = cand1, index2 = cand2;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) {
      w16 gp = add16(gbk1[cand1 + i][0], gbk2[cand2 + j][0]);
      // While taming is on, pairs with a pitch gain of practically 1.0 or more are skipped. Should
      // that rule out all 32, the preselected starting rows remain the choice.
      if (tame && gp >= 16383) continue;
      w32 L = add32(gbk1[cand1 + i][1], gbk2[cand2 + j][1]);
      w16 t = lo16(shr32(L, 1));
      w16 g_code = mul16(gcode0, t);
      w16 g2_pitch = mul16(gp, gp);
      w16 g2_code = mul16(g_code, g_code);
      w16 g_pit_cod = mul16(g_code, gp);
      // Error of this pair without its constant part: gp^2, gp, gc^2, gc and gp gc, each times its
      // coefficient. A negative distance is therefore normal.
      w32 d = dpf_mul16(coeff[0], coeff_lsf[0], g2_pitch);
      d = add32(d, dpf_mul16(coeff[1], coeff_lsf[1], gp));
      d = add32(d, dpf_mul16(coeff[2], coeff_lsf[2], g2_code));
      d = add32(d, dpf_mul16(coeff[3], coeff_lsf[3], g_code));
      d = add32(d, dpf_mul16(coeff[4], coeff_lsf[4], g_pit_cod));
      if (sub32(d, dist_min) < 0) {
        dist_min = d;
        index1 = cand1 + i;
        index2 = cand2 + j;
      }
    }
  }
  gain_pit = add16(gbk1[index1][0], gbk2[index2][0]);
  w32 gbk12 = add32(gbk1[index1][1], gbk2[index2][1]);
  w16 t = lo16(shr32(gbk12, 1));
  w32 L = mul32(t, gcode0);
  // Q12 times the gain's exponent, plus the doubling, is moved to Q17, so the high word holds the
  // code gain in Q1.
  L = shl32(L, -exp_gcode0 + 4);
  gain_cod = hi16(L);
  // The history follows the quantised gain, as the decoder has no other to work from.
  g729_gain_update(hist, gbk12);
  return map1[index1] * 16 + map2[index2];
}

// ---------------------------------------------------------------------------------------------
// Frame analysis.

void g729_encoder_init(g729_state& s) {
  std::memset(s.speech, 0, sizeof s.speech);
  // Clears just the 143 past samples; the current frame's part is written before it is read.
  std::memset(s.weighted, 0, sizeof(w16) * 143);
  std::memset(s.enc_excitation, 0, sizeof(w16) * 154);
  std::memset(s.weight_mem, 0, sizeof s.weight_mem);
  std::memset(s.target_mem, 0, sizeof s.target_mem);
  // Same start value as dec_sharpening, because the first code vector on both sides is built with
  // it.
  s.enc_sharpening = 3277;
  std::memcpy(s.lsp_prev, lsp_start, sizeof s.lsp_prev);
  std::memcpy(s.lsp_prev_q, lsp_start, sizeof s.lsp_prev_q);
  s.lpc_prev_a[0] = 4096;
  std::memset(s.lpc_prev_a + 1, 0, sizeof(w16) * 10);
  for (auto& row : s.enc_lsf_hist) std::memcpy(row, freq_prev_reset, sizeof row);
  for (auto& e : s.enc_energy_hist) e = -14336;  // -14 dB in Q10
  g729_taming_init(s);
  std::memset(s.enc_params, 0, sizeof s.enc_params);
}

// Codes one frame from s.speech, whose last 80 samples must already be filtered, into eleven
// parameters. The spectrum is settled once, then each subframe runs pitch, pulses and gains in
// turn, each stage working on what the one before left over.
void g729_encode(g729_state& s, w16* ana, lp_analysis_steps steps) {
  w16* speech = s.speech + 120;  // the frame being coded
  w16* wsp = s.weighted + 143;
  w16* exc = s.enc_excitation + 154;

  w16 r_h[11], r_l[11], a[11], lsp_new[10], lsp_new_q[10], Aq_t[22], Ap_t[22];
  g729_autocorr(s.speech, r_h, r_l, steps.standard_downscaling);
  g729_lag_window(r_h, r_l);
  g729_levinson(s, r_h, r_l, a);
  g729_lp_to_lsp(a, lsp_new, s.lsp_prev, steps.standard_chebyshev);
  g729_lsp_quantise(s, lsp_new, lsp_new_q, ana);
  ana += 2;
  // Needs the quantised LSPs of the previous frame, so it has to precede the copy into
  // s.lsp_prev_q below.
  g729_interpolate_lp(s.lsp_prev_q, lsp_new_q, Aq_t);
  g729_weight_lp(Aq_t, 24576, Ap_t);
  g729_weight_lp(Aq_t + 11, 24576, Ap_t + 11);
  std::memcpy(s.lsp_prev, lsp_new, sizeof lsp_new);
  std::memcpy(s.lsp_prev_q, lsp_new_q, sizeof lsp_new_q);

  // exc holds the LP residual for now. It feeds the weighted speech and the target, and stands in
  // for excitation not yet known when the pitch search uses lags under 40.
  g729_residual(Aq_t, speech, exc, 40);
  g729_residual(Aq_t + 11, speech + 40, exc + 40, 40);
  for (int sf = 0; sf < 2; sf++) {
    w16 const* ap = Ap_t + 11 * sf;
    w16 ap1[11];
    ap1[0] = 4096;
    // Multiplies the weighted filter by 1 - 0.7 z^-1, truncated to ten coefficients. Its inverse
    // gives a low-passed weighted signal for the open-loop search.
    for (int i = 1; i <= 10; i++) ap1[i] = sub16(ap[i], mul16(ap[i - 1], 22938));
    g729_syn_filt(ap1, exc + 40 * sf, wsp + 40 * sf, 40, s.weight_mem, true);
  }

  int t_op = open_loop_pitch(wsp);
  // Seven lags around the open-loop estimate, moved inside 20..143 rather than cut: t_op = 142
  // gives 137..143.
  int t0_min = t_op - 3;
  if (t0_min < 20) t0_min = 20;
  int t0_max = t0_min + 6;
  if (t0_max > 143) {
    t0_max = 143;
    t0_min = 137;
  }

  for (int sf = 0; sf < 2; sf++) {
    int off = 40 * sf;
    w16 const* ap = Ap_t + 11 * sf;
    w16 h1[40], xn[40], xn2[40], y1[40], y2[40], code[40];
    // The impulse is 1.0 in Q12. The zeros after it double as the filter's initial memory, which
    // is why h1 + 1 can be passed for it.
    h1[0] = 4096;
    std::memset(h1 + 1, 0, sizeof(w16) * 39);
    g729_syn_filt(ap, h1, h1, 40, h1 + 1, false);
    // The memory is not updated here, because it must follow the excitation finally chosen; it is
    // rebuilt at the end of the subframe.
    g729_syn_filt(ap, exc + off, xn, 40, s.target_mem, false);

    int frac;
    int t0 = g729_pitch_search(exc + off, xn, h1, t0_min, t0_max, sf == 0, frac);
    int index = g729_encode_lag(t0, frac, t0_min, t0_max, sf == 0);
    *ana++ = static_cast<w16>(index);
    if (sf == 0) *ana++ = static_cast<w16>(g729_pitch_parity(index));

    w16 zero[10] = {};
    // Filtered from zero memory, since the target already contains the contribution of earlier
    // subframes.
    g729_syn_filt(ap, exc + off, y1, 40, zero, false);
    w16 g_coeff[4];
    w16 gain_pit = g729_pitch_gain(xn, y1, g_coeff);
    bool tame = g729_taming_test(s, t0, frac);
    // 15564 is about 0.95 in Q14. The limited gain shapes the target of the pulse search;
    // g729_gain_quantise applies its own limit.
    if (tame && gain_pit > 15564) gain_pit = 15564;
    for (int i = 0; i < 40; i++) xn2[i] = sub16(xn[i], hi16(shl32(mul32(y1[i], gain_pit), 1)));

    int signs;
    // Uses the sharpening of the previous subframe, as g729_decode does; this subframe's gain is
    // not yet quantised.
    index = g729_fixed_search(xn2, h1, t0, s.enc_sharpening, code, y2, signs);
    *ana++ = static_cast<w16>(index);
    *ana++ = static_cast<w16>(signs);

    w16 g_cs[5], e_cs[5];
    g_cs[0] = g_coeff[0];
    e_cs[0] = neg16(g_coeff[1]);
    g_cs[1] = neg16(g_coeff[2]);
    // The negated value and the extra 1 in the exponent express -2 times the correlation of target
    // and pitch vector.
    e_cs[1] = neg16(add16(g_coeff[3], 1));
    g729_gain_correlations(xn, y1, y2, g_cs, e_cs);
    w16 gain_code;
    *ana++ = static_cast<w16>(g729_gain_quantise(s, code, g_cs, e_cs, gain_pit, gain_code, tame));

    w16 sharp = gain_pit;
    // From here on gain_pit is the quantised gain, so the decoder arrives at the same value with
    // the same limits.
    s.enc_sharpening = sharp > 13017 ? 13017 : sharp < 3277 ? 3277 : sharp;
    // Replaces the adaptive vector by the full excitation, through the routine the decoder also
    // uses. The pitch search of the next subframe reads it as its past.
    build_excitation(exc + off, code, gain_pit, gain_code);
    g729_taming_update(s, gain_pit, t0);
    for (int i = 30, j = 0; i < 40; i++, j++) {
      w16 t = hi16(shl32(mul32(y1[i], gain_pit), 1));
      w16 k = hi16(shl32(mul32(y2[i], gain_code), 2));
      // The last ten samples of the remaining error, target minus both scaled contributions, are
      // the memory with which the next target filter starts.
      s.target_mem[j] = sub16(xn[i], add16(t, k));
    }
  }
  // Keeps 160 speech samples, so the next frame's 80 go in at offset 160, along with the longest
  // pasts that the open-loop search and the adaptive codebook can reach.
  std::memmove(s.speech, s.speech + 80, sizeof(w16) * 160);
  std::memmove(s.weighted, s.weighted + 80, sizeof(w16) * 143);
  std::memmove(s.enc_excitation, s.enc_excitation + 80, sizeof(w16) * 154);
}

}  // namespace g729

void g729_encode(g729_state& s, int16_t* params) { g729::g729_encode(s, params, {}); }

void g729_encode_frame(g729_state& s, int16_t const* samples, uint8_t* frame) {
  // The samples are copied first and filtered in place, so the caller's buffer stays as it was.
  // The filter must run before the analysis, which takes its look-ahead from these samples.
  std::memcpy(s.speech + 160, samples, sizeof(int16_t) * 80);
  g729_pre_process(s, s.speech + 160, 80);
  g729_encode(s, s.enc_params);
  g729_pack(s.enc_params, frame);
}
