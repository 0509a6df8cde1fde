/*
 * Turns programmable keys into text records and sends them to the accounts whose phones show them.
 * A key's state is computed, written as one record and sent as an instant message.
 * send_button_state goes from one key to the owners of its list, send_buttons_to_subscriber from
 * one registration to the keys of its account's list. refresh_account_buttons picks the keys
 * without a fixed account and hands them to send_button_state.
 */
#include "presence/button_records.h"

#include "presence/button_lists.h"
#include "presence/presence_hooks.h"
#include "presence/received_messages.h"
#include "presence/registration_lookup.h"
#include "store/account_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

// Values come from administrators, users and callers (a label, a caller's user part): a line
// break inside one would add fields of its own, so CR and LF are dropped.
void append_value(str& out, str const& value) {
  if (!value.contains_char('\r') && !value.contains_char('\n')) {
    out += value;
    return;
  }
  for (int i = 0; i < value.length(); i++)
    if (value[i] != '\r' && value[i] != '\n') out += char(value[i]);
}

void append_line(str& out, char letter, str const& value) {
  if (value.is_empty()) return;
  out += letter;
  out += '=';
  append_value(out, value);
  out += "\r\n";
}

void send_record(int owner, str const& body) {
  (void)send_instant_message(owner, owner, body, str("application/x-buttons"), str("buttons"));
}

}  // namespace

// The k line is written even for an empty number, the other fields only when they have a value.
// The empty line at the end closes the record, so several can stand one after another in a body.
// Number 3 with lamp "on" and nothing else gives k=3, c=on and an empty line.
str key_record(str const& number, key_state const& s) {
  str out("k=");
  append_value(out, number);
  out += "\r\n";
  append_line(out, 'c', s.lamp);
  append_line(out, 'x', s.kind);
  append_line(out, 'i', s.party);
  append_line(out, 'b', s.direction);
  append_line(out, 'n', s.number);
  append_line(out, 'a', s.action);
  append_line(out, 'l', s.label);
  append_line(out, 'm', s.messages);
  append_line(out, 's', s.status);
  append_line(out, 'f', s.forward);
  append_line(out, 'd', s.display);
  out += "\r\n";
  return out;
}

str button_record(int key, int owner) {
  key_state state;
  compute_key_state(key, owner, state);
  return key_record(buttons.get(key, "number"), state);
}

std::set<int> key_owners(int key) {
  std::set<int> owners;
  str list = buttons.get(key, "profile");
  if (list.is_empty()) return owners;
  // A private list has just its one owner; only a shared list needs the walk over the extensions.
  int own = button_lists.get(list.to_int(), str("user")).to_int();
  if (own != 0) {
    owners.insert(own);
    return owners;
  }
  for (int row = extensions.first_row(); row != 0; row = extensions.next_row(row)) {
    if (extensions.get(row, "profile") != list) continue;
    // The loop runs over extension rows, but owners are accounts: the users row of type extensions
    // with this id gives the account.
    int account = users.find_pair(str("type"), str("extensions"), str("id"), id_text(row));
    if (account != 0) owners.insert(account);
  }
  return owners;
}

void send_button_state(int key, bool forced) {
  str type = buttons.get(key, "type");
  if (!forced && key_without_state(type)) return;
  if (buttons.get_is_empty(key, "profile")) return;
  // "intercom" keys take their number from the owner's domain, so they are built per owner too.
  bool per_owner = key_shows_account_state(type) || type == "intercom";
  str common;
  bool built = false;
  for (int owner : key_owners(key)) {
    str own;
    bool own_built = false;
    for (int reg : find_registrations(owner, str())) {
      if (!registrations.get_equals(reg, "buttons", "true")) continue;
      // A record is built only once a registration that takes buttons turns up: one per owner for
      // per-owner keys, otherwise one for the whole call, computed with owner 0.
      if (per_owner && !own_built) own = button_record(key, owner);
      if (!per_owner && !built) common = button_record(key, 0);
      own_built = built = true;
      send_record(owner, per_owner ? own : common);
    }
  }
}

void send_buttons_to_subscriber(int registration) {
  int account = registrations.get_int(registration, "fuser");
  int list = button_list_of_account(account);
  if (list == 0) return;
  str body;
  for (int key : buttons.select(str("profile"), id_text(list), no_limit, 0, false)) {
    str record = button_record(key, account);
    // Records are never split: the body goes out before one that would overflow it. If the room
    // were 1000, records of 400, 400 and 300 would leave as 800 and 300. A record larger than the
    // room still goes, in a body of its own.
    if (!body.is_empty() && body.length() + record.length() > key_records_room) {
      send_record(account, body);
      body.clear();
    }
    body += record;
  }
  if (!body.is_empty()) send_record(account, body);
}

void refresh_account_buttons(int account) {
  int list = button_list_of_account(account);
  if (list == 0) return;
  for (int key : buttons.select_pair(str("profile"), id_text(list), str("user"), str("0"),
                                     no_limit, 0, false))
    if (key_shows_account_state(buttons.get(key, "type"))) send_button_state(key, false);
  if (account_state_waiters_waker != nullptr) account_state_waiters_waker(account);
}
