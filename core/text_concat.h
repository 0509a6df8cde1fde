// concat_text: a text put together from a few pieces in one block of exactly its length, for
// the small texts made for every message (route steps, address and port, Via values), where a
// format would be parsed each time. Any thread.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "core/str.h"

// One piece of `concat_text`: the bytes of a `str`, of a C text (null: none), or the decimal
// digits of an int as "%d" writes them. It points at its argument: make it only in the call.
struct text_piece {
  text_piece(str const& s) : kind(text), s(&s) {}
  text_piece(char const* c) : kind(cstring), c(c) {}
  text_piece(int v) : kind(number), n(v) {}
  enum kind_t : uint8_t { text, cstring, number } kind;
  union {
    str const* s;
    char const* c;
    int n;
  };
};
// The pieces one after another, in one block of exactly their length.
str concat_text(std::initializer_list<text_piece> pieces);

// The digits of v as "%d" writes them into out (room for 11); returns their count.
int32_t decimal_digits(int v, char* out);
