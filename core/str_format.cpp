// The formatter: a bounded walk over the format, output gathered in a stack buffer and copied
// into one exact block at the end (or spilled into the result when it grows large).

#include "core/str_format.h"

#include <string.h>

namespace {

class output {
public:
  str result;
  char buffer[480];
  int used = 0;

  void put(char const* p, size_t n) {
    if (n > sizeof buffer - static_cast<size_t>(used)) {
      spill();
      if (n > sizeof buffer) {
        result.append_bytes(p, static_cast<int32_t>(n));
        return;
      }
    }
    memcpy(buffer + used, p, n);
    used += static_cast<int>(n);
  }
  void fill(char c, int n) {
    while (n-- > 0) {
      if (used == static_cast<int>(sizeof buffer)) spill();
      buffer[used++] = c;
    }
  }
  void spill() {
    if (used) result.append_bytes(buffer, used);
    used = 0;
  }
  str finish() {
    if (result.is_empty()) return str(buffer, used);
    spill();
    return result;
  }
};

struct conversion_spec {
  bool minus = false, plus = false, blank = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none
};

// Pads `body` to the width as printf does: blanks on the left (or the right with "-").
void put_padded(output& out, conversion_spec const& f, char const* body, size_t n) {
  int pad = f.width > static_cast<int>(n) ? f.width - static_cast<int>(n) : 0;
  if (!f.minus) out.fill(' ', pad);
  out.put(body, n);
  if (f.minus) out.fill(' ', pad);
}

// Integer conversion as printf: sign, precision (minimum digits), then zero or blank padding.
void put_integer(output& out, conversion_spec const& f, bool negative, uint64_t magnitude,
                 bool is_signed) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (f.precision == 0 && n == 1 && digits[0] == '0') n = 0;  // "%.0d" of 0 prints nothing
  char sign = 0;
  if (negative)
    sign = '-';
  else if (is_signed && f.plus)
    sign = '+';
  else if (is_signed && f.blank)
    sign = ' ';
  int zeros = f.precision > n ? f.precision - n : 0;
  int body = n + zeros + (sign ? 1 : 0);
  int pad = f.width > body ? f.width - body : 0;
  if (f.zero && !f.minus && f.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!f.minus) out.fill(' ', pad);
  if (sign) out.put(&sign, 1);
  out.fill('0', zeros);
  char text[24];
  for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
  out.put(text, static_cast<size_t>(n));
  if (f.minus) out.fill(' ', pad);
}

bool is_integer(format_arg const* a) {
  return a && (a->kind == format_arg::signed_int || a->kind == format_arg::unsigned_int);
}

// The value as the conversion sees it: 32-bit arguments keep printf's 32-bit view.
int64_t as_signed(format_arg const& a) {
  if (a.wide) return a.i;
  return static_cast<int32_t>(static_cast<uint32_t>(a.u));
}
uint64_t as_unsigned(format_arg const& a) {
  if (a.wide) return a.u;
  return static_cast<uint32_t>(a.u);
}

void convert(output& out, char conversion, conversion_spec const& f, format_arg const* a) {
  switch (conversion) {
    case 'd':
    case 'i':
      if (!is_integer(a)) return;
      {
        int64_t v = as_signed(*a);
        uint64_t m = v < 0 ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        put_integer(out, f, v < 0, m, true);
      }
      return;
    case 'u':
      if (!is_integer(a)) return;
      put_integer(out, f, false, as_unsigned(*a), false);
      return;
    case 'c':
      if (!is_integer(a)) return;
      {
        char c = static_cast<char>(a->u & 0xff);
        put_padded(out, f, &c, 1);
      }
      return;
    case 'x':
      if (!is_integer(a)) return;
      {
        str h = hex_text(static_cast<uint32_t>(a->u), 4);
        out.put(h.peek(), static_cast<size_t>(h.length()));
      }
      return;
    case 's':
      if (!a || a->kind != format_arg::text) return;
      {
        size_t n = static_cast<size_t>(a->s->length());
        if (f.precision >= 0 && static_cast<size_t>(f.precision) < n)
          n = static_cast<size_t>(f.precision);
        put_padded(out, f, a->s->peek(), n);
      }
      return;
    case 'S':
      if (!a || a->kind != format_arg::cstring) return;
      if (!a->c) {
        put_padded(out, f, "", 0);
        return;
      }
      {
        size_t n =
            f.precision >= 0 ? strnlen(a->c, static_cast<size_t>(f.precision)) : strlen(a->c);
        put_padded(out, f, a->c, n);
      }
      return;
  }
}

bool takes_argument(char conversion) {
  return strchr("diucxsS", conversion) != nullptr && conversion != 0;
}

// Reads a "*" argument; a missing or non-integer one counts as absent (-1).
int star_value(format_arg const* args, int count, int& next) {
  if (next >= count) return -1;
  format_arg const& a = args[next++];
  if (!is_integer(&a)) return -1;
  int64_t v = as_signed(a);
  if (v > 1000000) v = 1000000;
  return static_cast<int>(v < -1000000 ? -1000000 : v);
}

// Reads the flags, width, precision and length modifiers after a '%'; returns the position of
// the conversion byte (the terminating zero when the format ends inside them).
char const* parse_conversion(char const* p, conversion_spec& f, format_arg const* args, int count,
                             int& next) {
  for (;; p++) {
    if (*p == '-')
      f.minus = true;
    else if (*p == '+')
      f.plus = true;
    else if (*p == ' ')
      f.blank = true;
    else if (*p == '0')
      f.zero = true;
    else if (*p != '#')
      break;
  }
  if (*p == '*') {
    int w = star_value(args, count, next);
    if (w < 0) {
      f.minus = true;
      w = w == -1 ? 0 : -w;
    }
    f.width = w;
    p++;
  } else {
    // Widths beyond a million are cut there: no format of ours asks for more.
    for (; *p >= '0' && *p <= '9'; p++)
      if (f.width < 1000000) f.width = f.width * 10 + (*p - '0');
  }
  if (*p == '.') {
    p++;
    if (*p == '*') {
      f.precision = star_value(args, count, next);
      p++;
    } else {
      f.precision = 0;
      for (; *p >= '0' && *p <= '9'; p++)
        if (f.precision < 1000000) f.precision = f.precision * 10 + (*p - '0');
    }
  }
  while (*p && strchr("hlzjtL", *p)) p++;
  return p;
}

}  // namespace

str str_format_args(char const* format, format_arg const* args, int count) {
  if (!format) return str();
  output out;
  int next = 0;
  char const* p = format;
  while (*p) {
    char const* run = p;
    while (*p && *p != '%') p++;
    if (p > run) out.put(run, static_cast<size_t>(p - run));
    if (!*p) break;
    conversion_spec f;
    p = parse_conversion(p + 1, f, args, count, next);
    char conversion = *p;
    if (!conversion) break;  // a format ending inside a conversion ends here
    p++;
    if (conversion == '%') {
      out.put("%", 1);
      continue;
    }
    if (!takes_argument(conversion)) continue;  // unknown: dropped, no argument taken
    format_arg const* a = next < count ? &args[next] : nullptr;
    next++;
    convert(out, conversion, f, a);
  }
  return out.finish();
}

str hex_text(uint32_t value, int width) {
  static char const digits[] = "0123456789ABCDEF";
  char text[16];
  int n = 0;
  bool emitted = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    uint32_t weight = 1u << shift;
    if (emitted || value >= weight || shift == 0) {
      text[n++] = digits[(value >> shift) & 0xf];
      emitted = true;
    }
  }
  if (width <= 0) return str(text, n);
  char padded[24];
  memset(padded, '0', 8);
  memcpy(padded + 8, text, static_cast<size_t>(n));
  int total = 8 + n;
  int take = width < total ? width : total;
  return str(padded + total - take, take);
}
