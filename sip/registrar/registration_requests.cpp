// Requests towards bindings (NOTIFY, MESSAGE), TAPI requests inside "x-tapi" subscriptions, the
// PUBLISH state of presentities, and the bus commands that drive them.
#include <map>
#include <set>

#include "bus/bus.h"
#include "bus/events.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "net/access_list.h"
#include "sip/registrar/registrations.h"
#include "sip/transport/sip_connection.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

// Keyed by "user@domain" from the To URI. publish_request creates an entry before the account is
// known, soap_send_password completes it, and publisher_expired removes it. References to an entry
// stay valid while others come and go, as std::map does not move its elements.
std::map<str, publisher> publishers;

namespace {

// A publish state waits this long for its password, and lives this long without an Expires.
constexpr int publish_initial_seconds = 30;

// send_request and send_notify hand this text on with its placeholders unchanged.
str const c_own_contact("<sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>");

void log_at(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

void answer(sip_message const& request, int code, str const& reason) {
  sip_message response(code, reason, request);
  send_packet(response);
}

str new_notify_call_id() { return random_text(8) + "@pbx"; }

// Runs for both timers: the short one started while the password is awaited and the one set by
// accept. It takes the key rather than a reference, so an entry that has gone meanwhile is simply
// not found.
void publisher_expired(str const& key) {
  auto it = publishers.find(key);
  if (it == publishers.end()) return;
  publisher const& p = it->second;
  // Reports the state with empty content type and body. This must come before the erase, because p
  // refers to the entry being removed.
  srv_send_publish_presence(p.etag, p.user, p.domain, str(), str());
  publishers.erase(it);
}

str first_body(sip_message const& request) {
  return request.other_bodies.empty() ? str() : request.other_bodies.front();
}

}  // namespace

// ---- Requests towards a binding --------------------------------------------------------------

void reg_in::send_routed_request(sip_message& request) {
  // Without a route there is no Request-URI to send to. The request is dropped and, as the
  // function returns nothing, callers are not told.
  if (route.empty()) {
    log_at(log_sip, 5, str("Empty Route set, not sending NOTIFY"));
    return;
  }
  request.route.clear();
  for (str const& text : route) request.route.push_back(name_addr(text));
  // The last entry of route is the target itself. With "lr" on the first hop the target becomes
  // the Request-URI and leaves the Route set: hops A, B and target T give Request-URI T and Route
  // A, B. A single entry with "lr" leaves the Route set empty.
  if (request.route.front().uri().has_param(c_lr)) {
    request.request_uri = request.route.back().uri();
    request.route.pop_back();
    request.strict_routing = false;
  } else {
    // Strict routing by RFC 3261: the first hop becomes the Request-URI and the target stays last
    // in the Route set, so A, B, T gives Request-URI A and Route B, T. The URI is copied before
    // its entry is erased.
    request.request_uri = request.route.front().uri();
    request.route.erase(request.route.begin());
    request.strict_routing = true;
  }
  // Sends the request back to the address and transport the binding came from, whatever host the
  // route names. The Request-URI and Route set chosen above stay as they are.
  if (use_flow) {
    request.outbound_proxy = "sip:" + source.to_text() + ";transport=" + transport.text();
    log_at(log_sip, 9,
           str_format("Using outbound proxy %s because of flow-label", request.outbound_proxy));
  }
  request.socket_key = socket_key;
  request.auth_user = username();
  request.auth_password = password();
  send_packet(request);
}

void reg_in::send_request(str const& method, str const& to_address, str const& from_address,
                          str const& request_call_id, str const& content_type, str const& body,
                          std::map<str, str> const& headers) {
  name_addr request_from(from_address);
  // SIP requires a From tag. One given by the caller is kept, so a request can continue an
  // existing dialog; the mask keeps a generated number within 31 bits and so never negative.
  if (request_from.tag().is_empty()) request_from.set_tag(str(random_number() & 0x7fffffff, 0));
  sip_message request(method, request_from, name_addr(to_address), request_call_id, method);
  for (auto const& [name, value] : headers) request.add_header(name, value);
  request.contact.push_back(name_addr(c_own_contact));
  request.content_type = content_type;
  if (!body.is_empty()) request.other_bodies.push_back(body);
  send_routed_request(request);
}

void reg_in::send_notify(str const& package, str const& content_type, str const& body) {
  // A notification for the event the binding subscribed to belongs to that subscription and uses
  // its Call-ID. Any other package gets a Call-ID of its own, made at the first notification and
  // reused for the later ones.
  bool own = package == event;
  str notify_id;
  if (own) {
    notify_id = call_id;
  } else {
    std::map<str, str>& notify_call_ids = traffic().notify_call_ids;
    auto it = notify_call_ids.find(package);
    if (it == notify_call_ids.end())
      it = notify_call_ids.emplace(package, new_notify_call_id()).first;
    notify_id = it->second;
  }
  create_dialog_cseq(notify_id);
  // The NOTIFY runs against the direction of the stored request, so the stored From becomes its To
  // and the stored To its From.
  name_addr notify_to(from_text());
  str state;
  // With 120 seconds left the state reads "active;expires=120". A foreign package, or an own one
  // whose time is not running, is sent as terminated and loses the To tag, so it does not claim to
  // be inside a dialog.
  if (own && is_armed()) {
    state = str("active;expires=") + str(int(seconds_left()), 0);
  } else {
    state = str("terminated;reason=noresource");
    notify_to.set_tag(str());
  }
  sip_message request(m_notify, name_addr(to_text()), notify_to, notify_id, m_notify);
  request.contact.push_back(name_addr(c_own_contact));
  request.add_header(c_event, package);
  request.add_header(c_subscription_state, state);
  request.content_type = content_type;
  if (!body.is_empty()) request.other_bodies.push_back(body);
  send_routed_request(request);
}

bool reg_in::on_tapi_request(sip_message& request) {
  // False leaves the request to the caller, unanswered. True means a 200 has been sent, even when
  // there was no body to pass on.
  if (event != c_event_x_tapi) return false;
  // Parameters after the first ';' are cut off, so a content type with a charset still matches.
  str type = request.content_type.field(0, ';').trim(str::lws);
  if (!type.equals_nocase(c_type_x_tapi)) return false;
  answer(request, 200, c_ok);
  if (!request.other_bodies.empty()) srv_send_tapi(request.call_id, request.other_bodies.front());
  return true;
}

// ---- PUBLISH ---------------------------------------------------------------------------------

bool publisher::authenticate(sip_message const& request) {
  // False means "go on", as with challenge_request: a request already authenticated by its
  // transport needs no digest.
  if (request.transport_authenticated) return false;
  // The nonces belong to this publisher, so a challenge can only be answered by a PUBLISH for the
  // same user and domain. The host of the Request-URI serves as realm.
  return challenge_request(request, challenge_nonces, request.request_uri.host(), username,
                           password);
}

void publisher::accept(sip_message const& request) {
  // Without an Expires header the running timer is left alone, and the response states the time it
  // still has.
  if (!request.expires.is_empty()) {
    int32_t seconds = expiry_seconds(request.expires);
    // RFC 3903 4.1: the compositor may shorten what it is asked for; an unbounded expiry would
    // keep a state alive for ever.
    if (seconds > 0) {
      // With limits 60 and 3600, a request for 10 gets 60 and one for 7200 gets 3600. The lower
      // limit is at least 1, and an upper limit below it is raised to it. Zero skips this block,
      // so a request to end the state is not lengthened to the minimum.
      int32_t low = get_setting(setting::min_expires).to_int();
      if (low < 1) low = 1;
      int32_t high = get_setting(setting::max_expires).to_int();
      if (high < low) high = low;
      seconds = seconds < low ? low : (seconds > high ? high : seconds);
    }
    expiry_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(seconds),
                          callback(publisher_expired, key));
  }
  sip_message response(200, c_ok, request);
  response.add_header(c_sip_etag, etag);
  // Read after the timer was set, so the phone learns the time granted rather than the time it
  // asked for.
  response.expires = str(int(expiry_timer.seconds_left()), 0);
  send_packet(response);
}

void publish_request(sip_message& request) {
  assert_locked(srv_run_mutex, "publish_request");
  str event = request.get_header(c_event, str("o"));
  int semi = event.find_char(';');
  // "Presence;id=7" becomes "presence": parameters are cut off and case is ignored before the
  // comparison.
  str package = (semi < 0 ? event : event.left(semi)).trim(str::lws).to_lower();
  if (package != c_event_presence) {
    // RFC 3903 4: an event package the compositor does not know.
    answer(request, 489, c_bad_event);
    return;
  }
  sip_uri const& uri = request.to.uri();
  str user = uri.user();
  str domain = uri.host();
  if (user.is_empty() || domain.is_empty()) {
    answer(request, 400, str("Bad Request"));
    return;
  }
  str key = user + "@" + domain;
  auto it = publishers.find(key);
  if (it == publishers.end()) {
    // A first PUBLISH gets no answer here. A copy is kept in the entry, and soap_send_password
    // answers it once the password arrives; the timer removes the entry if that does not happen in
    // time.
    publisher& p = publishers[key];
    p.key = key;
    p.etag = random_text(6);
    p.user = user;
    p.domain = domain;
    p.request = request;
    p.expiry_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(publish_initial_seconds),
                            callback(publisher_expired, key));
    // The entry has to be complete before this call, because the reply is matched to it by the
    // same key.
    srv_send_request_password(key, user, domain);
    return;
  }
  publisher& p = it->second;
  // An entry alone does not prove that the account exists, as it is made before the lookup; the
  // user name stays empty when there is none.
  if (p.username.is_empty()) {
    answer(request, 404, c_not_found);
    return;
  }
  // Every PUBLISH proves the account's password, not only the first: the entity tag is no
  // secret (any phone on the path sees it).
  if (p.authenticate(request)) return;
  p.accept(request);
  // Reached only after authenticate let the request pass. Only the first body is passed on, or an
  // empty text when the request has none.
  srv_send_publish_presence(p.etag, p.user, p.domain, request.content_type, first_body(request));
}

// Includes entries still waiting for their password.
int publisher_count() { return int(publishers.size()); }

// ---- Bus commands ----------------------------------------------------------------------------

void soap_send_password(str const& body) {
  bus_fields f(body);
  auto it = publishers.find(f.text("Index"));
  // The entry may have expired while the password was being fetched; the reply is then ignored.
  if (it == publishers.end()) return;
  publisher& p = it->second;
  // Only the first reply answers the kept PUBLISH. Later ones just replace the user name and
  // password, otherwise the old request would be answered a second time.
  bool waiting = !p.password_received;
  p.password_received = true;
  p.username = f.text("Username");
  p.password = f.text("Password");
  if (!waiting) return;
  // No such account: the kept PUBLISH is refused rather than accepted without any check.
  if (p.username.is_empty()) {
    answer(p.request, 404, c_not_found);
    return;
  }
  // The entry has issued no nonce yet, so credentials in the kept request cannot match and it is
  // normally challenged; the phone's repeated PUBLISH then goes through publish_request. accept
  // follows directly only when the transport has authenticated the request or the password is
  // empty.
  if (p.authenticate(p.request)) return;
  p.accept(p.request);
}

void soap_send_message(str const& body) {
  bus_fields f(body);
  // A set, so an ID listed twice still gets one message. In the header map, a name given twice
  // keeps its last value.
  std::set<str> ids;
  std::map<str, str> headers;
  for (int i = 0; i < f.count(); i++) {
    str name = f.name(i);
    if (name == "ID") {
      ids.insert(f.value(i));
    } else if (name == "OtherHeader") {
      str header = f.attribute(i, "name");
      // A header name is a token (RFC 3261 25.1): anything else could break the message.
      bool token = !header.is_empty();
      for (int k = 0; k < header.length() && token; k++) {
        char c = char(header[k]);
        token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '!' || c == '%' || c == '*' || c == '_' || c == '+' ||
                c == '`' || c == '\'' || c == '~';
      }
      // "X-Note" passes, while "X Note" and "X:Note" do not. A refused header is left out without
      // a log line and the message is still sent.
      if (token) headers[header] = f.value(i);
    }
  }
  str method = f.text("Method");
  str call_id = f.text("CallID");
  for (str const& id : ids) {
    // An unknown ID is logged and skipped, so one vanished binding does not keep the message from
    // the others.
    auto it = reg_ins.find(id);
    if (it == reg_ins.end()) {
      log_at(log_general, 8, str_format("Send Message: Did not find call-id %s", id));
      continue;
    }
    // All messages share one Call-ID. When From carries no tag, send_request draws a new one for
    // each binding.
    it->second.send_request(method, f.text("To"), f.text("From"), call_id, f.text("Type"),
                            f.text("Body"), headers);
  }
}

void soap_send_notify(str const& body) {
  bus_fields f(body);
  str call_id = f.text("CallID");
  auto it = reg_ins.find(call_id);
  if (it == reg_ins.end()) {
    log_at(log_general, 8, str_format("Did not find call-id %s", call_id));
    return;
  }
  it->second.send_notify(f.text("Event"), f.text("Type"), f.text("Body"));
}

// Connects the bus commands and transport hooks to the registrar's functions. It only stores
// function pointers and sends nothing, so a second call would set the same values again.
void registrar_register() {
  srv_handlers.soap_set_register_policy = soap_set_register_policy;
  srv_handlers.soap_register_response = soap_register_response;
  srv_handlers.soap_set_password = soap_set_password;
  srv_handlers.soap_send_password = soap_send_password;
  srv_handlers.soap_send_message = soap_send_message;
  srv_handlers.soap_send_notify = soap_send_notify;
  remove_registration_hook = remove_registration;
  registration_known_hook = registration_exists;
  set_registered_address_check(address_has_registration);
}
