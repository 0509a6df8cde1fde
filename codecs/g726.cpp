#include "codecs/g726.h"

namespace {

// Per-rate tables of ITU-T G.726, each the half that a code's magnitude bits index. Decision
// levels end with 32767 so the search stops; F(I) is in units of 512 and W(I) unscaled.
struct rate_tables {
  int levels;  // number of decision levels before the stop
  short decision[16];
  short reconstruction[16];  // log reconstruction levels of the inverse quantizer
  short w[16];               // scale factor multipliers W(I)
  short f[16];               // speed control values F(I)
};

rate_tables const tables[4] = {
    // 16 kbit/s
    {1, {261, 32767}, {116, 365}, {-22, 439}, {0, 7}},
    // 24 kbit/s
    {3, {8, 218, 331, 32767}, {-2048, 135, 273, 373}, {-4, 30, 137, 582}, {0, 1, 2, 7}},
    // 32 kbit/s
    {7,
     {-124, 80, 178, 246, 300, 349, 400, 32767},
     {-2048, 4, 135, 213, 273, 323, 373, 425},
     {-12, 18, 41, 64, 112, 198, 355, 1122},
     {0, 0, 0, 1, 1, 1, 3, 7}},
    // 40 kbit/s
    {15,
     {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553, 32767},
     {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566},
     {14, 14, 24, 39, 40, 41, 58, 100, 141, 179, 219, 280, 358, 440, 529, 696},
     {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6}},
};

// The exponent of a magnitude: the number of powers of two 1, 2, 4 ... 16384 that it reaches.
inline int exponent_of(int magnitude) {
  return magnitude <= 0 ? 0 : (magnitude >= 16384 ? 15 : 32 - __builtin_clz(magnitude));
}

// The standard's FMULT: a predictor coefficient times a floating-format history value.
inline int floating_multiply(int an, int srn) {
  int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  int anexp = exponent_of(anmag) - 6;
  int anmant = anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp);
  int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
  int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
  int product = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
  return (an ^ srn) < 0 ? -product : product;
}

// A linear value in the 11-bit floating format; `negative` values are stored below zero.
inline int to_floating(int magnitude, bool negative) {
  if (magnitude == 0) return negative ? 0x20 - 0x400 : 0x20;
  int e = exponent_of(magnitude);
  int f = (e << 6) + ((magnitude << 6) >> e);
  return negative ? f - 0x400 : f;
}

// The magnitude index of a code: the sign bit only chooses the sign.
inline int magnitude_of(int code, int width) {
  int sign_bit = 1 << (width - 1);
  return (code & sign_bit) ? (((1 << width) - 1 - code) & (sign_bit - 1)) : code;
}

// The adaptive quantizer (G.726 QUAN) for difference d and scale factor y.
int quantize(int d, int y, int width, rate_tables const& t) {
  int dqm = d < 0 ? -d : d;
  int e = exponent_of(dqm >> 1);
  int mant = ((dqm << 7) >> e) & 0x7F;
  int dln = (e << 7) + mant - (y >> 2);
  int i = 0;
  while (dln >= t.decision[i]) i++;
  int top = (1 << width) - 1;
  if (width == 2) return d < 0 ? 3 - i : i;
  if (d < 0) return top - i;
  return i == 0 ? top : i;
}

// The inverse quantizer: dq in sign-magnitude form (bit 15 the sign).
inline int reconstruct(bool negative, int dqln, int y) {
  int dql = dqln + (y >> 2);
  if (dql < 0) return negative ? -0x8000 : 0;
  int dex = (dql >> 7) & 15;
  int dqt = 128 + (dql & 127);
  int dq = (dqt << 7) >> (14 - dex);
  return negative ? dq - 0x8000 : dq;
}

void update(g726_state& s, int y, int wi, int fi, int dq, int sr, int dqsez) {
  int pk0 = dqsez < 0 ? 1 : 0;
  int mag = dq & 0x7FFF;
  // Transition detector.
  int ylint = s.yl >> 15;
  int ylfrac = (s.yl >> 10) & 0x1F;
  int thr1 = (32 + ylfrac) << ylint;
  int thr2 = ylint > 9 ? 31 << 10 : thr1;
  int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  int tr = (s.td != 0 && mag > dqthr) ? 1 : 0;

  // Scale factor adaptation.
  s.yu = y + ((wi - y) >> 5);
  if (s.yu < 544) s.yu = 544;
  if (s.yu > 5120) s.yu = 5120;
  s.yl += s.yu + ((-s.yl) >> 6);

  // Pole coefficient a2 (UPA2), computed even when tr resets it, for the tone detector.
  int pks1 = pk0 ^ s.pk1;
  int a2p = s.a2 - (s.a2 >> 7);
  if (dqsez != 0) {
    int fa1 = pks1 ? s.a1 : -s.a1;
    if (fa1 < -8191)
      a2p -= 0x100;
    else if (fa1 > 8191)
      a2p += 0xFF;
    else
      a2p += fa1 >> 5;
    if (pk0 ^ s.pk2) {
      if (a2p <= -12160)
        a2p = -12288;
      else if (a2p >= 12416)
        a2p = 12288;
      else
        a2p -= 0x80;
    } else if (a2p <= -12416) {
      a2p = -12288;
    } else if (a2p >= 12160) {
      a2p = 12288;
    } else {
      a2p += 0x80;
    }
  }
  int tdp = a2p < -11776 ? 1 : 0;

  if (tr == 1) {
    s.a1 = s.a2 = 0;
    for (int& b : s.b) b = 0;
  } else {
    s.a2 = a2p;
    // UPA1 and its limit LIMD.
    s.a1 -= s.a1 >> 8;
    if (dqsez != 0) s.a1 += pks1 == 0 ? 192 : -192;
    int a1ul = 15360 - a2p;
    if (s.a1 < -a1ul) s.a1 = -a1ul;
    if (s.a1 > a1ul) s.a1 = a1ul;
    // UPB: the zero coefficients follow the sign agreement of dq with its history.
    int leak = s.width == 5 ? 9 : 8;
    for (int i = 0; i < 6; i++) {
      s.b[i] -= s.b[i] >> leak;
      if (mag != 0) s.b[i] += ((dq ^ s.dq[i]) >= 0) ? 128 : -128;
    }
  }

  for (int i = 5; i > 0; i--) s.dq[i] = s.dq[i - 1];
  s.dq[0] = to_floating(mag, dq < 0);
  s.sr2 = s.sr1;
  if (sr > -32768)
    s.sr1 = to_floating(sr < 0 ? -sr : sr, sr < 0);
  else
    s.sr1 = 0x20 - 0x400;
  s.pk2 = s.pk1;
  s.pk1 = pk0;

  s.td = tr == 1 ? 0 : tdp;

  // Adaptation speed control.
  s.dms += (fi - s.dms) >> 5;
  s.dml += ((fi << 2) - s.dml) >> 7;
  int ax = 0;
  if (y < 1536 || s.td == 1) ax = 1;
  int diff = (s.dms << 2) - s.dml;
  if ((diff < 0 ? -diff : diff) >= (s.dml >> 3)) ax = 1;
  if (tr == 1)
    s.ap = 256;
  else
    s.ap += ((ax << 9) - s.ap) >> 4;
}

}  // namespace

void g726_state::reset() {
  a1 = a2 = ap = 0;
  for (int& v : b) v = 0;
  dml = dms = 0;
  for (int& v : dq) v = 32;
  pk1 = pk2 = 0;
  sr1 = sr2 = 32;
  td = 0;
  yl = 34816;
  yu = 544;
}

int g726_code(g726_state& s, int value, bool encoding) {
  int width = s.width < 2 ? 2 : (s.width > 5 ? 5 : s.width);
  rate_tables const& t = tables[width - 2];
  int al = s.ap >= 256 ? 64 : s.ap >> 2;
  int y = s.yl >> 6;
  int dif = s.yu - y;
  int product = dif * al;
  y += product >= 0 ? product >> 6 : -((-product) >> 6);

  int sezi = static_cast<int16_t>(
      floating_multiply(s.b[0] >> 2, s.dq[0]) + floating_multiply(s.b[1] >> 2, s.dq[1]) +
      floating_multiply(s.b[2] >> 2, s.dq[2]) + floating_multiply(s.b[3] >> 2, s.dq[3]) +
      floating_multiply(s.b[4] >> 2, s.dq[4]) + floating_multiply(s.b[5] >> 2, s.dq[5]));
  int sez = sezi >> 1;
  int sei = static_cast<int16_t>(sezi + floating_multiply(s.a2 >> 2, s.sr2) +
                                 floating_multiply(s.a1 >> 2, s.sr1));
  int se = sei >> 1;

  int code;
  if (encoding) {
    int sl = value >> 2;
    code = quantize(sl - se, y, width, t);
  } else {
    code = value & ((1 << width) - 1);
  }
  int magnitude = magnitude_of(code, width);
  int dq = reconstruct(code & (1 << (width - 1)), t.reconstruction[magnitude], y);
  // The magnitude has 15 bits (at 40 kbit/s it passes 16383); the sums wrap in 16 bits as the
  // standard's ADDB and ADDC do, which loud 40 kbit/s signals reach.
  int dq_value = dq < 0 ? -(dq & 0x7FFF) : dq;
  int sr = static_cast<int16_t>(se + dq_value);
  int dqsez = static_cast<int16_t>(sez + dq_value);
  update(s, y, t.w[magnitude] << 5, t.f[magnitude] << 9, dq, sr, dqsez);
  if (encoding) return code;
  if (sr > 8191) sr = 8191;
  if (sr < -8192) sr = -8192;
  return sr * 4;
}

uint8_t g726_encode(g726_state& state, int16_t sample) {
  return static_cast<uint8_t>(g726_code(state, sample, true));
}

int16_t g726_decode(g726_state& state, uint8_t code) {
  return static_cast<int16_t>(g726_code(state, code, false));
}

void g726_encode_packed(g726_state& state, uint8_t const* linear_le, size_t bytes, uint8_t* out) {
  for (size_t k = 0; k < bytes; k++) {
    uint8_t const* p = linear_le + 4 * k;
    int low = g726_encode(state, static_cast<int16_t>(p[0] | (p[1] << 8)));
    int high = g726_encode(state, static_cast<int16_t>(p[2] | (p[3] << 8)));
    out[k] = static_cast<uint8_t>(low | (high << 4));
  }
}

void g726_decode_packed(g726_state& state, uint8_t const* codes, size_t bytes, uint8_t* linear_le) {
  for (size_t k = 0; k < bytes; k++) {
    int16_t first = g726_decode(state, codes[k] & 0x0F);
    int16_t second = g726_decode(state, codes[k] >> 4);
    uint8_t* p = linear_le + 4 * k;
    p[0] = static_cast<uint8_t>(first);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(first) >> 8);
    p[2] = static_cast<uint8_t>(second);
    p[3] = static_cast<uint8_t>(static_cast<uint16_t>(second) >> 8);
  }
}
