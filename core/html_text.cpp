#include "core/html_text.h"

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

}  // namespace

str escape_html(str const& text) {
  str out;
  char const* d = text.data();
  int32_t n = text.length(), copied = 0;
  for (int32_t i = 0; i < n; i++) {
    char const* entity = entity_of(static_cast<unsigned char>(d[i]));
    if (entity == nullptr) continue;
    if (i > copied) out.append_bytes(d + copied, i - copied);
    out += entity;
    copied = i + 1;
  }
  if (copied == 0) return text;
  if (n > copied) out.append_bytes(d + copied, n - copied);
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
