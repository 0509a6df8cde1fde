// Character classes and the small text routines for SIP header values: tokens, quoted strings
// with backslash escapes, lists whose separators do not count inside quotes, and name=value
// parameters. Pure functions of their arguments; safe on any thread.
#pragma once

#include <cstdint>

#include "core/byte_scan.h"
#include "core/str.h"

// A set of byte values: bit of byte b is word b / 32, mask 0x80000000 >> (b % 32).
// No class holds a byte of 0x80 or above.
struct char_class {
  uint32_t words[8];
};

void char_class_init(char_class& cls, char const* members);
inline bool char_class_has(char_class const& cls, unsigned char b) {
  return (cls.words[b >> 5] & (0x80000000u >> (b & 31))) != 0;
}

// Built before main runs, read-only afterwards.
extern char_class token_chars;   // RFC 3261 token
extern char_class user_chars;    // user and password of a written URI
extern char_class param_chars;   // names and values of written URI parameters
extern char_class header_chars;  // names and values of written URI headers

[[nodiscard]] bool is_token_char(unsigned char c);
// True when every byte is a token character; true for the empty text.
[[nodiscard]] bool is_token(str const& s);

// Quote state of the list readers: 0 outside quotes, 1 inside a quoted string, 2 the byte after
// a backslash outside quotes, 3 the byte after a backslash inside quotes. A byte is structural
// (separator, '=') only when the state after stepping over it is 0.
inline void quote_state(int& state, unsigned char c) {
  switch (state) {
    case 0: state = c == '"' ? 1 : c == '\\' ? 2 : 0; break;
    case 1: state = c == '\\' ? 3 : c == '"' ? 0 : 1; break;
    case 2: state = 0; break;
    default: state = 1; break;
  }
}

// Item n (from 0) of the text split at `sep` outside double quotes, trimmed of blanks, tabs,
// CR and LF; empty when there are fewer items. An empty text has one empty item 0.
[[nodiscard]] str quoted_list_item(str const& text, int n, char sep);

// Value of the parameter `name` (ASCII case ignored) in a list of name=value items separated by
// `sep`, a quoted value unquoted; empty when absent. A parameter without '=' is never found.
[[nodiscard]] str get_param_value(str const& text, str const& name, char sep);
// The same for `n` different names (at most 32) in one walk of the text: values[i] is what
// get_param_value(text, *names[i], sep) gives.
void get_param_values(str const& text, char sep, str const* const* names, str* values, int n);
// get_param_values on text.view(from, text.length()), without making that view.
void get_param_values_after(str const& text, int from, char sep, str const* const* names,
                            str* values, int n);
// get_param_value(text.view(from, text.length()), name, sep), without making that view.
[[nodiscard]] str get_param_value_after(str const& text, int from, str const& name, char sep);

// True when a Content-Type value names `media_type` ("type/subtype" or a bare type): the text
// before any ";" parameters, trimmed of white space, compared ignoring ASCII case (RFC 3261
// 20.15, RFC 2045 5.1). Every reader that decides by a body's type uses this one test, so two
// readers never disagree about a message.
[[nodiscard]] bool content_type_is(str const& content_type, char const* media_type);

// The text as a quoted-string: every byte outside qdtext (the quote, the backslash, control
// bytes, 0x7F and bytes from 0x80 up) gets a backslash before it.
[[nodiscard]] str quote_string(str const& s);
// The same written in place: the number of bytes quote_string(s) holds, and those bytes
// written at `w` (which must have room for them); returns the byte after the last.
[[nodiscard]] int quoted_string_length(str const& s);
char* write_quoted_string(char* w, str const& s);
// The text in double quotes with only the double quote and the backslash escaped.
[[nodiscard]] str quote_text(str const& s);
// The content of a quoted string that begins with a double quote; each backslash-quote pair
// becomes a quote, the first unescaped quote ends it, the rest is ignored.
[[nodiscard]] str unquote_string(str const& s);
// The byte written by two hexadecimal digits; a non-hex digit counts as 0.
[[nodiscard]] unsigned char hex_pair_value(unsigned char hi, unsigned char lo);
[[nodiscard]] inline bool is_hex_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Trims blanks, tabs, CR and LF from both ends of the byte range [p, end); moves p and end.
inline void trim_lws(char const*& p, char const*& end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
    end--;
}
// The view of `whole` between two pointers into its bytes (no copy).
inline str view_of(str const& whole, char const* base, char const* p, char const* end) {
  return end > p ? whole.substr(int(p - base), int(end - p)) : str();
}

// Makes `target` the view [p, end) of `whole`, like `target = view_of(whole, base, p, end)`
// but without a temporary handle: when `target` already shares `whole`'s storage only its
// bounds change (no lock taken). The parsers fill many fields from one message text this way.
inline void assign_view(str& target, str const& whole, char const* base, char const* p,
                        char const* end) {
  if (end <= p) {
    target.reset();
    return;
  }
  if (target.block != whole.block || !whole.block) {
    target.reset();
    target.share_from(whole);
  }
  int32_t const from = whole.begin + int32_t(p - base);  // `whole` may be `target` itself
  int32_t const to = whole.begin + int32_t(end - base);
  target.begin = from;
  target.end = to;
}

// Cuts the next line from [p, end) into [ls, le) and moves p past its line end. CR LF, LF, CR
// and LF CR each end a line; with `fold`, a CR LF followed by a blank or a tab continues the
// line (the CR LF and the white space stay inside it), except that an empty line is never
// continued. Returns false when p was already at the end.
inline bool next_line(char const*& p, char const* end, char const*& ls, char const*& le,
                      bool fold) {
  if (p >= end) return false;
  ls = p;
  char const* q = p;
  while (q < end) {
    q = find_byte_of(q, end, '\r', '\n', '\n', '\n');
    if (q == end) break;
    char c = *q;
    if (c == '\r') {
      if (q + 1 < end && q[1] == '\n') {
        if (fold && q != ls && q + 2 < end && (q[2] == ' ' || q[2] == '\t')) {
          q += 3;
          continue;
        }
        le = q;
        p = q + 2;
        return true;
      }
      le = q;
      p = q + 1;
      return true;
    }
    if (c == '\n') {
      le = q;
      p = q + 1 < end && q[1] == '\r' ? q + 2 : q + 1;
      return true;
    }
  }
  le = p = end;
  return true;
}
