// Identity, routing, Contact and trunk binding of a call port: what a port puts into its
// requests besides the method and the body.
#include "callport/call_port.h"
#include "callport/call_port_routing.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_sdp.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"

std::vector<ringtone_variant> const* (*ringtone_lookup_hook)(str const& name) = nullptr;

namespace {

// RFC 3261 8.1.1.3: the From of a caller who withholds the identity.
str const anonymous_uri("sip:anonymous@anonymous.invalid");

// The routing-log switch, read once (it is read again only while the text is empty). Guarded by
// srv_run_mutex.
str routing_log_switch;

bool routing_log_on() {
  if (routing_log_switch.is_empty()) routing_log_switch = get_setting(setting::log_sip_routing);
  return routing_log_switch.equals_nocase_cstr("true");
}

// The header value as a name-addr of the identity text with the request's tag.
name_addr with_tag(str const& text, str const& tag) {
  name_addr value(text);
  if (!tag.is_empty()) value.set_tag(tag);
  return value;
}

name_addr anonymous_from(str const& tag) {
  name_addr value{sip_uri(anonymous_uri)};
  value.set_display_name("Anonymous");
  if (!tag.is_empty()) value.set_tag(tag);
  return value;
}

// Items of every header of this name (or compact name), split at commas, each cut at its
// first ';' when `cut` and trimmed.
std::vector<str> header_items(sip_message const& message, str const& name, str const& compact,
                              bool cut) {
  std::vector<str> items;
  for (str const& value : message.get_headers(name, compact, true, ',')) {
    str item = value;
    if (cut) {
      int semi = item.find_char(';');
      if (semi >= 0) item = item.left(semi);
    }
    item = item.trim(str::lws);
    if (!item.is_empty()) items.push_back(item);
  }
  return items;
}

bool has_lr(name_addr const& entry) { return entry.uri().has_param(c_lr); }

// The Contact the writer fills for the connection: that of the socket when it still exists
// (a socket that went away would leave a Contact without host), else the generic one.
sip_uri placeholder_contact(str const& socket) {
  if (!socket.is_empty()) {
    sip_uri uri = contact_uri_for_socket(socket);
    if (!uri.raw_host().is_empty()) return uri;
  }
  // Most messages of a call name this Contact: it is made once by each thread that makes ports'
  // contacts (both SIP threads), and copied.
  thread_local sip_uri const made = [] {
    sip_uri uri;
    uri.set_scheme(c_sip);
    uri.set_host("{x-pre-adr}");
    uri.set_port("{x-pre-port}");
    uri.set_param(c_transport, "{x-pre-trans}");
    return uri;
  }();
  return made;
}

str replace_all(str const& text, str const& from, str const& to) {
  str out;
  str rest = text;
  for (int at = rest.find(from); at >= 0; at = rest.find(from)) {
    out += rest.left(at);
    out += to;
    rest = rest.substr_from(at + from.length());
  }
  out += rest;
  return out;
}

}  // namespace

void call_port::add_identity(sip_message& request) const {
  str const& style = privacy_style;
  str tag = request.from.tag();
  if (style.equals_nocase_cstr("true") || style.equals_nocase_cstr("rpi")) {
    if (!identity.is_empty()) {
      name_addr rpid = request.from;
      rpid.set_tag(str());
      rpid.set_param(c_party, incoming ? c_party_called : c_party_calling);
      rpid.set_param(c_screen, c_screen_yes);
      if (hide_identity) rpid.set_param(c_privacy, c_privacy_full);
      request.add_header(c_remote_party_id, rpid.to_angle_text());
      request.from = with_tag(identity, tag);
    }
  } else if (style.equals_nocase_cstr("nohide")) {
    if (!identity.is_empty()) request.add_header(c_preferred_identity, identity);
    if (hide_identity) request.add_header(c_hprivacy, "id");
  } else if (style.equals_nocase_cstr("false")) {
    // RFC 3261 8.1.1.3 and 12.2.1.1: the From tag identifies our side of the dialog, so the
    // replaced From keeps it whatever the identity text says.
    if (hide_identity)
      request.from = anonymous_from(tag);
    else if (!identity.is_empty())
      request.from = with_tag(identity, tag);
  } else {
    bool preferred = style.equals_nocase_cstr("rfc3325");
    if (!identity.is_empty())
      request.add_header(preferred ? c_preferred_identity : c_asserted_identity, identity);
    if (hide_identity) {
      request.add_header(c_hprivacy, "id");
      request.from = anonymous_from(tag);
    }
  }
  if (!icid_value.is_empty() && !orig_ioi.is_empty())
    request.add_header(c_charging_vector,
                       str_format("icid-value=%s;icid-generated-at={x-pre-adr};orig-ioi=%s",
                                  icid_value, orig_ioi));
}

bool call_port::apply_route(sip_message& request, bool* untagged) {
  if (untagged) *untagged = request.to.tag().is_empty();
  auto found = targets.find(request.to.tag());
  if (found == targets.end() && request.method == m_ack) {
    found = targets.find(str());
    if (untagged) *untagged = true;
  }
  if (found == targets.end() || found->second.route.empty()) return false;
  std::vector<name_addr> const& route = found->second.route;
  request.route.clear();
  if (has_lr(route.front())) {
    // RFC 3261 12.2.1.1, loose routing: the remote target is the Request-URI.
    request.request_uri = route.back().uri();
    request.route.assign(route.begin(), route.end() - 1);
    request.strict_routing = false;
  } else {
    // RFC 3261 12.2.1.1, strict routing: the first route entry is the Request-URI and the
    // remote target the last Route. A route of the remote target alone is no route at all.
    request.request_uri = route.front().uri();
    request.route.assign(route.begin() + 1, route.end());
    request.strict_routing = route.size() > 1;
  }
  return true;
}

void call_port::set_outbound_proxy(str const& request_uri, str const& proxy,
                                   str const& registration) {
  targets[str()].route.push_back(name_addr(sip_uri(request_uri)));
  outbound_proxy = proxy;
  if (!registration.is_empty()) {
    auto found = reg_ins.find(registration);
    if (found != reg_ins.end()) {
      reg_in const& reg = found->second;
      if (user_agent.is_empty()) user_agent = reg.user_agent;
      // RFC 3327 5.3: a phone registered through proxies that added Path is reached through
      // them. A REGISTER binding's route is its Path followed by its contact, which stands in
      // for the request URI here.
      if (reg.event.is_empty() && reg.route.size() > 1) {
        std::vector<name_addr>& route = targets[str()].route;
        for (size_t i = 0; i + 1 < reg.route.size(); i++)
          route.insert(route.end() - 1, name_addr(reg.route[i]));
      }
      if (reg.use_flow) {
        local_socket = reg.socket_key;
        str flow = "sip:" + reg.source.to_text() + ";transport=" + reg.transport.text().to_lower();
        bool usable = reg.transport.value == transport_type::udp;
        if (!usable) {
          assert_locked(srv_run_mutex, "sip_connections");
          usable = sip_connections.count(reg.source.to_text()) > 0;
        }
        if (usable) {
          outbound_proxy = flow;
          outbound_proxy_set = true;
          if (log_enabled(log_sip, 9))
            log_message(log_sip, 9,
                        str_format("Using outbound proxy %s because of flow-label", flow));
        }
      }
    }
  }
  log_route_set(str());
}

void call_port::learn_route_set(sip_message const& message) {
  if (message.contact.empty()) return;
  str tag;
  if (message.request) {
    tag = message.from.tag();
    route_target& target = targets[tag];
    target.route = message.record_route;
    target.route.push_back(message.contact.front());
    target.fixed = true;
  } else {
    if (message.status >= 300) return;
    tag = message.to.tag();
    route_target& target = targets[tag];
    if (target.fixed) return;
    // RFC 3261 12.1.2: the UAC takes the Record-Route entries in reverse order.
    target.route.assign(message.record_route.rbegin(), message.record_route.rend());
    target.route.push_back(message.contact.front());
    if (message.status >= 200) target.fixed = true;
  }
  log_route_set(tag);
}

void call_port::log_route_set(str const& tag) {
  if (!routing_log_on() || !log_enabled(log_sip, 5)) return;
  str text;
  for (auto const& [far_tag, target] : targets) {
    text += far_tag.is_empty() ? str("Route:") : str_format("Route %s:", far_tag);
    bool first = true;
    for (name_addr const& entry : target.route) {
      if (!first) text += ",";
      first = false;
      text += " ";
      text += entry.to_angle_text();
    }
    if (target.fixed) text += " (fixed)";
    text += "\r\n";
  }
  if (!outbound_proxy.is_empty()) text += str_format("Outbound Proxy: %s\r\n", outbound_proxy);
  str head = tag.is_empty() ? str_format("Route Set for %s:", key)
                            : str_format("Route Set for %s (tag=%s):", key, tag);
  log_message(log_sip, 5, head, text);
}

void call_port::build_contact() {
  // A port's set-up and every change of its trunk come here, mostly with no socket and the
  // placeholder already in place: it stays (set_contact writes its user before each use).
  if (placeholder_contact_built && !public_contact && local_socket.is_empty()) return;
  public_contact = false;
  placeholder_contact_built = local_socket.is_empty();
  contact = placeholder_contact(local_socket);
}

void call_port::set_public_contact() {
  contact.clear();
  contact.set_scheme(c_sip);
  contact.set_host(ip_address_text(public_address.address, false));
  contact.set_port(str(public_address.port, 0));
  contact.set_param(c_transport, c_udp);
  public_contact = true;
  placeholder_contact_built = false;
}

bool call_port::dialog_is_udp(sip_message const& message) const {
  if (!local_socket.is_empty()) return sip_udp_ports.count(local_socket) > 0;
  if (remote_transport.value != transport_type::none)
    return remote_transport.value == transport_type::udp;
  // An outgoing dialog is routed later; what the URIs say decides (RFC 3263 4.1: a sip URI
  // without transport parameter is tried over UDP first).
  sip_uri proxy(outbound_proxy);
  sip_uri const& next = outbound_proxy.is_empty() ? message.request_uri : proxy;
  if (next.scheme().equals_nocase(c_sips)) return false;
  str transport = next.param(c_transport);
  return transport.is_empty() || transport.equals_nocase(c_udp);
}

void call_port::set_contact(sip_message& message, str const& user) {
  contact.set_user(user);
  message.contact.clear();
  if (message.request && message.method == m_cancel) return;
  // The public address is the STUN mapping of the UDP socket: a TCP or TLS dialog reaches us
  // elsewhere and gets the placeholder Contact of its connection instead.
  if (public_contact && !dialog_is_udp(message)) {
    sip_uri chosen = placeholder_contact(local_socket);
    chosen.set_user(user);
    message.contact.emplace_back(chosen);
    return;
  }
  message.contact.emplace_back(contact);
}

str call_port::contact_user(name_addr const& ours) const {
  int at = username.find_char('@');
  if (at >= 0 && at + 1 < username.length()) return ours.uri().user();
  if (!username.is_empty()) return username;
  return ours.uri().user();
}

void call_port::set_response_contact(sip_message& response) {
  set_contact(response, contact_user(response.to));
}

void call_port::set_trunk(str const& name) {
  trunk = name;
  call_port_sdp_state media;
  bool has_media =
      call_port_sdp_media.state && call_port_sdp_media.state(index, media) && media.symmetric_rtp;
  if (name.is_empty()) {
    public_address.clear();
    icid_value = orig_ioi = str();
    build_contact();
    request_timeout = 0;
    analog_trunk = trunk_dtmf = false;
    if (has_media && media.force_decode) *media.force_decode = false;
    if (has_media && media.dtmf_to_events) *media.dtmf_to_events = false;
    bool symmetric = get_setting(setting::symmetrical_rtp).equals_nocase_cstr("true");
    if (has_media && *media.symmetric_rtp != symmetric) {
      *media.symmetric_rtp = symmetric;
      if (call_port_media.set_remote_media && media.remote_sdp) {
        // The destination is chosen again from what the far SDP said.
        (void)call_port_media.set_remote_media(index, remote_media);
      }
    }
    return;
  }
  if (name == "lo") {
    if (!public_address.is_empty())
      set_public_contact();
    else
      build_contact();
    return;
  }
  assert_locked(srv_run_mutex, "srvtrunks");
  auto found = srvtrunks.find(name);
  if (found == srvtrunks.end()) return;
  ::trunk const& t = found->second;
  request_timeout = t.request_timeout;
  public_address = t.public_address;
  icid_value = t.icid_value;
  orig_ioi = t.domain;
  if (has_media && t.rfc_rtp) *media.symmetric_rtp = false;
  analog_trunk = t.analog_trunk;
  trunk_dtmf = t.dtmf;
  if (has_media && media.force_decode) *media.force_decode = analog_trunk;
  if (has_media && media.dtmf_to_events) *media.dtmf_to_events = trunk_dtmf;
  if (!public_address.is_empty())
    set_public_contact();
  else
    build_contact();
}

void call_port::learn_capabilities(sip_message const& message) {
  // Every message of a dialog is read for these: the names are made once.
  static str const supported_compact("k"), allow_events_compact("u"), no_compact;
  for (str const& item : header_items(message, c_supported, supported_compact, false)) {
    if (item.equals_nocase_cstr("callerid")) peer_supports_callerid = true;
    if (item.equals_nocase_cstr("100rel")) peer_supports_100rel = true;
    if (item.equals_nocase_cstr("from-change")) peer_supports_from_change = true;
  }
  for (str const& item : header_items(message, c_allow_events, allow_events_compact, true))
    if (item.equals_nocase_cstr("telephone-event")) peer_allows_telephone_event = true;
  if (get_setting_switch(setting::support_update)) {
    for (str const& item : header_items(message, c_allow, no_compact, true))
      if (item.equals_nocase_cstr("UPDATE")) peer_supports_update = true;
  }
  str agent = message.get_header(c_user_agent);
  if (!agent.is_empty()) user_agent = agent;
}

void add_ringtone_header(sip_message& invite, str const& tone, str const& far_user_agent) {
  std::vector<ringtone_variant> const* variants =
      ringtone_lookup_hook ? ringtone_lookup_hook(tone) : nullptr;
  if (variants) {
    // The engine's case flag covers sets only; both sides in lower case make "snom" match
    // "SNOM 720" as an administrator expects. Made only for a variant that names agents.
    str agent;
    bool agent_made = false;
    // Every INVITE with a ring tone looks for these: made once. Guarded by srv_run_mutex.
    static str const from_uri("{from-uri}"), to_uri("{to-uri}");
    for (ringtone_variant const& variant : *variants) {
      if (!variant.ua.is_empty()) {
        if (!agent_made) agent = far_user_agent.to_lower();
        agent_made = true;
        if (regex_find(agent, variant.ua.to_lower(), true).is_empty()) continue;
      }
      if (variant.text.is_empty()) return;
      // Most texts name neither URI: those are not written out to be looked for.
      str text = variant.text;
      if (text.find(from_uri) >= 0) text = replace_all(text, from_uri, invite.from.uri().to_text());
      if (text.find(to_uri) >= 0) text = replace_all(text, to_uri, invite.to.uri().to_text());
      invite.add_header(variant.call_info ? c_call_info : c_alert_info, text);
      return;
    }
  }
  if (log_enabled(log_sip, 3)) log_message(log_sip, 3, str_format("Could not find ringtone %s", tone));
}

void reset_routing_log_switch() { routing_log_switch = str(); }
