/*
 * Carries out the form actions around an account and its domain: address book, instant messages,
 * registrations, voicemail, conferences and button lists. register_user_actions enters the
 * handlers in the form chain, each under the field name that triggers it. A handler takes its
 * input from the posted fields, or from c.row for an existing row, and ties it to the session's
 * account, domain or access level. Results go back as session variables, and several handlers
 * erase theirs first so that the page does not show an older outcome. The conference downloads
 * answer the request themselves and set c.answered.
 */
#include "web/forms/user_actions.h"

#include <vector>

#include "apps/groups/conference_call.h"
#include "apps/groups/conference_invitations.h"
#include "apps/groups/scheduled_conferences.h"
#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_store.h"
#include "core/csv.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "presence/button_lists.h"
#include "presence/received_messages.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/dial_plan_rows.h"
#include "store/schema.h"
#include "web/forms/form_actions.h"
#include "web/forms/form_fields.h"
#include "web/forms/save_handlers.h"
#include "web/server/http_request.h"

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

bool is_domain_admin_or_above(web_session const& s) {
  return s.access == web_session::access_admin || s.access == web_session::access_domain_admin;
}

// ---- Address book -------------------------------------------------------------------------

// Who an action works for: the domain address book (owner empty) or the session account's.
struct adrbook_scope {
  bool domain = false;
  // Compared with the `user` cell of an entry, which is empty for domain entries. One lookup with
  // this value therefore serves both kinds of address book.
  str owner;
  // The other members may be used only when this is true.
  bool ok = false;
};

// The posted `type` chooses the domain address book by any leading part of "domain". Only
// administrators and domain administrators change it; a personal book needs the session account.
adrbook_scope scope_of(form_context& c) {
  adrbook_scope scope;
  str type = form_field(c.fields, "type");
  scope.domain = !type.is_empty() && type.equals_cstr("domain");
  // Without a session domain there is no address book to work on; this return leaves no error
  // variable.
  if (c.domain.is_empty()) return scope;
  if (scope.domain) {
    scope.ok = is_domain_admin_or_above(c.session);
    if (!scope.ok) {
      web_log(2, str("Address book: only domain administrators change the domain address book"));
      c.session.set_var("adrbook_error", str("domain_scope"));
    }
    return scope;
  }
  int account = form_session_account(c);
  scope.owner = account != 0 ? id_text(account) : str();
  scope.ok = account != 0;
  if (!scope.ok) c.session.set_var("adrbook_error", str("no_account"));
  return scope;
}

// A number as a user types it: digits with the usual separators, "+", "*", "#"; or an address
// with "@" and no blanks or control bytes. Letters elsewhere are a typing error.
bool is_dialable(str const& text) {
  if (text.is_empty()) return false;
  // The "@" needs something before it: "100@host" is checked as an address, while "@host" has it
  // at position 0, is checked as a number and fails on that character.
  bool address = text.find_char('@') > 0;
  for (int32_t i = 0; i < text.length(); i++) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control bytes in an address.
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (address) {
      if (ch <= ' ' || ch == 0x7f || ch == '"' || ch == '<' || ch == '>') return false;
      continue;
    }
    bool ok = (ch >= '0' && ch <= '9') || ch == '+' || ch == '*' || ch == '#' || ch == '-' ||
              ch == '(' || ch == ')' || ch == ' ' || ch == '/' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// Tabs and line breaks count as control bytes too. UTF-8 text passes, since its bytes from 0x80 up
// are compared unsigned.
bool has_control_byte(str const& text) {
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char b = text[i];
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Measures the fields as posted, before trimming; a length of exactly max_adrbook_field still
// passes.
bool field_too_long(parameter_map const& fields, std::initializer_list<char const*> names) {
  for (char const* n : names)
    if (form_field(fields, n).length() > max_adrbook_field) return true;
  return false;
}

// Keeps both values as posted for the page; no entry is looked up here.
void action_searchadrbook(form_context& c) {
  c.session.set_var("search", form_field(c.fields, "search"));
  c.session.set_var("maxlen", form_field(c.fields, "maxlen"));
}

// Adds an entry, or changes the one whose id is posted as "adrbook". The checks come before the
// first write, so a refused form leaves the address book as it was. "adrbook_saved" is set only at
// the end and holds the entry's id.
void action_addadrbook(form_context& c) {
  c.session.erase_var("adrbook_error");
  c.session.erase_var("adrbook_saved");
  adrbook_scope scope = scope_of(c);
  if (!scope.ok) return;
  str number = form_field(c.fields, "number").trim(str::lws);
  if (field_too_long(c.fields, {"number", "first", "last", "type", "cmc", "comment", "speed"})) {
    c.session.set_var("adrbook_error", str("too_long"));
    return;
  }
  // A line break in a name would split the phones' directory files and the CSV export.
  for (char const* field : {"first", "last", "cmc", "comment", "speed"})
    if (has_control_byte(form_field(c.fields, field))) {
      web_log(2, str_format("Address book: control character in %s refused", str(field)));
      c.session.set_var("adrbook_error", str("bad_text"));
      return;
    }
  if (!is_dialable(number)) {
    web_log(3, str_format("Address book: %s is not a number", number));
    c.session.set_var("adrbook_error", str("bad_number"));
    return;
  }
  // 0 asks for a new entry; any other value must name an existing one.
  int entry = form_field(c.fields, "adrbook").to_int();
  if (entry != 0) {
    // Only an entry of this domain and of this scope: a domain entry has no owner.
    if (entry < 0 || !adrbook.has_row(entry) || adrbook.get(entry, str("domain")) != c.domain ||
        adrbook.get(entry, str("user")) != scope.owner) {
      c.session.set_var("adrbook_error", str("not_found"));
      return;
    }
  } else {
    entry = adrbook.new_row(false);
    if (entry == 0) return;
    adrbook.set(entry, str("domain"), c.domain);
    if (!scope.domain) adrbook.set(entry, str("user"), scope.owner);
  }
  str speed = form_field(c.fields, "speed").trim(str::lws);
  // The number is kept twice: as typed for display, and normalized in `number`, the cell by which
  // an import recognizes an entry.
  adrbook.set(entry, str("display_number"), number);
  adrbook.set(entry, str("number"), normalize_phone_number(c.domain.to_int(), number));
  adrbook.set(entry, str("first"), form_field(c.fields, "first"));
  adrbook.set(entry, str("name"), form_field(c.fields, "last"));
  adrbook.set(entry, str("type"), form_field(c.fields, "type"));
  adrbook.set(entry, str("cmc"), form_field(c.fields, "cmc"));
  adrbook.set(entry, str("comment"), form_field(c.fields, "comment"));
  adrbook.set(entry, str("speed"), speed, true);
  if (scope.domain) clear_duplicate_speed_dials(c.domain, entry, speed);
  c.session.set_var("adrbook_saved", id_text(entry));
}

// One usable CSV line, held until the whole text has been read.
struct imported_entry {
  str first, last, number, normalized, speed, cmc;
};

// Imports lines of first name, last name, number, speed dial and cmc, in that order.
// "Front,Desk,555-0100,*12," gives a dialable number and a speed dial that is stored because it
// begins with "*". The first loop only collects entries; the tables change after it.
void action_loadadrbook(form_context& c) {
  c.session.erase_var("adrbook_error");
  c.session.erase_var("adrbook_imported");
  c.session.erase_var("adrbook_skipped");
  adrbook_scope scope = scope_of(c);
  if (!scope.ok) return;
  str text = form_field(c.fields, "csv");
  int domain = c.domain.to_int();
  // Detected once from the whole text and then used for each line.
  char separator = csv_detect_separator(text);
  // Read everything first: a text over the bound changes nothing, not even the clearing.
  std::vector<imported_entry> entries;
  int skipped = 0;
  while (!text.is_empty()) {
    str line = csv_take_line(text);
    // Blank lines are passed over and do not count as skipped.
    if (line.trim(str::lws).is_empty()) continue;
    imported_entry e;
    e.first = csv_take_field(line, separator);
    e.last = csv_take_field(line, separator);
    e.number = csv_take_field(line, separator).trim(str::lws);
    e.speed = csv_take_field(line, separator).trim(str::lws);
    e.cmc = csv_take_field(line, separator);
    // Stays empty for a number that is not dialable, so the test below catches it together with
    // numbers that normalize to nothing.
    e.normalized = is_dialable(e.number) ? normalize_phone_number(domain, e.number) : str();
    bool too_long = e.first.length() > max_adrbook_field || e.last.length() > max_adrbook_field ||
                    e.number.length() > max_adrbook_field || e.speed.length() > max_adrbook_field ||
                    e.cmc.length() > max_adrbook_field;
    // One of the two names is enough. A heading line such as "First,Last,Number" is skipped here
    // too, because "Number" is not dialable, and adds 1 to the count.
    if ((e.first.trim(str::lws).is_empty() && e.last.trim(str::lws).is_empty()) || e.normalized.is_empty() || too_long) {
      skipped++;
      continue;
    }
    // Only usable lines count towards the bound. The entry that would exceed it ends the import
    // while the address book is still untouched.
    if (static_cast<int>(entries.size()) >= max_adrbook_import_entries) {
      web_log(2, str_format("Address book: import of more than %d entries refused",
                            max_adrbook_import_entries));
      c.session.set_var("adrbook_error", str("too_many"));
      return;
    }
    entries.push_back(e);
  }
  // The owner limits the clearing to the chosen scope: an empty one removes the domain's entries
  // and leaves the personal books alone.
  if (form_field(c.fields, "clear") == "true")
    adrbook.remove_where_pair(str("domain"), c.domain, str("user"), scope.owner);
  int imported = 0;
  for (imported_entry const& e : entries) {
    // Own copies: the cells outlive the posted text.
    str normalized = own_text(e.normalized);
    // An entry with the same normalized number in the same scope is updated, not doubled. Two
    // lines with one number therefore end as one row with the later line's names, though both
    // count as imported.
    int row = adrbook.find_triple(str("number"), normalized, str("domain"), c.domain, str("user"),
                                  scope.owner);
    if (row == 0) {
      row = adrbook.new_row(false);
      // Entries written before a failed new row stay, and the count below tells how many there
      // were.
      if (row == 0) break;
      adrbook.set(row, str("domain"), c.domain);
      adrbook.set(row, str("number"), normalized);
      if (!scope.domain) adrbook.set(row, str("user"), scope.owner);
    }
    adrbook.set(row, str("display_number"), own_text(e.number));
    adrbook.set(row, str("cmc"), own_text(e.cmc));
    adrbook.set(row, str("first"), own_text(e.first));
    adrbook.set(row, str("name"), own_text(e.last), true);
    // A speed dial without the "*" is ignored: "12" leaves the `speed` cell of an existing entry
    // as it was.
    if (e.speed.starts_with("*")) {
      str speed = own_text(e.speed);
      adrbook.set(row, str("speed"), speed, true);
      clear_duplicate_speed_dials(c.domain, row, speed);
    }
    imported++;
  }
  c.session.set_var("adrbook_imported", str(imported, 0));
  c.session.set_var("adrbook_skipped", str(skipped, 0));
}

// A personal entry only by its owner; a domain entry by domain administrators and above.
void action_adrbookdel(form_context& c) {
  // An empty owner marks a domain entry, which decides whose permission is needed.
  str owner = adrbook.get(c.row, str("user"));
  bool allowed = owner.is_empty() ? is_domain_admin_or_above(c.session)
                                  : form_session_account(c) != 0 &&
                                        owner == id_text(form_session_account(c));
  if (!allowed) {
    web_log(2, str_format("Address book: entry %d is not this session's to delete", c.row));
    c.session.set_var("adrbook_error", str("not_owner"));
    return;
  }
  adrbook.remove_row(c.row);
  c.session.set_var("adrbook_deleted", str("true"));
}

// ---- Messages, registrations, voicemail ---------------------------------------------------

// To each blank-separated name of `im_dest` in the sender's domain; "im_delivered" counts the
// phones reached. An oversized message or destination list sends nothing.
void action_sendim(form_context& c) {
  c.session.erase_var("im_error");
  // Set before the checks so that each early return reports no phone reached.
  c.session.set_var("im_delivered", str("0"));
  int sender = form_session_account(c);
  if (sender == 0) return;
  str body = form_field(c.fields, "im_msg");
  std::vector<str> names = split_to_list(form_field(c.fields, "im_dest"), ' ');
  if (body.length() > max_instant_message ||
      static_cast<int>(names.size()) > max_instant_destinations) {
    web_log(2, str_format("Web: instant message of %d bytes to %d names refused", body.length(),
                          static_cast<int>(names.size())));
    c.session.set_var("im_error", str("too_long"));
    return;
  }
  int domain = user_domain(sender);
  int total = 0;
  for (str const& name : names) {
    str trimmed = name.trim(str::lws);
    if (trimmed.is_empty()) continue;
    int receiver = find_user(domain, trimmed, false);
    // Names without an account in the domain are passed over; the message still goes to the
    // others.
    if (receiver == 0) continue;
    // One receiver can add more than 1: two receivers with two phones and one phone reached give
    // "3".
    total += send_instant_message(sender, receiver, body, str("text/plain"),
                                  str("IM") + random_text(8));
  }
  c.session.set_var("im_delivered", str(total, 0));
}

void action_clearreg(form_context& c) {
  clear_account_registrations(form_session_account(c));
  c.session.set_var("reg_cleared", str("true"));
}

// A voicemail message of the session account only.
void action_msgdel(form_context& c) {
  int account = form_session_account(c);
  // The row id comes with the request, so the owner is compared before anything is deleted.
  if (!messages.has_row(c.row) || messages.get(c.row, str("user")).to_int() != account) {
    web_log(2, str_format("Web: message %d is not of this session's account", c.row));
    return;
  }
  // Delete first: the waiting state sent to the account's phones must be worked out without this
  // message.
  delete_message(c.row);
  update_message_waiting(account);
  c.session.set_var("message_deleted", str("true"));
}

// ---- Conferences --------------------------------------------------------------------------

void action_addconf(form_context& c) {
  int account = form_session_account(c);
  // A conference needs an account to belong to. Room, date, times and addresses go on as posted,
  // for create_scheduled_conference to interpret.
  if (account == 0) return;
  create_scheduled_conference(id_text(account), form_field(c.fields, "room"),
                              form_field(c.fields, "date"), form_field(c.fields, "start"),
                              form_field(c.fields, "end"), form_field(c.fields, "name"),
                              form_field(c.fields, "emails"), form_field(c.fields, "record"));
}

// The booking named by the value, when the session account is its moderator.
bool is_moderator(form_context const& c) {
  int account = c.session.var("id").to_int();
  // Requiring an account above 0 keeps a session without one from matching a booking whose
  // moderator cell is empty or 0.
  return account > 0 && schedules.has_row(c.row) &&
         schedules.get(c.row, str("moderator")).to_int() == account;
}

void action_delete_conf(form_context& c) {
  if (!is_moderator(c)) {
    web_log(2, str("Cannot delete conference because ID does not match moderator ID"));
    return;
  }
  // The booking is deleted only after is_moderator has confirmed that the row exists and belongs
  // to the session account.
  delete_scheduled_conference(c.row);
  c.session.set_var("conf_deleted", str("true"));
}

// The moderator sends the invitations (again: to the addresses as the booking holds them now)
// and gets the calendar entry of the booking as a download.
void action_sched_conf(form_context& c) {
  if (!is_moderator(c)) {
    web_log(2, str("Cannot delete conference because ID does not match moderator ID"));
    return;
  }
  send_conference_request(c.row);
  str calendar = send_conference_invitation(c.row);
  // With no calendar entry there is nothing to download, and c.answered stays unset.
  if (calendar.is_empty()) return;
  c.request.send_ok(calendar, str("text/calendar;charset=\"utf-8\""), true);
  // Marks the request as answered by the download, so that no page has to follow.
  c.answered = true;
}

void action_load_conf(form_context& c) {
  if (!is_moderator(c)) return;
  // The path is built from the booking's own `mpin` cell, not from a posted value, which ties the
  // download to the row the moderator check was made for.
  str path = conference_recording_path(schedules.get(c.row, str("mpin")));
  // When the file cannot be sent, c.answered stays unset.
  if (c.request.send_file(path, str("audio/wav"))) c.answered = true;
}

// ---- Button lists -------------------------------------------------------------------------

// The shared key lists are the domain's: only its administrators make, copy and delete them.
bool may_change_shared_lists(form_context& c) {
  if (is_domain_admin_or_above(c.session)) return true;
  web_log(2, str("Web: only domain administrators change the shared key lists"));
  c.session.set_var("button_error", str("not_allowed"));
  return false;
}

void action_addbutton(form_context& c) {
  c.session.erase_var("button_error");
  if (!may_change_shared_lists(c)) return;
  str name = form_field(c.fields, "name").trim(str::lws);
  // The name is tested after trimming, so one of blanks alone counts as missing.
  if (name.is_empty() || name.length() > max_adrbook_field || has_control_byte(name)) {
    c.session.set_var("button_error", str("bad_name"));
    return;
  }
  int list = create_button_list(c.domain.to_int(), name);
  // Hands the new list's id to the page; a result of 0 leaves the variable as it was.
  if (list != 0) c.session.set_var("button_list", id_text(list));
}

void action_bd(form_context& c) {
  if (may_change_shared_lists(c)) delete_button_list(c.row);
}

// "Keys" becomes "Keys (Copy)", then "Keys (Copy 2)", "Keys (Copy 3)" ...
void action_bc(form_context& c) {
  if (!may_change_shared_lists(c)) return;
  str name = button_lists.get(c.row, str("name"));
  str copy = str_format("%s (%s)", name, str("Copy"));
  // The search is over the names of all lists, so a name counts as taken whichever domain's list
  // has it.
  for (int n = 2; button_lists.find(str("name"), copy) != 0; n++) {
    // Ends the search for a free name without making a copy.
    if (n > 100000) return;
    copy = str_format("%s (%s %d)", name, str("Copy"), n);
  }
  int list = copy_button_list(c.row, copy);
  if (list != 0) c.session.set_var("button_list", id_text(list));
}

// Both work on the session and the posted fields alone and need nothing else from the form
// context.
void action_savebutton(form_context& c) { save_button_profile(c.session, c.fields); }
void action_editbutton(form_context& c) { choose_button_profile(c.session, c.fields); }

// A key row field: "a" and a decimal integer, blanks or tabs around allowed.
bool key_row_number(str const& name, int& n) {
  if (name.length() < 2 || name[0] != 'a') return false;
  str rest = name.substr_from(1).trim(str(" \t"));
  // A minus sign is accepted because a form may number new rows below zero: "a12" gives 12 and
  // "a-3" gives -3, while "a", "a-" and "a1x" are not key rows.
  int32_t i = rest.length() > 0 && rest[0] == '-' ? 1 : 0;
  if (i >= rest.length()) return false;
  for (; i < rest.length(); i++)
    if (rest[i] < '0' || rest[i] > '9') return false;
  n = rest.to_int();
  return true;
}

// Builds the name from the parsed number, so for row 12 the prefix "b" reads the field "b12", even
// when the key field had blanks around its digits.
str posted(parameter_map const& fields, char const* prefix, int n) {
  auto it = fields.find(str_format("%S%d", prefix, n));
  return it == fields.end() ? str() : it->second;
}

}  // namespace

// Saves the keys of a personal or a shared button list. Key row n is posted as three fields: "a"
// and n for the number, "b" and n for the type, "c" and n for the parameter. The list is chosen
// and its domain checked first; then each row adds, changes or removes one key.
void save_button_profile(web_session& session, parameter_map const& fields) {
  session.erase_var("button_error");
  str domain_text = session.var("domain");
  int domain = domain_text.to_int();
  str mode = form_field(fields, "mode");
  // A plain user works on the personal list whatever "mode" says; other sessions reach it by
  // posting that mode.
  bool personal = session.access == web_session::access_user ||
                  (!mode.is_empty() && mode.equals_cstr("user"));
  int keys = 0;
  int ignored = 0;
  // Counted ahead of all writes, so an oversized form changes nothing.
  for (auto const& [name, value] : fields)
    if (key_row_number(name, ignored)) keys++;
  if (keys > max_profile_keys) {
    web_log(2, str_format("Web: button list form with %d keys refused", keys));
    session.set_var("button_error", str("too_many"));
    return;
  }
  int list = 0;
  if (personal) {
    int account = session.var("id").to_int();
    // The account must belong to the session's domain before a list is made for it.
    if (account <= 0 || users.get(account, str("domain")) != domain_text) return;
    // A personal list is recognized by its `user` cell and made at the first save.
    list = button_lists.find(str("user"), id_text(account));
    if (list == 0) {
      list = button_lists.new_row(false);
      if (list == 0) return;
      button_lists.set(list, str("domain"), domain_text);
      button_lists.set(list, str("user"), id_text(account), true);
    }
    // Saving personal keys also points the account at its own list, in place of a shared one it
    // may have used so far.
    set_extension_value(account, str("profile"), id_text(list));
  } else {
    // This id comes from the form, so the domain check below decides whether it may be used.
    list = form_field(fields, "button").to_int();
  }
  str list_domain = list > 0 && button_lists.has_row(list) ? button_lists.get(list, str("domain"))
                                                           : str();
  // A missing list reads as an empty domain. The first test is needed because an empty session
  // domain would otherwise equal it.
  if (domain_text.is_empty() || list_domain != domain_text) {
    web_log(2, str_format("Web: button list %d is not of this session's domain, not saved", list));
    session.set_var("button_error", str("other_domain"));
    return;
  }
  str name = form_field(fields, "name").trim(str::lws);
  if (name.length() > max_adrbook_field || has_control_byte(name)) {
    session.set_var("button_error", str("bad_name"));
    return;
  }
  // An empty name keeps the stored one.
  if (!name.is_empty()) button_lists.set(list, str("name"), name, true);
  str profile = id_text(list);
  for (auto const& [field, number] : fields) {
    int n = 0;
    if (!key_row_number(field, n)) continue;
    str type = posted(fields, "b", n);
    str parameter = posted(fields, "c", n);
    // The parameter is looked up as an account of the session's domain; the result goes to `user`,
    // beside the parameter's own text.
    str watched = id_text(find_user(domain, parameter, false));
    bool existing = n > 0 && buttons.has_row(n);
    // Decides between a new key and a change. When a user with personal list 7 posts key 31 of
    // shared list 4, the key is added to list 7 and key 31 stays as it is. On a shared list only
    // row 0 makes a new key.
    bool fresh = n == 0 || (personal && (!existing || buttons.get(n, str("profile")) != profile));
    if (fresh) {
      // A new row without a number is an unused line of the form.
      if (number.is_empty()) continue;
      int row = buttons.new_row(false);
      // Keys stored before this point stay, but "button_saved" is not set.
      if (row == 0) return;
      buttons.set(row, str("number"), number);
      buttons.set(row, str("type"), type);
      buttons.set(row, str("parameter"), parameter);
      buttons.set(row, str("user"), watched);
      buttons.set(row, str("line"), parameter);
      buttons.set(row, str("profile"), profile, true);
      continue;
    }
    // The key id comes from the form: without this test a row of another list could be changed or
    // removed.
    if (!existing || buttons.get(n, str("profile")) != profile) {
      web_log(5, str("Invalid button reference"));
      continue;
    }
    // Clearing the number of an existing key deletes the key.
    if (number.is_empty()) {
      buttons.remove_row(n);
      continue;
    }
    buttons.set(n, str("number"), number);
    buttons.set(n, str("type"), type);
    buttons.set(n, str("user"), watched);
    buttons.set(n, str("line"), parameter);
    buttons.set(n, str("parameter"), parameter, true);
  }
  session.set_var("button_saved", profile);
}

// Only a shared list of the account's domain, the account's own list, or none at all: a list id
// of another domain or another account's personal list would hand its keys to this phone.
void choose_button_profile(web_session& session, parameter_map const& fields) {
  session.erase_var("button_error");
  str domain_text = session.var("domain");
  int account = session.var("id").to_int();
  if (account <= 0 || domain_text.is_empty() || !users.has_row(account) ||
      user_domain(account) != domain_text.to_int())
    return;
  int personal = button_lists.find(str("user"), id_text(account));
  str choice = form_field(fields, "profile").trim(str::lws);
  int chosen = choice.to_int();
  // Choosing the personal list again must not reach the deletion below. The test for 0 matters:
  // without a personal list an empty choice gives 0 on both sides, and that case has to go on and
  // clear the account's profile.
  if (chosen == personal && personal != 0) return;
  if (chosen > 0) {
    // An empty `user` cell is what makes a list shared.
    bool shared = button_lists.has_row(chosen) &&
                  button_lists.get(chosen, str("domain")) == domain_text &&
                  button_lists.get(chosen, str("user")).is_empty();
    if (!shared) {
      web_log(2, str_format("Web: button list %s is not a shared list of the domain", choice));
      session.set_var("button_error", str("other_domain"));
      return;
    }
  } else if (!choice.is_empty() && choice != "0") {
    // Negative ids and text that reads as 0 end here; only an empty choice or "0" means no list.
    session.set_var("button_error", str("other_domain"));
    return;
  }
  // Deleted only once the choice has been accepted, so a refused one keeps the personal keys. The
  // profile is rewritten right after, so the account does not go on naming the deleted list.
  if (personal != 0) delete_button_list(personal);
  set_extension_value(account, str("profile"), chosen > 0 ? id_text(chosen) : str());
}


// Connects each form field name with its handler. A new handler is not reached by the form chain
// until it has an entry in this table.
void register_user_actions() {
  struct {
    char const* field;
    form_action action;
  } const actions[] = {
      {"searchadrbook", action_searchadrbook},
      {"addadrbook", action_addadrbook},
      {"loadadrbook", action_loadadrbook},
      {"adrbookdel", action_adrbookdel},
      {"sendim", action_sendim},
      {"clearreg", action_clearreg},
      {"msgdel", action_msgdel},
      {"addconf", action_addconf},
      {"delete_conf", action_delete_conf},
      {"sched_conf", action_sched_conf},
      {"load_conf", action_load_conf},
      {"addbutton", action_addbutton},
      {"bd", action_bd},
      {"bc", action_bc},
      {"savebutton", action_savebutton},
      {"editbutton", action_editbutton},
  };
  for (auto const& a : actions) (void)set_form_action(a.field, a.action);
}
