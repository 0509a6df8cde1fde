/*
 * Builds a text in two passes over the same pieces: the first adds up their lengths, the second
 * copies their bytes into one block of that size. Both passes must agree on each piece's length,
 * since the copy checks no bounds. Numbers go through decimal_digits twice, first into a scratch
 * buffer for the count, then straight into the result.
 */
#include "core/text_concat.h"

#include <string.h>

int32_t decimal_digits(int v, char* out) {
  char reversed[10];
  int32_t n = 0;
  // Negating as unsigned keeps the smallest int defined: -2147483648 becomes 2147483648, whose ten
  // digits just fill reversed.
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    reversed[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int32_t w = 0;
  if (v < 0) out[w++] = '-';
  while (n > 0) out[w++] = reversed[--n];
  return w;
}

str concat_text(std::initializer_list<text_piece> pieces) {
  int64_t total = 0;
  char digits[11];
  for (text_piece const& p : pieces) {
    if (p.kind == text_piece::text) total += p.s->length();
    if (p.kind == text_piece::cstring && p.c) total += static_cast<int64_t>(strlen(p.c));
    if (p.kind == text_piece::number) total += decimal_digits(p.n, digits);
  }
  if (total <= 0) return str();
  if (total > INT32_MAX) {  // appending ends the process past 2 GiB, as every text does
    str out;
    for (text_piece const& p : pieces) {
      if (p.kind == text_piece::text) out += *p.s;
      if (p.kind == text_piece::cstring) out += str(p.c);
      if (p.kind == text_piece::number) out += str(p.n, 0);
    }
    return out;
  }
  str out(nullptr, static_cast<int32_t>(total));
  char* w = out.writable_data();
  for (text_piece const& p : pieces) {
    int32_t n = 0;
    if (p.kind == text_piece::text) {
      n = p.s->length();
      if (n > 0) memcpy(w, p.s->peek(), static_cast<size_t>(n));
    } else if (p.kind == text_piece::cstring && p.c) {
      n = static_cast<int32_t>(strlen(p.c));
      memcpy(w, p.c, static_cast<size_t>(n));
    } else if (p.kind == text_piece::number) {
      n = decimal_digits(p.n, w);
    }
    w += n;
  }
  return out;
}
