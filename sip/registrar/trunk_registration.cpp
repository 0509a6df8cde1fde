// A trunk's run: address discovery of its outbound proxy, REGISTER with its provider, the
// answer (refresh, retry, keep-alive method, next nonce) and the keep-alives themselves.
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "bus/events.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/stun.h"
#include "sip/transport/transport_steps.h"

// No published tag is defined for this; the value is the one the outside extension uses.
str const c_traversal_option_tag("sip-fw-traversal");

namespace {

// RFC 3261 8.1.1.3: the anonymous URI, in angle brackets and without display name.
str const discover_party("<sip:anonymous@anonymous.invalid>");
// Used twice: as the Expires of a REGISTER when nothing else is set, and in retry_with_min_expires
// as the value a registrar's minimum is compared with.
str const default_expires("3600");

// A keepalive_mode of 0 means no keep-alive traffic at all; registered() then uses
// keepalive_interval as an upper limit for the refresh instead.
constexpr int keepalive_stun = 2;
constexpr int keepalive_crlf = 3;

// Timers carry the trunk's name, not a pointer, so a trunk that was removed in the meantime gives
// nullptr here and the callback simply ends. The pointer refers into srvtrunks: use it only under
// the lock and while the entry exists.
trunk* find_named(str const& name, char const* label) {
  assert_locked(srv_run_mutex, label);
  auto it = srvtrunks.find(name);
  return it == srvtrunks.end() ? nullptr : &it->second;
}

bool stream_transport(transport_type t) {
  return t == transport_type::tcp || t == transport_type::tls;
}

// "sip:" host[:port] of the registrar: the Request-URI of the DISCOVER and of the REGISTER.
str registrar_uri_text(str const& registrar) {
  // A host with a colon is an IPv6 literal and needs brackets, or its colons would run into the
  // port: 2001:db8::1 with port 5070 becomes sip:[2001:db8::1]:5070.
  str host = host_part(registrar);
  if (host.contains_char(':')) host = "[" + host + "]";
  str port = port_part(registrar);
  return port.is_empty() ? "sip:" + host.to_lower() : "sip:" + host.to_lower() + ":" + port;
}

// Serves both the regular refresh and the retry after a failure; either way the run starts again
// at address discovery.
void arm_refresh(trunk& t, int seconds) {
  t.refresh_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(seconds),
                           callback(trunk_refresh_procedure, t.name));
}

str status_text(sip_message const& response) {
  return str_format("%d %s", response.status, response.reason);
}

// The refresh interval the 2xx grants, in seconds (0: none).
int granted_seconds(trunk const& t, sip_message const& response) {
  std::vector<name_addr> const& contacts = response.contact;
  if (contacts.empty()) return 0;
  // With a single binding its own expires parameter wins, and the Expires header counts only when
  // the parameter is missing.
  if (contacts.size() == 1) {
    str e = contacts.front().param(c_expires);
    if (e.is_empty()) e = response.expires;
    return e.to_int();
  }
  // A 2xx lists all bindings of the account, also those of other devices. Ours is the one that
  // returns the line value send_register put into the Contact.
  if (!t.line.is_empty()) {
    for (name_addr const& c : contacts)
      if (c.uri().param("line") == t.line) return c.param(c_expires).to_int();
  }
  if (log_enabled(log_sip, 4))
    log_message(log_sip, 4,
                str_format("Registrar returned %d bindings, but line parameter has been erased",
                           static_cast<int>(contacts.size())));
  // Without a recognisable binding the shortest time is taken, so the refresh comes before any of
  // them runs out: 3600, 600 and 1800 give 600. An e of 0 means that no value has been taken yet.
  int e = 0;
  for (name_addr const& c : contacts) {
    int v = c.param(c_expires).to_int();
    if (e == 0 || v < e) e = v;
  }
  return e;
}

// The keep-alive method the outbound proxy URI asks for, else CRLF over streams.
void choose_keep_alive(trunk& t) {
  sip_uri proxy(t.outbound_proxy);
  str method = t.outbound_proxy.is_empty() ? str() : proxy.param("keepalive");
  // The proxy URI overrides what the trunk had: keepalive=crlf;interval=15 gives CRLF every 15
  // seconds. Without a usable interval it is 60 seconds over TCP or TLS and 20 otherwise.
  if (method.equals_nocase_cstr("stun") || method.equals_nocase_cstr("crlf")) {
    t.keepalive_mode = method.equals_nocase_cstr("stun") ? keepalive_stun : keepalive_crlf;
    t.keepalive_interval = proxy.param("interval").to_int();
    if (t.keepalive_interval <= 0)
      t.keepalive_interval = stream_transport(t.outbound_transport) ? 60 : 20;
  } else if (t.keepalive_interval == 0 && stream_transport(t.outbound_transport)) {
    // Only reached with an interval of 0, so an interval set earlier keeps its mode, including
    // mode 0, where it shortens the refresh.
    t.keepalive_mode = keepalive_crlf;
    t.keepalive_interval = 30;
  }
}

void registration_failed(trunk& t, sip_message const& response) {
  t.too_brief_retries = 0;
  if (log_enabled(log_trunk, 5))
    log_message(log_trunk, 5,
                str_format("Registration on trunk %s (%s) failed. Retry in 60 seconds", t.name,
                           t.trunk_name));
  srv_send_trunk_status(t.name, status_text(response),
                        "Registration failed, retry after 60 seconds");
  // The chain of keep-alives ends here; registered() starts it again after the next success,
  // because it finds the timer not armed.
  t.keepalive_timer.cancel();
  t.stun_timer.cancel();
  arm_refresh(t, trunk_retry_seconds);
}

// RFC 3261 10.2.8: a 423 names the shortest expiry the registrar accepts; ask for that at once.
// False when the answer gives nothing longer than what was asked (then it is a failure).
bool retry_with_min_expires(trunk& t, sip_message const& response) {
  // With 3600 asked, a minimum of 7200 is tried at once. If the registrar then names 7200 again,
  // that is no longer more than what was asked and counts as a failure.
  int min_expires = response.get_header("Min-Expires").trim(str::lws).to_int();
  str asked = t.register_message.expires.is_empty() ? default_expires
                                                    : t.register_message.expires;
  // A registrar that keeps raising its minimum gets no endless burst: two at once, then the
  // ordinary retry.
  if (min_expires <= asked.to_int() || t.too_brief_retries >= 2) return false;
  t.too_brief_retries++;
  if (log_enabled(log_trunk, 5))
    log_message(log_trunk, 5,
                str_format("Trunk %s (%s): registrar asks for at least %d seconds", t.name,
                           t.trunk_name, min_expires));
  // Stays in force for later refreshes too, until restart() clears it; otherwise each refresh
  // would run into the same 423 again.
  t.min_expires = min_expires;
  t.send_register();
  return true;
}

void registered(trunk& t, sip_message const& response) {
  t.too_brief_retries = 0;
  int granted = granted_seconds(t, response);
  if (granted < 1) {
    if (log_enabled(log_trunk, 4))
      log_message(log_trunk, 4,
                  str_format("Trunk %s (%s): registrar granted no expiry", t.name, t.trunk_name));
    srv_send_trunk_status(t.name, status_text(response), "No refresh interval");
    arm_refresh(t, trunk_retry_seconds);
    return;
  }
  // Refresh after half the granted time; a keep-alive interval without keep-alive traffic
  // refreshes the registration itself, but never later than that half, or the binding would
  // run out first.
  int refresh = granted / 2;
  // A grant of 1 second halves to 0 in integer division, which would refresh without any pause.
  if (refresh < 1) refresh = 1;
  // Example: 3600 granted gives 1800, but an interval of 20 with mode 0 and no STUN server gives
  // 20.
  if (t.stun_server.is_empty() && t.keepalive_interval >= 1 && t.keepalive_mode == 0 &&
      t.keepalive_interval < refresh)
    refresh = t.keepalive_interval;
  srv_send_trunk_status(t.name, status_text(response),
                        str_format("Refresh interval %d seconds", refresh));
  arm_refresh(t, refresh);
  choose_keep_alive(t);
  // send_keep_alive arms its own timer again, so only a success that finds no running chain starts
  // one; a refresh leaves the rhythm alone.
  if (t.keepalive_interval >= 1 && t.keepalive_mode != 0 && !t.keepalive_timer.is_armed())
    t.keepalive_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(t.keepalive_interval),
                               callback(send_keep_alive, t.name));
}

}  // namespace

void trunk::restart() {
  ensure_call_id();
  if (from_tag.is_empty()) from_tag = new_trunk_from_tag();
  // Results of the previous run are dropped: the public address may have changed, and the
  // configured expiry gets another try. The From tag, in contrast, is kept.
  public_address.clear();
  min_expires = 0;
  if (!stun_server.is_empty())
    stun_lookup();
  else
    discover_addresses();
}

void trunk::discover_addresses() {
  ensure_call_id();
  // Only the collecting set is emptied. The addresses that find_trunk matches against stay as they
  // were until finish_trusted_address replaces them, so calls are still identified during a
  // discovery.
  trusted_addresses.clear();
  // Nothing to discover: finishing at once leaves the trunk without addresses, which is what the
  // domain name rule in find_trunk requires.
  if (outbound_proxy.is_empty()) {
    finish_trusted_address(name);
    return;
  }
  sip_message m(m_discover, name_addr(discover_party), name_addr(discover_party), call_id,
                m_discover);
  m.request_uri.assign(registrar_uri_text(registrar));
  m.outbound_proxy = outbound_proxy;
  m.discover_trunk = name;
  send_packet(m);
}

void add_to_trusted(str const& name, transport_type transport, ip_port const& address) {
  trunk* t = find_named(name, "add_to_trusted");
  // The transport stands in front of the address, and match_addresses splits the entry at that
  // first colon.
  if (t) t->trusted_addresses.insert(address.to_text_with_transport(transport.text()));
}

void finish_trusted_address(str const& name) {
  trunk* t = find_named(name, "finish_trusted_address");
  if (!t) return;
  t->addresses = t->trusted_addresses;
  // Forgetting the route lets the next successful REGISTER set it anew, since on_register_response
  // fills it only when the transport is none. If it is none already, a socket picked for STUN is
  // left in place.
  if (!(t->outbound_transport == transport_type::none)) {
    t->outbound_transport.clear();
    t->outbound_address.clear();
    t->outbound_socket.clear();
  }
  str list;
  for (str const& a : t->addresses) list += " " + a;
  int const level = t->account.is_empty() ? 5 : 8;
  if (!list.is_empty() && log_enabled(log_trunk, level))
    log_message(log_trunk, level,
                str_format("Trunk %s (%s) has outbound proxy%s", t->name, t->trunk_name, list));
  // A trunk without an account does not register; its run ends with the address list.
  if (!t->account.is_empty()) t->send_register();
}

name_addr trunk::registrar_name_addr() const {
  str host = host_part(registrar);
  if (host.contains_char(':')) host = "[" + host + "]";
  sip_uri uri(c_sip, account, host, port_part(registrar));
  name_addr aor(uri);
  aor.set_display_name(display_name);
  return aor;
}

void trunk::send_register() {
  name_addr const aor = registrar_name_addr();
  name_addr from(aor.to_angle_text());
  // Only From gets a tag; the To of a REGISTER goes out without one and the registrar adds its
  // own.
  from.set_tag(from_tag);
  sip_message m(m_register, from, name_addr(aor.to_angle_text()), call_id, m_register);
  m.add_header(c_user_agent, exchange_user_agent());
  bool public_known = false;
  for (int32_t i = 0; i < public_address.address.length(); i++)
    if (public_address.address[i] != 0) public_known = public_address.port != 0;
  int at = username.find_char('@');
  sip_uri contact_uri(c_sip, at < 0 && !username.is_empty() ? username : account,
                      public_known ? ip_address_text(public_address.address, true)
                                   : str("{x-pre-adr}"),
                      public_address.port != 0 ? str(public_address.port, 0) : str("{x-pre-port}"));
  contact_uri.set_param(c_transport, "{x-pre-trans}");
  contact_uri.set_param("line", line);
  name_addr contact(contact_uri);
  if (use_instance && !uuid.is_empty()) contact.set_param("+sip.instance", "<" + uuid + ">");
  m.contact.push_back(contact);
  m.expires = min_expires > 0 ? str(min_expires, 0)
                              : (expires.is_empty() ? default_expires : expires);
  if (!proxy_require.is_empty()) m.add_header(c_proxy_require, proxy_require);
  if (traversal_option) m.add_header(c_proxy_require, c_traversal_option_tag);
  m.outbound_proxy = outbound_proxy;
  m.request_uri.assign(registrar_uri_text(registrar));
  m.discover_trunk = name;
  m.auth_user = username;
  m.auth_password = password;
  // Credentials from an earlier challenge go along at once and save a round trip. The Request-URI
  // must be set before this, as it is part of what is authorized.
  if (!auth.header.is_empty()) {
    str value = next_authorization(m_register, m.request_uri.to_text());
    if (!value.is_empty()) m.add_header(auth.header, value);
  }
  register_message = m;
  send_packet(m);
  // The number send_packet took; a challenge answer goes out under a later one.
  auto counter = dialog_cseqs.find(call_id);
  // The counter holds the next number: 8 after sending means this REGISTER took 7, and an answer
  // with CSeq 6 is then ignored. Without an entry the 0 turns that check off.
  register_cseq = counter == dialog_cseqs.end() ? 0 : uint32_t(counter->second.counter - 1);
}

void trunk::check_supported(sip_message const& response) {
  // Once seen, the option stays on and goes into every later REGISTER.
  if (traversal_option) return;
  for (str const& element : response.get_headers(c_supported, "k", true)) {
    for (int i = 0;; i++) {
      str word = element.word(i, str::lws);
      if (word.is_empty()) break;
      int comma = word.find_char(',');
      if (comma >= 0) word = word.left(comma);
      if (word.trim(" \t\r\n") == c_traversal_option_tag) {
        traversal_option = true;
        // Set before registered() runs, so the refresh is not shortened to 10 seconds and the
        // stream default of 30 does not apply; a keepalive parameter of the proxy URI still
        // overrides it.
        keepalive_mode = keepalive_crlf;
        keepalive_interval = 10;
        break;
      }
    }
  }
}

void trunk::on_register_response(sip_message const& response) {
  if (response.status < 200) return;
  // An answer to an earlier REGISTER (a registrar that sends two final responses, or a late
  // one after a retry) must not undo what the current one decides.
  if (register_cseq != 0 && response.cseq < register_cseq) {
    if (log_enabled(log_trunk, 6))
      log_message(log_trunk, 6,
                  str_format("Trunk %s (%s): ignoring %d to an earlier REGISTER", name,
                             trunk_name, response.status));
    return;
  }
  bool const success = response.status < 300;
  // The first success fixes the route that keep-alives use; later successes leave it, and any
  // final failure, a 423 included, clears it.
  if (success && outbound_transport == transport_type::none) {
    outbound_transport = response.transport;
    outbound_address = response.source;
    outbound_socket = response.socket_key;
  } else if (!success && !(outbound_transport == transport_type::none)) {
    if (log_enabled(log_register, 5))
      log_message(log_register, 5,
                  str_format("Clearing outbound proxy for trunk %s (%s)", name, trunk_name));
    outbound_transport.clear();
    outbound_address.clear();
    outbound_socket.clear();
  }
  check_supported(response);
  // Must come before the 423 retry, which sends a REGISTER immediately and should already use the
  // new nonce.
  str next = get_param_value(response.get_header(c_authentication_info), "nextnonce", ',');
  if (!next.is_empty()) auth.take_next_nonce(next);
  if (success) {
    registered(*this, response);
    return;
  }
  if (response.status == 423 && retry_with_min_expires(*this, response)) return;
  registration_failed(*this, response);
}

void trunk_refresh_procedure(str const& name) {
  trunk* t = find_named(name, "trunk::refresh_procedure");
  // Each refresh repeats the discovery before the REGISTER, but not the STUN exchange; the public
  // address stays until restart().
  if (t) t->discover_addresses();
}

void send_keep_alive(str const& name) {
  trunk* t = find_named(name, "send_keep_alive");
  if (!t) return;
  // Nothing is sent without a socket, but the timer is still armed below, so traffic resumes once
  // an answer supplies one.
  if (t->outbound_socket.is_empty()) {
    if (log_enabled(log_sip, 7))
      log_message(log_sip, 7,
                  str_format("Cannot send keep alive on trunk %s because socket is not clear",
                             t->trunk_name));
  } else if (t->keepalive_mode == keepalive_stun) {
    // This request is not stored in stun_request, so trunk_stun_datagram does not take its answer
    // for that of the exchange before discovery.
    stun_message request(stun_binding_request, str());
    request.attribute_values[stun_change_request_type] = stun_u32_bytes(0);
    send_to_sip_socket(t->outbound_socket, t->outbound_address, request.encode());
  } else if (t->keepalive_mode == keepalive_crlf) {
    send_to_sip_socket(t->outbound_socket, t->outbound_address, "\r\n");
  } else {
    send_to_sip_socket(t->outbound_socket, t->outbound_address, stun_u32_bytes(0));
  }
  if (t->keepalive_interval > 0 && t->keepalive_mode != 0)
    t->keepalive_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(t->keepalive_interval),
                                callback(send_keep_alive, t->name));
}
