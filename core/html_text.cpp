#include "core/html_text.h"

#include <cstring>

#include "core/encoding.h"

#include "core/str_format.h"

str char_entity(unsigned char c) { return str_format("&#%d;", int(c)); }

namespace {

// The entity of a byte that escape_html and text_to_html replace; null for any other byte.
char const* entity_of(unsigned char c) {
  switch (c) {
    case '"': return "&#34;";
    case '&': return "&#38;";
    case '\'': return "&#39;";
    case '<': return "&#60;";
    case '>': return "&#62;";
  }
  return nullptr;
}

str const replacement = "\xef\xbf\xbd";  // U+FFFD

// Length of the valid UTF-8 sequence at p (RFC 3629 4), 0 when it is not one.
int utf8_length(unsigned char const* p, int32_t left) {
  unsigned char c = p[0];
  int n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                                                : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (int i = 1; i < n; i++)
    if ((p[i] & 0xc0) != 0x80) return 0;
  if (n == 3 && ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f))) return 0;
  if (n == 4 && ((c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] > 0x8f))) return 0;
  return n;
}

// What becomes of a control byte: -1 dropped, 0 kept, 1 written as a blank.
enum control_rule { keep_controls, drop_xml_controls, blank_controls };

int control_action(unsigned char c, control_rule rule) {
  bool control = c < 0x20 || c == 0x7f;
  if (!control || rule == keep_controls) return 0;
  if (rule == blank_controls) return 1;
  return c == '\t' || c == '\n' || c == '\r' || c == 0x7f ? 0 : -1;
}

str clean_text(str const& text, control_rule rule) {
  auto p = reinterpret_cast<unsigned char const*>(text.data());
  int32_t n = text.length(), i = 0;
  // Most texts are clean: hand back the same handle without copying.
  while (i < n) {
    int k = utf8_length(p + i, n - i);
    if (k == 0 || (k == 1 && control_action(p[i], rule) != 0)) break;
    i += k;
  }
  if (i == n) return text;
  str out(text.data(), i);
  while (i < n) {
    int k = utf8_length(p + i, n - i);
    if (k == 0) {
      out += replacement;
      i++;
      continue;
    }
    int action = k == 1 ? control_action(p[i], rule) : 0;
    if (action == 0)
      out.append_bytes(p + i, k);
    else if (action == 1)
      out += ' ';
    i += k;
  }
  return out;
}

}  // namespace

str valid_utf8(str const& text) { return clean_text(text, keep_controls); }
str xml_char_data(str const& text) { return clean_text(text, drop_xml_controls); }
str single_line_text(str const& text) { return clean_text(text, blank_controls); }

// Every entity of escape_html is five bytes ("&#34;"), so the result's length is known before
// it is written: one allocation, one pass.
str escape_html(str const& text) {
  char const* d = text.data();
  int32_t n = text.length(), specials = 0;
  for (int32_t i = 0; i < n; i++)
    specials += entity_of(static_cast<unsigned char>(d[i])) != nullptr;
  if (specials == 0) return text;
  str out(nullptr, n + 4 * specials);
  char* w = out.writable_data();
  for (int32_t i = 0; i < n; i++) {
    char const* entity = entity_of(static_cast<unsigned char>(d[i]));
    if (entity == nullptr) {
      *w++ = d[i];
    } else {
      std::memcpy(w, entity, 5);
      w += 5;
    }
  }
  return out;
}

str text_to_html(str const& text) {
  str out;
  char const* d = text.data();
  int32_t n = text.length();
  bool line_start = true;
  for (int32_t i = 0; i < n; i++) {
    char c = d[i];
    if (c == '\r' || c == '\n') {
      out += "<br>\n";
      if (i + 1 < n && (d[i + 1] == '\r' || d[i + 1] == '\n')) i++;
      line_start = true;
    } else if (c == ' ') {
      out += line_start ? "&nbsp;" : " ";
    } else if (c == '<' || c == '>' || c == '&') {
      out += entity_of(static_cast<unsigned char>(c));
      line_start = false;
    } else {
      out += c;
      line_start = false;
    }
  }
  return out;
}

str backslash_escape(str const& text) {
  str out;
  char const* d = text.data();
  int32_t n = text.length();
  for (int32_t i = 0; i < n; i++) {
    char c = d[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '/' && i > 0 && d[i - 1] == '<') {
      // "<\/script>" is the same string to the script, but no end tag to the HTML parser.
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

str url_encode(str const& text) {
  static char const hex[] = "0123456789abcdef";
  str out;
  char const* d = text.data();
  int32_t n = text.length();
  for (int32_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

str decode_form_value(str const& text) {
  // hex_digit_value gives 0 for any other byte too, so the digits are tested here.
  auto is_hex = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.length() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += char(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out;
}
