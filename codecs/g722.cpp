#include "codecs/g722.h"

namespace {

// Tables of ITU-T G.722 under the standard's names.
int const q6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                    473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                    1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
int const iln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                     18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
int const ilp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                     46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
int const qm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                     20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
int const qm6[64] = {-136,   -136,   -136,   -136,  -24808, -21904, -19008, -16704, -14984, -13512,
                     -12280, -11192, -10232, -9360, -8576,  -7856,  -7192,  -6576,  -6000,  -5456,
                     -4944,  -4464,  -4008,  -3576, -3168,  -2776,  -2400,  -2032,  -1688,  -1360,
                     -1040,  -728,   24808,  21904, 19008,  16704,  14984,  13512,  12280,  11192,
                     10232,  9360,   8576,   7856,  7192,   6576,   6000,   5456,   4944,   4464,
                     4008,   3576,   3168,   2776,  2400,   2032,   1688,   1360,   1040,   728,
                     432,    136,    -432,   -136};
int const wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
int const rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
int const ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                     2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                     3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
int const ihn[3] = {0, 1, 0};
int const ihp[3] = {0, 3, 2};
int const qm2[4] = {-7408, -1616, 7408, 1616};
int const wh[3] = {0, -214, 798};
int const rh2[4] = {2, 1, 2, 1};
// The receive QMF's coefficients for the band differences and the band sums, newest first.
int const qmf_odd[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};
int const qmf_even[12] = {-11, 53, -156, 362, -805, 3876, 951, -210, 32, 12, -11, 3};

inline int limit(int v, int low, int high) { return v < low ? low : (v > high ? high : v); }
inline int64_t limit64(int64_t v, int low, int high) {
  return v < low ? low : (v > high ? high : v);
}

// The reconstructed signals and predictor outputs are not limited. Real speech keeps them far
// inside 32 bits, but arbitrary codes from the network can drive the stable yet high-gain
// predictor further: sums and products run in 64 bits and are stored wrapped to 32 bits, so a
// hostile stream gives noise, never undefined arithmetic.
inline int wrap(int64_t v) { return static_cast<int32_t>(v); }

// The scale factor from a log scale factor (G.722 SCALEL and SCALEH).
inline int scale(int nb, int n) {
  int wd1 = ilb[(nb >> 6) & 31];
  int shift = n - (nb >> 11);
  int wd3 = shift >= 0 ? wd1 >> shift : wd1 << -shift;
  return wd3 << 2;
}

inline int adapt_low(int nbl, int il) {
  return limit(((nbl * 127) >> 7) + wl[rl42[il >> 2]], 0, 18432);
}

inline int adapt_high(int nbh, int ih) { return limit(((nbh * 127) >> 7) + wh[rh2[ih]], 0, 22528); }

}  // namespace

void g722_band::update(int dv) {
  d[0] = dv;
  p[0] = wrap(int64_t{dv} + sz);
  // Signs as the standard takes them: a value shifted right by 15.
  int sg0 = p[0] >> 15, sg1 = p[1] >> 15, sg2 = p[2] >> 15;
  int w = limit(a1 * 4, -32768, 32767);
  if (sg0 == sg1) w = -w;
  if (w > 32767) w = 32767;
  int a2n = limit((w >> 7) + (sg0 == sg2 ? 128 : -128) + ((a2 * 127) >> 7), -12288, 12288);
  int a1n = (sg0 == sg1 ? 192 : -192) + ((a1 * 255) >> 8);
  int a1limit = 15360 - a2n;
  a1n = limit(a1n, -a1limit, a1limit);
  int sgd = dv >> 15;
  for (int i = 1; i <= 6; i++) {
    int g = dv == 0 ? 0 : (sgd == (d[i] >> 15) ? 128 : -128);
    b[i] = ((b[i] * 255) >> 8) + g;
  }
  for (int i = 6; i > 0; i--) d[i] = d[i - 1];
  r2 = r1;
  r1 = wrap(int64_t{s} + dv);
  p[2] = p[1];
  p[1] = p[0];
  a1 = a1n;
  a2 = a2n;
  int64_t zero = 0;
  for (int i = 1; i <= 6; i++) zero += (int64_t{b[i]} * d[i]) >> 14;
  sz = wrap(zero);
  s = wrap(((int64_t{a1} * r1) >> 14) + ((int64_t{a2} * r2) >> 14) + sz);
}

namespace g722 {

uint8_t encoder::encode_pair(int first, int second) {
  for (int i = 23; i >= 2; i--) x[i] = x[i - 2];
  x[1] = first;
  x[0] = second;
  int a = 3 * x[0] - 11 * x[2] + 12 * x[4] + 32 * x[6] - 210 * x[8] + 951 * x[10] + 3876 * x[12] -
          805 * x[14] + 362 * x[16] - 156 * x[18] + 53 * x[20] - 11 * x[22];
  int b = -11 * x[1] + 53 * x[3] - 156 * x[5] + 362 * x[7] - 805 * x[9] + 3876 * x[11] +
          951 * x[13] - 210 * x[15] + 32 * x[17] + 12 * x[19] - 11 * x[21] + 3 * x[23];
  // The sub-band coders work on twice the 14-bit input (the scale their quantizer and inverse
  // quantizer tables are built for, and the one every other G.722 coder puts on the wire): the
  // filter's two halves each sum to 4096, so a steady input x gives a + b = 8192 x and a lower
  // band of 2 x.
  int xl = (a + b) >> 12, xh = (a - b) >> 12;

  // Lower band: 6-bit adaptive quantizer.
  int el = static_cast<int>(limit64(int64_t{xl} - sl, -32768, 32767));
  int wd = el >= 0 ? el : -(el + 1);
  int k = 1;
  while (k < 30 && wd >= ((q6[k] * detl) >> 12)) k++;
  int il = el < 0 ? iln[k] : ilp[k];
  int dl = (detl * qm4[il >> 2]) >> 15;
  nbl = adapt_low(nbl, il);
  detl = scale(nbl, 8);
  low.update(dl);
  sl = low.s;

  // Higher band: 2-bit quantizer; the difference is not limited.
  int64_t eh = int64_t{xh} - sh;
  int64_t wdh = eh >= 0 ? eh : -(eh + 1);
  int level = wdh < ((564 * deth) >> 12) ? 1 : 2;
  int ih = eh < 0 ? ihn[level] : ihp[level];
  int dh = (deth * qm2[ih]) >> 15;
  nbh = adapt_high(nbh, ih);
  deth = scale(nbh, 10);
  high.update(dh);
  sh = high.s;
  return static_cast<uint8_t>((ih << 6) | il);
}

int decoder::decode_code(int il, int ih) {
  int rl = wrap(int64_t{sl} + ((qm6[il] * detl) >> 15));
  int dl = (qm4[il >> 2] * detl) >> 15;
  nbl = adapt_low(nbl, il);
  detl = scale(nbl, 8);
  low.update(dl);
  sl = low.s;

  int dh = (qm2[ih] * deth) >> 15;
  int rh = wrap(int64_t{sh} + dh);
  nbh = adapt_high(nbh, ih);
  deth = scale(nbh, 10);
  high.update(dh);
  sh = high.s;

  for (int i = 11; i > 0; i--) {
    xd[i] = xd[i - 1];
    xs[i] = xs[i - 1];
  }
  xd[0] = wrap(int64_t{rl} - rh);
  xs[0] = wrap(int64_t{rl} + rh);
  int64_t out1 = 0, out2 = 0;
  for (int i = 0; i < 12; i++) {
    out1 += int64_t{qmf_odd[i]} * xd[i];
    out2 += int64_t{qmf_even[i]} * xs[i];
  }
  // Back from the sub-band scale (twice the 14-bit signal) to 14 bits: unity gain from the
  // encoder's input to this output.
  out1 >>= 13;
  out2 >>= 13;
  return wrap((out1 + out2) / 2);
}

void decoder::decode(size_t count, uint8_t* samples_le, uint8_t const* bytes) {
  for (size_t i = 0; i < count; i++) {
    int64_t v = decode_code(bytes[i] & 0x3F, bytes[i] >> 6);
    // Four times the 14-bit value does not always fit 16 bits: saturate rather than wrap a
    // loud peak into a click of the opposite sign.
    auto s = static_cast<int16_t>(limit64(4 * v, -32768, 32767));
    samples_le[2 * i] = static_cast<uint8_t>(s);
    samples_le[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
}

}  // namespace g722

void g722_codec::encode(size_t count, uint8_t const* samples_le, uint8_t* bytes) {
  for (size_t i = 0; i < count; i++) {
    int s = static_cast<int16_t>(samples_le[2 * i] | (samples_le[2 * i + 1] << 8));
    int q = s / 4;
    int m = (previous + q) / 2;
    bytes[i] = encoder.encode_pair(m, q);
    previous = static_cast<int16_t>(q);
  }
}
