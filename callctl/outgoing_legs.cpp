/*
 * Rings an extension's devices, giving each one a StartDialog command and a call row under the
 * same fresh key, and builds the texts such legs carry. The display-name expansion serves the
 * ringing path when a call enters another domain; the other functions are separate entry points.
 * No state is kept here: all of them work on the store's tables, so a domain written to a call row
 * is what a later place_call on that row reads.
 */
#include "callctl/outgoing_legs.h"

#include <time.h>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

str cell(table const& t, int row, char const* column) { return t.get(row, column); }

}  // namespace

// Works in one pass, so a "$" inside an inserted value is copied and not expanded again. With name
// "Ann" and call domain "Sales", "$n ($d)" gives "Ann (Sales)".
str expand_from_template(str const& pattern, str const& name, str const& call_domain,
                         str const& target_domain, str const& param1, str const& param2,
                         str const& param3) {
  str out;
  for (int i = 0; i < pattern.length(); i++) {
    char c = char(pattern[i]);
    if (c != '$') {
      out += c;
      continue;
    }
    if (++i >= pattern.length()) break;
    switch (char(pattern[i])) {
      case '$': out += '$'; break;
      case 'd': out += call_domain; break;
      case 'e': out += target_domain; break;
      case 'n': out += name; break;
      case 'x': out += param1; break;
      case 'y': out += param2; break;
      case 'z': out += param3; break;
      default: break;
    }
  }
  return out;
}

std::set<int> place_call(std::set<int> const& contacts, int call_row, str const& reference,
                         str const& from_text, str const& to_text, int identity, int target,
                         bool secure, str const& alert_info, str const& picture,
                         bool analyse_dtmf) {
  std::set<int> legs;
  if (contacts.empty()) return legs;
  name_addr from(from_text), to(to_text);
  int call_domain = cell(calls, call_row, "domain").to_int();
  int target_domain = cell(users, target, "domain").to_int();
  // Within one domain the styles are not consulted. An empty style keeps the display name, whereas
  // one made only of unknown fields would blank it.
  if (call_domain != target_domain) {
    str from_style = cell(domains, target_domain, "from_style");
    str to_style = cell(domains, target_domain, "to_style");
    str call_display = cell(domains, call_domain, "display");
    str target_display = cell(domains, target_domain, "display");
    int oext = cell(calls, call_row, "oext").to_int();
    str p1, p2, p3;
    if (oext != 0) {
      p1 = cell(users, oext, "param1");
      p2 = cell(users, oext, "param2");
      p3 = cell(users, oext, "param3");
    }
    if (!from_style.is_empty())
      from.set_display_name(expand_from_template(from_style, from.display_name(), call_display,
                                                 target_display, p1, p2, p3));
    if (!to_style.is_empty())
      to.set_display_name(expand_from_template(to_style, to.display_name(), call_display,
                                               target_display, p1, p2, p3));
  }
  str identity_text = identity != 0 ? user_name_addr(identity, str()) : str();
  bool codec_lock = get_setting(setting::codec_lock) == "true";
  str lang = cell(calls, call_row, "lang");
  // Must precede the to_angle_text calls, which fix both addresses as text for the devices. The
  // call rows still get the unconverted `from_text` and `to_text`.
  if (call_apps.number_to_dialable != nullptr) {
    from.uri().set_user(call_apps.number_to_dialable(call_domain, from.uri().user()));
    to.uri().set_user(call_apps.number_to_dialable(call_domain, to.uri().user()));
  }
  str from_angle = from.to_angle_text(), to_angle = to.to_angle_text();
  str codecs = extension_value(target, "codecs");
  str other_side = cell(calls, call_row, "id");
  str username = user_name(target);
  str password = extension_value(target, "password");
  str const target_text = id_text(target), target_domain_text = id_text(target_domain);
  for (int contact : contacts) {
    str key = new_dialog_id();
    ctrl_send_start_dialog(key, cell(registrations, contact, "contact"), from_angle, to_angle,
                           str(), alert_info, identity_text, false, str(), str(), str(),
                           cell(registrations, contact, "callid"), other_side, secure, username,
                           password, picture, false, codecs, codec_lock, analyse_dtmf);
    int row = create_call_row(key, from_text, to_text, secure, reference);
    if (row == 0) continue;
    // By column number, in the table's column order, so that the row takes them in one pass.
    auto column = [](char const* name) { return calls.column_index(name); };
    calls.set_numbered_cells(row, {{column("extension"), target_text},
                                   {column("domain"), target_domain_text},
                                   {column("lang"), lang},
                                   {column("picture"), picture}});
    (void)calls.write_row(row, true);
    legs.insert(row);
  }
  // Runs once after the loop, so the notifier meets the rows of the whole group and not a partly
  // rung one.
  if (account_state_notifier != nullptr) account_state_notifier(target);
  return legs;
}

// A missing value voids the whole result: "$u-$1" gives "40-7" for alias "40" and param1 "7", but
// nothing when param1 is empty. A pattern without account fields, such as "100$$", still gives
// "100$" for account 0.
str expand_user_template(str const& pattern, int account, str const& from) {
  str out;
  for (int i = 0; i < pattern.length(); i++) {
    char c = char(pattern[i]);
    if (c != '$') {
      out += c;
      continue;
    }
    if (++i >= pattern.length()) break;
    char e = char(pattern[i]);
    str value;
    switch (e) {
      // This `continue` goes on with the for loop and skips the empty check below the switch; a
      // `break` would end the expansion with nothing, since `value` is empty here.
      case '$': out += '$'; continue;
      case 'f':
      // Drops the text gathered so far: "9$f" with caller user "5551" gives "5551".
      case 'F': return from.is_empty() ? str() : str(name_addr(from).uri().user());
      case 'a':
      case 'A':
        if (account != 0) value = user_ani(account);
        break;
      case 'u':
      case 'U':
        if (account != 0) value = user_name(account);
        break;
      case '1':
      case '2':
      case '3':
        if (account != 0)
          value = cell(users, account, e == '1' ? "param1" : e == '2' ? "param2" : "param3");
        break;
      default: continue;
    }
    if (value.is_empty()) return str();
    out += value;
  }
  return out;
}

int add_caller_to_address_book(int call_row, int account, int domain, int days) {
  name_addr from(cell(calls, call_row, "from"));
  str user_param;
  for (auto const& p : from.uri().params())
    if (p.first.equals_nocase_cstr("user")) user_param = p.second;
  if (user_param != "phone") return 0;
  str user = from.uri().user();
  if (user.is_empty()) return 0;
  // The global form is the search key, so spellings that convert alike share one entry. An entry
  // found is returned untouched, without extending its expiry.
  str number = domain_number_to_global(domain, user);
  str account_text = account != 0 ? id_text(account) : str();
  int row = adrbook.find_triple(str("number"), number, str("domain"), id_text(domain), str("user"),
                                account_text);
  if (row != 0) return row;
  str expires;
  if (days > 0) {
    // The product needs 64 bits: 30000 days are 2592000000 seconds, more than a 32-bit int holds.
    // With 30 days, 15 January 2024 gives "20240214"; tm_year counts from 1900 and tm_mon from 0.
    time_t when = time_t(now_seconds() + int64_t(days) * 86400);
    struct tm fields;
    gmtime_r(&when, &fields);
    expires = str_format("%d%s%s", fields.tm_year + 1900, str(fields.tm_mon + 1, 2),
                         str(fields.tm_mday, 2));
  }
  row = adrbook.new_row(false);
  if (row == 0) return 0;
  adrbook.set(row, "domain", id_text(domain));
  if (account != 0) adrbook.set(row, "user", id_text(account));
  adrbook.set(row, "number", number);
  adrbook.set(row, "display_number", user);
  adrbook.set(row, "expires", expires, true, true);
  return row;
}

// Alias "40" and reason "busy" give "<tel:40>;reason=busy;screen=no;privacy=off" in the tel style.
// An earlier value is replaced, so the row names just the latest diversion.
void set_call_diversion(int call_row, int account, str const& reason) {
  str value;
  if (get_setting(setting::diversion_style) == "sip")
    value = user_name_addr(account, str());
  else
    value = str("<tel:") + user_name(account) + str(">");
  value += str(";reason=") + reason + str(";screen=no;privacy=off");
  calls.set(call_row, "diversion", value, true, true);
}

void copy_call_domain(int target, int source) {
  int source_domain = cell(calls, source, "domain").to_int();
  int target_domain = cell(calls, target, "domain").to_int();
  // Domain 0 means the source has none, and copying it would strip the target of its own.
  if (source_domain == 0 || source_domain == target_domain) return;
  if (log_enabled(log_app, 5))
    log_message(log_app, 5, str_format("Changing domain of call %s", cell(calls, target, "id")));
  calls.set(target, "domain", id_text(source_domain), true, true);
}
