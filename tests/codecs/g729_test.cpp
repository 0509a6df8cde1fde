#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/g729.h"
#include "codecs/g729_common.h"
#include "codecs/g729_encoder.h"
#include "codecs/g729_ops.h"
#include "codecs/g729_tables.h"

using namespace g729;

namespace {

// The basic operators saturate (ITU G.191): a sum that would wrap around is a full-scale click.
TEST(g729_ops, saturate_at_the_limits) {
  struct {
    w32 got, want;
  } const cases[] = {
      {add16(32767, 1), 32767},
      {sub16(-32768, 1), -32768},
      {neg16(-32768), 32767},
      {abs16(-32768), 32767},
      {mul16(-32768, -32768), 32767},
      {mul32(-32768, -32768), max32},
      {round16(max32), 32767},
      {shl16(1, 16), 32767},
      {shl16(-3, 15), -32768},
      {shl16(0, 20), 0},
      {shr16(-5, 20), -1},
      {shl32(1 << 30, 1), max32},
      {shl32(1 << 29, 1), 1 << 30},
      {shl32(-(1 << 30) - 1, 1), min32},
      {add32(max32, 1), max32},
      {sub32(min32, 1), min32},
      {shr32_r(3, 1), 2},
      {div16(0, 5), 0},
      {div16(7, 7), 32767},
      {div16(1, 3), 10922},
      {norm32(1), 30},
      {norm32(-1), 31},
      {norm32(0), 0},
      {norm16(1), 14},
      {norm16(-1), 15},
      {g729_inv_sqrt(0), 0x3fffffff},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].got, cases[i].want) << i;
  w16 e, f;
  g729_log2(0, e, f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  g729_log2(1 << 30, e, f);
  EXPECT_EQ(e, 30);
  EXPECT_EQ(f, 0);
  bool o = false;
  mac32_chk(max32 - 1, 1, 1, o);
  EXPECT_TRUE(o);
}

// The filters and sums take plain multiply-adds only where a bound shows that no step of the
// standard's saturating chain would saturate. Against the chains written out step by step, over
// quiet, speech-level and full-scale inputs and filters of every strength.
namespace chain {

void g729_syn_filt(w16 const* a, w16 const* x, w16* y, int n, w16 const* mem, bool& overflow) {
  w16 buf[100];
  std::memcpy(buf, mem, sizeof(w16) * 10);
  for (int i = 0; i < n; i++) {
    w32 s = mul32(x[i], a[0]);
    for (int j = 1; j <= 10; j++) s = msu32_chk(s, a[j], buf[10 + i - j], overflow);
    buf[10 + i] = round16(shl32_chk(s, 3, overflow));
  }
  std::memcpy(y, buf + 10, sizeof(w16) * n);
}

void g729_residual(w16 const* a, w16 const* x, w16* y, int n) {
  for (int i = 0; i < n; i++) {
    w32 s = mul32(x[i], a[0]);
    for (int j = 1; j <= 10; j++) s = mac32(s, a[j], x[i - j]);
    y[i] = round16(shl32(s, 3));
  }
}

void g729_adaptive_vector(w16* exc, int t0, int frac, int n) {
  w16* x0 = exc - t0;
  frac = -frac;
  if (frac < 0) {
    frac += 3;
    x0--;
  }
  for (int j = 0; j < n; j++) {
    w16* x1 = x0++;
    w16* x2 = x0;
    w32 s = 0;
    for (int i = 0, k = 0; i < 10; i++, k += 3) {
      s = mac32(s, x1[-i], inter_3l[frac + k]);
      s = mac32(s, x2[i], inter_3l[3 - frac + k]);
    }
    exc[j] = round16(s);
  }
}

// The output filter as the standard writes it: double-precision feedback, three input taps,
// Q13 to Q15 and the doubling, every step saturating.
void post_process(w16* mem, w16* sig, int n) {
  w16 y2_hi = mem[0], y2_lo = mem[1], y1_hi = mem[2], y1_lo = mem[3], x0 = mem[4], x1 = mem[5];
  for (int i = 0; i < n; i++) {
    w16 x2 = x1;
    x1 = x0;
    x0 = sig[i];
    w32 L = dpf_mul16(y1_hi, y1_lo, a100[1]);
    L = add32(L, dpf_mul16(y2_hi, y2_lo, a100[2]));
    L = mac32(L, x0, b100[0]);
    L = mac32(L, x1, b100[1]);
    L = mac32(L, x2, b100[2]);
    L = shl32(L, 2);
    sig[i] = round16(shl32(L, 1));
    y2_hi = y1_hi;
    y2_lo = y1_lo;
    dpf_split(L, y1_hi, y1_lo);
  }
  mem[0] = y2_hi;
  mem[1] = y2_lo;
  mem[2] = y1_hi;
  mem[3] = y1_lo;
  mem[4] = x0;
  mem[5] = x1;
}

}  // namespace chain

TEST(g729_ops, fast_paths_equal_the_saturating_chains) {
  std::mt19937 rng(21);
  auto sample = [&](int level) {
    int v = static_cast<int>(rng() % (2 * level + 1)) - level;
    return static_cast<w16>(std::clamp(v, -32768, 32767));
  };
  int const levels[] = {3, 300, 3000, 12000, 32768};
  for (int round = 0; round < 3000; round++) {
    int level = levels[round % 5], strength = levels[(round / 5) % 5];
    // A filter: a0 = 1.0 and ten coefficients up to the chosen strength.
    w16 a[11] = {4096};
    for (int j = 1; j <= 10; j++) a[j] = sample(std::min(strength, 32767));
    w16 x[50], mem[10], got[40], want[40];
    for (auto& v : x) v = sample(level);
    for (auto& v : mem) v = sample(level);

    w16 m1[10];
    std::memcpy(m1, mem, sizeof mem);
    bool want_overflow = false;
    chain::g729_syn_filt(a, x, want, 40, mem, want_overflow);
    bool got_overflow = g729_syn_filt_checked(a, x, got, 40, m1, true);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << round;
    ASSERT_EQ(got_overflow, want_overflow) << round;
    ASSERT_EQ(0, std::memcmp(m1, want + 30, sizeof m1)) << round;

    g729_residual(a, x + 10, got, 40);
    chain::g729_residual(a, x + 10, want, 40);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << round;

    // The adaptive codebook over 154 past samples (as in the coder), every lag and fraction.
    w16 e1[194], e2[194];
    for (auto& v : e1) v = sample(level);
    std::memcpy(e2, e1, sizeof e1);
    int t0 = 19 + round % 125, frac = round % 3 - 1;
    g729_adaptive_vector(e1 + 154, t0, frac, 40);
    chain::g729_adaptive_vector(e2 + 154, t0, frac, 40);
    ASSERT_EQ(0, std::memcmp(e1, e2, sizeof e1)) << round << " lag " << t0;

    bool o1 = false, o2 = false;
    w32 dot = dot_chain(1, x, x + 10, 40, o1);
    w32 step = 1;
    for (int i = 0; i < 40; i++) {
      if (x[i] == -32768 && x[i + 10] == -32768) o2 = true;
      w32 before = step;
      step = mac32(step, x[i], x[i + 10]);
      if (step != w32(int64_t(before) + 2 * int64_t(x[i]) * x[i + 10])) o2 = true;
    }
    ASSERT_EQ(dot, step) << round;
    ASSERT_EQ(o1, o2) << round;

    // The excitation from both gains (non-negative as the codebooks make them, at the top of
    // their range too, and negative, which takes the chain).
    w16 const gains[] = {0, 1, 3277, 16384, 22215, 32767, -1, -32768};
    w16 gp = gains[round % 8], gc = gains[(round / 8) % 8];
    w16 ex[40], want_ex[40];
    for (int i = 0; i < 40; i++) ex[i] = want_ex[i] = sample(level);
    w16 const* code = x + 5;
    for (int i = 0; i < 40; i++)
      want_ex[i] = round16(shl32(mac32(mul32(want_ex[i], gp), code[i], gc), 1));
    build_excitation(ex, code, gp, gc);
    ASSERT_EQ(0, std::memcmp(ex, want_ex, sizeof ex)) << round << " gains " << gp << " " << gc;
  }
  // The output filter over 80-sample blocks of each level, its memory carried from block to
  // block (a loud block leaves a large feedback for the next).
  g729_state state;
  state.reset();
  w16 mem_want[6] = {};
  for (int block = 0; block < 2000; block++) {
    int level = levels[(block / 3) % 5];
    w16 got[80], want[80];
    for (int i = 0; i < 80; i++) got[i] = want[i] = sample(level);
    g729_post_process(state, got, 80);
    chain::post_process(mem_want, want, 80);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << block;
    ASSERT_EQ(0, std::memcmp(state.post_hp_mem, mem_want, sizeof mem_want)) << block;
  }
}

TEST(g729_pack, follows_the_bit_table) {
  struct {
    int16_t params[11];
    uint8_t bytes[10];
  } const cases[] = {
      {{0xFF, 0x3FF, 0xFF, 1, 0x1FFF, 0xF, 0x7F, 0x1F, 0x1FFF, 0xF, 0x7F},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0}},
      {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {{0, 0x201, 0, 0, 0x1001, 0, 0x41, 0, 0, 0, 0},
       {0, 0x80, 0x40, 0x10, 0x01, 0x08, 0x20, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    uint8_t out[10];
    g729_pack(c.params, out);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, 10));
    int16_t back[11];
    g729_unpack(c.bytes, back);
    EXPECT_EQ(0, std::memcmp(back, c.params, sizeof back));
  }
}

TEST(g729_pack, unpack_then_pack_returns_every_frame) {
  std::mt19937 rng(7);
  for (int k = 0; k < 10000; k++) {
    uint8_t in[10], out[10];
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    int16_t params[11];
    g729_unpack(in, params);
    g729_pack(params, out);
    ASSERT_EQ(0, std::memcmp(in, out, 10));
  }
}

TEST(g729_decode, lag_table) {
  struct {
    int index;
    bool first;
    int t0_in, t0, frac;
  } const cases[] = {
      {0, true, 0, 19, 1},      {1, true, 0, 20, -1},  {196, true, 0, 85, -1},
      {197, true, 0, 85, 0},    {198, true, 0, 86, 0}, {255, true, 0, 143, 0},
      {0, false, 60, 54, 1},    {2, false, 60, 55, 0}, {31, false, 60, 65, -1},
      {0, false, 20, 19, 1},    {2, false, 20, 20, 0}, {31, false, 143, 144, -1},
      {17, false, 143, 139, 0},
  };
  for (auto const& c : cases) {
    int t0 = c.t0_in, frac = 9;
    g729_decode_lag(c.index, c.first, t0, frac);
    EXPECT_EQ(t0, c.t0) << c.index << " " << c.first;
    EXPECT_EQ(frac, c.frac) << c.index << " " << c.first;
  }
}

TEST(g729_decode, fixed_codebook_table) {
  struct {
    int signs, positions;
    int pos[4];
    w16 amp[4];
  } const cases[] = {
      {0, 0, {0, 1, 2, 3}, {-8192, -8192, -8192, -8192}},
      {15, 8191, {35, 36, 37, 39}, {8191, 8191, 8191, 8191}},
      {5, 1 | 2 << 3 | 3 << 6 | 1 << 9 | 4 << 10, {5, 11, 17, 24}, {8191, -8192, 8191, -8192}},
  };
  for (auto const& c : cases) {
    w16 code[40];
    g729_fixed_decode(c.signs, c.positions, code);
    int nonzero = 0;
    for (w16 v : code) nonzero += v != 0;
    EXPECT_EQ(nonzero, 4);
    for (int k = 0; k < 4; k++) EXPECT_EQ(code[c.pos[k]], c.amp[k]) << k;
  }
}

// The LP filter from ten LSPs, against the product polynomials computed in floating point.
TEST(g729_decode, lsp_to_lp_matches_the_polynomials) {
  w16 const sets[][10] = {{30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000},
                          {32000, 30000, 25000, 18000, 9000, 2000, -6000, -20000, -28000, -31000}};
  for (auto const& lsp : sets) {
    std::vector<double> f1{1}, f2{1};
    auto times = [](std::vector<double> const& a, std::vector<double> const& b) {
      std::vector<double> r(a.size() + b.size() - 1);
      for (size_t i = 0; i < a.size(); i++)
        for (size_t j = 0; j < b.size(); j++) r[i + j] += a[i] * b[j];
      return r;
    };
    for (int i = 0; i < 10; i += 2) f1 = times(f1, {1, -2 * lsp[i] / 32768.0, 1});
    for (int i = 1; i < 10; i += 2) f2 = times(f2, {1, -2 * lsp[i] / 32768.0, 1});
    f1 = times(f1, {1, 1});
    f2 = times(f2, {1, -1});
    w16 a[11];
    g729_lsp_to_lp(lsp, a);
    for (int i = 0; i < 11; i++) EXPECT_NEAR(a[i], (f1[i] + f2[i]) / 2 * 4096, 1.5) << i;
  }
}

std::vector<uint8_t> random_frames(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(static_cast<size_t>(count) * 10);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Each channel has its own record: two decoders interleaved frame by frame give what each
// gives alone.
TEST(g729_decode, interleaved_states_equal_each_alone) {
  auto a = random_frames(200, 1), b = random_frames(200, 2);
  g729_state sa, sb, alone;
  sa.reset();
  sb.reset();
  std::vector<int16_t> out_a(200 * 80), out_b(200 * 80), ref(200 * 80);
  for (int k = 0; k < 200; k++) {
    g729_decode_frame(sa, &a[k * 10], &out_a[k * 80]);
    g729_decode_frame(sb, &b[k * 10], &out_b[k * 80]);
  }
  alone.reset();
  for (int k = 0; k < 200; k++) g729_decode_frame(alone, &a[k * 10], &ref[k * 80]);
  EXPECT_EQ(out_a, ref);
  alone.reset();
  for (int k = 0; k < 200; k++) g729_decode_frame(alone, &b[k * 10], &ref[k * 80]);
  EXPECT_EQ(out_b, ref);
}

TEST(g729_decode, reset_forgets_the_past) {
  auto frames = random_frames(50, 3);
  g729_state s;
  s.reset();
  int16_t first[80], again[80], scratch[80];
  g729_decode_frame(s, frames.data(), first);
  for (int k = 1; k < 50; k++) g729_decode_frame(s, &frames[k * 10], scratch);
  s.reset();
  g729_decode_frame(s, frames.data(), again);
  EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
}

// Any 80 bits are a frame: one million random frames decode without a trap (the sanitizers
// watch the arithmetic and the buffer indexes), across a few channels so that lags, gains and
// rescaling meet every kind of history.
TEST(g729_decode, every_bit_pattern_decodes) {
  std::mt19937 rng(11);
  g729_state states[4];
  for (auto& s : states) s.reset();
  uint8_t frame[10];
  int16_t out[80];
  for (int k = 0; k < 1000000; k++) {
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    // Now and then a run of identical loud frames, which drives synthesis into overflow.
    if (k % 1000 < 20) std::memcpy(frame, "\x00\x63\xc8\x00\x00\x0f\x24\x70\x00\x24", 10);
    g729_decode_frame(states[k & 3], frame, out);
  }
  SUCCEED();
}

// Lag coding of subframe 1 at its corners, and every lag and fraction the encoder can choose
// decodes back to itself in both subframes.
TEST(g729_encode, lag_table) {
  struct {
    int t0, frac, index;
  } const first[] = {{20, -1, 1}, {20, 0, 2}, {85, -1, 196}, {85, 0, 197}, {86, 0, 198},
                     {143, 0, 255}, {60, 1, 123}};
  for (auto const& c : first) {
    int lo = 0, hi = 0;
    EXPECT_EQ(g729_encode_lag(c.t0, c.frac, lo, hi, true), c.index) << c.t0 << " " << c.frac;
  }
  for (int t0 = 20; t0 <= 143; t0++) {
    for (int frac = -1; frac <= 1; frac++) {
      if (t0 > 84 && frac != 0) continue;
      int lo = 0, hi = 0;
      int index = g729_encode_lag(t0, frac, lo, hi, true);
      ASSERT_GE(index, 0);
      ASSERT_LE(index, 255);
      int t = 0, f = 0;
      g729_decode_lag(index, true, t, f);
      EXPECT_EQ(t, t0);
      EXPECT_EQ(f, frac);
      ASSERT_GE(lo, 20);
      ASSERT_LE(hi, 143);
      EXPECT_EQ(hi - lo, 9);
      for (int t2 = lo; t2 <= hi; t2++) {
        for (int f2 = -1; f2 <= 1; f2++) {
          int index2 = g729_encode_lag(t2, f2, lo, hi, false);
          ASSERT_GE(index2, 0);
          ASSERT_LE(index2, 31);
          int back = t0, fb = 0;
          g729_decode_lag(index2, false, back, fb);
          EXPECT_EQ(back, t2);
          EXPECT_EQ(fb, f2);
        }
      }
    }
  }
}

TEST(g729_encode, pitch_parity) {
  struct {
    int index, parity;
  } const cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {12, 1}, {255, 1}, {252, 1}, {128, 0}};
  for (auto const& c : cases) EXPECT_EQ(g729_pitch_parity(c.index), c.parity) << c.index;
}

// The open-loop search: silence keeps the smallest lag, and a tone of period 50 samples is
// found at 50 (its multiple 100 only adds weight to it).
TEST(g729_encode, open_loop_pitch) {
  w16 w[223] = {};
  EXPECT_EQ(open_loop_pitch(w + 143), 20);
  for (int i = 0; i < 223; i++) w[i] = static_cast<w16>(8000 * std::sin(2 * M_PI * i / 50));
  EXPECT_EQ(open_loop_pitch(w + 143), 50);
}

// The LP analysis of a flat spectrum gives ten LSPs in decreasing order, and a filter whose
// polynomials have fewer than ten roots on the grid keeps the previous LSPs.
TEST(g729_encode, lp_to_lsp) {
  w16 const prev[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  w16 flat[11] = {4096};
  w16 lsp[10];
  g729_lp_to_lsp(flat, lsp, prev);
  for (int i = 1; i < 10; i++) EXPECT_LT(lsp[i], lsp[i - 1]) << i;
  EXPECT_NE(0, std::memcmp(lsp, prev, sizeof lsp));
  w16 odd[11] = {4096, 30000, -30000, 30000, -30000, 30000, -30000, 30000, -30000, 30000, -30000};
  g729_lp_to_lsp(odd, lsp, prev);
  for (int i = 1; i < 10; i++) EXPECT_LE(lsp[i], lsp[i - 1]) << i;
}

// An unstable recursion falls back to the last stable filter (after a reset: 1, then zeros),
// and a stable one becomes the new fallback.
TEST(g729_encode, unstable_lp_keeps_last_filter) {
  g729_state s;
  s.reset();
  // r[1] = 0 and r[2] = r[0]: the second reflection coefficient has magnitude 1.
  w16 r_h[11] = {16384, 0, 16384}, r_l[11] = {}, a[11];
  g729_levinson(s, r_h, r_l, a);
  w16 const after_reset[11] = {4096};
  EXPECT_EQ(0, std::memcmp(a, after_reset, sizeof a));
  // r[k] = 0.5^k r[0]: the one-pole filter 1 - 0.5 z^-1.
  w16 stable_h[11], stable_l[11] = {}, stable[11];
  for (int k = 0; k <= 10; k++) stable_h[k] = static_cast<w16>(16384 >> k);
  g729_levinson(s, stable_h, stable_l, stable);
  EXPECT_NEAR(stable[1], -2048, 8);
  g729_levinson(s, r_h, r_l, a);
  EXPECT_EQ(0, std::memcmp(a, stable, sizeof a));
}

std::vector<int16_t> tone_with_noise(int frames, int seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> x(static_cast<size_t>(frames) * 80);
  for (size_t i = 0; i < x.size(); i++) {
    double t = static_cast<double>(i) / 8000;
    x[i] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * (220 + 80 * std::sin(3 * t)) * t) +
                                2000 * std::sin(2 * M_PI * 900 * t) + (rng() % 800) - 400);
  }
  return x;
}

// Every parameter lies in its field and the parity bit matches the first lag.
TEST(g729_encode, parameters_in_range) {
  auto x = tone_with_noise(200, 4);
  g729_state s;
  s.reset();
  int const width[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
  uint8_t frame[10];
  for (int k = 0; k < 200; k++) {
    g729_encode_frame(s, &x[k * 80], frame);
    for (int i = 0; i < 11; i++) {
      ASSERT_GE(s.enc_params[i], 0) << i;
      ASSERT_LT(s.enc_params[i], 1 << width[i]) << i;
    }
    ASSERT_EQ(s.enc_params[3], g729_pitch_parity(s.enc_params[2]));
  }
}

// Two encoders interleaved frame by frame give the bytes each gives alone; a reset forgets.
TEST(g729_encode, interleaved_states_equal_each_alone) {
  auto a = tone_with_noise(100, 1), b = tone_with_noise(100, 2);
  g729_state sa, sb, alone;
  sa.reset();
  sb.reset();
  std::vector<uint8_t> out_a(1000), out_b(1000), ref(1000);
  for (int k = 0; k < 100; k++) {
    g729_encode_frame(sa, &a[k * 80], &out_a[k * 10]);
    g729_encode_frame(sb, &b[k * 80], &out_b[k * 10]);
  }
  alone.reset();
  for (int k = 0; k < 100; k++) g729_encode_frame(alone, &a[k * 80], &ref[k * 10]);
  EXPECT_EQ(out_a, ref);
  alone.reset();
  for (int k = 0; k < 100; k++) g729_encode_frame(alone, &b[k * 80], &ref[k * 10]);
  EXPECT_EQ(out_b, ref);
}

// Silence, full-scale square waves and clipped noise code and decode without a trap, and the
// decoding of the square waves has no wrap-around clicks: no single sample thrown across most
// of the range against both its neighbours (square-wave edges cross the range once).
TEST(g729_encode, loud_and_silent_input) {
  std::mt19937 rng(9);
  std::vector<int16_t> x(400 * 80);
  for (size_t i = 0; i < x.size(); i++) {
    size_t f = i / 80;
    if (f < 100) x[i] = 0;
    else if (f < 200) x[i] = (i / 20) % 2 ? 32767 : -32768;   // 200 Hz square
    else if (f < 300) x[i] = (i / 3) % 2 ? 32767 : -32768;    // 1333 Hz square
    else x[i] = static_cast<int16_t>(rng() % 2 ? 32767 : -32768);
  }
  g729_state enc, dec;
  enc.reset();
  dec.reset();
  uint8_t frame[10];
  int16_t out[80];
  std::vector<int16_t> y;
  for (size_t k = 0; k < 400; k++) {
    g729_encode_frame(enc, &x[k * 80], frame);
    g729_decode_frame(dec, frame, out);
    y.insert(y.end(), out, out + 80);
    if (k < 100) {
      for (int i = 0; i < 80; i++) ASSERT_LT(std::abs(out[i]), 64) << k;
    }
  }
  int clicks = 0;
  for (size_t i = 100 * 80 + 1; i + 1 < 300 * 80; i++) {
    int here = y[i];
    if (std::abs(here - y[i - 1]) > 49152 && std::abs(here - y[i + 1]) > 49152) clicks++;
  }
  EXPECT_EQ(clicks, 0);
}

// Our decoder follows our encoder: a tone with noise comes back close to the input (the
// decoded audio lags the input by the encoder's 40-sample look-ahead).
TEST(g729_encode, decodes_close_to_the_input) {
  auto x = tone_with_noise(300, 5);
  g729_state enc, dec;
  enc.reset();
  dec.reset();
  std::vector<int16_t> y(x.size());
  uint8_t frame[10];
  for (int k = 0; k < 300; k++) {
    g729_encode_frame(enc, &x[k * 80], frame);
    g729_decode_frame(dec, frame, &y[k * 80]);
  }
  // Segmental SNR over 10 ms segments after the first second.
  double total = 0;
  int segments = 0;
  for (size_t at = 8000; at + 80 <= x.size(); at += 80) {
    double signal = 0, error = 0;
    for (size_t i = at; i < at + 80; i++) {
      signal += double(x[i - 40]) * x[i - 40];
      error += double(x[i - 40] - y[i]) * (x[i - 40] - y[i]);
    }
    total += 10 * std::log10(signal / (error + 1));
    segments++;
  }
  // bcg729 reaches about 3.9 dB on this signal.
  EXPECT_GT(total / segments, 3.0);
}

}  // namespace
