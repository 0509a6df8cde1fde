/*
 * Chooses for each registration row between an HTTP POST and a NOTIFY command.
 * send_notify_to_subscribers resolves an account to rows and passes each to deliver_event, which
 * reads the contact's scheme and hands web contacts to post_event. The domain's host list is
 * checked there, before a request is queued. send_check_sync puts an ownership test in front of
 * the same path.
 */
#include "presence/event_delivery.h"

#include <set>

#include "bus/commands.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/http_client.h"
#include "presence/registration_lookup.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

void ignore_reply(str const&, str const&, str const&, int, str const&, str const&) {}

str scheme_of(str const& contact) {
  int colon = contact.find_char(':');
  return colon < 0 ? str() : contact.left(colon);
}

// A header value from a producer goes on one line whatever it holds.
str one_line(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++)
    if (text[i] != '\r' && text[i] != '\n') out += char(text[i]);
  return out;
}

void post_event(int row, str const& contact, str const& content_type, str const& body) {
  str scheme, host_port, path;
  parse_http_url(contact, scheme, host_port, path);
  int domain = registrations.get_int(row, "domain");
  // A contact from which no host could be parsed is refused like an unlisted one.
  if (host_port.is_empty() || !event_post_allowed(domain, host_port)) {
    if (log_enabled(log_register, 3))
      log_message(log_register, 3,
                  str_format("Event: not posting to %s, its host is not among the domain's "
                             "event_post_hosts",
                             contact));
    return;
  }
  str headers;
  if (!content_type.is_empty()) headers = str("Content-Type: ") + one_line(content_type) + "\r\n";
  queue_http_request(str(), scheme, host_port, path, str("POST"), body, headers, ignore_reply);
}

}  // namespace

bool event_post_allowed(int domain, str const& host_port) {
  str list = domains.get(domain, "event_post_hosts");
  // Listing "pbx" admits that host on every port, since "pbx:8080" is also compared as "pbx";
  // listing "pbx:8080" admits that port alone.
  str host = host_port.left(host_port.find_char(':') < 0 ? host_port.length()
                                                           : host_port.find_char(':'));
  // An IPv6 host contains colons itself, so "[::1]:80" is cut after the bracket to "[::1]".
  if (host_port.starts_with("[")) host = host_port.left(host_port.find_char(']') + 1);
  for (int n = 0;; n++) {
    str word = list.word(n, str::lws);
    if (word.is_empty()) return false;
    if (word.equals_nocase(host_port) || word.equals_nocase(host)) return true;
  }
}

void deliver_event(int row, str const& event, str const& content_type, str const& body) {
  str contact = registrations.get(row, "contact");
  str scheme = scheme_of(contact);
  if (scheme == "http" || scheme == "https") {
    post_event(row, contact, content_type, body);
    return;
  }
  if (scheme == "soap" || scheme == "soaps") return;
  ctrl_send_notify(registrations.get(row, "callid"), event, content_type, body);
}

void send_notify_to_subscribers(int account, int row, str const& event, str const& content_type,
                                str const& body) {
  // A given row is used without comparing it to `account`; a caller holding a row from outside
  // must check that first, as send_check_sync does.
  if (row != 0) {
    deliver_event(row, event, content_type, body);
    return;
  }
  std::set<int> rows = find_registrations(account, event);
  if (rows.empty() && (event == "message-summary" || event == "check-sync"))
    rows = find_registrations(account, str());
  for (int r : rows) deliver_event(r, event, content_type, body);
}

bool send_check_sync(int account, int row) {
  if (account <= 0 || row <= 0 || !registrations.has_row(row) ||
      registrations.get_int(row, "fuser") != account)
    return false;
  send_notify_to_subscribers(account, row, str("check-sync"), str(), str());
  return true;
}
