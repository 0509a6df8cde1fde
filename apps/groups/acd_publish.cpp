/*
 * Joins the users of a group's waiting callers into one line of text and compares it with the line
 * stored at the last update; a difference posts the queue to the application server, runs the
 * account state notifier and sends the instant messages. The HTTP request carries the group's id
 * as its key, and its completion reads that key to know whose callers the answer may move. Routes
 * from such an answer and from the bus end in the same handler, which checks the call row before
 * it builds an acd_call to redirect the caller.
 */
#include "apps/groups/acd_publish.h"

#include <map>
#include <vector>

#include "apps/groups/acd_agents.h"
#include "apps/groups/acd_call.h"
#include "apps/groups/acd_report.h"
#include "bus/bus.h"
#include "bus/soap_requests.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "net/http_client.h"
#include "sip/syntax/name_addr.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// Answers from an application server bigger than this are not read at all.
constexpr int32_t max_route_answer = 256 * 1024;

str user_part(str const& text) { return name_addr(text).uri().user(); }

// Expands the message once per web language and reuses the text for later recipients with the same
// language. `variables` is a copy, so the `lang` set here does not reach the caller's map.
void send_queue_messages(int group, str const& list, std::map<str, str> variables) {
  int domain = user_domain(group);
  std::map<str, str> by_language;
  str rest = list;
  while (!rest.is_empty()) {
    rest = rest.trim(str(" \t\r\n"));
    str alias = rest.word(0, str(" \t\r\n"));
    if (alias.is_empty()) break;
    rest = rest.substr_from(alias.length());
    int recipient = find_user(domain, alias, false);
    // An alias that names no account in the group's domain is skipped; the rest of the list still
    // gets the message.
    if (recipient == 0) continue;
    str language = user_web_language(recipient);
    auto found = by_language.find(language);
    if (found == by_language.end()) {
      // The template is built in; a file of the same name in the html directory replaces it.
      str text = call_apps.load_mail_template != nullptr
                     ? call_apps.load_mail_template(domain, str("im_queue_status.txt"))
                     : str();
      variables[str("lang")] = language;
      // Without a template text or an expander the plain `long_text` list is sent instead.
      str body = !text.is_empty() && call_apps.expand_mail_template != nullptr
                     ? call_apps.expand_mail_template(text, variables, str("im_queue_status.txt"))
                     : variables[str("long_text")];
      found = by_language.emplace(language, body).first;
    }
    if (call_apps.send_instant_message != nullptr)
      (void)call_apps.send_instant_message(group, recipient, found->second, str("text/plain"),
                                           str());
  }
}

bool ieq(str const& a, char const* b) { return a.equals_nocase_cstr(b); }

// No group comes with a bus request, and group 0 turns off the ownership test in handle_acd_route;
// the type and state tests still apply.
void bus_route_entry(str const& body) { handle_acd_route(body, 0); }

}  // namespace

void acd_publish_queue_status(int group) {
  int acd_row = acd_row_of(group);
  if (acd_row == 0) return;
  str welcome = acds.get(acd_row, str("soap_welcome"));
  str im = acds.get(acd_row, str("im"));
  if (welcome.is_empty() && im.is_empty()) return;
  std::vector<acd_queued_call> records;
  acd_queue_calls(group, records);
  str short_text, long_text;
  int size = 0;
  for (acd_queued_call const& c : records) {
    // Connected callers are left out of both texts and of `size` but stay in `records`, which goes
    // whole to build_acd_welcome. An answered call therefore shortens the list and counts as a
    // change.
    if (c.state == "connected") continue;
    if (size > 0) short_text += ' ';
    short_text += user_part(c.from);
    long_text += str_format("%s %s %d\r\n", user_part(c.to), name_addr(c.from).to_angle_text(),
                            c.seconds);
    size++;
  }
  // The comparison covers the callers' users in list order. The seconds waited appear only in
  // `long_text`; comparing them too would make nearly every update look like a change.
  if (acds.get(acd_row, str("last_state")) == short_text) return;
  // Stored before anything is sent, so an update that comes in during the sends with the same list
  // ends at the comparison above.
  acds.set(acd_row, str("last_state"), short_text, false, true);
  if (!welcome.is_empty()) {
    str scheme, host_port, path;
    parse_http_url(welcome, scheme, host_port, path);
    if (host_port.is_empty())
      log_line(3, str_format("ACD: The application server address %s is no HTTP address", welcome));
    str queue = str_format("sip:%s@%s", user_name(group), domain_name(user_domain(group)));
    // The group's id is the request key; acd_route_http_response turns it back into the group
    // number.
    queue_http_request(id_text(group), scheme, host_port, path, str("POST"),
                       build_acd_welcome(queue, records),
                       str("SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n"),
                       acd_route_http_response);
  }
  // Runs for a changed list even when `im` is empty, so it has to stay ahead of the return below.
  if (account_state_notifier != nullptr) account_state_notifier(group);
  if (im.is_empty()) return;
  std::map<str, str> variables;
  variables[str("queue_empty")] = str(size == 0 ? "true" : "false");
  variables[str("short_text")] = short_text;
  variables[str("long_text")] = long_text;
  variables[str("user")] = id_text(group);
  variables[str("name")] = user_name(group);
  variables[str("size")] = str(size, 0);
  send_queue_messages(group, im, variables);
}

void acd_route_http_response(str const& key, str const&, str const&, int status,
                             str const& body, str const&) {
  if (status < 200 || status > 299) {
    log_line(3, str_format("ACD: Received http code %d", status));
    return;
  }
  if (body.length() > max_route_answer) {
    log_line(3, str_format("ACD: Routing answer of %d bytes ignored", int(body.length())));
    return;
  }
  int group = key.to_int();
  if (group == 0) return;
  xml_element envelope(body, 1);
  // Names are compared without their namespace prefix, so soap:Envelope and Envelope both pass.
  // Envelope and Body match in any letter case, ACDRoute only as written.
  if (!ieq(xml_local_name(envelope.name()), "Envelope")) return;
  str bodies = envelope.body();
  while (!bodies.is_empty()) {
    // xml_next_element takes the element off the front of the text, which is what moves this loop
    // on, also past parts skipped by the `continue`.
    xml_element part(xml_next_element(bodies), 0);
    if (!ieq(xml_local_name(part.name()), "Body")) continue;
    str answers = part.body();
    while (!answers.is_empty()) {
      xml_element answer(xml_next_element(answers), 0);
      // One answer may hold several routes. Each is checked on its own, so a refused one does not
      // stop those after it.
      if (xml_local_name(answer.name()) == "ACDRoute") handle_acd_route(answer.body(), group);
    }
  }
}

void handle_acd_route(str const& content, int group) {
  str call_id, destination;
  str rest = content;
  while (!rest.is_empty()) {
    xml_element field(xml_next_element(rest), 0);
    str name = xml_local_name(field.name());
    // A repeated element overwrites the earlier value: the last one counts.
    if (ieq(name, "CallID") || ieq(name, "Call-ID"))
      call_id = field.decoded_body().trim(str(" \t\r\n"));
    else if (ieq(name, "Destination"))
      destination = field.decoded_body().trim(str(" \t\r\n"));
  }
  // A caller may be gone by the time the answer arrives, so an unknown call ends here without a
  // log line.
  int row = call_id.is_empty() ? 0 : find_call_row(call_id);
  if (row == 0) return;
  str state = calls.get(row, str("ivr_state"));
  bool queued = state == "init" || state == "waiting" || state == "next" || state == "ringing";
  bool ours = group == 0 || calls.get(row, str("ivr_user")).to_int() == group;
  if (calls.get(row, str("type")) != "acd" || !queued || !ours) {
    log_line(3, str_format("ACD: Routing answer for call %s ignored: no caller waiting in %s",
                           call_id, group != 0 ? user_name(group) : str("a queue")));
    return;
  }
  acd_call caller(call_id);
  caller.redirect(destination, "soap");
}

void acd_publish_register() {
  call_apps.acd_publish_queue_status = acd_publish_queue_status;
  ctrl_handlers.ctrl_on_acd_route = bus_route_entry;
}
