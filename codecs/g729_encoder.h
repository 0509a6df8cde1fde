// Steps of the G.729 Annex A encoder (see g729_encoder.cpp). Internal to the g729_* files and
// their tests.
#pragma once

#include "codecs/g729.h"
#include "codecs/g729_ops.h"

namespace g729 {

// The input high-pass filter in place; mem is the 6-word filter memory.
void pre_process(w16* mem, w16* sig, int n);
// Windowed autocorrelations r[0..10] of the 240-sample buffer, as high and low parts.
// The two steps of the LP analysis that this coder computes differently from the standard's
// reference coder even without overflow: the down-scaling of an overflowing windowed signal
// (ours divides by 4 toward zero, the standard shifts) and the Chebyshev evaluation of the
// root search (ours single 32 x 16-bit products, the standard's double precision). The coder
// runs its own; the reference test also runs the standard's, to show which step decides a
// frame that differs from the reference coder's.
struct lp_analysis_steps {
  bool standard_downscaling = false;
  bool standard_chebyshev = false;
};
void autocorr(w16 const* x, w16* r_h, w16* r_l, bool standard_downscaling = false);
void lag_window(w16* r_h, w16* r_l);
// LP filter a[0..10] (Q12) from the autocorrelations; an unstable recursion yields old_a,
// a stable one replaces old_a.
void levinson(w16 const* r_h, w16 const* r_l, w16* a, w16* old_a);
// Ten LSPs (Q15) of the LP filter; old_lsp when fewer than ten roots are found.
void az_lsp(w16 const* a, w16* lsp, w16 const* old_lsp, bool standard_chebyshev = false);
// LSP quantiser: parameters 1 and 2 into ana, the quantised LSPs, and the predictor history.
void lsp_quantise(w16 (*hist)[10], w16 const* lsp, w16* lsp_q, w16* ana);
// Open-loop pitch lag of the weighted speech (w points at the frame, 143 samples of history).
int pitch_ol_fast(w16 const* w);
// Lag index of subframe 1 (which also sets the range of subframe 2) or subframe 2.
int encode_lag(int t0, int frac, int& t0_min, int& t0_max, bool first);
int pitch_parity(int index);
// Analyses the frame now in s.speech into the 11 parameters and moves the history on.
void encode(g729_state& s, w16* ana, lp_analysis_steps steps = {});

}  // namespace g729
