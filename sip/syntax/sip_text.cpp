// Character classes and header text helpers; see sip_text.h.
#include "sip/syntax/sip_text.h"

#include <cstdint>
#include <cstring>

#define ALNUM "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"

void char_class_init(char_class& cls, char const* members) {
  memset(cls.words, 0, sizeof cls.words);
  for (unsigned char const* m = (unsigned char const*)members; *m; m++)
    cls.words[*m >> 5] |= 0x80000000u >> (*m & 31);
}

static char_class make_class(char const* members) {
  char_class c;
  char_class_init(c, members);
  return c;
}

char_class token_chars = make_class(ALNUM "-.!%*_+`'~");
char_class user_chars = make_class(ALNUM "-_.!~*'()&=+$,;?/");
char_class param_chars = make_class(ALNUM "-_.!~*'()[]/:&+$");
char_class header_chars = make_class(ALNUM "-_.!~*'()[]/?:+$");

bool is_token_char(unsigned char c) { return char_class_has(token_chars, c); }

bool is_token(str const& s) {
  char const* p = s.data();
  for (int i = 0, n = s.length(); i < n; i++)
    if (!is_token_char((unsigned char)p[i])) return false;
  return true;
}

str quoted_list_item(str const& text, int n, char sep) {
  char const* base = text.data();
  int len = text.length();
  int state = 0, start = 0, count = 0;
  for (int i = 0; i <= len; i++) {
    unsigned char c = i < len ? (unsigned char)base[i] : (unsigned char)sep;
    quote_state(state, c);
    if (state != 0 || c != (unsigned char)sep) continue;
    if (count == n) {
      char const* p = base + start;
      char const* end = base + i;
      trim_lws(p, end);
      return view_of(text, base, p, end);
    }
    count++;
    start = i + 1;
  }
  return str();
}

namespace {

// get_param_values on the text from byte `from` on: the values are views of `text`.
void param_values_from(str const& text, int from, char sep, str const* const* names, str* values,
                       int n) {
  char const* base = text.data();
  int len = text.length();
  int state = 0, name_start = from, value_start = from;
  char const* np = nullptr;
  char const* ne = nullptr;
  unsigned char const s = (unsigned char)sep;
  uint32_t const all = n >= 32 ? ~0u : (1u << n) - 1;
  uint32_t found = 0;
  bool escaped = false;  // the value so far holds a backslash
  for (int i = from; i <= len && found != all; i++) {
    // Outside quotes, bytes other than these change nothing: skip them in a tight loop (the
    // top Via's branch is looked up several times for every message).
    if (state == 0) {
      i = int(find_byte_of(base + i, base + len, '"', '\\', '=', sep) - base);
    } else if (state == 1) {
      // Inside quotes only the closing quote and a backslash change the state (digest values
      // are long quoted texts).
      while (i < len && base[i] != '"' && base[i] != '\\') i++;
    }
    unsigned char c = i < len ? (unsigned char)base[i] : s;
    if (c == '\\') escaped = true;
    quote_state(state, c);
    if (state != 0) continue;
    if (c == '=') {
      np = base + name_start;
      ne = base + i;
      trim_lws(np, ne);
      value_start = i + 1;
      escaped = false;
    } else if (c == (unsigned char)sep) {
      for (int k = 0; np && k < n && k < 32; k++) {
        if ((found >> k) & 1) continue;
        str const& name = *names[k];
        if (ne - np != name.length() || strncasecmp(np, name.data(), ne - np) != 0) continue;
        char const* p = base + value_start;
        char const* end = base + i;
        trim_lws(p, end);
        if (p < end && *p == '"') {
          if (escaped) {
            values[k] = unquote_string(view_of(text, base, p, end));
          } else {
            // Without a backslash unquoting is the view up to the closing quote (to the end
            // when there is none): no second walk of the value.
            char const* close =
                static_cast<char const*>(std::memchr(p + 1, '"', size_t(end - p - 1)));
            assign_view(values[k], text, base, p + 1, close ? close : end);
          }
        } else {
          assign_view(values[k], text, base, p, end);
        }
        found |= 1u << k;
        break;
      }
      name_start = i + 1;
      escaped = false;
    }
  }
}

}  // namespace

void get_param_values(str const& text, char sep, str const* const* names, str* values, int n) {
  param_values_from(text, 0, sep, names, values, n);
}

void get_param_values_after(str const& text, int from, char sep, str const* const* names,
                            str* values, int n) {
  param_values_from(text, from, sep, names, values, n);
}

str get_param_value_after(str const& text, int from, str const& name, char sep) {
  str value;
  str const* names[1] = {&name};
  param_values_from(text, from, sep, names, &value, 1);
  return value;
}

str get_param_value(str const& text, str const& name, char sep) {
  str value;
  str const* names[1] = {&name};
  get_param_values(text, sep, names, &value, 1);
  return value;
}

static bool is_qdtext(unsigned char c) {
  return c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) ||
         c >= 0x80;
}

// RFC 3261 25.1: qdtext includes UTF8-NONASCII, and a quoted-pair may not hold a byte from
// 0x80 up, CR or LF. So UTF-8 stays as it is, and a CR or LF (which would end the header line
// on the wire) becomes a blank.
int quoted_string_length(str const& s) {
  char const* p = s.peek();
  int const n = s.length();
  int length = n + 2;
  for (int i = 0; i < n; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c != '\r' && c != '\n' && !is_qdtext(c)) length++;
  }
  return length;
}

char* write_quoted_string(char* w, str const& s) {
  char const* p = s.peek();
  int const n = s.length();
  *w++ = '"';
  for (int i = 0; i < n; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c == '\r' || c == '\n') {
      *w++ = ' ';
      continue;
    }
    if (!is_qdtext(c)) *w++ = '\\';
    *w++ = (char)c;
  }
  *w++ = '"';
  return w;
}

str quote_string(str const& s) {
  // Measured first, then written into one block.
  str out(nullptr, quoted_string_length(s));
  (void)write_quoted_string(out.writable_data(), s);
  return out;
}

str quote_text(str const& s) {
  str out;
  out.append_char('"');
  char const* p = s.data();
  for (int i = 0, n = s.length(); i < n; i++) {
    if (p[i] == '"' || p[i] == '\\') out.append_char('\\');
    out.append_char(p[i]);
  }
  out.append_char('"');
  return out;
}

str unquote_string(str const& s) {
  char const* p = s.data();
  int n = s.length();
  // Fast path: no escape before the closing quote, so the content is a plain view.
  int i = 1;
  while (i < n && p[i] != '"' && !(p[i] == '\\' && i + 1 < n && p[i + 1] == '"')) i++;
  if (i >= n || p[i] == '"') return n > 1 ? s.substr(1, i - 1) : str();
  str out(p + 1, i - 1);
  while (i < n) {
    if (p[i] == '\\' && i + 1 < n && p[i + 1] == '"') {
      out.append_char('"');
      i += 2;
    } else if (p[i] == '"') {
      break;
    } else {
      out.append_char(p[i++]);
    }
  }
  return out;
}

static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

unsigned char hex_pair_value(unsigned char hi, unsigned char lo) {
  return (unsigned char)((hex_value(hi) << 4) | hex_value(lo));
}

bool content_type_is(str const& content_type, char const* media_type) {
  int semi = content_type.find_char(';');
  str type = (semi < 0 ? content_type : content_type.left(semi)).trim(str::lws);
  return type.equals_nocase_cstr(media_type);
}
