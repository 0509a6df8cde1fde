// Key records: the state of programmable keys as phones receive it, in SIP MESSAGEs of type
// "application/x-buttons" with the Subject "buttons" from the account to itself. One record per
// key: "k=" and the key's number, one "letter=value" line per non-empty field of its state in
// the order c x i b n a l m s f d, each ended by CR LF, then an empty line. A body holds one
// record or several in ascending key row id.
//
// Only registrations whose `buttons` column is "true" (the REGISTER named the option "buttons")
// make the exchange send later key changes; each such registration causes one message, which
// reaches every live contact of the account.
//
// Control half only, with pbx_mutex held; the messages leave through the bus in posting order.
#pragma once

#include <set>

#include "core/str.h"
#include "presence/key_state.h"

// The record text of one state; CR and LF inside a value are dropped, so that no value adds a
// line of its own.
str key_record(str const& number, key_state const& state);
// The record of key `key` as the phone of `owner` (0: any owner) sees it.
str button_record(int key, int owner);
// The accounts whose phones show the key's list: the private list's account, else every
// extension whose `profile` names the list; ascending.
std::set<int> key_owners(int key);
// Sends the key's record to the marked registrations of its owners. Unforced sends skip keys
// that never change ("none", "speed").
void send_button_state(int key, bool forced);
// Sends the whole list of the registration's account (`fuser`), whole records in messages of
// at most key_records_room bytes.
void send_buttons_to_subscriber(int registration);
// The most bytes of key records in one MESSAGE: a long list goes out in several, each well
// inside one UDP datagram.
constexpr int key_records_room = 8192;
// Resends the account's "dnd", "login" and "redirect" keys and wakes its web waiters.
void refresh_account_buttons(int account);
