// G.729 Annex A decoder: synthesis from the 11 frame parameters (ITU-T G.729 clause 4.1), the
// Annex A post-filter and the output high-pass filter with up-scaling (clause 4.2), plus the
// frame packing shared with the encoder.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codecs/g729.h"
#include "codecs/g729_common.h"
#include "codecs/g729_encoder.h"
#include "codecs/g729_tables.h"

using namespace g729;

namespace {

constexpr int field_bits[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};

// 2 sum x[i] y[i] over n products, without saturation.
template <int N>
w32 plain_dot(w16 const* x, w16 const* y) {
  w32 sum = 0;
  for (int i = 0; i < N; i++) sum += w32(x[i]) * y[i];
  return sum * 2;
}

void long_term_post_filter(w16 const* sig, w16 const* scal, int t_min, int t_max, w16* out) {
  // Every sum below has a magnitude of at most 1 + 2 sum scal^2 over the samples it may read
  // (2|ab| <= a^2 + b^2, and a sum meets each sample at most twice): when that fits in 32 bits
  // no partial sum can saturate, and they are plain multiply-adds.
  int64_t energy = 0;
  for (int j = -t_max; j < 40; j++) energy += int32_t(scal[j]) * scal[j];
  bool const plain = 2 * energy + 1 <= max32;
  w32 cor_max = min32;
  int t = t_min;
  for (int i = t_min; i <= t_max; i++) {
    w32 corr = plain ? plain_dot<40>(scal, scal - i)
                     : mac_chain(0, 40, [&](int j) { return mul32(scal[j], scal[j - i]); });
    if (sub32(corr, cor_max) > 0) {
      cor_max = corr;
      t = i;
    }
  }
  w32 ener = plain ? 1 + plain_dot<40>(scal - t, scal - t)
                   : mac_chain(1, 40, [&](int j) { return mul32(scal[j - t], scal[j - t]); });
  w32 ener0 = plain ? 1 + plain_dot<40>(scal, scal)
                    : mac_chain(1, 40, [&](int j) { return mul32(scal[j], scal[j]); });
  if (cor_max < 0) cor_max = 0;
  w32 big = cor_max;
  if (ener > big) big = ener;
  if (ener0 > big) big = ener0;
  int n = norm32(big);
  w16 cmax = round16(shl32(cor_max, n));
  w16 en = round16(shl32(ener, n));
  w16 en0 = round16(shl32(ener0, n));
  w32 L = sub32(mul32(cmax, cmax), shr32(mul32(en, en0), 1));
  if (L < 0) {  // prediction gain below 3 dB: no long-term filtering
    std::memcpy(out, sig, sizeof(w16) * 40);
    return;
  }
  w16 g0, gain;
  if (cmax > en) {
    g0 = 21845;
    gain = 10923;
  } else {
    cmax = shr16(mul16(cmax, 16384), 1);
    en = shr16(en, 1);
    w16 d = add16(cmax, en);
    if (d > 0) {
      gain = div16(cmax, d);
      g0 = sub16(32767, gain);
    } else {
      g0 = 32767;
      gain = 0;
    }
  }
  for (int j = 0; j < 40; j++) out[j] = add16(mul16(g0, sig[j]), mul16(gain, sig[j - t]));
}

// 2 sum (x[i] >> 2)^2 over 40 samples, saturating as the standard's chain (the terms are
// non-negative, so that is the plain sum capped at the 32-bit maximum).
w32 energy40_quarter(w16 const* x) {
  // Each (x >> 2)^2 is below 2^26, so forty of them fit in 32 unsigned bits (and vectorise).
  uint32_t sum = 0;
  for (int i = 0; i < 40; i++) {
    int32_t v = x[i] >> 2;
    sum += static_cast<uint32_t>(v * v);
  }
  int64_t twice = 2 * int64_t(sum);
  return twice > max32 ? max32 : static_cast<w32>(twice);
}

void post_gain_control(g729_state& s, w16 const* in, w16* out) {
  w32 e = energy40_quarter(out);
  if (e == 0) {
    s.pf_gain = 0;
    return;
  }
  int exp = norm32(e) - 1;
  w16 gain_out = round16(shl32(e, exp));
  e = energy40_quarter(in);
  w16 g0 = 0;
  if (e != 0) {
    int i = norm32(e);
    w16 gain_in = round16(shl32(e, i));
    exp -= i;
    w32 q = shl32(to_lo32(div16(gain_out, gain_in)), 7);
    q = shr32(q, exp);
    q = g729_inv_sqrt(q);
    g0 = mul16(round16(shl32(q, 9)), 3276);
  }
  // The gain recursion alone, then the scaling, which vectorises: with g >= 0, mul32 cannot
  // saturate, and hi16 of the saturated 16 y is y >> 12 with y clamped to 28 bits.
  w16 g = s.pf_gain, gains[40];
  for (int i = 0; i < 40; i++) {
    g = add16(mul16(g, 29491), g0);
    gains[i] = g;
  }
  for (int i = 0; i < 40; i++) {
    w32 y = w32(out[i]) * gains[i];
    out[i] = static_cast<w16>(std::clamp<w32>(y, -(1 << 27), (1 << 27) - 1) >> 12);
  }
  s.pf_gain = g;
}

}  // namespace

void g729_post_filter(g729_state& s, int16_t* syn, int16_t const* lp_coeffs,
                      int16_t const* pitch_lags) {
  w16 out[80];
  for (int sf = 0; sf < 2; sf++) {
    int offset = sf * 40;
    w16 const* a = lp_coeffs + 11 * sf;
    int t_min = pitch_lags[sf] - 3;
    int t_max = t_min + 6;
    if (t_max > 143) {
      t_max = 143;
      t_min = 137;
    }
    w16 ap3[11], ap4[11];
    g729_weight_lp(a, 18022, ap3);
    g729_weight_lp(a, 22938, ap4);
    w16* res = s.pf_residual + 143;
    w16* scal = s.pf_residual_scaled + 143;
    g729_residual(ap3, syn + offset, res, 40);
    for (int j = 0; j < 40; j++) scal[j] = shr16(res[j], 2);
    w16 p[40];
    long_term_post_filter(res, scal, t_min, t_max, p);

    // Tilt compensation from the first two autocorrelations of the filter's impulse response.
    w16 h[22];
    std::memcpy(h, ap3, sizeof ap3);
    std::memset(h + 11, 0, sizeof(w16) * 11);
    g729_syn_filt(ap4, h, h, 22, h + 11, false);
    // As in the long-term filter, an energy that fits bounds every partial sum.
    int64_t h_energy = 0;
    for (int i = 0; i < 22; i++) h_energy += int32_t(h[i]) * h[i];
    w32 L = h_energy * 2 <= max32 ? static_cast<w32>(h_energy * 2)
                                  : mac_chain(0, 22, [&](int i) { return mul32(h[i], h[i]); });
    w16 t1 = hi16(L);
    L = h_energy * 2 <= max32 ? plain_dot<21>(h, h + 1)
                              : mac_chain(0, 21, [&](int i) { return mul32(h[i], h[i + 1]); });
    w16 t2 = hi16(L);
    w16 g = t2 <= 0 ? 0 : div16(mul16(t2, 26214), t1);
    w16 last = p[39];
    for (int i = 39; i > 0; i--) p[i] = sub16(p[i], mul16(g, p[i - 1]));
    p[0] = sub16(p[0], mul16(g, s.pf_tilt_mem));
    s.pf_tilt_mem = last;

    g729_syn_filt(ap4, p, out + offset, 40, s.pf_syn_mem, true);
    post_gain_control(s, syn + offset, out + offset);
    std::memmove(s.pf_residual, s.pf_residual + 40, sizeof(w16) * 143);
    std::memmove(s.pf_residual_scaled, s.pf_residual_scaled + 40, sizeof(w16) * 143);
  }
  std::memcpy(syn - 10, syn + 70, sizeof(w16) * 10);
  std::memcpy(syn, out, sizeof out);
}

void g729_post_process(g729_state& s, int16_t* sig, int n) {
  // post_hp_mem: y2 hi, y2 lo, y1 hi, y1 lo, x0, x1; kept in locals.
  w16* mem = s.post_hp_mem;
  w16 y2_hi = mem[0], y2_lo = mem[1], y1_hi = mem[2], y1_lo = mem[3], x0 = mem[4], x1 = mem[5];
  // The two feedback products and the first input product cannot saturate (their magnitudes
  // add up to less than 2^31); only the last two additions and the shifts can, and those
  // saturate exactly as the standard's operators do. A sum well inside the range skips the
  // clamps, which keeps them off the recursion through y1.
  // The input terms first, side by side: the recursion then adds two per sample.
  int32_t head[80], tail[80];
  for (int i = 0; i < n; i++) {
    w16 x2 = x1;
    x1 = x0;
    x0 = sig[i];
    // Both fit in 32 bits: |2 x b| is below 2^29 for the outer taps and 2^30 for the middle.
    head[i] = 2 * (int32_t(x0) * b100[0]) + 2 * (int32_t(x1) * b100[1]);
    tail[i] = 2 * (int32_t(x2) * b100[2]);
  }
  for (int i = 0; i < n; i++) {
    // Each feedback product fits in 32 bits (|2 hi a| < 2^30); their sum with the input
    // terms may not.
    int32_t f1 = 2 * (int32_t(y1_hi) * a100[1] + ((int32_t(y1_lo) * a100[1]) >> 15));
    int32_t f2 = 2 * (int32_t(y2_hi) * a100[2] + ((int32_t(y2_lo) * a100[2]) >> 15));
    // The sum wraps at 32 bits here: its true value is below 3.6e9 in magnitude, so a wrapped
    // one lands at least 7e8 away from zero and never inside the window of the fast path, and
    // inside that window no partial sum can have left 32 bits (the last term is below 5.1e8).
    int32_t total =
        static_cast<int32_t>(uint32_t(f1) + uint32_t(f2) + uint32_t(head[i]) + uint32_t(tail[i]));
    w32 v;
    w16 out;
    if (total >= -(1 << 28) && total < (1 << 28) - 4096) {
      v = total * 4;
      out = static_cast<w16>((v * 2 + 0x8000) >> 16);
    } else {
      int64_t partial = int64_t(f1) + f2 + head[i];
      int64_t L = sat32(partial);
      L = sat32(L + tail[i]);
      v = sat32(L * 4);
      out = static_cast<w16>(sat32(int64_t(sat32(int64_t(v) * 2)) + 0x8000) >> 16);
    }
    y2_hi = y1_hi;
    y2_lo = y1_lo;
    y1_hi = static_cast<w16>(v >> 16);
    y1_lo = static_cast<w16>((v >> 1) & 0x7fff);  // (v >> 1) - (hi << 15)
    sig[i] = out;
  }
  mem[0] = y2_hi;
  mem[1] = y2_lo;
  mem[2] = y1_hi;
  mem[3] = y1_lo;
  mem[4] = x0;
  mem[5] = x1;
}

void g729_decode(g729_state& s, int16_t const* prm, int16_t* synth, int16_t* lp_coeffs,
                 int16_t* pitch_lags) {
  w16 lsp_new[10];
  g729_lsp_decode(s, prm, lsp_new);
  g729_interpolate_lp(s.dec_lsp_prev, lsp_new, lp_coeffs);
  std::memcpy(s.dec_lsp_prev, lsp_new, sizeof lsp_new);

  int t0 = 0, frac = 0;
  for (int sf = 0; sf < 2; sf++) {
    int offset = sf * 40;
    // Subframe 1: P1, P0, C1, S1, gains; subframe 2: P2, C2, S2, gains.
    w16 const* p = sf == 0 ? prm + 3 : prm + 7;
    w16* exc = s.dec_excitation + 154 + offset;
    w16 const* a = lp_coeffs + 11 * sf;
    g729_decode_lag(sf == 0 ? prm[2] : prm[7], sf == 0, t0, frac);
    pitch_lags[sf] = static_cast<w16>(t0);
    g729_adaptive_vector(exc, t0, frac, 40);
    w16 code[40];
    g729_fixed_decode(p[2], p[1], code);
    w16 sharp = shl16(s.dec_sharpening, 1);
    for (int i = t0; i < 40; i++) code[i] = add16(code[i], mul16(code[i - t0], sharp));
    g729_gain_decode(s, p[3], code, s.dec_gain_pitch, s.dec_gain_code);
    w16 g = s.dec_gain_pitch;
    s.dec_sharpening = g > 13017 ? 13017 : g < 3277 ? 3277 : g;
    build_excitation(exc, code, s.dec_gain_pitch, s.dec_gain_code);
    if (g729_syn_filt_checked(a, exc, synth + offset, 40, s.dec_syn_mem, false)) {
      // A sum saturated: the whole excitation history is scaled down, and filtered again.
      for (w16& e : s.dec_excitation) e = shr16(e, 2);
      g729_syn_filt(a, exc, synth + offset, 40, s.dec_syn_mem, true);
    } else {
      std::memcpy(s.dec_syn_mem, synth + offset + 30, sizeof(w16) * 10);
    }
  }
  std::memmove(s.dec_excitation, s.dec_excitation + 80, sizeof(w16) * 154);
}

namespace g729 {

void g729_decoder_init(g729_state& s) {
  std::memcpy(s.dec_lsp_prev, lsp_start, sizeof lsp_start);
  std::memset(s.synth, 0, sizeof(w16) * 10);
  std::memset(s.dec_excitation, 0, sizeof s.dec_excitation);
  std::memset(s.dec_syn_mem, 0, sizeof s.dec_syn_mem);
  s.dec_sharpening = 3277;
  s.dec_gain_code = s.dec_gain_pitch = 0;
  for (auto& row : s.dec_lsf_hist) std::memcpy(row, freq_prev_reset, sizeof row);
  for (auto& e : s.dec_energy_hist) e = -14336;  // -14 dB in Q10
}

void g729_post_filter_init(g729_state& s) {
  std::memset(s.pf_residual, 0, sizeof s.pf_residual);
  std::memset(s.pf_residual_scaled, 0, sizeof s.pf_residual_scaled);
  std::memset(s.pf_syn_mem, 0, sizeof s.pf_syn_mem);
  s.pf_tilt_mem = 0;
  s.pf_gain = 4096;
}

void g729_post_process_init(g729_state& s) { std::memset(s.post_hp_mem, 0, sizeof s.post_hp_mem); }

}  // namespace g729

void g729_state::reset() {
  // Everything else is written before it is read; zeroed so that no record holds stale audio.
  std::memset(this, 0, sizeof *this);
  g729_decoder_init(*this);
  g729_post_filter_init(*this);
  g729_post_process_init(*this);
  g729_pre_process_init(*this);
  g729_encoder_init(*this);
}

void g729_pack(int16_t const* params, uint8_t* bytes) {
  // The fields one after another into one big-endian number of 80 bits.
  unsigned __int128 bits = 0;
  for (int k = 0; k < 11; k++)
    bits = bits << field_bits[k] | (static_cast<unsigned>(params[k]) & ((1u << field_bits[k]) - 1));
  for (int k = g729_frame_bytes - 1; k >= 0; k--, bits >>= 8) bytes[k] = static_cast<uint8_t>(bits);
}

void g729_unpack(uint8_t const* bytes, int16_t* params) {
  // The 80 bits as one big-endian number, the fields taken from the top.
  unsigned __int128 bits = 0;
  for (int k = 0; k < g729_frame_bytes; k++) bits = bits << 8 | bytes[k];
  int left = 80;
  for (int k = 0; k < 11; k++) {
    left -= field_bits[k];
    params[k] =
        static_cast<int16_t>(static_cast<unsigned>(bits >> left) & ((1u << field_bits[k]) - 1));
  }
}

void g729_decode_frame(g729_state& s, uint8_t const* frame, int16_t* samples) {
  g729_unpack(frame, s.params);
  s.params[3] = 0;  // the parity of P1 is carried but not checked
  w16* syn = s.synth + 10;
  g729_decode(s, s.params, syn, s.lp_coeffs, s.pitch_lags);
  g729_post_filter(s, syn, s.lp_coeffs, s.pitch_lags);
  g729_post_process(s, syn, 80);
  std::memcpy(samples, syn, sizeof(w16) * 80);
}
