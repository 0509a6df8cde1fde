// Shared routines of the G.729 coder (see g729_common.cpp). Internal to the g729_* files.
#pragma once

#include "codecs/g729.h"
#include "codecs/g729_ops.h"

namespace g729 {

// 1/A(z) over n <= 90 samples, starting from the 10 samples of mem (which may lie inside y);
// y may be x. With update set, mem takes the last 10 outputs. Tells whether any sum saturated
// (the decoder then scales its excitation down and filters again).
bool g729_syn_filt_checked(w16 const* a, w16 const* x, w16* y, int n, w16* mem, bool update);
inline void g729_syn_filt(w16 const* a, w16 const* x, w16* y, int n, w16* mem, bool update) {
  g729_syn_filt_checked(a, x, y, n, mem, update);
}
// A(z) over n samples; x needs 10 valid samples before x[0].
void g729_residual(w16 const* a, w16 const* x, w16* y, int n);
// ap[i] = a[i] gamma^i (bandwidth expansion).
void g729_weight_lp(w16 const* a, w16 gamma, w16* ap);
// Ten LSPs (Q15) to the eleven LP coefficients (Q12).
void g729_lsp_to_lp(w16 const* lsp, w16* a);
// The LP filters of both subframes (a_t[0..10], a_t[11..21]): subframe 1 from the mean of the
// previous and the new LSPs, subframe 2 from the new ones.
void g729_interpolate_lp(w16 const* lsp_old, w16 const* lsp_new, w16* a_t);
// LSFs (Q13) to LSPs (Q15) by the cosine table.
void g729_lsf_to_lsp(w16 const* lsf, w16* lsp);
// Pushes neighbours buf[j - 1], buf[j] (j = from .. to - 1) at least gap apart.
void lsf_rearrange(w16* buf, int from, int to, w16 gap);
// The quantised LSFs from the indexes (mode, first stage, the two second-stage halves), moving
// the predictor history on: the decoder's step, which the quantiser repeats.
void lsf_from_indexes(int mode, int c0, int c1, int c2, w16 (*hist)[10], w16* lsf);
// The decoder's LSPs from parameters 1 and 2; moves dec_lsf_hist on.
void g729_lsp_decode(g729_state& s, w16 const* params, w16* lsp_q);
// The adaptive-codebook vector by 1/3-sample interpolation, over exc[0..n-1].
void g729_adaptive_vector(w16* exc, int t0, int frac, int n);
// The predicted fixed-codebook gain (gcode0 with its exponent) from the energy history and the
// code vector; the history update from the chosen codebook sum (Q13).
void g729_gain_predict(w16 const* hist, w16 const* code, w16& gcode0, w16& exp_gcode0);
void g729_gain_update(w16* hist, w32 gbk12);
// The decoder's gains (Q14, Q1) from the 7-bit gain parameter; moves dec_energy_hist on.
void g729_gain_decode(g729_state& s, int index, w16 const* code, w16& gain_pitch, w16& gain_code);

// Pitch lag of subframe 1 from its 8-bit index, or of subframe 2 from its 5-bit index relative
// to t0, which holds subframe 1's lag on entry.
void g729_decode_lag(int index, bool first, int& t0, int& frac);
// The fixed-codebook vector (Q13 pulses of +8191 or -8192) from the signs and positions indexes.
void g729_fixed_decode(int signs, int positions, w16* code);

// The reset steps of the decoder half of a record: decoder, post-filter, output filter.
void g729_decoder_init(g729_state& s);
void g729_post_filter_init(g729_state& s);
void g729_post_process_init(g729_state& s);

// The excitation of one subframe, exc[i] = round16(shl32(mac32(mul32(exc[i], gp), code[i],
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
  for (int i = 0; i < 40; i++) exc[i] = round16(shl32(mac32(mul32(exc[i], gp), code[i], gc), 1));
}

}  // namespace g729
