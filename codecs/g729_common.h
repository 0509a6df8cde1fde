// Shared routines of the G.729 coder (see g729_common.cpp). Internal to the g729_* files.
#pragma once

#include "codecs/g729_ops.h"

namespace g729 {

// 1/A(z) over n <= 90 samples; y may be x. Returns whether any sum saturated (the decoder
// then rescales its excitation).
bool syn_filt(w16 const* a, w16 const* x, w16* y, int n, w16* mem, bool update);
// A(z) over n samples; x needs 10 valid samples before x[0].
void residu(w16 const* a, w16 const* x, w16* y, int n);
void weight_az(w16 const* a, w16 gamma, w16* ap);
void lsp_az(w16 const* lsp, w16* a);
void int_qlpc(w16 const* lsp_old, w16 const* lsp_new, w16* az);
void lsf_lsp2(w16 const* lsf, w16* lsp);
void lsp_expand(w16* buf, int from, int to, w16 gap);
// Rebuilds the quantised LSFs from the indexes and moves the predictor history on.
void lsp_get_quant(int mode, int c0, int c1, int c2, w16 (*hist)[10], w16* lsf);
// The adaptive-codebook vector by 1/3-sample interpolation, over exc[0..n-1].
void pred_lt_3(w16* exc, int t0, int frac, int n);
void gain_predict(w16 const* hist, w16 const* code, w16& gcode0, w16& exp_gcode0);
void gain_update(w16* hist, w32 gbk12);

// Pitch lag of subframe 1 from its 8-bit index, or of subframe 2 from its 5-bit index relative
// to t0, which holds subframe 1's lag on entry.
void decode_lag(int index, bool first, int& t0, int& frac);
// The fixed-codebook vector (Q13 pulses of +8191 or -8192) from the signs and positions indexes.
void decode_fixed(int signs, int positions, w16* code);

// The output high-pass filter with the doubling, in place over n <= 80 samples; mem is the
// 6-word filter memory (y2 high and low, y1 high and low, x0, x1).
void post_process(w16* mem, w16* sig, int n);

// The excitation of one subframe, exc[i] = round16(L_shl(L_mac(L_mult(exc[i], gp), code[i],
// gc), 1)), in place over 40 samples. With both gains non-negative (as the gain codebooks make
// them) no product saturates and p = exc gp + code gc fits in 32 bits with room to spare, so
// the chain of saturations is one clamp of (4 p + 0x8000) >> 16 = (p + 0x2000) >> 14, which
// vectorises; otherwise the chain runs step by step.
inline void build_excitation(w16* exc, w16 const* code, w16 gp, w16 gc) {
  if (gp >= 0 && gc >= 0) {
    for (int i = 0; i < 40; i++) {
      int32_t p = int32_t(exc[i]) * gp + int32_t(code[i]) * gc;
      int32_t v = (p + 0x2000) >> 14;
      exc[i] = static_cast<w16>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    return;
  }
  for (int i = 0; i < 40; i++) exc[i] = round16(L_shl(L_mac(L_mult(exc[i], gp), code[i], gc), 1));
}

}  // namespace g729
