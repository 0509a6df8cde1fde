// `str_format`: the printf-like formatter of the system, building a new `str`.
//
//   str_format("%s:%d", host, port)       %s takes a `str` (or a `str const*`)
//   str_format("file %S", "x.txt")        %S takes a zero-terminated string; null appends nothing
//
// Conversions:
//   d i   signed decimal        (flags "-+ 0", width, precision: as printf)
//   u     unsigned decimal      (flags "-0", width, precision: as printf)
//   c     one byte              (flag "-" and width: as printf)
//   s S   the bytes of a `str` / a C string; width and "-" pad, a precision cuts
//   x     exactly four upper-case hexadecimal digits of the value (hex_text(v, 4)); width,
//         flags and precision are ignored
//   %     one "%"
// Any other conversion byte is dropped without taking an argument; a format that ends after
// "%" or inside its flags and digits ends there. Width and precision may be "*" (an int
// argument). Length modifiers (h, l, ll, z, j, t) are accepted and ignored: the argument's own
// type decides its size (an `int` is 32 bits, an `int64_t` 64 bits).
//
// Arguments are checked at run time, never read past: a conversion without a matching argument
// (a missing one, or a text where a number is due and the reverse) appends nothing.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "core/str.h"

struct format_arg {
  enum kind_t : uint8_t { none, signed_int, unsigned_int, text, cstring };
  kind_t kind = none;
  bool wide = false;  // a 64-bit integer
  union {
    int64_t i;
    uint64_t u;
    str const* s;
    char const* c;
  };
  format_arg() : i(0) {}
};

inline format_arg make_format_arg(str const& s) {
  format_arg a;
  a.kind = format_arg::text;
  a.s = &s;
  return a;
}
inline format_arg make_format_arg(str const* s) {
  format_arg a;
  a.kind = s ? format_arg::text : format_arg::none;
  a.s = s;
  return a;
}
inline format_arg make_format_arg(char const* c) {
  format_arg a;
  a.kind = format_arg::cstring;
  a.c = c;
  return a;
}
inline format_arg make_format_arg(std::nullptr_t) {
  return make_format_arg(static_cast<char const*>(nullptr));
}
template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
inline format_arg make_format_arg(T v) {
  format_arg a;
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
  using V = typename U::type;
  a.wide = sizeof(V) > 4;
  if constexpr (std::is_signed_v<V>) {
    a.kind = format_arg::signed_int;
    a.i = static_cast<int64_t>(v);
  } else {
    a.kind = format_arg::unsigned_int;
    a.u = static_cast<uint64_t>(v);
  }
  return a;
}

// The formatter behind `str_format`; `args` holds `count` arguments.
str str_format_args(char const* format, format_arg const* args, int count);

template <class... A>
str str_format(char const* format, A const&... args) {
  format_arg list[sizeof...(A) + 1] = {make_format_arg(args)...};
  return str_format_args(format, list, static_cast<int>(sizeof...(A)));
}

// Hexadecimal text of value, upper case: without leading zeros for width 0; otherwise the last
// `width` bytes of "00000000" followed by those digits (widths 1 to 8 give exactly that many
// digits, zero-padded and cut to the low-order ones).
str hex_text(uint32_t value, int width);

// Identity helpers that name an argument's kind at the call site.
inline str const* str_arg(str const& s) { return &s; }
inline int int_arg(int const& i) { return i; }
inline char const* cstr_arg(char const* s) { return s; }
