/*
 * Turns call state changes into x-tapi event bodies, and the driver's action bodies into new
 * calls, hang-ups and line-close events. A request enters from the bus at ctrl_on_tapi, which
 * finds the subscription row by Call-ID and passes it to handle_tapi_request, where the Action
 * line picks the handler. In the other direction send_tapi_call_state takes a call row and its
 * binding and delivers to the account's subscriptions. The text "account line" ties the two
 * directions together. Neither path is connected until tapi_register has run.
 */
#include "presence/tapi_events.h"

#include "bus/bus.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "presence/event_delivery.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

str (*tapi_click_to_dial_starter)(int account, str const& user, str const& destination,
                                  str const& line) = nullptr;
void (*tapi_call_dropper)(int call_row) = nullptr;

namespace {

str const event_package = str("x-tapi");
str const content_type = str("application/x-tapi");
str const blanks = str(" \t\r\n");

str field(str const& body, char const* name) { return header_value(body, name, ':', blanks); }

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// The x-tapi subscriptions of one account, in row order.
std::set<int> subscriptions_of(str const& account) {
  // Rows with the same fuser can belong to other event packages, so the event column is checked
  // row by row.
  std::set<int> out;
  for (int row : registrations.select(str("fuser"), account, no_limit, 0, false))
    if (registrations.get(row, "event") == event_package) out.insert(row);
  return out;
}

// The dialling account comes from the subscription row, not from the body, so a driver cannot name
// another account to call from.
void tapi_make_call(int row, str const& body) {
  str line = field(body, "Line");
  str number = tapi_dial_digits(field(body, "Address"));
  int account = registrations.get_int(row, "fuser");
  // A lone "+" is what remains of an Address such as "+abc".
  if (number.is_empty() || number == "+" || !users.has_row(account)) {
    web_log(3, str_format("TAPI: No number to dial in \"%s\"", field(body, "Address")));
    return;
  }
  web_log(6, str_format("TAPI: Click to dial to %s", number));
  if (tapi_click_to_dial_starter != nullptr)
    (void)tapi_click_to_dial_starter(account, user_name(account), number, line);
}

void tapi_drop(int row, str const& body) {
  str key = str_format("%s %s", registrations.get(row, "fuser"), field(body, "Line"));
  int leg = calls.find(str("tapi"), key);
  if (leg == 0) {
    web_log(5, str_format("TAPI: No call on line %s", key));
    return;
  }
  int primary = primary_call_row(leg);
  if (tapi_call_dropper != nullptr) tapi_call_dropper(primary != 0 ? primary : leg);
}

// The line is closed: told to the requesting account's own subscriptions only, not to every
// driver of every domain.
void send_tapi_line_close(int row, str const& body) {
  str text = str_format("Message: LINE_CLOSE\r\nLine: %d\r\n", field(body, "Line").to_int());
  for (int target : subscriptions_of(registrations.get(row, "fuser")))
    deliver_event(target, event_package, content_type, text);
}

// The bus message TAPI: the body of an action request inside an x-tapi subscription dialog.
void ctrl_on_tapi(str const& bus_body) {
  bus_fields f(bus_body);
  str call_id = f.text("Call-ID");
  // Only the first x-tapi row with this Call-ID gets the request; rows of other packages are
  // passed over.
  for (int row : registrations.select(str("callid"), call_id, no_limit, 0, false))
    if (registrations.get(row, "event") == event_package) {
      handle_tapi_request(row, f.text("State"));
      return;
    }
  web_log(5, str_format("TAPI: No subscription %s", call_id));
}

}  // namespace

void handle_tapi_request(int row, str const& body) {
  str action = field(body, "Action");
  if (action.equals_nocase(str("MakeCall")))
    tapi_make_call(row, body);
  else if (action.equals_nocase(str("Drop")))
    tapi_drop(row, body);
  else if (action.equals_nocase(str("CloseCall")))
    send_tapi_line_close(row, body);
}

str tapi_dial_digits(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = char(text[i]);
    // The plus counts only while out is empty: "+49 (0) 12" becomes "+49012", and "1+2" becomes
    // "12".
    if ((c >= '0' && c <= '9') || (c == '+' && out.is_empty())) out += c;
  }
  return out;
}

str tapi_call_state_body(str const& state, int line) {
  // For some states param also holds the Param2 line, so it has a line break inside but none at
  // its end; the format adds the last one. Unlisted states, and the empty state of a vanished row,
  // give DISCONNECTED.
  char const* param;
  if (state == "ringback")
    param = "LINECALLSTATE_OFFERING\r\nParam2: LINECALLORIGIN_OUTBOUND";
  else if (state == "alerting")
    param = "LINECALLSTATE_RINGBACK\r\nParam2: LINECALLORIGIN_OUTBOUND";
  else if (state == "connected" || state == "holding")
    param = "LINECALLSTATE_CONNECTED\r\nParam2: LINECALLORIGIN_OUTBOUND";
  else if (state == "onhold" || state == "park")
    param = "LINECALLSTATE_ONHOLD";
  else if (state == "seized")
    param = "LINECALLSTATE_DIALTONE";
  else
    param = "LINECALLSTATE_DISCONNECTED\r\nParam2: LINEDISCONNECTMODE_NORMAL";
  return str_format("Message: LINE_CALLSTATE\r\nLine: %d\r\nParam1: %S\r\n", line, param);
}

void send_tapi_call_state(int call_row, str const& binding) {
  int account = binding.word(0, " ").to_int();
  int line = binding.word(1, " ").to_int();
  str state = calls.has_row(call_row) ? calls.get(call_row, "state") : str();
  str body = tapi_call_state_body(state, line);
  for (int target : subscriptions_of(id_text(account)))
    deliver_event(target, event_package, content_type, body);
}

void tapi_register() {
  ctrl_handlers.ctrl_on_tapi = ctrl_on_tapi;
  tapi_call_state_sender = send_tapi_call_state;
}
