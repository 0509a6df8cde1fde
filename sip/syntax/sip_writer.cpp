// The SIP message writer and the address placeholders; see sip_message.h.
#include <cstring>
#include <map>

#include "core/ip_text.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "store/setting_values.h"

sip_address_hooks sip_hooks;
sip_standin_addresses sip_local_standin;

namespace {

int const setting_short_header = 111;
int const setting_ip_replacement_list = 67;

mutex ip_replacements_mutex;           // leaf; guards the two below
std::map<str, str> ip_replacements;    // IPv4 address text -> text written in its place
bool ip_replacements_loaded = false;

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
  return ip_replacement(ip_address_text(binding, false));
}

str web_address(str const& destination, transport_type transport, bool secure) {
  if (sip_hooks.web_server_address) return sip_hooks.web_server_address(destination, secure);
  return ip_address_text(local_address(str(), transport, destination).address, true);
}

str placeholder_value(int which, str const& destination, transport_type transport,
                      str const& socket_key) {
  switch (which) {
    case 0: return transport.text();
    case 1:
      return ip_replacement(
          ip_address_text(local_address(socket_key, transport, destination).address, true));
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
  ip_replacements.clear();
  str rest = get_setting(setting_ip_replacement_list).trim(str::lws);
  while (!rest.is_empty()) {
    str item = rest.field(0, ' ');
    rest = rest.field_rest(1, ' ').trim(str::lws);
    str address = item.field(0, '/').trim(str::lws);
    str replacement = item.field(1, '/').trim(str::lws);
    if (!is_ipv4_text(address) || replacement.is_empty()) continue;
    ip_replacements[address] = replacement;
    if (log_enabled(1, 5))
      log_message(1, 5, str_format("SIP IP address representation: %s -> %s", address,
                                   replacement));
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

struct header_names {
  char const* via;
  char const* from;
  char const* to;
  char const* call_id;
  char const* contact;
  char const* content_type;
  char const* content_length;
};

header_names const long_names = {"Via: ", "From: ", "To: ", "Call-ID: ", "Contact: ",
                                 "Content-Type: ", "Content-Length: "};
header_names const compact_names = {"v: ", "f: ", "t: ", "i: ", "m: ", "c: ", "l: "};

}  // namespace

str sip_message::to_text(str const& destination, transport_type transport) const {
  header_names const& names =
      get_setting(setting_short_header).equals_nocase(str::t) ? compact_names : long_names;
  auto subst = [&](str const& s) {
    return substitute_placeholders(s, destination, transport, socket_key);
  };
  auto line = [](str& out, char const* name, str const& value) {
    out += name;
    out += value;
    out += "\r\n";
  };
  str out;
  if (request) {
    out += method;
    out.append_char(' ');
    out += subst(request_uri.to_text());
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    out += str(status, 0);
    out.append_char(' ');
    out += reason;
    out += "\r\n";
  }
  for (auto const& v : via) line(out, names.via, subst(v));
  for (auto const& r : route) line(out, "Route: ", subst(r.to_angle_text()));
  for (auto const& r : record_route) line(out, "Record-Route: ", subst(r.to_angle_text()));
  line(out, names.from, from.to_angle_text());
  line(out, names.to, to.to_angle_text());
  line(out, names.call_id, call_id);
  out += "CSeq: ";
  out += str(unsigned(cseq), 0);
  out.append_char(' ');
  out += cseq_method;
  out += "\r\n";
  if (request) line(out, "Max-Forwards: ", str(max_forwards, 0));
  for (auto const& c : contact) line(out, names.contact, subst(c.to_angle_text()));
  for (auto const& h : headers) {
    out += h.first;
    out += ": ";
    out += subst(h.second);
    out += "\r\n";
  }
  if (!expires.is_empty()) line(out, "Expires: ", expires);
  str body;
  bool with_crypto = !request || transport == transport_type::from_text(c_tls);
  for (auto const& sdp : sdp_bodies) body += subst(sdp.to_text(with_crypto));
  for (auto const& b : other_bodies) body += b;
  if (!content_type.is_empty()) line(out, names.content_type, content_type);
  out += names.content_length;
  out += str(body.length(), 0);
  out += "\r\n\r\n";
  out += body;
  return out;
}
