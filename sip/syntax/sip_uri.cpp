// SIP URI parsing, writing and comparison; see sip_uri.h.
#include "sip/syntax/sip_uri.h"

#include <cstring>

#include "core/ip_text.h"
#include "sip/syntax/sip_keywords.h"

domain_name_fn domain_name_lookup = nullptr;

sip_uri::sip_uri() = default;

sip_uri::sip_uri(str const& text) : text_(text), pending_(true), modified_(false) {}

sip_uri::sip_uri(str const& scheme, str const& user, str const& host, str const& port)
    : modified_(true), scheme_(scheme), user_(user), host_(host), port_(port) {}

void sip_uri::assign(str const& text) {
  text_ = text;
  pending_ = true;
  modified_ = false;
}

void sip_uri::assign_view(str const& whole, char const* base, char const* p, char const* end) {
  ::assign_view(text_, whole, base, p, end);
  pending_ = true;
  modified_ = false;
}

void sip_uri::clear() {
  text_ = str();
  pending_ = modified_ = false;
  scheme_ = user_ = password_ = host_ = port_ = lower_host_ = str();
  params_.clear();
  headers_.clear();
}

str const& sip_uri::host() const {
  parse_if_pending();
  char const* p = host_.peek();
  int32_t n = host_.length();
  int32_t i = 0;
  while (i < n && !(p[i] >= 'A' && p[i] <= 'Z')) i++;
  if (i == n) return host_;
  lower_host_ = host_.to_lower();
  return lower_host_;
}

void sip_uri::set_scheme(str const& s) {
  touch();
  scheme_ = s;
}
void sip_uri::set_user(str const& s) {
  touch();
  user_ = s;
}
void sip_uri::set_password(str const& s) {
  touch();
  password_ = s;
}
void sip_uri::set_host(str const& s) {
  touch();
  host_ = s;
}
void sip_uri::set_port(str const& s) {
  touch();
  port_ = s;
}

static str_pair const* find_pair(str_pairs const& list, str const& name) {
  for (auto const& p : list)
    if (p.first.equals_nocase(name)) return &p;
  return nullptr;
}

str sip_uri::param(str const& name) const {
  parse_if_pending();
  str_pair const* p = find_pair(params_, name);
  return p ? p->second : str();
}

bool sip_uri::has_param(str const& name) const {
  parse_if_pending();
  return find_pair(params_, name) != nullptr;
}

static void set_pair(str_pairs& list, str const& name, str const& value) {
  for (auto& p : list)
    if (p.first.equals_nocase(name)) {
      p.second = value;
      return;
    }
  list.emplace_back(name, value);
}

void sip_uri::set_param(str const& name, str const& value) {
  touch();
  set_pair(params_, name, value);
}

str sip_uri::header(str const& name) const {
  parse_if_pending();
  str_pair const* p = find_pair(headers_, name);
  return p ? p->second : str();
}

void sip_uri::set_header(str const& name, str const& value) {
  touch();
  set_pair(headers_, name, value);
}

void sip_uri::clear_headers() {
  touch();
  headers_.clear();
}

void uri_unescape(str& text) {
  char const* p = text.data();
  int n = text.length();
  int i = 0;
  while (i < n && p[i] != '%') i++;
  if (i == n) return;
  str out(p, i);
  while (i < n) {
    // RFC 3986 2.1: an escape is '%' and two hex digits. Anything else is kept as written,
    // so a stray '%' never turns into a NUL or other byte the sender did not write.
    if (p[i] == '%' && i + 2 < n && is_hex_char((unsigned char)p[i + 1]) &&
        is_hex_char((unsigned char)p[i + 2])) {
      out.append_char((char)hex_pair_value((unsigned char)p[i + 1], (unsigned char)p[i + 2]));
      i += 3;
    } else {
      out.append_char(p[i++]);
    }
  }
  text = out;
}

str uri_escape(str const& text, char_class const& cls) {
  static char const hex[] = "0123456789ABCDEF";
  char const* p = text.data();
  int n = text.length();
  int i = 0;
  while (i < n && p[i] != '{' && char_class_has(cls, (unsigned char)p[i])) i++;
  if (i == n) return text;  // nothing to escape: share the text
  str out(p, i);
  while (i < n) {
    unsigned char c = (unsigned char)p[i];
    if (c == '{' && n - i >= 7 && memcmp(p + i, "{x-pre-", 7) == 0) {
      char const* close = (char const*)memchr(p + i, '}', n - i);
      if (close) {
        out.append_bytes(p + i, int(close - (p + i)) + 1);
        i = int(close - p) + 1;
        continue;
      }
      out.append_char('{');
      i++;
    } else if (char_class_has(cls, c)) {
      out.append_char((char)c);
      i++;
    } else {
      out.append_char('%');
      out.append_char(hex[c >> 4]);
      out.append_char(hex[c & 15]);
      i++;
    }
  }
  return out;
}

static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a scheme at p: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 3.1),
// so "soap.beep" and "coap+tcp" are schemes too. p itself when p does not start with a letter.
static char const* scheme_end(char const* p, char const* end) {
  if (p == end || !is_alpha(*p)) return p;
  for (p++; p < end; p++) {
    char const c = *p;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return p;
}

// True when [p, end) holds an optionally '-'-signed decimal number with only blanks or tabs
// around it (the shape of a port after "host:").
static bool is_port_number(char const* p, char const* end) {
  while (p < end && *p == ';') p++;  // a field skips leading separators
  char const* e = p;
  while (e < end && *e != ';' && *e != '\r' && *e != '\n') e++;
  while (p < e && (*p == ' ' || *p == '\t')) p++;
  while (e > p && (e[-1] == ' ' || e[-1] == '\t')) e--;
  if (p < e && *p == '-') p++;
  if (p == e) return false;
  for (; p < e; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Reads name/value pairs of the parameter (';') or header ('?', '&') part.
static char const* read_params(str const& text, char const* base, char const* p, char const* end,
                               str_pairs& out) {
  while (p < end && *p == ';') {
    p++;
    char const* ns = p;
    while (p < end && *p != '=' && *p != ';' && *p != '?') p++;
    char const* ne = p;
    char const* vs = p;
    char const* ve = p;
    if (p < end && *p == '=') {
      vs = ++p;
      while (p < end && *p != ';' && *p != '?') p++;
      ve = p;
    }
    if (ne == ns) continue;
    // The pair is filled in place: temporaries would join the text's ring and leave it again.
    str_pair& pair = out.emplace_back();
    assign_view(pair.first, text, base, ns, ne);
    assign_view(pair.second, text, base, vs, ve);
    if (memchr(ns, '%', ne - ns)) uri_unescape(pair.first);
    if (ve > vs && memchr(vs, '%', ve - vs)) uri_unescape(pair.second);
  }
  return p;
}

static void read_headers(str const& text, char const* base, char const* p, char const* end,
                         str_pairs& out) {
  while (p < end) {
    char const* ns = p;
    // A header written without '=' ends at the next '&', so the header after it survives.
    while (p < end && *p != '=' && *p != '&') p++;
    char const* ne = p;
    char const* vs = p;
    char const* ve = p;
    if (p < end && *p == '=') {
      vs = ++p;
      while (p < end && *p != '&') p++;
      ve = p;
    }
    if (p < end) p++;  // the '&'
    if (ne == ns) continue;
    // The pair is filled in place: temporaries would join the text's ring and leave it again.
    str_pair& pair = out.emplace_back();
    assign_view(pair.first, text, base, ns, ne);
    assign_view(pair.second, text, base, vs, ve);
    if (memchr(ns, '%', ne - ns)) uri_unescape(pair.first);
    if (ve > vs && memchr(vs, '%', ve - vs)) uri_unescape(pair.second);
  }
}

void sip_uri::parse() const {
  pending_ = modified_ = false;
  params_.clear();
  headers_.clear();
  char const* base = text_.data();
  char const* p = base;
  char const* end = base + text_.length();
  trim_lws(p, end);
  if (p != base || end != base + text_.length()) {
    ::assign_view(text_, text_, base, p, end);
    base = text_.data();
    p = base;
    end = base + text_.length();
  }
  // Each part becomes a view of the text in place; a part left over from an earlier text is
  // emptied when this one has none.
  bool has_scheme = false, has_password = false;
  char const* at = (char const*)memchr(p, '@', end - p);
  if (at) {
    char const* u = scheme_end(p, at);
    if (u < at && *u == ':') {
      ::assign_view(scheme_, text_, base, p, u);
      has_scheme = true;
      p = u + 1;
    }
    char const* us = p;
    bool escaped = false;
    while (p < at && *p != ':') {
      if (*p == '%') {
        escaped = true;
        p = at - p > 3 ? p + 2 : at - 1;  // an escape's two digits never end the user
      }
      p++;
    }
    ::assign_view(user_, text_, base, us, p);
    if (p < at) {
      ::assign_view(password_, text_, base, p + 1, at);
      has_password = true;
    }
    if (escaped) uri_unescape(user_);
    if (has_password && password_.length() && memchr(password_.data(), '%', password_.length()))
      uri_unescape(password_);
    p = at + 1;
  } else {
    user_.reset();
    char const* u = scheme_end(p, end);
    if (u < end && *u == ':' && !is_port_number(u + 1, end)) {
      ::assign_view(scheme_, text_, base, p, u);
      has_scheme = true;
      p = u + 1;
    }
  }
  if (!has_scheme) scheme_.reset();
  if (!has_password) password_.reset();
  char const* hs = p;
  bool bracket = false;
  for (; p < end; p++) {
    if (*p == '[')
      bracket = true;
    else if (*p == ']')
      bracket = false;
    else if (!bracket && (*p == ';' || *p == '?' || *p == ':'))
      break;
  }
  ::assign_view(host_, text_, base, hs, p);
  if (p < end && *p == ':') {
    char const* ps = ++p;
    while (p < end && *p >= '0' && *p <= '9') p++;
    ::assign_view(port_, text_, base, ps, p);
  } else {
    port_.reset();
  }
  p = read_params(text_, base, p, end, params_);
  if (p < end && *p == '?') read_headers(text_, base, p + 1, end, headers_);
}

str const& sip_uri::to_text() const {
  if (!modified_) return text_;
  modified_ = false;
  str out;
  if (!scheme_.is_empty()) {
    out += scheme_;
    out.append_char(':');
  }
  if (!user_.is_empty()) {
    out += uri_escape(user_, user_chars);
    if (!password_.is_empty()) {
      out.append_char(':');
      out += uri_escape(password_, user_chars);
    }
    out.append_char('@');
  }
  if (!host_.is_empty()) {
    out += host_;
    if (!port_.is_empty()) {
      out.append_char(':');
      out += port_;
    }
    for (auto const& pr : params_) {
      out.append_char(';');
      out += uri_escape(pr.first, param_chars);
      if (!pr.second.is_empty()) {
        out.append_char('=');
        out += uri_escape(pr.second, param_chars);
      }
    }
    bool first = true;
    for (auto const& h : headers_) {
      out.append_char(first ? '?' : '&');
      first = false;
      out += uri_escape(h.first, header_chars);
      if (!h.second.is_empty()) {
        out.append_char('=');
        out += uri_escape(h.second, header_chars);
      }
    }
  }
  text_ = out;
  return text_;
}

static bool is_restricted_param(str const& name) {
  return name.equals_nocase_cstr("user") || name.equals_nocase_cstr("ttl") ||
         name.equals_nocase_cstr("method") || name.equals_nocase_cstr("maddr");
}

// Every parameter of `a` must match `b`'s value of that name, or be absent from `b` and not
// be one of the parameters whose absence matters. RFC 3261 19.1.4: components other than the
// userinfo compare ignoring case, so "transport=TCP" equals "Transport=tcp".
static bool params_match(str_pairs const& a, str_pairs const& b) {
  for (auto const& pa : a) {
    str_pair const* pb = find_pair(b, pa.first);
    if (pb ? !pb->second.equals_nocase(pa.second) : is_restricted_param(pa.first)) return false;
  }
  return true;
}

// Host names ignore case; two IPv6 references are the same host when they name the same
// address, however it is written (RFC 5118 4.10).
static bool hosts_equal(str const& a, str const& b) {
  if (a.equals_nocase(b)) return true;
  str x, y;
  return a.char_at(0) == '[' && b.char_at(0) == '[' && parse_ip_text(a, x) && parse_ip_text(b, y) &&
         x == y;
}

bool sip_uri::equals(sip_uri const& a, sip_uri const& b) {
  a.parse_if_pending();
  b.parse_if_pending();
  // The scheme ignores case; the userinfo is compared exactly.
  if (!a.scheme_.equals_nocase(b.scheme_) || a.user_ != b.user_ || a.password_ != b.password_)
    return false;
  if (!hosts_equal(a.host_, b.host_) || a.port_ != b.port_) return false;
  if (a.headers_.size() != b.headers_.size()) return false;
  if (!params_match(a.params_, b.params_) || !params_match(b.params_, a.params_)) return false;
  for (auto const& ha : a.headers_) {
    str_pair const* hb = find_pair(b.headers_, ha.first);
    if ((hb ? hb->second : str()) != ha.second) return false;
  }
  return true;
}

sip_uri make_sip_uri(str const& text, int domain_id) {
  if (!text.field(1, '@').is_empty()) {
    sip_uri uri(text);
    if (uri.scheme().is_empty()) uri.set_scheme(c_sip);
    return uri;
  }
  str host = domain_name_lookup ? domain_name_lookup(domain_id) : str();
  return sip_uri(c_sip, text, host, str());
}
