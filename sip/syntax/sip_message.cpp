// The SIP message record: construction and header access; see sip_message.h.
#include "sip/syntax/sip_message.h"

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"

str m_invite("INVITE");
str m_ack("ACK");
str m_cancel("CANCEL");
str m_bye("BYE");
str m_prack("PRACK");
str m_update("UPDATE");
str m_refer("REFER");
str m_info("INFO");
str m_message("MESSAGE");
str m_publish("PUBLISH");
str m_subscribe("SUBSCRIBE");
str m_notify("NOTIFY");
str m_register("REGISTER");
str m_options("OPTIONS");
str m_discover("DISCOVER");
str m_ping("PING");
str m_service("SERVICE");
str c_sip_version("SIP/2.0");

sip_message::sip_message() = default;

sip_message::sip_message(str const& message_text) : text(message_text) { parse(); }

sip_message::sip_message(str const& method_name, name_addr const& from_value,
                         name_addr const& to_value, str const& call_id_value,
                         str const& cseq_method_value)
    : request(true),
      method(method_name),
      from(from_value),
      to(to_value),
      call_id(call_id_value),
      cseq_method(cseq_method_value.is_empty() ? method_name : cseq_method_value) {}

sip_message::sip_message(int status_code, str const& reason_phrase, sip_message const& req)
    : socket_key(req.socket_key),
      method(c_sip_version),
      status(status_code),
      reason(reason_phrase),
      from(req.from),
      to(req.to),
      call_id(req.call_id),
      cseq(req.cseq),
      cseq_method(req.cseq_method),
      max_forwards(0),
      port_index(req.port_index),
      via(req.via),
      record_route(req.record_route) {}

void sip_message::clear() {
  text = method = reason = call_id = cseq_method = expires = content_type = syntax_fault = str();
  other_version = false;
  request_uri.clear();
  from.clear();
  to.clear();
  status = 0;
  cseq = 0;
  via.clear();
  route.clear();
  record_route.clear();
  contact.clear();
  headers.clear();
  sdp_bodies.clear();
  other_bodies.clear();
}

static bool name_matches(str const& header_name, str const& name, str const& compact) {
  return header_name.equals_nocase(name) ||
         (!compact.is_empty() && header_name.equals_nocase(compact));
}

str sip_message::get_header(str const& name, str const& compact) const {
  for (auto const& h : headers)
    if (name_matches(h.first, name, compact)) return h.second;
  return str();
}

std::vector<str> sip_message::get_headers(str const& name, str const& compact, bool split,
                                          char separator) const {
  std::vector<str> out;
  for (auto const& h : headers) {
    if (!name_matches(h.first, name, compact)) continue;
    if (!split) {
      out.push_back(h.second);
      continue;
    }
    for (int i = 0;; i++) {
      str f = h.second.field(i, separator);
      if (f.is_empty()) break;
      out.push_back(f);
    }
  }
  return out;
}

std::vector<std::pair<str, str>> sip_message::get_header_pairs(str const& name,
                                                               str const& compact) const {
  std::vector<std::pair<str, str>> out;
  for (auto const& h : headers)
    if (name_matches(h.first, name, compact)) out.push_back(h);
  return out;
}

static bool is_name(str const& name, str const& full, str const& compact) {
  return name_matches(name, full, compact);
}

str sip_message::get_any_header(str const& name) const {
  if (is_name(name, c_from, c_f)) return from.to_text();
  if (is_name(name, c_to, c_t)) return to.to_text();
  if (is_name(name, c_call_id, c_i)) return call_id;
  if (is_name(name, c_cseq, str())) {
    str out(cseq, 0);
    out.append_char(' ');
    out += cseq_method;
    return out;
  }
  if (is_name(name, c_content_type, c_c)) return content_type;
  if (is_name(name, c_content_length, c_l) || is_name(name, c_contact, c_m)) return str();
  if (is_name(name, c_expires, str())) return expires;
  if (is_name(name, c_route, str()) || is_name(name, c_record_route, str()) ||
      is_name(name, c_via, c_v))
    return str();
  if (is_name(name, c_max_forwards, str())) return str(max_forwards, 0);
  return get_header(name);
}

static void uris_of(std::vector<name_addr> const& list, std::vector<str>& out) {
  for (auto const& na : list) out.push_back(na.uri().to_text());
}

std::vector<str> sip_message::get_any_headers(str const& name) const {
  if (is_name(name, c_from, c_f) || is_name(name, c_to, c_t) || is_name(name, c_call_id, c_i) ||
      is_name(name, c_cseq, str()) || is_name(name, c_content_type, c_c) ||
      is_name(name, c_content_length, c_l) || is_name(name, c_expires, str()) ||
      is_name(name, c_max_forwards, str()))
    return {get_any_header(name)};
  std::vector<str> out;
  if (is_name(name, c_contact, c_m))
    uris_of(contact, out);
  else if (is_name(name, c_route, str()))
    uris_of(route, out);
  else if (is_name(name, c_record_route, str()))
    uris_of(record_route, out);
  else if (is_name(name, c_via, c_v))
    out = via;
  else if (is_name(name, c_proxy_authorization, str()) || is_name(name, c_authorization, str()))
    out = get_headers(name, str(), false);
  else
    out = get_headers(name, str(), true, ',');
  return out;
}

void sip_message::add_header(str const& name, str const& value) {
  // A message built to be sent takes its headers a few at a time: growing the list moves every
  // pair, and the names are mostly shared constants, whose handles move only by relinking.
  if (headers.capacity() == 0) headers.reserve(8);
  headers.emplace_back(name, value);
}

void sip_message::add_headers(str const& name, std::vector<str> const& values) {
  for (auto const& v : values) add_header(name, v);
}

void sip_message::remove_header(str const& name, str const& compact) {
  size_t kept = 0;
  for (size_t i = 0; i < headers.size(); i++)
    if (!name_matches(headers[i].first, name, compact)) {
      if (kept != i) headers[kept] = headers[i];
      kept++;
    }
  headers.resize(kept);
}

void sip_message::set_header(str const& name, str const& compact, str const& value) {
  remove_header(name, compact);
  add_header(name, value);
}

void sip_message::set_headers(str const& name, str const& compact, std::vector<str> const& values) {
  remove_header(name, compact);
  add_headers(name, values);
}

void sip_message::add_contacts(str const& value) { parse_name_addr_list(contact, value); }
void sip_message::add_routes(str const& value) { parse_name_addr_list(route, value); }
void sip_message::add_record_routes(str const& value) { parse_name_addr_list(record_route, value); }
void sip_message::add_vias(str const& value) { parse_via_list(via, value); }

void parse_name_addr_list(std::vector<name_addr>& list, str const& text) {
  char const* base = text.data();
  parse_name_addr_range(list, text, base, base, base + text.length());
}

void parse_name_addr_range(std::vector<name_addr>& list, str const& whole, char const* base,
                           char const* from, char const* end) {
  char const* start = from;
  bool quoted = false, angle = false;
  for (char const* p = from;; p++) {
    if (p < end) {
      char c = *p;
      if (quoted) {
        if (c == '"' && !(p > from && p[-1] == '\\')) quoted = false;
        continue;
      }
      if (angle) {
        if (c == '>') angle = false;
        continue;
      }
      if (c == '"') {
        quoted = true;
        continue;
      }
      if (c == '<') {
        angle = true;
        continue;
      }
      if (c != ',') continue;
    }
    char const* s = start;
    char const* e = p;
    trim_lws(s, e);
    if (e > s) {
      list.emplace_back();
      list.back().assign_view(whole, base, s, e);
    }
    if (p >= end) break;
    start = p + 1;
  }
}

void parse_via_list(std::vector<str>& list, str const& text) {
  char const* base = text.data();
  parse_via_range(list, text, base, base, base + text.length());
}

void parse_via_range(std::vector<str>& list, str const& whole, char const* base, char const* from,
                     char const* end) {
  // One walk over the text, cutting items at commas outside quotes (as quoted_list_item does
  // item by item); an empty item ends the list.
  int state = 0;
  char const* start = from;
  for (char const* p = from; p <= end; p++) {
    // Outside quotes only these bytes change anything.
    if (state == 0) p = find_byte_of(p, end, ',', '"', '\\', '\\');
    unsigned char c = p < end ? (unsigned char)*p : ',';
    quote_state(state, c);
    if (state != 0 || c != ',') continue;
    char const* s = start;
    char const* e = p;
    trim_lws(s, e);
    if (e == s) return;
    if (list.empty()) list.reserve(4);
    list.emplace_back();
    assign_view(list.back(), whole, base, s, e);
    start = p + 1;
  }
}

namespace {
// Where value.field_rest(1, ';') starts: past the leading semicolons, the first field and the
// semicolons after it; -1 when nothing follows.
int params_start(str const& value) {
  char const* d = value.peek();
  int const n = value.length();
  int i = 0;
  while (i < n && d[i] == ';') i++;
  i = int(find_byte_of(d + i, d + n, ';', ';', ';', ';') - d);
  while (i < n && d[i] == ';') i++;
  return i >= n ? -1 : i;
}
}  // namespace

str sip_param_value(str const& value, str const& name) {
  int const i = params_start(value);
  if (i < 0) return str();
  return get_param_value_after(value, i, name, ';');
}

void sip_param_values(str const& value, str const* const* names, str* values, int n) {
  int const i = params_start(value);
  if (i >= 0) get_param_values_after(value, i, ';', names, values, n);
}
