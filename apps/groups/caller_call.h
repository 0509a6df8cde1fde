// Calls the exchange places itself, starting with click-to-dial: the exchange first rings the
// user's own phones and, once one answers, connects that phone onward to the destination.
//
// Such a call begins as a call row of type "caller" without a SIP dialog of its own; its legs
// ring the user's registered devices (or, for an outside number, go out through the user's dial
// plan). The first leg to answer takes over the row's purpose data and becomes the call; the row
// it began with is deleted and the other legs are cancelled ("Call completed elsewhere").
//
// Purposes built so far ("ivr_state" of the row):
//   "c2d2"  the destination is dialled as soon as the user answers;
//   "c2d"   the user hears the click-to-dial prompt and key 1 dials the destination;
//   "camp"  the callback of a camp-on: the waiting party hears that the extension it waited
//           for is free; key 1 rings that extension for it (through the attendant, From and
//           To exchanged when "ivr_var6" is "true"), key 2 gives up;
//   "mwi"   a reminder of a new voicemail: the answering user hears that messages wait and
//           key 1 opens the account's mailbox as its owner;
//   "wakeup" a wake-up call: the user hears the time, key 1 rings again in five minutes;
//   "cb"    a callback: once answered (or at any key) the callback service asks the user for
//           the number to dial.
// Every leg rings for at most the call's seconds (the dialog timer "caller_ring"); then the
// call ends. After the answer the same seconds are the time to press a key.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Starts a click-to-dial call for `account`: its phones `user` (a name of the account's domain
// or an outside number) ring for 20 s of answering time, then `destination` is dialled. A
// non-empty `line` binds the placed legs to that TAPI line. Returns the call's `id`; when no leg
// could be placed the row has already ended (487 "Request Terminated") and the id names nothing.
str start_click_to_dial(int account, str const& user, str const& destination, str const& line);
// The click-to-dial of a TAPI MakeCall: the legs are bound to the line even when it is empty
// (a driver that names no line finds its call again with an empty line).
str start_tapi_click_to_dial(int account, str const& user, str const& destination,
                             str const& line);
// The same as start_click_to_dial, but the answering user hears the click-to-dial prompt and
// must press 1.
str start_click_to_dial_prompted(int account, str const& user, str const& destination,
                                 str const& line);

// Starts the camp-on callback of `account` (the extension that became free): `number` (the
// waiting party: an extension name or an outside number) rings with `from` and `to` as the row
// keeps them (the legs carry them reversed); `swap` exchanges them before the extension rings;
// `seconds` to press a key after the answer. When no leg can be placed the call ends with 487.
void start_camp_on(int account, str const& from, str const& to, str const& number, bool swap,
                   int seconds);
// A reminder call of `account` (caller identity `from`) to the cell phone `to` (name-addr),
// ringing `seconds` (0: 20 s).
void start_mwi_call(int account, str const& from, str const& to, int seconds);
// A wake-up call to the extension `account` (its name `name`), from the wake-up identity `to`.
void start_wakeup_call(int account, str const& from, str const& to, str const& name,
                       int seconds);
// A callback of the user `account` at `number` (outside number or extension) for the callback
// service account `service` (decimal id).
void start_callback_call(int account, str const& from, str const& to, str const& number,
                         str const& service, int seconds);

// Fills the caller entries of call_apps. Called once at start-up.
void register_caller_calls();
