/*
 * Decides where a call goes once its destination is known. route_call first counts the pass
 * against the loop limit, then lets an extension's feature codes, speed dials and emergency
 * numbers replace the destination or take the call over, and then looks the destination up as a
 * local account. The account's type picks the application; without an account the call goes to a
 * mailbox prefix or out as an external call. The row's owner is changed before an application
 * starts. Applications are reached through the hooks in call_apps, and where no hook is set the
 * code rejects the call or falls back to another path.
 */
#include "callctl/call_routing.h"

#include <vector>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }
str domain_column(int domain, char const* column) { return domains.get(domain, column); }
void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// An empty code is one the domain does not use and matches nothing; without that test it would be
// a prefix of every text. A text equal to the code matches too, with nothing left after it: with
// code "*90", "*90201" leaves "201".
bool has_code_prefix(str const& text, str const& code) {
  return !code.is_empty() && text.length() >= code.length() && text.left(code.length()) == code;
}

// The destination text D: display name, the number at the caller's domain, the scheme of the
// call's From URI.
str destination_text(int row, int domain, str const& display, str const& number) {
  name_addr d;
  d.set_display_name(display);
  d.uri().set_user(number);
  d.uri().set_host(domain_name(domain));
  name_addr from(cell(row, "from"));
  str scheme = from.uri().scheme();
  // A From without a scheme falls back to "sip".
  d.uri().set_scheme(scheme.is_empty() ? str("sip") : scheme);
  return d.to_angle_text();
}

// The far end's new identity goes to the caller's side.
void announce(int row, str const& d) {
  ctrl_send_set_dialog_cid(cell(row, "id"), d, cell(row, "from"), false);
}

// Changes the row's "to" as well as what the caller's side shows; route_emergency uses announce
// alone and so leaves "to" as it was.
void set_to_and_announce(int row, str const& d) {
  calls.set(row, "to", d, true, true);
  announce(row, d);
}

str local_time(int64_t seconds, int domain) {
  if (call_apps.domain_local_time != nullptr) return call_apps.domain_local_time(seconds, domain);
  calendar_time t = utc_calendar(seconds);
  return str_format("%d %s %s %s:%s:%s %d", int(t.year), str(t.month, 2), str(t.day, 2),
                    str(t.hour, 2), str(t.minute, 2), str(t.second, 2), t.weekday + 1);
}

// Mail, record and the destination of an emergency call; returns D (empty without a
// destination).
str route_emergency(int row, int caller, int domain, str const& number, int index,
                    str const& dialled) {
  name_addr from(cell(row, "from"));
  str time_text = local_time(now_seconds(), domain);
  if (call_apps.send_admin_email != nullptr) {
    str subject = str_format("%s is calling %s!", from.uri().user(), number);
    str body = str_format("Account %s is calling the emergency number %s at %s/%s/%s %s",
                          user_address(caller), number, time_text.field(0, ' '),
                          time_text.field(1, ' '), time_text.field(2, ' '),
                          time_text.field(3, ' '));
    call_apps.send_admin_email(setting::email_emergency_call, subject, body);
  }
  str edest = extension_value(caller, "edest");
  // The position of the number in the domain's e911 list selects the entry of the same position in
  // edest. With e911 "911 112" and edest "7001 7002", 112 has index 1 and goes to 7002; with edest
  // "7001" alone, field 1 is empty and the first entry is used.
  str e = edest.field(index, ' ');
  if (e.is_empty()) e = edest.field(0, ' ');
  if (call_apps.send_cdr != nullptr) {
    str account = id_text(caller);
    // The values are told apart by position, so the empty ones must stay to keep the later ones in
    // place.
    call_apps.send_cdr({cell(row, "id"), str("emergency"), id_text(domain), str(),
                        cell(row, "from"), dialled, account, str(), str(), str(), str(), account,
                        e, ms_timestamp::current().to_text(), str(), str(), str(), str(), str(),
                        str(), str(), str(), cell(row, "source")});
  }
  str d;
  if (!e.is_empty()) {
    log_line(4, str_format("Calling emergency number %s from extension %s", e, from.uri().user()));
    d = destination_text(row, domain, e, e);
    announce(row, d);
  }
  calls.set(row, "priority", str("911"), true, true);
  return d;
}

void reject(int row) { reject_call(row, 404, str("Not Found")); }

// A missing hook ends the call with 404 instead of leaving it with an owner but no application to
// run it.
void start_or_reject(void (*start)(int), int row) {
  if (start != nullptr)
    start(row);
  else
    reject(row);
}

void start_attendant(int row, int destination, bool cell_check) {
  if (call_apps.attendant_start != nullptr)
    call_apps.attendant_start(row, destination, cell_check);
  else
    reject(row);
}

void start_extcall(int row, str const& number) {
  if (call_apps.extcall_start != nullptr)
    call_apps.extcall_start(row, number);
  else
    reject(row);
}

// Without a permission hook an account has rights over itself and no other.
bool permits(int account, int other, char const* column) {
  if (call_apps.account_permits != nullptr)
    return call_apps.account_permits(account, other, str(column));
  return account == other;
}

// Step 5 of routing: the feature codes of an extension caller. Returns true when the call has
// been handed on (stop); otherwise `d` may hold a new destination.
bool feature_code(int row, int caller, int domain, str const& u, int emergency,
                  str const& dialled, str& d) {
  if (u == domain_column(domain, "code_return") && !u.is_empty()) {
    // The stored value is a whole address, not a bare number, so it becomes the destination as it
    // is.
    d = extension_value(caller, "call_return");
    set_to_and_announce(row, d);
    return false;
  }
  if (u == domain_column(domain, "code_redial") && !u.is_empty()) {
    d = extension_value(caller, "call_redial");
    set_to_and_announce(row, d);
    return false;
  }
  str intercom = domain_column(domain, "code_intercom");
  if (has_code_prefix(u, intercom)) {
    str n = u.substr_from(intercom.length());
    int target = n.is_empty() ? 0 : find_user(domain, n, false);
    // No such user: the text may still mean something to the later star code handling, so the call
    // is not refused here.
    if (target == 0) return false;
    bool allowed = permits(caller, target, "picom");
    // The owner is cleared for both outcomes. Without the permission, or without the intercom
    // hook, the target is called through the attendant like an ordinary extension.
    change_call_owner(row, 0, str("attendant"));
    if (allowed && call_apps.attendant_call_extension != nullptr) {
      call_apps.attendant_call_extension(row, n);
    } else {
      if (!allowed) log_line(5, str_format("No permission for intercom to %s", dialled));
      start_attendant(row, target, false);
    }
    return true;
  }
  str callcell = domain_column(domain, "code_callcell");
  if (has_code_prefix(u, callcell)) {
    str n = u.substr_from(callcell.length());
    int target = find_user(domain, n, false);
    if (target == 0 || !is_extension(target)) return false;
    std::set<int> phones = cells.select(str("user"), id_text(target), no_limit, 0, false);
    if (phones.empty())
      log_line(5, str_format("Calling cellphone of %s is not possible because there is no cell "
                             "phone number for this extension set",
                             n));
    for (int phone : phones) {
      log_line(6, str_format("Calling cellphone of extension %s", n));
      d = destination_text(row, domain, account_display_name(target),
                           cells.get(phone, "number"));
      set_to_and_announce(row, d);
    }
    return false;
  }
  // The caller's own speed dial entry wins over the domain's shared one, which has an empty user.
  // Just numbers that passed match_route_star_code get this far, so a speed code has to begin with
  // "*" or match one of the codes listed there.
  int entry = adrbook.find_triple(str("domain"), id_text(domain), str("speed"), u, str("user"),
                                  id_text(caller));
  if (entry == 0)
    entry = adrbook.find_triple(str("domain"), id_text(domain), str("speed"), u, str("user"),
                                str());
  str number = adrbook.get(entry, "number");
  if (entry != 0 && !number.is_empty()) {
    d = destination_text(row, domain, number, number);
    set_to_and_announce(row, d);
  }
  // Comes after the speed dial so that an emergency destination replaces whatever an entry of the
  // same number put into d.
  if (emergency != -1) {
    str e = route_emergency(row, caller, domain, u, emergency, dialled);
    if (!e.is_empty()) d = e;
  }
  return false;
}

}  // namespace

// The list is separated by blanks and ends at the first empty field, so an empty number is never a
// match.
bool is_emergency_number(int domain, str const& number) {
  str list = domain_column(domain, "e911");
  for (int i = 0;; i++) {
    str entry = list.field(i, ' ');
    if (entry.is_empty()) return false;
    if (entry == number) return true;
  }
}

// Writes emergency just when the e911 list matches, so the caller must set it to -1 beforehand.
// The index it leaves is what route_emergency uses to choose from edest.
bool match_route_star_code(int domain, str const& text, int& emergency) {
  // Any text with a leading "*" counts as a code, known or not; those nobody claims end up at the
  // star code application.
  if (!text.is_empty() && text[0] == '*') return true;
  for (char const* column : {"code_govm", "code_wakeup", "code_credit"}) {
    str code = domain_column(domain, column);
    if (!code.is_empty() && text == code) return true;
  }
  if (has_code_prefix(text, domain_column(domain, "code_intercom"))) return true;
  if (has_code_prefix(text, domain_column(domain, "code_callcell"))) return true;
  str list = domain_column(domain, "e911");
  for (int i = 0;; i++) {
    str entry = list.field(i, ' ');
    if (entry.is_empty()) return false;
    if (entry == text) {
      emergency = i;
      return true;
    }
  }
}

// The count lives in the row, so it survives from one redirection to the next. The test is
// "greater than": with max_loop 5 the counts 0 to 5 pass, which is six routings, and the seventh
// is refused.
bool count_redirection_loop(int row) {
  int loop = calls.get_int(row, "loop");
  if (loop > get_setting(setting::max_loop).to_int()) {
    log_line(5, str("Too many redirection loops"));
    return true;
  }
  calls.set(row, "loop", str(loop + 1, 0), true, true);
  return false;
}

// Tries retrieve, pickup and connect in that order and stops at the first one that joins two
// calls. An attempt that finds no call falls through to the next, and in the end to the star code
// application, which gets the full text.
void handle_call_star_code(int row, int caller, int domain, str const& text) {
  auto& apps = call_apps;
  str retrieve = domain_column(domain, "code_retrieve");
  bool to_starcode = false;
  if (has_code_prefix(text, retrieve)) {
    str r = text.substr_from(retrieve.length());
    // The retrieve code alone, from an extension whose orbits are "*", goes straight to the star
    // code application; to_starcode keeps the pickup and connect codes from being tried on it.
    if (r.is_empty() && extension_value(caller, "orbits") == "*") {
      to_starcode = true;
    } else {
      int parked = apps.find_parked_call != nullptr ? apps.find_parked_call(caller, row, r) : 0;
      if (parked != 0 && apps.join_calls != nullptr) {
        apps.join_calls(row, parked);
        return;
      }
    }
  }
  str pickup = domain_column(domain, "code_pickup");
  if (!to_starcode && has_code_prefix(text, pickup)) {
    str r = text.substr_from(pickup.length());
    int found = 0;
    // With something after the code a particular call is looked for; the code alone searches the
    // caller's group.
    if (!r.is_empty() && apps.find_pickup_call != nullptr)
      found = apps.find_pickup_call(caller, row, r);
    else if (r.is_empty() && apps.find_group_pickup_call != nullptr)
      found = apps.find_group_pickup_call(caller, row);
    if (found != 0 && apps.join_calls != nullptr) {
      // Ends the calls that refer to the one being picked up before it is joined, so that they do
      // not go on beside the new connection.
      hangup_calls_by_reference(cell(found, "id"));
      apps.join_calls(row, found);
      return;
    }
  }
  str connect = domain_column(domain, "code_connect");
  if (!to_starcode && has_code_prefix(text, connect)) {
    // What follows the code is the row number of the call to connect to.
    int n = text.substr_from(connect.length()).to_int();
    // Joining a call is taking it over: only a call the caller may pick up, or one of the
    // caller's own calls, not any call of the domain whose row id it guesses.
    int owner = cell(n, "extension").to_int();
    // Excludes the caller's own row, and a call without an owner (0) is not open to the permission
    // check.
    bool may = n != row && calls.has_row(n) && same_call_domain(row, n) &&
               (owner == caller || (owner != 0 && permits(caller, owner, "pickup")));
    if (n != 0 && calls.has_row(n) && !may)
      log_line(5, str_format("No permission to connect to call %d", n));
    if (may && apps.join_calls != nullptr) {
      str reference = cell(n, "reference");
      if (!reference.is_empty()) {
        // If the target refers to another call, that one is ended and the target now refers to
        // this call. Otherwise the calls that refer to the target are ended.
        hangup_call(find_call_row(reference), 487, str("Request Terminated"));
        calls.set(n, "reference", cell(row, "id"), true, true);
      } else {
        hangup_calls_by_reference(cell(n, "id"));
      }
      apps.join_calls(row, n);
      return;
    }
  }
  change_call_owner(row, caller, str("starcode"));
  if (apps.starcode_start != nullptr)
    apps.starcode_start(row, text);
  else
    reject(row);
}

// Each pass, including one after a redirection, goes through the loop count first; past the limit
// the call ends with 482 before anything else is touched.
void route_call(int caller, int row, sip_uri const& destination_in, str const& dialled) {
  if (count_redirection_loop(row)) {
    reject_call(row, 482, str("Loop Detected"));
    return;
  }
  sip_uri destination = destination_in;
  str id = cell(row, "id");
  ctrl_send_set_moh_file(id, str(), 0, -4);
  str u = destination.user();
  int domain = caller != 0 ? user_domain(caller) : 0;
  int emergency = -1;
  // The order of the conditions matters: match_route_star_code may set emergency before
  // is_extension turns the caller down. An emergency number from another kind of account therefore
  // takes no feature path, but still skips the user lookup below.
  bool feature_path = caller != 0 && !u.is_empty() &&
                      match_route_star_code(domain, u, emergency) && is_extension(caller);
  if (feature_path) {
    str d;
    if (feature_code(row, caller, domain, u, emergency, dialled, d)) return;
    if (!d.is_empty()) {
      // Set by return, redial, cellphone, speed dial or emergency handling; routing then goes on
      // with it as if it had been dialled.
      destination = name_addr(d).uri();
    } else if (emergency == -1) {
      handle_call_star_code(row, caller, domain, u);
      return;
    }
  } else if (!dialled.is_empty() && caller != 0 && is_extension(caller)) {
    // Feature codes and emergency numbers do not get here, so using the redial code does not
    // overwrite the number it redials.
    set_extension_value(caller, str("call_redial"), dialled);
  }
  int account = 0, account_domain = domain;
  // Skipped for emergency numbers, so that an account with the same number cannot take the call;
  // account stays 0 and the call goes through the mailbox prefix check to the external call.
  if (emergency == -1) (void)find_user_by_uri(destination, account, account_domain);
  if (account == 0) {
    int mailbox = call_apps.find_mailbox_by_prefix != nullptr
                      ? call_apps.find_mailbox_by_prefix(account_domain, destination.user())
                      : 0;
    if (mailbox != 0) {
      change_call_owner(row, mailbox, str("mailbox"));
      // The diversion is noted before the mailbox starts, as no extension was tried on the way.
      set_call_diversion(row, mailbox, str("unconditional"));
      start_or_reject(call_apps.mailbox_start, row);
      return;
    }
    // An external call stays with the caller as owner, whereas a call to a local application is
    // owned by that application's account.
    change_call_owner(row, caller, str("extcall"));
    start_extcall(row, destination.to_text());
    return;
  }
  // An extension set to "orbit" serves as a parking place: calling it joins the parked call, and
  // with none parked it is called like any other extension.
  if (is_extension(account) && extension_value(account, "mb_enable") == "orbit" &&
      call_apps.find_parked_call != nullptr) {
    int parked = call_apps.find_parked_call(caller, row, destination.user());
    if (parked != 0 && call_apps.join_calls != nullptr) {
      call_apps.join_calls(row, parked);
      return;
    }
  }
  str type = users.get(account, "type");
  auto& apps = call_apps;
  if (type == "extensions") {
    // A plain extension is reached through the attendant with no owner and the extension as
    // target. An attendant account below is the reverse: it owns the call, and the target is 0.
    change_call_owner(row, 0, str("attendant"));
    start_attendant(row, account, false);
  } else if (type == "attendants") {
    change_call_owner(row, account, str("attendant"));
    start_attendant(row, 0, true);
  } else if (type == "callingcards") {
    change_call_owner(row, account, str("extcall"));
    // The number is empty here, unlike in the external call above, which passes on the
    // destination.
    start_extcall(row, str());
  } else if (type == "hunts") {
    change_call_owner(row, account, str("hunt"));
    start_or_reject(apps.hunt_start, row);
  } else if (type == "conferences") {
    change_call_owner(row, account, str("conference"));
    start_or_reject(apps.conference_start, row);
  } else if (type == "hoots") {
    change_call_owner(row, account, str("hoot"));
    start_or_reject(apps.hoot_start, row);
  } else if (type == "acds") {
    change_call_owner(row, account, str("acd"));
    start_or_reject(apps.acd_start, row);
  } else if (type == "srvflags") {
    change_call_owner(row, account, str("srvflag"));
    start_or_reject(apps.srvflag_start, row);
  } else if (type == "ivrnodes") {
    change_call_owner(row, account, str("ivrnode"));
    start_or_reject(apps.ivrnode_start, row);
  } else {
    // An account of a type not listed has no application, so the caller gets 404.
    reject(row);
  }
}
