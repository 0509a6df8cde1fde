// The AJAX stage of the dispatcher: requests for "ajax.htm" of a bound session.
//
// Each request names one action by its exact name and gets exactly one answer: the action's
// document, "400 Bad Request" for a missing, unknown or repeated action, "403 Forbidden" for a
// session that is not logged in or an action that changes state without POST and the session's
// form token (another site could otherwise make a victim's browser toggle do-not-disturb, place
// calls or send messages), and "503 Service Unavailable" when too many requests wait already.
#include <map>

#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/schema.h"
#include "web/server/ajax_answers.h"
#include "web/server/http_request.h"
#include "web/server/long_poll.h"
#include "web/server/request_parameters.h"

int long_poll_session_limit = 6;
int long_poll_total_limit = 256;

namespace {

using ajax_parameters = std::map<str, str>;

// Waiting requests by session id, and in all. Guarded by pbx_mutex.
std::map<str, int> waiting_by_session GUARDED_BY(pbx_mutex);
int waiting_in_all GUARDED_BY(pbx_mutex) = 0;

// Holds one waiting slot of a session for the length of a long poll. The session may expire
// during the wait; the slot is keyed by the id text, not by the session record.
class waiting_slot {
public:
  explicit waiting_slot(str const& id) REQUIRES(pbx_mutex) : key(id) {
    int& mine = waiting_by_session[key];
    taken = mine < long_poll_session_limit && waiting_in_all < long_poll_total_limit;
    if (!taken) {
      if (mine == 0) waiting_by_session.erase(key);
      return;
    }
    mine++;
    waiting_in_all++;
  }
  // Runs with pbx_mutex held again (the waits take it back before they return).
  ~waiting_slot() NO_THREAD_SAFETY_ANALYSIS {
    if (!taken) return;
    waiting_in_all--;
    auto it = waiting_by_session.find(key);
    if (it != waiting_by_session.end() && --it->second <= 0) waiting_by_session.erase(it);
  }
  waiting_slot(waiting_slot const&) = delete;
  waiting_slot& operator=(waiting_slot const&) = delete;
  bool taken = false;

private:
  str key;
};

// The query's parameters: names as sent, values decoded ("+" a blank, %XX a byte); a later
// piece replaces an earlier one. `repeated_action` tells whether "action" came more than once.
ajax_parameters parse_ajax_query(str const& query, bool& repeated_action) {
  ajax_parameters p;
  repeated_action = false;
  for (int i = 0;; i++) {
    str piece = query.field(i, '&');
    if (piece.is_empty()) break;
    int32_t eq = piece.find_char('=');
    str name = eq < 0 ? piece : piece.left(eq);
    if (name.is_empty()) continue;
    str value = eq < 0 ? str() : decode_form_urlencoded(piece.substr_from(eq + 1));
    if (name == "action" && p.count(name) != 0) repeated_action = true;
    p[name] = value;
  }
  return p;
}

str param(ajax_parameters const& p, char const* name) {
  auto it = p.find(str(name));
  return it == p.end() ? str() : it->second;
}

char const* const ajax_actions[] = {
    "verify_agents", "verify_extension", "verify_service_flag", "search_suggest", "acd_agents",
    "acd_calls",     "pacusers",         "pacqueue",            "pacconf",        "pacdnd",
    "paccalls",      "csta",             "sendim",              "wait_for_im",    "call_list"};

bool is_known_action(str const& action) {
  for (char const* name : ajax_actions)
    if (action == name) return true;
  return false;
}

bool changes_state(str const& action) {
  return action == "pacdnd" || action == "csta" || action == "sendim";
}

// The name of an element without its namespace prefix.
str local_name(str const& name) {
  int32_t colon = name.find_char(':');
  return colon < 0 ? name : name.substr_from(colon + 1);
}

// The first element below `e` (at any depth up to 8) whose local name is `name`.
bool find_element(xml_element const& e, str const& name, int depth, xml_element& found) {
  if (depth > 8) return false;
  str rest = e.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    if (child.name().is_empty()) continue;
    if (local_name(child.name()) == name) {
      found = child;
      return true;
    }
    if (find_element(child, name, depth + 1, found)) return true;
  }
  return false;
}

// The operation of a SOAP or plain CSTA document: the first element of the SOAP Body, or the
// root itself.
xml_element csta_operation(str const& body) {
  xml_element root(body, 1);
  if (local_name(root.name()) != "Envelope") return root;
  xml_element soap_body, first;
  if (!find_element(root, "Body", 0, soap_body)) return xml_element();
  str rest = soap_body.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    if (!child.name().is_empty()) return child;
  }
  return xml_element();
}

// The account a CSTA device names ("201", "sip:201@host", "tel:201") in the domain.
int device_account(int domain, str const& device) {
  str text = device.trim(" \t\r\n");
  for (char const* scheme : {"sips:", "sip:", "tel:"})
    if (text.starts_with(scheme)) text = text.substr_from(str(scheme).length());
  str user = text.field(0, '@');
  return user.is_empty() ? 0 : find_user(domain, user, false);
}

// The device of a CSTA request that must be the session's own account.
str own_device_of(xml_element const& operation, str const& command) {
  xml_element e;
  char const* wanted = command == "MakeCall" ? "callingDevice"
                       : command == "DirectedPickup" ? "requestingDevice" : "callToBeCleared";
  if (!find_element(operation, wanted, 0, e)) return str();
  if (command != "ClearCall") return e.decoded_body();
  xml_element device;
  return find_element(e, "deviceID", 0, device) ? device.decoded_body() : str();
}

}  // namespace

bool http_request::dispatch_ajax(request_view& v) {
  assert_locked(pbx_mutex, "http_request::dispatch_ajax");
  web_session& s = bound_session();
  str id = session_key;
  bool repeated = false;
  ajax_parameters p = parse_ajax_query(v.query, repeated);
  str action = param(p, "action");
  str domain = s.var("domain");
  int account = s.var("id").to_int();

  if (s.access == web_session::access_none) {
    send_error_page("403 Forbidden", "Please log in first");
  } else if (repeated || !is_known_action(action)) {
    send_error_page("400 Bad Request", "Unknown or repeated AJAX action");
  } else if (changes_state(action) && (v.method != "POST" || !has_form_token(v))) {
    send_error_page("403 Forbidden", "This action needs a POST with the page's form token");
  } else {
    run_ajax_action(v, action, p, id, domain, account);
  }
  clear_session();
  return true;
}

void http_request::run_ajax_action(request_view& v, str const& action,
                                   std::map<str, str> const& p, str const& id, str const& domain,
                                   int account) {
  assert_locked(pbx_mutex, "http_request::run_ajax_action");
  web_session& s = bound_session();
  auto reply = [this](str const& body) { send_reply(200, "Ok", "text/xml", body); };
  if (action == "verify_agents") {
    reply(ajax_verify_agents(param(p, "accounts"), domain));
  } else if (action == "verify_extension") {
    reply(ajax_verify_extension(param(p, "extension"), domain));
  } else if (action == "verify_service_flag") {
    reply(ajax_verify_service_flag(param(p, "service_flag"), domain));
  } else if (action == "search_suggest") {
    str answer = ajax_result_set(str());
    for (char const* name :
         {"extension", "autoattendant", "conference", "serviceflag", "ivr", "speed", "adrbook"}) {
      str prefix = param(p, name);
      if (prefix.is_empty()) continue;
      str n(name);
      answer = n == "extension"       ? ajax_suggest_extension(prefix, domain)
               : n == "autoattendant" ? ajax_suggest_of_type(prefix, domain, "attendants")
               : n == "conference"    ? ajax_suggest_of_type(prefix, domain, "conferences")
               : n == "serviceflag"   ? ajax_suggest_of_type(prefix, domain, "srvflags")
               : n == "ivr"           ? ajax_suggest_of_type(prefix, domain, "ivrnodes")
               : n == "speed"         ? ajax_suggest_speed(prefix, domain)
                                      : ajax_suggest_adrbook(prefix, domain, account);
      break;
    }
    reply(answer);
  } else if (action == "acd_agents" || action == "acd_calls") {
    int queue = s.var("queue").to_int();
    if (queue == 0)
      reply(ajax_result_set(str()));
    else if (action == "acd_agents")
      reply(ajax_acd_agents(queue, s.vars));
    else
      reply(ajax_acd_calls(queue, s.vars, param(p, "c"), param(p, "r"), param(p, "w")));
    refresh_session_timeout(id);
  } else if (action == "pacusers") {
    reply(ajax_pacusers(account, domain, param(p, "token")));
  } else if (action == "pacqueue") {
    reply(ajax_pacqueue(account, domain));
  } else if (action == "pacconf") {
    reply(ajax_pacconf(account, domain));
  } else if (action == "pacdnd") {
    reply(ajax_pacdnd(account));
  } else if (action == "csta") {
    run_csta(v, param(p, "cmd"), domain, account);
  } else if (action == "sendim") {
    int target = find_user(domain.to_int(), param(p, "im_dest").trim(" \t\r\n"), false);
    if (target == 0) {
      send_error_page("404 Not Found", "No such account");
    } else {
      wake_im_waiters(target, param(p, "im_msg"));
      reply(str());
    }
  } else if (account == 0 && (action == "paccalls" || action == "wait_for_im")) {
    reply(str());
  } else {
    waiting_slot slot(id);
    if (!slot.taken) {
      send_error_page("503 Service Unavailable", "Too many waiting requests");
      return;
    }
    bool all_domains = is_admin();
    str token = param(p, "token");
    // The waits release pbx_mutex: the session may be gone afterwards, so nothing below uses it.
    clear_session();
    if (action == "paccalls")
      reply(ajax_paccalls(account, domain, token));
    else if (action == "wait_for_im")
      reply(ajax_wait_for_im(domain, account));
    else
      reply(ajax_call_list(param(p, "domain"), domain, token, all_domains));
  }
}

void http_request::run_csta(request_view& v, str const& command, str const& domain, int account) {
  str body = message_body(v.message);
  if ((command != "MakeCall" && command != "ClearCall" && command != "DirectedPickup") ||
      body.is_empty()) {
    send_error_page("400 Bad Request", "Only MakeCall, ClearCall and DirectedPickup with a body");
    return;
  }
  xml_element operation = csta_operation(body);
  if (local_name(operation.name()) != command) {
    send_error_page("400 Bad Request", "The document is not the named request");
    return;
  }
  if (account == 0 || device_account(domain.to_int(), own_device_of(operation, command)) != account) {
    send_error_page("403 Forbidden", "A request may only act for the logged-in account");
    return;
  }
  int code = 200;
  str reason, answer;
  if (soap_request_handler != nullptr) {
    soap_request_handler(body, code, reason, answer);
  } else {
    code = 500;
    reason = "Not Implemented";
  }
  send_reply(code, reason, "application/xml", answer);
}
