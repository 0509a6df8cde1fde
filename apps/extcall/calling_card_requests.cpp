/*
 * Carries a call's dialogue across a request to the application server. login and request_credit
 * post a SOAP document under the Call-ID, and wait_for_server parks the call in "wait_server" with
 * a timeout. When the answer arrives, on_calling_card_response checks that the call still waits
 * and is the one named, then passes the fields to on_login_result or on_credit_result, which set
 * the next state or dial. Failed requests of both kinds end in on_login_result with found false. A
 * charge record is posted without waiting, and no call continues from its answer.
 */
#include "apps/extcall/calling_card_requests.h"

#include "apps/extcall/extcall_call.h"
#include "apps/extcall/money.h"
#include "bus/bus.h"
#include "bus/commands.h"
#include "bus/soap_requests.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "net/http_client.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

// The level test spares only the write; the caller has already formatted the text.
void log_line(log_category category, int level, str const& text, str const& extra = str()) {
  if (log_enabled(category, level)) log_message(category, level, text, extra);
}

// Posts one document for `key`; false (logged) when the URL names no server.
bool post(str const& key, str const& url, str const& envelope, char const* action,
          char const* content_type) {
  log_line(log_soap, 9, str("SOAP: Request"), envelope);
  str scheme, host_port, path;
  parse_http_url(url, scheme, host_port, path);
  if (host_port.is_empty()) {
    log_line(log_app, 3, str_format("CallingCard: %s is no http or https address", str_arg(url)));
    return false;
  }
  // The key comes back as the first argument of on_calling_card_response, which is how an answer
  // finds its call again.
  queue_http_request(key, scheme, host_port, path, str("POST"), envelope,
                     str_format("SOAPAction: %S\r\nContent-Type: %S\r\n", action, content_type),
                     on_calling_card_response);
  return true;
}

str server_url(int domain) { return domains.get(domain, str("soap_extcall")); }

bool local_name_is(xml_element const& e, char const* name) {
  return xml_local_name(e.name()).equals_nocase_cstr(name);
}

// The defaults mean refusal: an answer without Found counts as a failed login, and one without
// Duration grants no call time.
struct answer {
  str kind, call_id, pin, from, credit, destinations;
  bool found = false;
  int duration = 0;
};

// Each pass takes one element off `rest`. Names match without their namespace prefix and in either
// case, unknown fields are ignored, and a repeated field keeps its last value. Found is true only
// for the exact text "true".
void read_answer_fields(xml_element const& element, answer& a) {
  str rest = element.body();
  while (!rest.is_empty()) {
    xml_element field(xml_next_element(rest), 0);
    if (field.name().is_empty()) continue;
    str value = field.decoded_body();
    if (local_name_is(field, "CallID") || local_name_is(field, "Call-ID")) a.call_id = value;
    else if (local_name_is(field, "PIN")) a.pin = value;
    else if (local_name_is(field, "From")) a.from = value;
    else if (local_name_is(field, "Found")) a.found = value == "true";
    else if (local_name_is(field, "Credit")) a.credit = value;
    else if (local_name_is(field, "Duration")) a.duration = value.to_int();
    else if (local_name_is(field, "Destination")) a.destinations = value;
  }
}

// The answer's kind and fields; kind empty when it is no envelope or holds no known answer.
answer read_answer(str const& body) {
  answer a;
  xml_element root(body, 1);
  if (!local_name_is(root, "Envelope")) return a;
  str bodies = root.body();
  while (!bodies.is_empty()) {
    xml_element soap_body(xml_next_element(bodies), 0);
    if (!local_name_is(soap_body, "Body")) continue;
    str rest = soap_body.body();
    while (!rest.is_empty()) {
      xml_element element(xml_next_element(rest), 0);
      if (element.name().is_empty()) continue;
      // Each named element replaces the kind, so the last one in the Body decides.
      a.kind = xml_local_name(element.name());
      if (a.kind == "CallingCardLogin" || a.kind == "CallingCardCredit") read_answer_fields(element, a);
    }
  }
  // An unknown element, such as a SOAP Fault, leaves its name in `kind`; clearing it lets the
  // caller test for empty alone.
  if (a.kind != "CallingCardLogin" && a.kind != "CallingCardCredit") a.kind = str();
  return a;
}

}  // namespace

void extcall::login(str const& card_id) {
  str account = card_id + "@" + domain_name(domain);
  str body = soap_calling_card_login_request(
      call_id, call_id, account, calls.get(call_row, str("from")), calls.get(call_row, str("to")));
  log_line(log_soap, 5, str_format("SOAP: Authenticate user %s", str_arg(account)));
  // Set before the wait, because wait_for_server runs on_login_result at once when nothing could
  // be posted.
  account_name = card_id;
  wait_for_server(post(call_id, server_url(domain), body, "CallingCardLogin", "text/xml"));
}

// The three param columns of the card's account go along with the request. The document is sent as
// application/xml, unlike the login and the charge record, which use text/xml.
void extcall::request_credit(str const& name, str const& destination) {
  str account = name + "@" + domain_name(domain);
  int found = find_user(domain, name, false);
  str body = soap_calling_card_credit_request(
      call_id, call_id, account, destination, calls.get(call_row, str("from")),
      calls.get(call_row, str("to")), users.get(found, str("param1")),
      users.get(found, str("param2")), users.get(found, str("param3")));
  log_line(log_soap, 5, str_format("SOAP: Request credit for %s", str_arg(account)));
  wait_for_server(post(call_id, server_url(domain), body, "CallingCardCredit", "application/xml"));
}

// A request that could not be posted counts as a failed login, also when it asked for credit. The
// state must be "wait_server" before the answer is handled, since on_calling_card_response drops
// answers for a call in any other state; pbx_mutex, held here and by the completion, ensures that
// order.
void extcall::wait_for_server(bool posted) {
  if (!posted) return on_login_result(false, str(), str(), str());
  set_state(str("wait_server"));
  // The HTTP client ends every request, but a long queue may keep the caller waiting: the call
  // gives up on its own after a bound.
  ctrl_send_set_dialog_timeout(call_id, str_format("%d", calling_card_wait_ms),
                               str("server-timeout"), str());
}

void extcall::on_login_result(bool found, str const& credit, str const& pin, str const& from) {
  if (!from.is_empty()) calls.set(call_row, str("from"), from, true, true);
  // The counter is raised before the comparison, so with a limit of 3 the third failure hangs up
  // and the first two lead to "id_not_exist".
  if (!found) {
    // Failed logins count like wrong PINs, so card ids cannot be tried without end.
    if (++pin_failures >= max_pin_attempts) return hang_up();
    return set_state(str("id_not_exist"));
  }
  // The credit is an amount: "0.50" is credit left (a plain integer reading would call it 0).
  money_amount left;
  // Credit that cannot be read as an amount is treated like none left.
  if (!parse_money_amount(credit, left) || left.units <= 0) {
    expected_keys = pin;
    return set_state(str("empty"));
  }
  // Keys collected so far are dropped, so the PIN or the number starts from nothing. A card
  // without a PIN goes straight to "numw".
  input = str();
  expected_keys = pin;
  set_state(str(pin.is_empty() ? "numw" : "enter_pin"));
}

void extcall::on_credit_result(str const& destinations, int seconds, str const& from) {
  if (!from.is_empty()) calls.set(call_row, str("from"), from, true, true);
  // Checked before the destinations are taken over, so a refused call keeps its `number` and
  // `more_numbers`.
  if (seconds <= 0) return set_state(str("permission"));
  if (!destinations.is_empty()) {
    // A leading blank would make field 0 empty. " 100 200 300" gives `number` 100 and
    // `more_numbers` "200 300"; an empty list leaves the number already held to be dialled.
    str list = destinations.trim_left(str(" "));
    number = list.field(0, ' ');
    more_numbers = list.field_rest(1, ' ');
  }
  set_call_state(call_row, str("alerting"));
  expected_keys = str();
  dial(number, str_format("%d", seconds));
}

void send_calling_card_cdr(int row, str const& call_id, str const& unique_id) {
  str url = server_url(calls.get(row, str("domain")).to_int());
  if (url.is_empty()) return;
  // The durations come from the primary row, while caller, called number, destination and state
  // are read from the leg's own row.
  int timing = primary_call_row(row);
  // Milliseconds are rounded to the nearest second: 1499 gives 1, 1500 gives 2. Adding 500 in 64
  // bits cannot overflow even for the largest int.
  auto seconds = [timing](char const* column) {
    return str_format("%lld", static_cast<long long>(
                                  (int64_t(calls.get(timing, column).to_int()) + 500) / 1000));
  };
  str talk = seconds("dt");
  log_line(log_app, 5,
           str_format("Writing Charge termination (state=%s, talk=%s, ivr=%s, ring=%s, hold=%s)",
                      str_arg(calls.get(row, str("state"))), str_arg(talk),
                      str_arg(seconds("dw")), str_arg(seconds("dr")), str_arg(seconds("dh"))));
  str body =
      soap_calling_card_cdr_request(call_id, unique_id, calls.get(row, str("cdr_dest")),
                                    calls.get(row, str("from")), calls.get(row, str("to")), talk);
  (void)post(call_id, url, body, "CallingCardCDR", "text/xml");
}

// The status is tested first, so a failed charge record is logged too, but a call is touched only
// while it waits. Row 0 means that the call has ended meanwhile.
void on_calling_card_response(str const& key, str const&, str const&, int status, str const& body,
                              str const&) {
  int row = calls.find(str("id"), key);
  bool waiting = row != 0 && calls.get(row, str("ivr_state")) == "wait_server";
  if (status < 200 || status > 299) {
    log_line(log_app, 3, str_format("CallingCard: Received http code %d", status));
    if (waiting) extcall(key).on_login_result(false, str(), str(), str());
    return;
  }
  log_line(log_soap, 9, str("SOAP: Response"), body);
  if (!waiting) return;  // a charge record's answer, or a call that gave up waiting
  answer a = read_answer(body);
  // The Call-ID inside the document must repeat the key, so a mixed-up answer fails the call that
  // asked and never continues another.
  if (a.kind.is_empty() || a.call_id != key) {
    log_line(log_app, 3, str_format("CallingCard: Unknown Call %s", str_arg(a.call_id)));
    extcall(key).on_login_result(false, str(), str(), str());
    return;
  }
  extcall call(key);
  // Left armed, the server-timeout set by wait_for_server could still run out in the middle of the
  // dialogue that follows.
  ctrl_send_clear_dialog_timeout(key);
  if (a.kind == "CallingCardLogin")
    call.on_login_result(a.found, a.credit, a.pin, a.from);
  else
    call.on_credit_result(a.destinations, a.duration, a.from);
}
