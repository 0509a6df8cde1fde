/*
 * Counts an account's voicemail, keeps the result as text in vm_indicator and tells subscribers
 * and phones about it. On a change, update_message_waiting() stores the new text first, because
 * send_mwi_summary() has the body built from the stored value. That one body then goes to the
 * owner, the accounts with access and the forwarding one. Everything is sent through entries of
 * call_apps, each tested for null before use. The reminder calls to cell phones are a separate
 * path that does not look at the counts.
 */
#include "apps/voicemail/message_waiting.h"

#include "apps/voicemail/voicemail_store.h"
#include "callctl/call_applications.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

void deliver_summary(int account, int row, str const& body) {
  if (call_apps.send_notify_to_subscribers == nullptr) return;
  call_apps.send_notify_to_subscribers(account, row, c_event_mwi, c_type_mwi, body);
}

}  // namespace

str build_message_summary(int account) {
  int domain = user_domain(account);
  str indicator = extension_value(account, str("vm_indicator"));
  // RFC 3842 5.2: the first number of "new/old" decides whether messages wait.
  str waiting = indicator.field(0, '/').trim(str::lws);
  // Saved messages do not count: "0/3 (0/0)" gives no, "2/3 (1/0)" gives yes. An empty indicator
  // means no, a first field that is not a number means yes.
  bool yes = !waiting.is_empty() && !(waiting.is_number() && waiting.to_int() == 0);
  sip_uri uri;
  uri.set_scheme(str("sip"));
  uri.set_user(domains.get(domain, str("mb_prefix")) + user_name(account));
  uri.set_host(domain_name(domain));
  str body = str("Messages-Waiting: ") + (yes ? "yes" : "no") + "\r\n";
  body += str("Message-Account: ") + uri.to_text() + "\r\n";
  if (!indicator.is_empty()) body += str("Voice-Message: ") + indicator + "\r\n";
  return body;
}

void send_mwi_summary(int account, int row) {
  str body = build_message_summary(account);
  deliver_summary(account, row, body);
  if (row != 0) return;
  int domain = user_domain(account);
  int forwarding = find_redirected_user(domain, user_name(account));
  str names = extension_value(account, str("mailbox_access"));
  for (int n = 0;; n++) {
    str name = names.word(n, str::lws);
    if (name.is_empty()) break;
    int other = find_user(domain, name, false);
    // A listed name that matches no user is skipped and the rest are still served.
    if (other == 0) continue;
    deliver_summary(other, 0, body);
    // Already served through the access list, so the send after the loop would be a duplicate.
    if (other == forwarding) forwarding = 0;
  }
  if (forwarding != 0 && forwarding != account) deliver_summary(forwarding, 0, body);
}

void update_message_waiting(int account) {
  if (account == 0) return;
  // With "false" the stored indicator keeps its last value, yet the button updates below still
  // run.
  if (extension_value(account, str("mwi")) != "false") {
    mailbox_counts c;
    (void)list_mailbox_messages(account, c);
    str summary =
        str_format("%d/%d (%d/%d)", c.new_count, c.saved, c.new_urgent, c.saved_urgent);
    // The whole text is compared, so a change of the urgent counts alone, say "2/3 (0/0)" to "2/3
    // (1/0)", is also sent.
    if (summary != extension_value(account, str("vm_indicator"))) {
      set_extension_value(account, str("vm_indicator"), summary);
      send_mwi_summary(account, 0);
    }
  }
  if (call_apps.refresh_account_buttons != nullptr) call_apps.refresh_account_buttons(account);
  if (call_apps.send_button_state == nullptr) return;
  for (int key : buttons.select(str("user"), id_text(account), no_limit, 0, false))
    if (buttons.get(key, str("type")) == "mwi") call_apps.send_button_state(key, false);
}

void start_mwi_cell_calls(int account) {
  if (extension_value(account, str("cell_mwi")) != "true") return;
  if (call_apps.start_mwi_call == nullptr) return;
  int domain = user_domain(account);
  // The reminder comes from the owner's own address, without a display name.
  str from = str("<") + user_uri(account, 0) + ">";
  int ring = get_setting(setting::cellphone_timeout).trim(str::lws).to_int();
  for (int cell : cells.select(str("user"), id_text(account), no_limit, 0, false)) {
    str number = cells.get(cell, str("number")).trim(str::lws);
    // A cell row with a blank number is skipped without ending the loop.
    if (number.is_empty()) continue;
    str to = str("<") + make_sip_uri(number, domain).to_text() + ">";
    call_apps.start_mwi_call(account, from, to, ring);
  }
}
