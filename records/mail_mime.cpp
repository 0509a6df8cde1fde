#include "records/mail_mime.h"

#include <time.h>

#include "core/encoding.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/xml_element.h"
#include "net/http_client_message.h"

namespace {

constexpr int line_limit = 71;  // columns of a header line
constexpr int fold_after = 66;  // a new encoded word is begun once the count passes this

bool header_safe_byte(unsigned char c) {
  return c >= 33 && c < 127 && c != '=' && c != '?' && c != '_';
}

// RFC 2047 5(3): inside a phrase an encoded word may hold only letters, digits and these.
bool phrase_safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

// RFC 5322 3.2.3 specials: a display name holding one cannot stand unquoted.
bool has_special(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (str("()<>[]:;@\\,.\"").contains_char(char(text[i]))) return true;
  return false;
}

// Length in bytes of the UTF-8 character that starts with `c` (1 for a stray byte).
int utf8_length(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

bool needs_encoded_word(str const& value) {
  for (int32_t i = 0; i < value.length(); i++)
    if (!header_safe_byte(value[i])) return true;
  return false;
}

str encode_mime_header(str const& name, str const& value, bool mailbox) {
  str phrase = value;
  str address;
  if (mailbox) {
    int32_t open = -1;
    for (int32_t i = 0; i < value.length(); i++)
      if (value[i] == '<') open = i;
    if (open >= 0) {
      phrase = value.left(open).trim(" ");
      // The address goes as it is: a control byte in it could end the header line.
      for (int32_t i = open; i < value.length(); i++)
        if (value[i] >= 32 && value[i] != 127) address += char(value[i]);
    }
  }
  bool special = mailbox && has_special(phrase);
  if (!needs_encoded_word(value) && !special && name.length() + value.length() <= line_limit)
    return name + value;
  if (phrase.is_empty()) return name + " " + address;
  str out = name + " =?UTF-8?Q?";
  int count = name.length() + 10;
  for (int32_t i = 0; i < phrase.length();) {
    int n = utf8_length(phrase[i]);
    if (i + n > phrase.length()) n = phrase.length() - i;
    // Continuation bytes of the character go with it: a word must hold whole characters.
    for (int k = 1; k < n; k++)
      if ((phrase[i + k] & 0xc0) != 0x80) n = k;
    int width = 0;
    for (int k = 0; k < n; k++) {
      unsigned char c = phrase[i + k];
      width += (c == ' ' || (mailbox ? phrase_safe_byte(c) : header_safe_byte(c))) ? 1 : 3;
    }
    if (count > fold_after || count + width + 2 > line_limit) {
      out += "?=\r\n =?UTF-8?Q?";
      count = 11;
    }
    for (int k = 0; k < n; k++) {
      unsigned char c = phrase[i + k];
      if (c == ' ') {
        out += '_';
        count++;
      } else if (mailbox ? phrase_safe_byte(c) : header_safe_byte(c)) {
        out += char(c);
        count++;
      } else {
        static char const hex[] = "0123456789ABCDEF";
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
        count += 3;
      }
    }
    i += n;
  }
  out += "?=";
  count += 2;
  if (!address.is_empty()) {
    if (address.length() + count + 1 > line_limit) out += "\r\n";
    out += " " + address;
  }
  return out;
}

void mime_boundary_line(str& out, str const& boundary) { out += "--" + boundary + "\r\n"; }

void mime_end_boundary(str& out, str const& boundary) { out += "--" + boundary + "--\r\n"; }

void mime_header_line(str& out, str const& name, str const& value) {
  out += name + ": " + value + "\r\n";
}

void mime_text_part(str& out, str const& content_type, str const& body, bool crlf_lines) {
  out += "Content-Type: " + content_type + "\r\n\r\n";
  if (!crlf_lines) {
    out += body;
  } else {
    int32_t at = 0;
    while (at < body.length()) {
      int32_t end = at;
      while (end < body.length() && body[end] != '\r' && body[end] != '\n') end++;
      out += body.substr(at, end - at);
      out += "\r\n";
      if (end < body.length()) {
        // CR LF and LF CR are one line end each.
        unsigned char first = body[end];
        end++;
        if (end < body.length() && (body[end] == '\r' || body[end] == '\n') && body[end] != first)
          end++;
      }
      at = end;
    }
  }
  out += "\r\n";
}

str new_mime_boundary() { return "b-" + random_text(26); }

std::vector<str> split_multipart(str const& body, str const& boundary) {
  std::vector<str> parts;
  str delimiter = "--" + boundary;
  str rest = body;
  bool delimited = false;
  while (!rest.is_empty()) {
    int32_t at = rest.find(delimiter);
    if (at < 0) {
      // No closing delimiter: what follows the last one is still a part (RFC 2046 5.1.1 asks
      // for the delimiter, but a mail cut short should not lose its last attachment).
      if (delimited) parts.push_back(rest);
      break;
    }
    delimited = true;
    if (at > 0) parts.push_back(rest.left(at));
    rest = rest.substr_from(at + delimiter.length());
    if (rest.starts_with("--")) break;
    if (rest.starts_with("\r\n")) rest = rest.substr_from(2);
  }
  return parts;
}

str html_mail_subject(str const& html) { return xml_decode_entities(html_title(html)); }

str html_title(str const& html) {
  int32_t start = -1, end = -1;
  for (int32_t i = 0; i < html.length(); i++) {
    if (html[i] != '<') continue;
    str at = html.substr_from(i);
    if (at.starts_with_nocase("<title>")) start = i;
    if (at.starts_with_nocase("</title>")) {
      end = i;
      break;
    }
  }
  if (start < 0 || end < 0 || end - start - 7 <= 0) {
    if (log_enabled(log_email, 5))
      log_message(log_email, 5, "Could not find title tag in html document");
    return str();
  }
  return html.substr(start + 7, end - start - 7);
}

str html_mail_body(str const& page) { return base64_encode(utf8_to_char_refs(page), 18); }

str url_origin(str const& url) {
  str scheme, host_port, path;
  parse_http_url(url, scheme, host_port, path);
  return str_format("%s://%s", scheme, host_port);
}

str mail_date(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return str_format("%S, %02d %S %d %02d:%02d:%02d -0000", days[parts.tm_wday], parts.tm_mday,
                    months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                    parts.tm_sec);
}
