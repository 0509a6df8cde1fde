// The XML element: cutting, one-level parsing, entity decoding, escaping and writing.
#include "core/xml_element.h"

#include <cstdint>
#include <cstring>

str xml_entity_apos;
str xml_entity_quot;
str xml_entity_amp;
str xml_entity_lt;
str xml_entity_gt;

void xml_static_init() {
  xml_entity_apos = str("&apos;");
  xml_entity_quot = str("&quot;");
  xml_entity_amp = str("&amp;");
  xml_entity_lt = str("&lt;");
  xml_entity_gt = str("&gt;");
}

bool xml_is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Besides the ASCII name characters, '.' and every byte of a UTF-8 sequence belong to a name, so
// names such as "ns.item" or non-ASCII tags written by other programs read back whole.
namespace {

using byte = unsigned char;

bool starts_with(byte const* p, byte const* end, char const* prefix) {
  size_t n = strlen(prefix);
  return size_t(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// Position just past the first occurrence of `needle` in [p, end), or null.
byte const* skip_past(byte const* p, byte const* end, char const* needle) {
  size_t n = strlen(needle);
  if (p >= end) return nullptr;
  void const* hit = memmem(p, size_t(end - p), needle, n);
  return hit ? static_cast<byte const*>(hit) + n : nullptr;
}

// A start or end tag from its '<': the position past its '>', honouring quoted attribute values
// (either quote), or null when the tag is not complete.
byte const* skip_tag(byte const* p, byte const* end) {
  byte quote = 0;
  for (p++; p < end; p++) {
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '>') {
      return p + 1;
    }
  }
  return nullptr;
}

// A DOCTYPE (or other "<!" declaration) from its '<': past its '>', skipping quoted texts and an
// internal subset in brackets.
byte const* skip_declaration(byte const* p, byte const* end) {
  byte quote = 0;
  int brackets = 0;
  for (p += 2; p < end; p++) {
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '[') {
      brackets++;
    } else if (*p == ']') {
      brackets--;
    } else if (*p == '>' && brackets <= 0) {
      return p + 1;
    }
  }
  return nullptr;
}

// Offset just past the first complete top-level element (or declaration, comment, CDATA
// section) of [p, end), or -1 when the text ends first. Iterative, so nesting depth costs no
// stack.
int element_end(byte const* const start, byte const* const end) {
  long depth = 0;
  byte const* p = start;
  while (p < end) {
    p = static_cast<byte const*>(memchr(p, '<', size_t(end - p)));
    if (!p) return -1;
    bool closes = false;  // does this markup end an element (or stand alone) at depth 0?
    // Most markup is a start or end tag: its second byte tells it from the rest at one look.
    byte const second = p + 1 < end ? p[1] : 0;
    if (second == '!' && starts_with(p, end, "<!--")) {
      p = skip_past(p + 4, end, "-->");
      closes = depth == 0;
    } else if (second == '!' && starts_with(p, end, "<![CDATA[")) {
      p = skip_past(p + 9, end, "]]>");
      closes = depth == 0;
    } else if (second == '?') {
      p = skip_past(p + 2, end, "?>");
      closes = depth == 0;
    } else if (second == '!') {
      p = skip_declaration(p, end);
      closes = depth == 0;
    } else if (second == '/') {
      p = skip_tag(p, end);
      depth--;
      closes = depth <= 0;  // a stray end tag at the top is a piece of its own
    } else {
      byte const* tag_end = skip_tag(p, end);
      if (tag_end && tag_end[-2] != '/') depth++;
      p = tag_end;
      closes = depth == 0;
    }
    if (!p) return -1;
    if (closes) return int(p - start);
  }
  return -1;
}

int byte_length(str const& s) { return s.length(); }

}  // namespace

str xml_next_element(str& text) {
  byte const* p = reinterpret_cast<byte const*>(text.data());
  int n = element_end(p, p + byte_length(text));
  if (n < 0) {
    str whole = text;
    text = str::null;
    return whole;
  }
  str piece = text.substr(0, n);
  text = text.substr_from(n);
  return piece;
}

int xml_element_length(char const* text, int length) {
  byte const* p = reinterpret_cast<byte const*>(text);
  return length <= 0 ? -1 : element_end(p, p + length);
}

str xml_cut_element(str& text) {
  byte const* p = reinterpret_cast<byte const*>(text.data());
  int n = element_end(p, p + byte_length(text));
  if (n < 0) return str::null;
  str piece = text.substr(0, n);
  text = text.substr_from(n);
  return piece;
}

namespace {

// The UTF-8 bytes of a code point at `out` (room for four); returns how many.
int write_utf8(char* out, unsigned code) {
  byte* buf = reinterpret_cast<byte*>(out);
  if (code < 0x80) {
    buf[0] = byte(code);
    return 1;
  }
  if (code < 0x800) {
    buf[0] = byte(0xC0 | (code >> 6));
    buf[1] = byte(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    buf[0] = byte(0xE0 | (code >> 12));
    buf[1] = byte(0x80 | ((code >> 6) & 0x3F));
    buf[2] = byte(0x80 | (code & 0x3F));
    return 3;
  }
  buf[0] = byte(0xF0 | (code >> 18));
  buf[1] = byte(0x80 | ((code >> 12) & 0x3F));
  buf[2] = byte(0x80 | ((code >> 6) & 0x3F));
  buf[3] = byte(0x80 | (code & 0x3F));
  return 4;
}

// "&#N;" or "&#xH;" from its '#': the bytes used (from the '&') or 0 when malformed or out of
// Unicode's range, in which case the reference is left as it stands. The text goes to `out`
// (room for four bytes), its length to `written`.
int decode_number(byte const* p, byte const* end, char* out, int& written) {
  bool hex = p + 1 < end && (p[1] == 'x' || p[1] == 'X');
  byte const* q = p + (hex ? 2 : 1);
  unsigned code = 0;
  int digits = 0;
  for (; q < end && digits <= 8; q++, digits++) {
    byte c = *q;
    unsigned v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      break;
    code = code * (hex ? 16 : 10) + v;
  }
  if (digits == 0 || digits > 8 || q >= end || *q != ';') return 0;
  // "&#0;" is not XML, but the writer uses it for a zero byte in a stored value, so it reads
  // back as one.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  written = write_utf8(out, code);
  return int(q + 1 - (p - 1));
}

// One entity at p (which points at '&'): writes its text at `out` (room for four bytes), its
// length to `written`, and returns the bytes it used, or 0 when it is not a known entity or
// character reference. The text is never longer than the reference: "&#65536;", the shortest
// for a code point of four bytes, is eight. The first letter picks the name to compare: the
// bus's values are full of "&lt;" and "&gt;" (every address in angle brackets).
int decode_entity(byte const* p, byte const* end, char* out, int& written) {
  if (p + 1 < end && p[1] == '#') return decode_number(p + 1, end, out, written);
  byte const* const name = p + 1;
  size_t const left = name < end ? size_t(end - name) : 0;
  auto is = [&](char const* text, size_t n) { return left >= n && memcmp(name, text, n) == 0; };
  char value;
  size_t length;
  switch (left > 0 ? name[0] : 0) {
    case 'l':
      value = '<', length = 3;
      if (!is("lt;", length)) return 0;
      break;
    case 'g':
      value = '>', length = 3;
      if (!is("gt;", length)) return 0;
      break;
    case 'q':
      value = '"', length = 5;
      if (!is("quot;", length)) return 0;
      break;
    case 'a':
      // "aquot" is an older spelling of the double-quote entity found in stored files.
      if (is("amp;", 4))
        value = '&', length = 4;
      else if (is("apos;", 5))
        value = '\'', length = 5;
      else if (is("aquot;", 6))
        value = '"', length = 6;
      else
        return 0;
      break;
    default:
      return 0;
  }
  out[0] = value;
  written = 1;
  return 1 + int(length);
}

// The same, appending the text to `out`.
int decode_entity(byte const* p, byte const* end, str& out) {
  char text[4];
  int written = 0;
  int used = decode_entity(p, end, text, written);
  if (used > 0) out.append_bytes(text, written);
  return used;
}

void append_range(str& out, byte const* from, byte const* to) {
  if (to > from) out.append_bytes(from, int(to - from));
}

}  // namespace

str xml_decode_entities(str const& text) {
  byte const* p = reinterpret_cast<byte const*>(text.data());
  byte const* end = p + text.length();
  byte const* amp = static_cast<byte const*>(memchr(p, '&', size_t(end - p)));
  if (!amp) return text;
  // No reference is shorter than its text, so the decoded bytes fit in the raw length: a short
  // text (nearly every value) is decoded on the stack and copied once at its exact length, a
  // longer one into a block of the raw length, written once instead of grown per piece.
  char local[256];
  bool const short_text = text.length() <= int32_t(sizeof local);
  str out;
  if (!short_text) out = str(nullptr, text.length());
  char* const start = short_text ? local : out.writable_data();
  char* w = start;
  while (amp) {
    memcpy(w, p, size_t(amp - p));
    w += amp - p;
    int written = 0;
    int used = decode_entity(amp, end, w, written);
    if (used == 0) {
      *w = '&';
      written = 1;
      used = 1;
    }
    w += written;
    p = amp + used;
    amp = p < end ? static_cast<byte const*>(memchr(p, '&', size_t(end - p))) : nullptr;
  }
  memcpy(w, p, size_t(end - p));
  w += end - p;
  if (short_text) return str(local, int32_t(w - start));
  return out.left(int32_t(w - start));
}

str xml_unquote(str const& text) {
  int n = text.length();
  if (n == 0) return str::null;
  byte first = byte(text.char_at(0));
  byte last = byte(text.char_at(n - 1));
  if (n < 2 || first != last || (first != '"' && first != '\'')) return text;
  return xml_decode_entities(text.substr(1, n - 2));
}

namespace {

// The entity for one byte, or null when the byte goes in as it is. In attribute values tab, LF
// and CR are escaped too: readers would otherwise normalise them to blanks.
char const* escape_for(byte c, bool attribute) {
  static char const* const controls[32] = {
      "&#0;",  "&#1;",  "&#2;",  "&#3;",  "&#4;",  "&#5;",  "&#6;",  "&#7;",
      "&#8;",  "&#9;",  "&#10;", "&#11;", "&#12;", "&#13;", "&#14;", "&#15;",
      "&#16;", "&#17;", "&#18;", "&#19;", "&#20;", "&#21;", "&#22;", "&#23;",
      "&#24;", "&#25;", "&#26;", "&#27;", "&#28;", "&#29;", "&#30;", "&#31;"};
  switch (c) {
    case '\'': return "&apos;";
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\t':
    case '\n': return attribute ? controls[c] : nullptr;
    default: return c < 0x20 ? controls[c] : nullptr;
  }
}

// The entity of every byte for both uses (null: the byte goes in as it is) and its length, so
// that escaping a text looks each byte up once instead of asking escape_for and strlen.
struct escape_table {
  char const* entity[2][256];
  uint8_t length[2][256];
  escape_table() {
    for (int attribute = 0; attribute < 2; attribute++)
      for (int c = 0; c < 256; c++) {
        entity[attribute][c] = escape_for(byte(c), attribute != 0);
        length[attribute][c] = uint8_t(entity[attribute][c] ? strlen(entity[attribute][c]) : 0);
      }
  }
};
// Made on first use: a text may be escaped while other files' globals are still being built.
escape_table const& escapes() {
  static escape_table const table;
  return table;
}

// Appends the bytes [q, end), escaped, to `out`: their length is counted first, so the output
// grows once instead of a byte at a time.
void append_escaped(str& out, byte const* q, byte const* end, bool attribute) {
  escape_table const& table = escapes();
  uint8_t const* length = table.length[attribute ? 1 : 0];
  char const* const* entity = table.entity[attribute ? 1 : 0];
  int64_t total = 0;
  for (byte const* r = q; r < end; r++) total += length[*r] ? length[*r] : 1;
  int32_t const at = out.length();
  out.extend(int32_t(total));
  char* w = out.writable_data() + at;
  while (q < end) {
    byte const* plain = q;
    while (q < end && length[*q] == 0) q++;
    if (q > plain) {
      memcpy(w, plain, size_t(q - plain));
      w += q - plain;
    }
    if (q < end) {
      memcpy(w, entity[*q], length[*q]);
      w += length[*q];
      q++;
    }
  }
}

str escape(str const& text, bool attribute) {
  byte const* p = reinterpret_cast<byte const*>(text.data());
  byte const* end = p + text.length();
  byte const* q = p;
  uint8_t const* length = escapes().length[attribute ? 1 : 0];
  while (q < end && length[*q] == 0) q++;
  if (q == end) return text;
  str out;
  append_range(out, p, q);
  append_escaped(out, q, end, attribute);
  return out;
}

}  // namespace

str xml_escape(str const& text) { return escape(text, false); }

void xml_escape_append(str& out, str const& text) {
  byte const* p = reinterpret_cast<byte const*>(text.peek());
  append_escaped(out, p, p + text.length(), false);
}

int64_t xml_escaped_length(char const* p, int32_t n) {
  uint8_t const* length = escapes().length[0];
  int64_t total = 0;
  for (int32_t i = 0; i < n; i++) {
    uint8_t const l = length[byte(p[i])];
    total += l ? l : 1;
  }
  return total;
}

char* xml_escape_to(char* w, char const* p, int32_t n) {
  escape_table const& table = escapes();
  uint8_t const* length = table.length[0];
  char const* const* entity = table.entity[0];
  char const* end = p + (n > 0 ? n : 0);
  while (p < end) {
    char const* plain = p;
    while (p < end && length[byte(*p)] == 0) p++;
    if (p > plain) {
      memcpy(w, plain, size_t(p - plain));
      w += p - plain;
    }
    if (p < end) {
      memcpy(w, entity[byte(*p)], length[byte(*p)]);
      w += length[byte(*p)];
      p++;
    }
  }
  return w;
}

str xml_quote(str const& value) {
  str out("\"");
  out += escape(value, true);
  out.append_char('"');
  return out;
}

xml_element::xml_element(bool pretty_lines) : pretty(pretty_lines) {}

xml_element::xml_element(str const& text, int document) {
  if (document == 0) {
    parse(text.trim(str::lws));
    return;
  }
  str rest = text;
  for (;;) {
    parse(xml_next_element(rest));
    if (!tag.is_empty()) return;
    rest = rest.trim(str::lws);
    if (rest.is_empty()) return;
  }
}

xml_element::xml_element(str const& name, str const& text)
    : tag(name), raw_body(xml_escape(text)) {}

namespace {

// Appends one attribute text [from, to) of `text`, trimmed, when not empty.
void add_entry(std::vector<str>& list, str const& text, byte const* base, byte const* from,
               byte const* to) {
  while (from < to && xml_is_space(*from)) from++;
  while (to > from && xml_is_space(to[-1])) to--;
  if (to > from) list.push_back(text.substr(int(from - base), int(to - from)));
}

byte const* skip_spaces(byte const* p, byte const* end) {
  while (p < end && xml_is_space(*p)) p++;
  return p;
}

}  // namespace

void xml_element::parse(str const& text) {
  tag = str::null;
  attributes.clear();
  raw_body = str::null;
  has_children = false;
  byte const* base = reinterpret_cast<byte const*>(text.data());
  byte const* end = base + text.length();
  byte const* p = skip_spaces(base, end);
  if (p == end || *p != '<') return;
  p = skip_spaces(p + 1, end);
  if (p == end || *p == '?' || *p == '!') return;
  byte const* name_start = p;
  while (p < end && xml_is_name_char(*p)) p++;
  tag = text.substr(int(name_start - base), int(p - name_start));
  p = skip_spaces(p, end);

  // Attributes: blanks outside quotes separate entries, except around '=' so that
  // name = "value" stays one entry. Either quote protects '/', '>' and blanks.
  byte const* entry = p;
  byte quote = 0;
  while (p < end) {
    byte c = *p;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' || c == '>') {
      break;
    } else if (xml_is_space(c)) {
      byte const* next = skip_spaces(p, end);
      if (!(next < end && *next == '=') && !(p > entry && p[-1] == '=')) {
        add_entry(attributes, text, base, entry, p);
        entry = next;
      }
      p = next;
      continue;
    }
    p++;
  }
  add_entry(attributes, text, base, entry, p);
  if (p >= end) return;
  if (*p == '/') p++;
  p++;  // the '>' (or whatever ended the tag after the '/')
  if (p >= end) return;
  // The body runs to the last '<' of the text; end-tag names are not compared.
  byte const* last = end - 1;
  while (last > p && *last != '<') last--;
  if (last > p) raw_body = text.substr(int(p - base), int(last - p));
}

str xml_element::decoded_body() const {
  byte const* p = reinterpret_cast<byte const*>(raw_body.data());
  byte const* end = p + raw_body.length();
  if (!memchr(p, '<', size_t(end - p))) return xml_decode_entities(raw_body);
  // Mixed content: unwrap CDATA, drop comments and processing instructions, decode the rest.
  str out;
  byte const* run = p;
  while (p < end) {
    if (*p == '&') {
      append_range(out, run, p);
      int used = decode_entity(p, end, out);
      if (used == 0) {
        out.append_char('&');
        used = 1;
      }
      p += used;
      run = p;
      continue;
    }
    if (*p != '<') {
      p++;
      continue;
    }
    byte const* after = nullptr;
    if (starts_with(p, end, "<![CDATA[")) {
      append_range(out, run, p);
      byte const* close = skip_past(p + 9, end, "]]>");
      append_range(out, p + 9, close ? close - 3 : end);
      after = close ? close : end;
    } else if (starts_with(p, end, "<!--")) {
      append_range(out, run, p);
      after = skip_past(p + 4, end, "-->");
    } else if (starts_with(p, end, "<?")) {
      append_range(out, run, p);
      after = skip_past(p + 2, end, "?>");
    } else {
      p++;
      continue;
    }
    p = after ? after : end;
    run = p;
  }
  append_range(out, run, end);
  return out;
}

str xml_element::attribute(str const& attribute_name) const {
  for (str const& entry : attributes) {
    byte const* base = reinterpret_cast<byte const*>(entry.data());
    byte const* end = base + entry.length();
    byte const* eq = static_cast<byte const*>(memchr(base, '=', size_t(end - base)));
    byte const* name_end = eq ? eq : end;
    while (name_end > base && xml_is_space(name_end[-1])) name_end--;
    if (!attribute_name.equals_bytes(base, int(name_end - base))) continue;
    if (!eq) return str::null;
    while (eq < end && *eq == '=') eq++;
    eq = skip_spaces(eq, end);
    return xml_unquote(entry.substr(int(eq - base), int(end - eq)));
  }
  return str::null;
}

void xml_element::add_attribute(str const& attribute_name, str const& value) {
  str entry = attribute_name;
  entry.append_char('=');
  entry += xml_quote(value);
  attributes.push_back(entry);
}

namespace {

// The first line of `text` without its line end, removed from `text`. A CR LF followed by a
// blank or tab continues the line (the child's own indented lines stay with it).
str take_line(str& text) {
  byte const* base = reinterpret_cast<byte const*>(text.data());
  byte const* end = base + text.length();
  byte const* p = base;
  while (p < end) {
    if (*p == '\r' && p + 2 < end && p[1] == '\n' && (p[2] == ' ' || p[2] == '\t')) {
      p += 3;
      continue;
    }
    if (*p == '\r' || *p == '\n') break;
    p++;
  }
  str line = text.substr(0, int(p - base));
  if (p < end && *p == '\r' && p + 1 < end && p[1] == '\n')
    p += 2;
  else if (p < end && *p == '\n' && p + 1 < end && p[1] == '\r')
    p += 2;
  else if (p < end)
    p++;
  text = text.substr_from(int(p - base));
  return line;
}

}  // namespace

void xml_element::add_child(xml_element const& child) {
  str text = child.to_text(false);
  if (text.is_empty()) return;
  if (pretty) {
    while (!text.is_empty()) {
      raw_body += "\r\n  ";
      raw_body += take_line(text);
    }
  } else {
    raw_body += text;
  }
  has_children = true;
}

void xml_element::append_text(str const& text) {
  raw_body += xml_escape(text);
  has_children = false;
}

str xml_element::to_text(bool declaration) const {
  if (tag.is_empty()) return str::null;
  str out;
  if (declaration) out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  out.append_char('<');
  out += tag;
  for (str const& entry : attributes) {
    out.append_char(' ');
    out += entry;
  }
  if (raw_body.is_empty()) {
    out += "/>";
    return out;
  }
  out.append_char('>');
  out += raw_body;
  if (pretty && has_children) out += "\r\n";
  out += "</";
  out += tag;
  out.append_char('>');
  return out;
}
