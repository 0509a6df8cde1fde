// The SIP message writer and the address placeholders; see sip_message.h.
#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "core/ip_text.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "core/setting_values.h"

sip_address_hooks sip_hooks;
sip_standin_addresses sip_local_standin;

namespace {

mutex ip_replacements_mutex;         // leaf; guards the two below
std::map<str, str> ip_replacements;  // IPv4 address text -> text written in its place
bool ip_replacements_loaded = false;
// Counts the loads of the table, so that a text remembered from an earlier one is made again.
// Written under ip_replacements_mutex, read without it.
std::atomic<uint32_t> ip_replacements_generation{0};

// The text of the last address a thread wrote for {x-pre-adr} (with IPv6 in brackets), and for
// {x-pre-adrs} (without): a thread sends from very few addresses, and a call writes the same
// ones some twenty times.
struct address_text_memo {
  str address;  // raw bytes
  str text;     // ip_replacement(ip_address_text(address, brackets))
  uint32_t generation = 0;
};
thread_local address_text_memo last_address_text[2];  // [brackets]

// The memo's text, valid until the thread's next call.
str const& address_text_kept(str const& address, bool brackets) {
  address_text_memo& memo = last_address_text[brackets ? 1 : 0];
  uint32_t const generation = ip_replacements_generation.load(std::memory_order_acquire);
  if (generation == memo.generation && !memo.text.is_empty() && address == memo.address)
    return memo.text;
  str text = ip_replacement(ip_address_text(address, brackets));
  // A first replacement loads the table and so counts a generation of its own.
  memo.generation = ip_replacements_generation.load(std::memory_order_acquire);
  memo.address = address;
  memo.text = text;
  return memo.text;
}

str address_text(str const& address, bool brackets) { return address_text_kept(address, brackets); }

// The stand-in until the transport registers the real lookup of its sockets.
ip_port standin_local_address(transport_type transport, str const& destination) {
  bool v6 = destination.length() == 16;
  str address = v6 ? sip_local_standin.ipv6 : sip_local_standin.ipv4;
  if (address.is_empty()) address = v6 ? c_0000000000000001 : c_127_0_0_1;
  int port = transport == transport_type::udp   ? sip_local_standin.udp_port
             : transport == transport_type::tcp ? sip_local_standin.tcp_port
             : transport == transport_type::tls ? sip_local_standin.tls_port
                                                : 0;
  return ip_port(address, port);
}

ip_port local_address(str const& socket_key, transport_type transport, str const& destination) {
  if (sip_hooks.local_sip_address)
    return sip_hooks.local_sip_address(socket_key, transport, destination);
  return standin_local_address(transport, destination);
}

str media_address(str const& destination, transport_type transport) {
  bool v6 = destination.length() == 16;
  str binding = sip_hooks.rtp_binding ? sip_hooks.rtp_binding(v6) : str();
  if (binding.is_empty() || binding == (v6 ? c_0000000000000000 : c_0_0_0_0))
    binding = local_address(str(), transport, destination).address;
  return address_text(binding, false);
}

str web_address(str const& destination, transport_type transport, bool secure) {
  if (sip_hooks.web_server_address) return sip_hooks.web_server_address(destination, secure);
  return ip_address_text(local_address(str(), transport, destination).address, true);
}

str placeholder_value(int which, str const& destination, transport_type transport,
                      str const& socket_key) {
  switch (which) {
    case 0: return transport.text();
    case 1: return address_text(local_address(socket_key, transport, destination).address, true);
    case 2: return media_address(destination, transport);
    case 3: return str(local_address(socket_key, transport, destination).port, 0);
    case 4: return str(destination.length() == 16 ? "IP6" : "IP4");
    case 5: return web_address(destination, transport, false);
    default: return web_address(destination, transport, true);
  }
}

char const* const placeholder_names[] = {"x-pre-trans", "x-pre-adr",  "x-pre-adrs", "x-pre-port",
                                         "x-pre-ipv",   "x-pre-http", "x-pre-https"};

// A value that holds a placeholder is substituted in turn; a value that holds its own
// placeholder (a replacement setting written that way) must not loop for ever.
int const max_substitutions = 64;

}  // namespace

str substitute_placeholders(str const& text, str const& destination, transport_type transport,
                            str const& socket_key) {
  str current = text;
  for (int round = 0; round < max_substitutions; round++) {
    char const* base = current.data();
    int n = current.length();
    char const* open = (char const*)memmem(base, n, "{x-pre-", 7);
    if (!open) break;
    char const* close = (char const*)memchr(open, '}', base + n - open);
    if (!close) break;
    char const* ne = open + 1;
    while (ne < close && *ne != ' ') ne++;
    int which = -1;
    for (int i = 0; i < 7; i++)
      if (size_t(ne - open - 1) == strlen(placeholder_names[i]) &&
          memcmp(open + 1, placeholder_names[i], ne - open - 1) == 0) {
        which = i;
        break;
      }
    if (which < 0) break;
    str out(base, int(open - base));
    out += placeholder_value(which, destination, transport, socket_key);
    out.append_bytes(close + 1, int(base + n - close - 1));
    current = out;
  }
  return current;
}

void load_ip_replacements() {
  mutex_guard guard(ip_replacements_mutex);
  ip_replacements_loaded = true;
  ip_replacements_generation.fetch_add(1, std::memory_order_release);
  ip_replacements.clear();
  str rest = get_setting(setting::ip_replacement_list).trim(str::lws);
  while (!rest.is_empty()) {
    str item = rest.field(0, ' ');
    rest = rest.field_rest(1, ' ').trim(str::lws);
    str address = item.field(0, '/').trim(str::lws);
    str replacement = item.field(1, '/').trim(str::lws);
    if (!is_ipv4_text(address) || replacement.is_empty()) continue;
    ip_replacements[address] = replacement;
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5,
                  str_format("SIP IP address representation: %s -> %s", address, replacement));
  }
}

str ip_replacement(str const& address_text) {
  {
    mutex_guard guard(ip_replacements_mutex);
    if (ip_replacements_loaded) {
      auto it = ip_replacements.find(address_text);
      return it == ip_replacements.end() ? address_text : it->second;
    }
  }
  load_ip_replacements();
  return ip_replacement(address_text);
}

namespace {

// The bytes of a placeholder's value for the streaming writer, as placeholder_value makes them.
// The transport word, the address type, our address and port need no new text: constants, the
// thread's address memo and digits in `digits`; the local address is asked once for both the
// address and the port of one text (`local`, filled on first use). The others come from
// placeholder_value into `scratch`.
struct local_address_once {
  bool known = false;
  ip_port value;
};

struct value_bytes {
  char const* data;
  size_t length;
};

value_bytes fast_placeholder_value(int which, str const& destination, transport_type transport,
                                   str const& socket_key, local_address_once& local,
                                   char (&digits)[12], str& scratch) {
  static str const ip4("IP4"), ip6("IP6");
  auto bytes = [](str const& text) { return value_bytes{text.data(), size_t(text.length())}; };
  if (which == 1 || which == 3) {
    if (!local.known) {
      local.value = local_address(socket_key, transport, destination);
      local.known = true;
    }
    if (which == 1) return bytes(address_text_kept(local.value.address, true));
    // As str(port, 0) writes it.
    int const port = local.value.port;
    unsigned magnitude = port < 0 ? 0u - unsigned(port) : unsigned(port);
    char* p = digits + sizeof digits;
    do {
      *--p = char('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (port < 0) *--p = '-';
    return value_bytes{p, size_t(digits + sizeof digits - p)};
  }
  switch (which) {
    case 0:
      // transport_type::text's words.
      if (transport.value == transport_type::udp) return bytes(c_udp);
      if (transport.value == transport_type::tcp) return bytes(c_tcp);
      if (transport.value == transport_type::tls) return bytes(c_tls);
      return value_bytes{"", 0};
    case 4: return bytes(destination.length() == 16 ? ip6 : ip4);
    default: scratch = placeholder_value(which, destination, transport, socket_key); return bytes(scratch);
  }
}

// The first "{x-pre-" in [p, end), or null. Most texts have no '{' at all, so look for that
// byte first.
char const* find_placeholder(char const* p, char const* end) {
  while (end - p >= 7) {
    char const* open = (char const*)memchr(p, '{', size_t(end - p - 6));
    if (!open) return nullptr;
    if (memcmp(open + 1, "x-pre-", 6) == 0) return open;
    p = open + 1;
  }
  return nullptr;
}

int placeholder_index(char const* name, char const* name_end) {
  size_t n = size_t(name_end - name);
  for (int i = 0; i < 7; i++)
    if (n == strlen(placeholder_names[i]) && memcmp(name, placeholder_names[i], n) == 0) return i;
  return -1;
}

// Appends [p, end) to `out` with its placeholders replaced, with the result of
// substitute_placeholders but without building a new text per placeholder. substitute_placeholders
// starts again at the front after each replacement, so a value could form a new placeholder
// with the bytes around it; when a value holds a '{' or a '{' lies just before the placeholder,
// the text is handed to substitute_placeholders as a whole instead.
// `whole` is the text that [p, end) lies in, or null when those bytes are no text's (then the
// rare way below copies them).
void append_substituted(std::string& out, str const* whole, char const* p, char const* end,
                        str const& destination, transport_type transport, str const& socket_key) {
  size_t const mark = out.size();
  char const* const text_start = p;
  str scratch;
  local_address_once local;
  char digits[12];
  for (int round = 0; round < max_substitutions; round++) {
    char const* open = find_placeholder(p, end);
    if (!open) break;
    char const* close = (char const*)memchr(open, '}', size_t(end - open));
    if (!close) break;
    char const* ne = open + 1;
    while (ne < close && *ne != ' ') ne++;
    int which = placeholder_index(open + 1, ne);
    if (which < 0) break;
    out.append(p, size_t(open - p));
    value_bytes const value =
        fast_placeholder_value(which, destination, transport, socket_key, local, digits, scratch);
    size_t tail = out.size() - mark < 6 ? mark : out.size() - 6;
    if (memchr(value.data, '{', value.length) ||
        memchr(out.data() + tail, '{', out.size() - tail)) {
      out.resize(mark);
      str whole_text = whole ? view_of(*whole, whole->data(), text_start, end)
                             : str(text_start, int(end - text_start));
      str done = substitute_placeholders(whole_text, destination, transport, socket_key);
      out.append(done.data(), size_t(done.length()));
      return;
    }
    out.append(value.data, value.length);
    p = close + 1;
  }
  out.append(p, size_t(end - p));
}

void append_substituted(std::string& out, str const& text, str const& destination,
                        transport_type transport, str const& socket_key) {
  char const* p = text.data();
  append_substituted(out, &text, p, p + text.length(), destination, transport, socket_key);
}

// Substitutes the text appended to `out` since `mark` (a value built in place, such as an
// angle-form address or an SDP body). The tail waits in the thread's scratch buffer meanwhile,
// which keeps its room from one message to the next.
void substitute_tail(std::string& out, size_t mark, str const& destination,
                     transport_type transport, str const& socket_key) {
  if (!find_placeholder(out.data() + mark, out.data() + out.size())) return;
  thread_local std::string raw;
  raw.assign(out, mark, std::string::npos);
  out.resize(mark);
  append_substituted(out, nullptr, raw.data(), raw.data() + raw.size(), destination, transport,
                     socket_key);
}

void append_str(std::string& out, str const& s) { out.append(s.peek(), size_t(s.length())); }

void append_unsigned(std::string& out, unsigned value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) out += digits[--n];
}

void append_int(std::string& out, int value) {
  if (value < 0) {
    out += '-';
    append_unsigned(out, 0u - unsigned(value));
  } else {
    append_unsigned(out, unsigned(value));
  }
}

struct header_names {
  char const* via;
  char const* from;
  char const* to;
  char const* call_id;
  char const* contact;
  char const* content_type;
  char const* content_length;
};

header_names const long_names = {
    "Via: ", "From: ", "To: ", "Call-ID: ", "Contact: ", "Content-Type: ", "Content-Length: "};
header_names const compact_names = {"v: ", "f: ", "t: ", "i: ", "m: ", "c: ", "l: "};

// What the writer reads of a message: the record's own fields for `to_text`, the request's
// fields and an answer's own parts for `answer_text`.
struct written_fields {
  bool request = false;
  str const* method = nullptr;
  sip_uri const* request_uri = nullptr;
  int status = 0;
  str const* reason = nullptr;
  std::vector<str> const* via = nullptr;
  str const* top_via = nullptr;  // written in place of the first Via when not null
  std::vector<name_addr> const* route = nullptr;
  std::vector<name_addr> const* record_route = nullptr;
  name_addr const* from = nullptr;
  name_addr const* to = nullptr;
  str const* call_id = nullptr;
  uint32_t cseq = 0;
  str const* cseq_method = nullptr;
  int max_forwards = 0;
  std::vector<name_addr> const* contact = nullptr;
  str const* contact_expires = nullptr;  // see answer_fields; null or empty: as they are
  std::pair<str, str> const* headers = nullptr;
  size_t header_count = 0;
  str const* expires = nullptr;
  str const* content_type = nullptr;
  std::vector<sdp_session> const* sdp_bodies = nullptr;
  std::vector<str> const* other_bodies = nullptr;
  str const* socket_key = nullptr;
  int32_t size_hint = 0;
};

std::vector<name_addr> const no_name_addrs;
std::vector<sdp_session> const no_sdp_bodies;
std::vector<str> const no_texts;

// The whole message is built in one buffer and copied into its str once; values are appended
// where they lie, and only texts holding a placeholder are rewritten.
str write_message(written_fields const& m, str const& destination, transport_type transport) {
  header_names const& names =
      get_setting(setting::short_header).equals_nocase(str::t) ? compact_names : long_names;
  str const& key = *m.socket_key;
  auto angle_line = [&](std::string& out, char const* name, name_addr const& value,
                        bool substitute) {
    out += name;
    size_t mark = out.size();
    value.append_angle_text(out);
    if (substitute) substitute_tail(out, mark, destination, transport, key);
    out += "\r\n";
  };
  // The body comes first: its length goes into the head.
  std::string body;
  // One block for the usual SDP body (some 250 to 500 bytes), instead of five growths to it.
  if (!m.sdp_bodies->empty()) body.reserve(768);
  bool with_crypto = !m.request || transport == transport_type::from_text(c_tls);
  for (auto const& sdp : *m.sdp_bodies) {
    size_t mark = body.size();
    sdp.append_text(body, with_crypto);
    substitute_tail(body, mark, destination, transport, key);
  }
  for (auto const& b : *m.other_bodies) append_str(body, b);

  std::string out;
  out.reserve(size_t(m.size_hint) + body.size() + 256);
  if (m.request) {
    append_str(out, *m.method);
    out += ' ';
    append_substituted(out, m.request_uri->to_text(), destination, transport, key);
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    append_int(out, m.status);
    out += ' ';
    append_str(out, *m.reason);
    out += "\r\n";
  }
  bool first = true;
  for (auto const& v : *m.via) {
    out += names.via;
    append_substituted(out, first && m.top_via ? *m.top_via : v, destination, transport, key);
    out += "\r\n";
    first = false;
  }
  for (auto const& r : *m.route) angle_line(out, "Route: ", r, true);
  for (auto const& r : *m.record_route) angle_line(out, "Record-Route: ", r, true);
  angle_line(out, names.from, *m.from, false);
  angle_line(out, names.to, *m.to, false);
  out += names.call_id;
  append_str(out, *m.call_id);
  out += "\r\nCSeq: ";
  append_unsigned(out, m.cseq);
  out += ' ';
  append_str(out, *m.cseq_method);
  out += "\r\n";
  if (m.request) {
    out += "Max-Forwards: ";
    append_int(out, m.max_forwards);
    out += "\r\n";
  }
  if (m.contact_expires && !m.contact_expires->is_empty()) {
    for (auto const& c : *m.contact) {
      out += names.contact;
      size_t mark = out.size();
      c.append_angle_text_with_param(out, c_lexpires, *m.contact_expires);
      substitute_tail(out, mark, destination, transport, key);
      out += "\r\n";
    }
  } else {
    for (auto const& c : *m.contact) angle_line(out, names.contact, c, true);
  }
  for (size_t i = 0; i < m.header_count; i++) {
    auto const& h = m.headers[i];
    append_str(out, h.first);
    out += ": ";
    append_substituted(out, h.second, destination, transport, key);
    out += "\r\n";
  }
  if (!m.expires->is_empty()) {
    out += "Expires: ";
    append_str(out, *m.expires);
    out += "\r\n";
  }
  if (!m.content_type->is_empty()) {
    out += names.content_type;
    append_str(out, *m.content_type);
    out += "\r\n";
  }
  out += names.content_length;
  append_unsigned(out, unsigned(body.size()));
  out += "\r\n\r\n";
  out += body;
  return str(out.data(), int(out.size()));
}

}  // namespace

str sip_message::to_text(str const& destination, transport_type transport) const {
  written_fields m;
  m.request = request;
  m.method = &method;
  m.request_uri = &request_uri;
  m.status = status;
  m.reason = &reason;
  m.via = &via;
  m.route = &route;
  m.record_route = &record_route;
  m.from = &from;
  m.to = &to;
  m.call_id = &call_id;
  m.cseq = cseq;
  m.cseq_method = &cseq_method;
  m.max_forwards = max_forwards;
  m.contact = &contact;
  m.headers = headers.data();
  m.header_count = headers.size();
  m.expires = &expires;
  m.content_type = &content_type;
  m.sdp_bodies = &sdp_bodies;
  m.other_bodies = &other_bodies;
  m.socket_key = &socket_key;
  m.size_hint = text.length();
  return write_message(m, destination, transport);
}

str answer_text(sip_message const& request, answer_fields const& answer, str const& destination,
                transport_type transport) {
  // The fields sip_message(status, reason, request) takes from the request, and the answer's
  // own; an answer has no Route, no Max-Forwards, no Content-Type and no body.
  written_fields m;
  m.request = false;
  m.method = &c_sip_version;
  m.request_uri = nullptr;
  m.status = answer.status;
  m.reason = &answer.reason;
  m.via = &request.via;
  m.top_via = answer.top_via.is_empty() ? nullptr : &answer.top_via;
  m.route = &no_name_addrs;
  m.record_route = &request.record_route;
  m.from = &request.from;
  m.to = &request.to;
  m.call_id = &request.call_id;
  m.cseq = request.cseq;
  m.cseq_method = &request.cseq_method;
  m.contact = answer.contact ? answer.contact : &no_name_addrs;
  m.contact_expires = &answer.contact_expires;
  m.headers = answer.headers;
  m.header_count = size_t(answer.header_count);
  m.expires = &answer.expires;
  m.content_type = &str::null;
  m.sdp_bodies = &no_sdp_bodies;
  m.other_bodies = &no_texts;
  m.socket_key = answer.socket_key.is_empty() ? &request.socket_key : &answer.socket_key;
  m.size_hint = request.text.length();
  return write_message(m, destination, transport);
}

std::vector<name_addr> answer_contacts(answer_fields const& answer) {
  if (!answer.contact) return {};
  std::vector<name_addr> granted = *answer.contact;
  if (!answer.contact_expires.is_empty())
    for (name_addr& c : granted) {
      (void)c.params();  // parsed first: clearing leaves a pending parse to refill them
      c.clear_params();
      c.set_param(c_lexpires, answer.contact_expires);
    }
  return granted;
}
