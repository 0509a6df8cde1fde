// Constant tables of the G.729 Annex A coder: the values of the ITU-T G.729 Annex A reference
// tables of the same names (the test checks each against tests/codecs/data/g729/tables.txt).
// Internal to the g729_* files.
#pragma once

#include <cstdint>

namespace g729 {

extern int16_t const hamwindow[240];
extern int16_t const lag_h[10];
extern int16_t const lag_l[10];
extern int16_t const grid[51];
extern int16_t const table2[64];
extern int16_t const slope_cos[64];
extern int16_t const slope_acos[64];
extern int16_t const lspcb1[128][10];
extern int16_t const lspcb2[32][10];
extern int16_t const fg[2][4][10];
extern int16_t const fg_sum[2][10];
extern int16_t const fg_sum_inv[2][10];
extern int16_t const lsp_start[10];        // the LSPs before the first frame, Q15
extern int16_t const freq_prev_reset[10];  // the LSF predictor's start vector, Q13
extern int16_t const inter_3l[31];
extern int16_t const pred[4];
extern int16_t const gbk1[8][2];
extern int16_t const gbk2[16][2];
extern int16_t const map1[8];
extern int16_t const imap1[8];
extern int16_t const map2[16];
extern int16_t const imap2[16];
extern int16_t const coef[2][2];
extern int32_t const L_coef[2][2];
extern int16_t const thr1[4];
extern int16_t const thr2[8];
extern int16_t const b140[3];
extern int16_t const a140[3];
extern int16_t const b100[3];
extern int16_t const a100[3];
extern int16_t const tablog[33];
extern int16_t const tabpow[33];
extern int16_t const tabsqr[49];
extern int16_t const tab_zone[153];

}  // namespace g729
