// Strict SIP number readers and start-line tests; see sip_grammar.h.
#include "sip/syntax/sip_grammar.h"

#include <string.h>
#include <strings.h>

#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_text.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lws_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// [p, end) trimmed of LWS (blanks, tabs and the line ends of folded values).
void trim(char const*& p, char const*& end) { trim_lws(p, end); }

}  // namespace

bool read_sip_number(char const* p, char const* end, uint64_t max, uint64_t& value) {
  if (p >= end) return false;
  uint64_t v = 0;
  for (; p < end; p++) {
    if (!is_digit(*p)) return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > max) return false;  // checked every digit, so v never overflows
  }
  value = v;
  return true;
}

bool read_sip_number(str const& text, uint64_t max, uint64_t& value) {
  char const* p = text.data();
  char const* end = p + text.length();
  trim(p, end);
  return read_sip_number(p, end, max, value);
}

bool read_sip_cseq(char const* p, char const* end, uint32_t& number, char const*& method,
                   char const*& method_end) {
  trim(p, end);
  char const* digits = p;
  while (p < end && is_digit(*p)) p++;
  uint64_t n = 0;
  if (!read_sip_number(digits, p, 0xffffffffu, n)) return false;
  char const* gap = p;
  while (p < end && is_lws_byte(*p)) p++;
  if (p == gap) return false;  // the method must be separated by LWS
  char const* ms = p;
  while (p < end && is_token_char((unsigned char)*p)) p++;
  if (p == ms || p != end) return false;
  number = uint32_t(n);
  method = ms;
  method_end = p;
  return true;
}

bool read_sip_cseq(str const& value, uint32_t& number, str& method) {
  char const* base = value.data();
  char const* ms = nullptr;
  char const* me = nullptr;
  if (!read_sip_cseq(base, base + value.length(), number, ms, me)) return false;
  method = view_of(value, base, ms, me);
  return true;
}

str sip_cseq_second_word(str const& value) {
  char const* base = value.data();
  char const* p = base;
  char const* end = base + value.length();
  trim(p, end);
  while (p < end && !is_lws_byte(*p)) p++;
  while (p < end && is_lws_byte(*p)) p++;
  char const* word = p;
  while (p < end && !is_lws_byte(*p)) p++;
  return view_of(value, base, word, p);
}

bool read_sip_max_forwards(str const& value, int& hops) {
  uint64_t n = 0;
  if (!read_sip_number(value, 255, n)) return false;
  hops = int(n);
  return true;
}

bool read_sip_status(str const& word, int& status) {
  uint64_t n = 0;
  if (word.length() != 3 || !read_sip_number(word.data(), word.data() + 3, 699, n) || n < 100)
    return false;
  status = int(n);
  return true;
}

bool read_sip_content_length(str const& value, int32_t& length) {
  uint64_t n = 0;
  if (!read_sip_number(value, 0x7fffffff, n)) return false;
  length = int32_t(n);
  return true;
}

bool is_sip_2_0(str const& word) {
  return word.length() == 7 && strncasecmp(word.data(), "SIP/2.0", 7) == 0;
}

static bool is_version(char const* p, char const* end) {
  if (end - p < 7 || strncasecmp(p, "SIP/", 4) != 0) return false;
  p += 4;
  char const* major = p;
  while (p < end && is_digit(*p)) p++;
  if (p == major || p == end || *p != '.') return false;
  char const* minor = ++p;
  while (p < end && is_digit(*p)) p++;
  return p > minor && p == end;
}

bool is_sip_version_word(str const& word) {
  return is_version(word.data(), word.data() + word.length());
}

bool is_sip_start_line(char const* p, char const* end) {
  // The words of the line, runs of blanks counting as one.
  char const* words[3][2];
  int count = 0;
  char const* last_start = nullptr;
  char const* last_end = nullptr;
  while (p < end) {
    while (p < end && is_blank(*p)) p++;
    if (p == end) break;
    char const* ws = p;
    while (p < end && !is_blank(*p)) p++;
    if (count < 3) {
      words[count][0] = ws;
      words[count][1] = p;
    }
    count++;
    last_start = ws;
    last_end = p;
  }
  if (count < 2) return false;
  if (is_version(words[0][0], words[0][1])) {
    char const* code = words[1][0];
    return words[1][1] - code == 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]);
  }
  if (count < 3) return false;
  for (char const* q = words[0][0]; q < words[0][1]; q++)
    if (!is_token_char((unsigned char)*q)) return false;
  return is_version(last_start, last_end);
}

str via_sent_protocol(str const& via, str* rest) {
  char const* const base = via.data();
  char const* const end = base + via.length();
  char const* p = base;
  str protocol;
  // Nearly every Via writes its three words and their slashes together ("SIP/2.0/UDP"): the
  // protocol is then that view of the text instead of a text put together. The words so far
  // stand together from `joined` to `joined_end`; null once a blank came between them.
  char const* joined = nullptr;
  char const* joined_end = nullptr;
  auto separate = [&] {  // the words so far become a text of their own
    if (joined) protocol = view_of(via, base, joined, joined_end);
    joined = nullptr;
  };
  for (int part = 0; part < 3; part++) {
    char const* const before = p;
    while (p < end && is_lws_byte(*p)) p++;
    if (part > 0 && p != before) separate();
    char const* word = p;
    while (p < end && !is_lws_byte(*p) && *p != '/' && *p != ';') p++;
    if (p == word) break;
    if (part == 0) joined = word;
    if (joined)
      joined_end = p;
    else
      protocol += view_of(via, base, word, p);
    if (part == 2) {
      if (joined) protocol = view_of(via, base, joined, joined_end);
      while (p < end && is_lws_byte(*p)) p++;
      if (rest) *rest = view_of(via, base, p, end);
      return protocol;
    }
    char const* const after_word = p;
    while (p < end && is_lws_byte(*p)) p++;
    if (p == end || *p != '/') break;
    if (p != after_word) separate();
    if (joined)
      joined_end = p + 1;
    else
      protocol.append_char('/');
    p++;
  }
  if (rest) *rest = via.word_rest(1, str::lws);
  return via.word(0, str::lws);
}

namespace {

// A double quote that opens a quoted string and never closes (quoted pairs skipped).
bool has_unclosed_quote(str const& s) {
  bool inside = false;
  char const* p = s.peek();
  char const* end = p + s.length();
  // Most addresses have no display name in quotes: nothing to walk then.
  p = static_cast<char const*>(memchr(p, '"', size_t(end - p)));
  if (p == nullptr) return false;
  for (; p < end; p++) {
    if (inside && *p == '\\') {
      p++;
      if (p == end) return true;
    } else if (*p == '"') {
      inside = !inside;
    }
  }
  return inside;
}

// A Via value: protocol-name / version / transport LWS sent-by *( ; via-params ) (RFC 3261
// 20.42); false when there is no sent-by after the transport.
bool via_has_sent_by(str const& via) {
  char const* p = via.data();
  char const* end = p + via.length();
  for (int slashes = 0; slashes < 2; p++) {
    if (p == end) return false;
    if (*p == '/') slashes++;
  }
  while (p < end && is_lws_byte(*p)) p++;
  char const* transport = p;
  while (p < end && !is_lws_byte(*p) && *p != ';') p++;
  if (p == transport) return false;
  while (p < end && is_lws_byte(*p)) p++;
  return p < end && *p != ';' && *p != ',';
}

// Whether a From or To value holds a URI (RFC 3261 20.20, 20.39): name-addr is [display-name]
// "<" addr-spec ">", so a quoted display name must be followed by "<"; an addr-spec alone is an
// absolute URI and so holds a ":".
bool names_a_uri(str const& text, name_addr const& value) {
  char const* p = text.data();
  char const* end = p + text.length();
  while (p < end && is_lws_byte(*p)) p++;
  if (p < end && *p == '"') {
    for (p++; p < end && *p != '"'; p++)
      if (*p == '\\') p++;
    for (p++; p < end && is_lws_byte(*p); p++) {}
    if (p >= end || *p != '<') return false;
  } else if (!memchr(p, '<', size_t(end - p))) {
    char const* semi = (char const*)memchr(p, ';', size_t(end - p));
    if (!memchr(p, ':', size_t((semi ? semi : end) - p))) return false;
  }
  return !value.uri().to_text().is_empty();
}

// The fault of a To or From value; null when there is none or the header is absent.
char const* address_fault(name_addr const& value, char const* unclosed, char const* no_uri) {
  str const& text = value.to_text();
  if (text.is_empty()) return nullptr;
  if (has_unclosed_quote(text)) return unclosed;
  if (!names_a_uri(text, value)) return no_uri;
  return nullptr;
}

}  // namespace

str sip_message::grammar_fault() const {
  if (!syntax_fault.is_empty()) return syntax_fault;
  char const* fault = nullptr;
  if (request && !cseq_method.is_empty() && cseq_method != method)
    fault = "CSeq Method Mismatch";  // RFC 3261 8.1.1.5
  if (!fault) fault = address_fault(to, "Unclosed Quote in To", "No URI in To");
  if (!fault) fault = address_fault(from, "Unclosed Quote in From", "No URI in From");
  for (size_t i = 0; !fault && i < via.size(); i++)
    if (!via_has_sent_by(via[i])) fault = "Via Without Sent-By";
  // RFC 3261 25.1: a quoted-string ends with its closing quote; a Contact whose quote never
  // closes has swallowed the rest of the header, so its URI is a guess.
  for (size_t i = 0; !fault && i < contact.size(); i++)
    if (has_unclosed_quote(contact[i].to_text())) fault = "Unclosed Quote in Contact";
  return fault ? str(fault) : str();
}
