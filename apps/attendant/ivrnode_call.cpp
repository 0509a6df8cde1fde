/*
 * Takes a call through an IVR node: it plays announcements, collects keys and tests them against
 * the node's rules until one gives a result. That result ends the call, routes it, runs a list of
 * actions or is posted to an application server, whose answer then decides. Each event builds a
 * short-lived ivrnode_call, which loads its state from the call's row and stores changes when it
 * is destroyed. A row of 0 means that the call has left the node, and nothing is stored then.
 * While a request is out, waiting is not empty and further results are dropped.
 */
#include "apps/attendant/ivrnode_call.h"

#include <map>

#include "apps/attendant/attendant_internal.h"
#include "bus/commands.h"
#include "bus/soap_requests.h"
#include "callctl/call_applications.h"
#include "callctl/call_features.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/str_format.h"
#include "net/http_client.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

// The names come back to on_timeout, which tells the three timers apart by them.
char const input_timer[] = "ivrto";
char const server_timer[] = "ivrwait";
char const idle_timer[] = "ivrlimit";

void log_line(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

str user_part(str const& address) { return name_addr(address).uri().user(); }

// A result of the blank-separated rules for the text: the first rule that gives one. A rule
// that is malformed matches nothing.
str first_rule_result(str const& text, str const& rules) {
  for (int i = 0;; i++) {
    str rule = rules.word(i, str(" "));
    if (rule.is_empty()) return str();
    str result = regex_replace(text, rule);
    if (!result.is_empty()) return result;
  }
}

// The action names in the order in which a shortened name selects them.
char const* const action_names[] = {"dialplan", "set", "cmc", "goto", "bye"};

// A shortened name is enough: "g" selects goto and "d" dialplan. An empty name is refused first,
// as it would be the beginning of every action.
char const* action_named(str const& name) {
  if (name.is_empty()) return nullptr;
  for (char const* a : action_names)
    if (str(a).left(name.length()) == name) return a;
  return nullptr;
}

// "key=value&..." with the values form-decoded; an empty key is ignored, a repeated key keeps
// its last value.
std::map<str, str> action_parameters(str const& text) {
  std::map<str, str> parameters;
  for (int i = 0;; i++) {
    str pair = text.field(i, '&');
    // An empty piece ends the loop only when nothing follows it, so "a=1&&b=2" still gives both a
    // and b.
    if (pair.is_empty() && text.field_rest(i, '&').is_empty()) break;
    int eq = pair.find_char('=');
    str key = eq < 0 ? pair : pair.left(eq);
    if (key.is_empty()) continue;
    parameters[key] = eq < 0 ? str() : decode_form_value(pair.substr_from(eq + 1));
  }
  return parameters;
}

}  // namespace

// If the call is not found, row is 0 and the other members stay unloaded; on_dtmf,
// on_playback_end, deliver_input and end_call test for that.
ivrnode_call::ivrnode_call(str const& id) : call_id(id) {
  row = find_call_row(id);
  if (row == 0) {
    log_line(log_app, 0, str_format("IVR Node: Cannot find call %s", id));
    return;
  }
  user = call_cell(row, "ivr_user").to_int();
  node_row = users.get_int(user, "id");
  // Each value is kept twice, as working copy and as loaded, so that the destructor can tell what
  // changed.
  state = loaded_state = call_cell(row, "ivr_state");
  files = loaded_files = call_cell(row, "ivr_files");
  input = loaded_input = call_cell(row, "ivr_var1");
  waiting = loaded_waiting = call_cell(row, "ivr_var2");
}

// Does nothing once the call was routed or ended, or its row is gone, so node state is not written
// into a call that belongs to something else. Unchanged columns are left alone, and the row is
// written once for all changes.
ivrnode_call::~ivrnode_call() {
  if (row == 0 || !calls.has_row(row)) return;
  bool written = false;
  auto write = [&](char const* column, str const& value, str const& loaded) {
    if (value == loaded) return;
    calls.set(row, column, value, false, true);
    written = true;
  };
  write("ivr_state", state, loaded_state);
  write("ivr_files", files, loaded_files);
  write("ivr_var1", input, loaded_input);
  write("ivr_var2", waiting, loaded_waiting);
  if (written && !calls.write_row(row, true))
    log_line(log_app, 1, str_format("IVR Node: Cannot write call %s", call_id));
}

str ivrnode_call::node_setting(char const* column) const {
  return node_row != 0 ? ivrnodes.get(node_row, column) : str();
}

// The caller's and the called number's rules are tried before anything is played; a match takes
// the call out of the node at once, and start must then touch it no further.
void ivrnode_call::start() {
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  // These can still hold values of an earlier node, since a call that is routed on is not written
  // back. Old keys would spoil the first match, and an old waiting would make post_to_server drop
  // the first result.
  input = str();
  waiting = str();
  str from_rules = node_setting("match_from");
  str to_rules = node_setting("match_to");
  // The called number's rules still decide when the caller's rules exist but give nothing.
  if (!from_rules.is_empty() && initial_match(user_part(call_cell(row, "from")), from_rules))
    return;
  if (!to_rules.is_empty() && initial_match(user_part(call_cell(row, "to")), to_rules)) return;
  set_call_phase(row, str("dt"));
  set_call_state(row, str("connected"));
  state = str("announcement");
  files = node_setting("wavfile");
  (void)play_next_file();
  arm_input_timer();
  // Without announcement and input timer nothing would ever end the call.
  if (node_setting("wavfile").is_empty() && input_timeout_seconds() == 0)
    ctrl_send_set_dialog_timeout(call_id, str(idle_limit_ms, 0), str(idle_timer), str());
}

// Returns true when the call has been delivered. The result goes straight to routing, without the
// node's soap_uri.
bool ivrnode_call::initial_match(str const& user_part_text, str const& rules) {
  str result = first_rule_result(user_part_text, rules);
  if (result.is_empty()) return false;
  log_line(log_app, 7, str_format("IVR Node: Go to %s because of initial match", result));
  deliver_input(result, false);
  return true;
}

// From "a.wav b.wav" it plays a.wav and leaves "b.wav" for the next end of playback. False means
// that the list was empty and nothing was sent.
bool ivrnode_call::play_next_file() {
  if (files.is_empty()) return false;
  str file = files.word(0, str(" "));
  files = files.word_rest(1, str(" \t\r\n")).trim(str(" \t\r\n"));
  ctrl_send_set_dialog_state(call_id, file, false, true, str(), true, 200, str("Ok"), str());
  return true;
}

int ivrnode_call::input_timeout_seconds() const {
  // A text that is no positive number of seconds arms no timer (a zero timer would fire at once).
  int seconds = node_setting("timeout").to_int();
  // The upper limit of one day also keeps the conversion to milliseconds in range: 86400 * 1000 is
  // 86,400,000, well within an int.
  return seconds > 0 && seconds <= 86400 ? seconds : 0;
}

void ivrnode_call::arm_input_timer() {
  int seconds = input_timeout_seconds();
  if (seconds == 0) return;
  // The "T" comes back as the argument of the timeout and is handled like a pressed key, so rules
  // can match silence.
  ctrl_send_set_dialog_timeout(call_id, str(seconds * 1000, 0), str(input_timer), str("T"));
}

// When the list is used up it starts again from the beginning, and the end is reported as the key
// "E". The replay must come first: the "E" may match a rule and take the call away, after which
// nothing may be played to it.
void ivrnode_call::on_playback_end() {
  if (row == 0 || play_next_file()) return;
  files = node_setting("wavfile");
  (void)play_next_file();
  on_dtmf(str("E"));
}

void ivrnode_call::on_timeout(str const& name, str const& argument) {
  if (name == input_timer) {
    on_dtmf(argument);
  } else if (name == server_timer) {
    // With no request out, the timer has nothing left to guard.
    if (waiting.is_empty()) return;
    log_line(log_app, 3, str("IVR Node: No answer from the application server"));
    end_call();
  } else if (name == idle_timer) {
    log_line(log_app, 5, str("IVR Node: Neither announcement nor input timer, call ended"));
    end_call();
  }
}

// Takes real keys as well as "E" for the end of the announcements and "T" for the input timeout.
// All are appended to input, and the rules see the whole of it, not just the last key.
void ivrnode_call::on_dtmf(str const& key) {
  if (key.length() != 1) {
    log_line(log_app, 0, str_format("Received unknown DTMF %s", key));
    return;
  }
  if (row == 0) return;
  char k = char(key.char_at(0));
  if (k >= '0' && k <= '9')
    ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
  // "E" and "T" count too, so an announcement that repeats without any rule matching ends the call
  // in time.
  if (input.length() >= max_input_keys) {
    log_line(log_app, 3, str_format("IVR Node: %d keys without a result, call ended",
                                    int(input.length())));
    end_call();
    return;
  }
  input += k;
  str rules = node_setting("match");
  for (int i = 0;; i++) {
    str rule = rules.word(i, str(" "));
    if (rule.is_empty()) break;
    str result = regex_replace(input, rule);
    if (result.is_empty()) continue;
    // An empty result already means "no match", so a rule writes "-" to match with an empty
    // result. Without a soap_uri that ends the call.
    deliver_input(result == "-" ? str() : result, true);
    return;
  }
  // A real key gives the caller the full time again for the next one. After "T" the timer stays
  // off, or a silent caller would set it off again and again.
  if (k != 'E' && k != 'T') arm_input_timer();
}

// The phase set by start is cleared while row is still valid. With row at 0 the destructor then
// leaves the routed call alone.
void ivrnode_call::route_to(str const& destination) {
  set_call_phase(row, str());
  sip_uri uri = make_sip_uri(destination, user_domain(user));
  int r = row;
  row = 0;
  route_call(user, r, uri, str());
}

// Decides what a result does. Callers pass use_uri as false when the result is already a
// destination, so a server's answer is not posted to the server again.
void ivrnode_call::deliver_input(str const& result, bool use_uri) {
  if (row == 0) return;
  str uri = use_uri ? node_setting("soap_uri") : str();
  if (uri.is_empty()) {
    if (result.is_empty())
      end_call();
    else
      route_to(result);
    return;
  }
  // The list is what follows the first colon: "action:goto?dest=40" runs "goto?dest=40".
  if (uri.field(0, ':').to_lower() == "action") {
    int colon = uri.find_char(':');
    run_actions(result, uri.substr_from(colon + 1));
    return;
  }
  post_to_server(uri, result);
}

void ivrnode_call::post_to_server(str const& url, str const& result) {
  // One request per call: results found while one is out would each post another, and the
  // answers would route the call several times.
  if (!waiting.is_empty()) {
    log_line(log_app, 5, str_format("IVR Node: Result %s dropped, a request is out", result));
    return;
  }
  str scheme, host_port, path;
  parse_http_url(url, scheme, host_port, path);
  if (host_port.is_empty()) {
    log_line(log_app, 3, str_format("IVR Node: %s is no http or https address", url));
    end_call();
    return;
  }
  str document = ivr_input_request(call_id, result, call_cell(row, "from"), call_cell(row, "to"),
                                   call_cell(row, "source"));
  log_line(log_soap, 9, str_format("IVR Node: Request to %s", url));
  queue_http_request(call_id, scheme, host_port, path, str("POST"), document,
                     str("SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n"),
                     ivrnode_http_response);
  // Once stored in ivr_var2 this is also what still_waiting looks for when the answer arrives. The
  // timer below ends the call if none does.
  waiting = str("wait");
  ctrl_send_set_dialog_timeout(call_id, str(server_wait_ms, 0), str(server_timer), str());
}

// Runs the actions in order. The list is split at colons before values are decoded, so a colon
// inside a value has to be written as %3A. The list "set?name=dnd&value=true:bye" changes the
// setting and then ends the call.
void ivrnode_call::run_actions(str const& result, str const& list) {
  int domain = user_domain(user);
  // The result is taken as an account name; dialplan, set and cmc do nothing but log when there is
  // no such account, while goto and bye do not need one.
  int account = find_user(domain, result, false);
  for (int i = 0;; i++) {
    str action = list.field(i, ':');
    if (action.is_empty() && list.field_rest(i, ':').is_empty()) break;
    int question = action.find_char('?');
    str name = question < 0 ? action : action.left(question);
    std::map<str, str> p = action_parameters(question < 0 ? str() : action.substr_from(question + 1));
    char const* which = action_named(name);
    str which_name(which);
    if (which == nullptr) {
      log_line(log_app, 3, str_format("IVR Node: Unknown action %s", name));
    } else if (which_name == "dialplan") {
      if (account == 0) {
        log_line(log_app, 3, str_format("IVR Node: User %s not found", result));
        continue;
      }
      int plan = dial_plan.find_pair(str("name"), p[str("plan")], str("domain"), str(domain, 0));
      if (plan == 0) {
        log_line(log_app, 3, str_format("IVR Node: Dial plan %s not found", p[str("plan")]));
        continue;
      }
      // This action and set change the account, not the call, so they are handled before the test
      // of row and still work after a goto or bye.
      users.set(account, "dial_plan", str(plan, 0), true, true);
      log_line(log_app, 8, str_format("IVR Node: Set dial plan for u %s to %s", result,
                                      p[str("plan")]));
    } else if (which_name == "set") {
      if (account == 0) {
        log_line(log_app, 3, str_format("IVR Node: User %s not found", result));
      } else if (p[str("name")].is_empty()) {
        log_line(log_app, 3, str("IVR Node: Parameter not set"));
      } else {
        set_extension_value(account, p[str("name")], p[str("value")]);
      }
    } else if (row == 0) {
      // The call was handed on or ended by an earlier goto or bye: what acts on it is skipped.
      log_line(log_app, 5, str_format("IVR Node: Action %s after the call left the node", name));
    } else if (which_name == "cmc") {
      if (account == 0)
        log_line(log_app, 3, str_format("IVR Node: User %s not found", result));
      else
        set_call_cmc(row, p[str("value")]);
    } else if (which_name == "goto") {
      if (p[str("dest")].is_empty())
        log_line(log_app, 3, str("IVR Node: Destination missing for goto"));
      else
        route_to(p[str("dest")]);
    } else {
      // Only bye is left here, as action_named returns no other name.
      end_call();
    }
  }
}

// The call leaves the node in either case: an empty destination ends it, any other routes it.
void ivrnode_call::on_server_answer(str const& destination) {
  waiting = str();
  ctrl_send_set_dialog_timeout(call_id, str(), str(server_timer), str());
  deliver_input(destination, false);
}

// May be called twice; the second time row is 0 and nothing happens. The legs that refer to the
// call go first, then the call itself.
void ivrnode_call::end_call() {
  if (row == 0) return;
  hangup_calls_by_reference(call_id);
  hangup_call(row, 487, str("Request Terminated"));
  row = 0;
}

namespace {

// The call that sent the request, while it still waits in its node for the answer: a call that
// ended or left the node meanwhile is not touched.
bool still_waiting(str const& key) {
  int row = find_call_row(key);
  // The type is needed as well, because ivr_var2 can stay filled when a call has been routed on.
  return row != 0 && call_cell(row, "type") == "ivrnode" && !call_cell(row, "ivr_var2").is_empty();
}

}  // namespace

void ivrnode_http_response(str const& key, str const&, str const&, int status, str const& body,
                           str const&) {
  if (!still_waiting(key)) {
    log_line(log_app, 5, str_format("IVR Node: Answer for %s, which waits no more", key));
    return;
  }
  if (status < 200 || status > 299) {
    // The object lives for this statement only; end_call sets row to 0, so its destructor writes
    // nothing.
    ivrnode_call(key).end_call();
    log_line(log_app, 3, str_format("IVR Node: Received http code %d", status));
    return;
  }
  // The outcome of reading is judged by the fields: a body without a call id leaves answer_call
  // empty, which ends the call below.
  std::map<str, str> fields;
  (void)read_soap_answer(body, "IVROutput", fields);
  str answer_call = fields.count(str("callid")) != 0 ? fields[str("callid")] : fields[str("call-id")];
  str destination = fields[str("destination")];
  // Only the call that asked may be routed by the answer: an answer naming another call (of
  // whatever type) is a failure of the call that asked.
  if (answer_call.is_empty() || answer_call != key || find_call_row(answer_call) == 0) {
    ivrnode_call(key).end_call();
    log_line(log_app, 3, str_format("IVR Node: Unknown call %s", answer_call));
    return;
  }
  log_line(log_soap, 8, str_format("Received response code %d with destination %s", status,
                                   destination));
  ivrnode_call call(key);
  call.on_server_answer(destination);
}

void ivrnode_start(int call) {
  ivrnode_call c(call_row_id(call));
  c.start();
}

// Keys add up across separate objects: after 4 and then 0, the second object loads "4" from
// ivr_var1 and tests "40".
void ivrnode_on_dtmf(int call, str const& key) {
  ivrnode_call c(call_row_id(call));
  c.on_dtmf(key);
}

void ivrnode_on_playback_end(int call) {
  ivrnode_call c(call_row_id(call));
  c.on_playback_end();
}

void ivrnode_on_timeout(int call, str const& name, str const& argument) {
  ivrnode_call c(call_row_id(call));
  c.on_timeout(name, argument);
}
