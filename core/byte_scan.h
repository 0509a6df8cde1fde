// A scan of a byte range for the first of a few wanted bytes, many bytes at a time. The SIP
// text readers (header lines, Via and parameter lists) spend most of their bytes on runs that
// change nothing for them; this skips such runs without a library call per line.
// A pure function; safe on any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The first byte of [p, end) equal to one of up to four given bytes (repeat one to ask for
// fewer), or end when there is none; never reads outside [p, end). A byte is found when its
// xor with the wanted byte is zero, and the lowest flagged byte of the zero test below is always
// a true one (a borrow only travels up from a zero byte), so the word is read with the first
// byte lowest.
inline char const* find_byte_of(char const* p, char const* end, char a, char b, char c, char d) {
#if defined(__SSE2__)
  // Sixteen bytes a step where the processor compares them side by side (every x86-64 does).
  __m128i const va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  __m128i const vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
  while (end - p >= 16) {
    __m128i const w = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
    __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(w, vc), _mm_cmpeq_epi8(w, vd)));
    if (int const bits = _mm_movemask_epi8(hit)) return p + std::countr_zero(unsigned(bits));
    p += 16;
  }
#endif
  uint64_t const ones = 0x0101010101010101u;
  uint64_t const highs = 0x8080808080808080u;
  uint64_t const wa = ones * static_cast<unsigned char>(a);
  uint64_t const wb = ones * static_cast<unsigned char>(b);
  uint64_t const wc = ones * static_cast<unsigned char>(c);
  uint64_t const wd = ones * static_cast<unsigned char>(d);
  while (end - p >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    uint64_t const xa = w ^ wa, xb = w ^ wb, xc = w ^ wc, xd = w ^ wd;
    uint64_t const hit = (((xa - ones) & ~xa) | ((xb - ones) & ~xb) | ((xc - ones) & ~xc) |
                          ((xd - ones) & ~xd)) &
                         highs;
    if (hit != 0) return p + (std::countr_zero(hit) >> 3);
    p += 8;
  }
  while (p < end && *p != a && *p != b && *p != c && *p != d) p++;
  return p;
}
