// Steps of the G.729 Annex A encoder (see g729_encoder.cpp). Internal to the g729_* files and
// their tests.
#pragma once

#include "codecs/g729.h"
#include "codecs/g729_ops.h"

namespace g729 {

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
// Windowed autocorrelations r[0..10] of the 240-sample buffer, as high and low parts.
void g729_autocorr(w16 const* x, w16* r_h, w16* r_l, bool standard_downscaling = false);
void g729_lag_window(w16* r_h, w16* r_l);
// LP filter a[0..10] (Q12) from the autocorrelations; an unstable recursion yields the last
// stable filter (lpc_prev_a), a stable one replaces it.
void g729_levinson(g729_state& s, w16 const* r_h, w16 const* r_l, w16* a);
// Ten LSPs (Q15) of the LP filter; old_lsp when fewer than ten roots are found.
void g729_lp_to_lsp(w16 const* a, w16* lsp, w16 const* old_lsp, bool standard_chebyshev = false);
// LSP quantiser: parameters 1 and 2 into params and the quantised LSPs; moves enc_lsf_hist on.
void g729_lsp_quantise(g729_state& s, w16 const* lsp, w16* lsp_q, w16* params);
// Open-loop pitch lag of the weighted speech (w points at the frame, 143 samples of history).
int open_loop_pitch(w16 const* w);
// Lag index of subframe 1 (which also sets the range of subframe 2) or subframe 2.
int g729_encode_lag(int t0, int frac, int& t0_min, int& t0_max, bool first);
int g729_pitch_parity(int index);
// g729_encode with the LP analysis steps as given.
void g729_encode(g729_state& s, w16* params, lp_analysis_steps steps);
// The reset steps of the encoder half of a record: the input filter, the encoder.
void g729_pre_process_init(g729_state& s);
void g729_encoder_init(g729_state& s);

}  // namespace g729
