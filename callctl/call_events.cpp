/*
 * Finds the call row for a leg's id, then either acts on the report itself or passes it to the
 * application that owns the call. A report whose row is gone is logged and dropped. Keys and
 * playback ends go by the row's type through call_apps; a leg of no owning type is tried, through
 * its reference, as a leg of an attendant call. Entries of call_apps may be null, so each is
 * tested before it is called.
 */
#include "callctl/call_events.h"

#include "bus/commands.h"
#include "callctl/call_answer.h"
#include "callctl/call_applications.h"
#include "callctl/call_features.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }
void put(int row, char const* column, str const& value) {
  calls.set(row, column, value, true, true);
}

bool is_hold_direction(str const& state) {
  return state == "sendonly" || state == "recvonly" || state == "inactive";
}

// The hold time is kept on the primary row, where the closing phase and the call record read it,
// whichever side put the call on hold.
void count_hold_time(int primary, bool hold) {
  str since = cell(primary, "hs");
  ms_timestamp now = ms_timestamp::current();
  if (hold) {
    // A repeated hold, or one from the other side, must keep the first start, or the time already
    // spent on hold would be lost.
    if (since.is_empty()) put(primary, "hs", now.to_text());
    return;
  }
  if (since.is_empty()) return;
  // The span in milliseconds is added to what earlier holds left in "dh": with 4000 there, a hold
  // from 10000 to 17500 makes 11500. A negative span counts as zero, so the total never shrinks.
  int64_t held = int32_t(ms_timestamp::ms_since(now, ms_timestamp::from_text(since)));
  if (held < 0) held = 0;
  put(primary, "dh", str(int(cell(primary, "dh").to_int() + held), 0));
  // An empty start means that no hold is running; left in place, it would make the next resume
  // count the same span again.
  put(primary, "hs", str());
}

// One key as the server half reports it: a digit, "*", "#", "R" (flash, RFC 4733 event 16),
// "S" (event 31) or "F" (the fax tone). The letters A to D never come: the server half drops
// them. Anything else (an odd INFO Signal) is not a key.
bool is_key(str const& dtmf) {
  if (dtmf.length() != 1) return false;
  char c = dtmf[0];
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == 'R' || c == 'S' || c == 'F';
}

// The in-call recording codes of the domain: "*" restarts the collection, "#" clears it.
void collect_record_code(int row, str const& key, str const& dtmf) {
  // The keys so far stay in the row's "dtmf" column, because each arrives in its own report. With
  // a start code of "*1", the key * stores "*" and the key 1 makes "*1", which matches. A further
  // 2 makes "*12", which does not, and * starts afresh.
  str code;
  if (dtmf == "*") {
    code = dtmf;
    put(row, "dtmf", code);
  } else if (dtmf == "#") {
    put(row, "dtmf", str());
  } else {
    code = cell(row, "dtmf") + dtmf;
    put(row, "dtmf", code);
  }
  if (code.is_empty()) return;
  int domain = cell(row, "domain").to_int();
  str start = domains.get(domain, "record_start");
  str end = domains.get(domain, "record_end");
  if (!start.is_empty() && code == start) {
    if (log_enabled(log_media, 6)) log_message(log_media, 6, str("Turn recording on"));
    set_call_recording(key, str("on"));
  } else if (!end.is_empty() && code == end) {
    if (log_enabled(log_media, 6)) log_message(log_media, 6, str("Turn recording off"));
    set_call_recording(key, str("off"));
  }
}

// The attendant's primary row when `row` is a leg of an attendant call; 0 otherwise.
int attendant_primary(int row) {
  str reference = cell(row, "reference");
  if (reference.is_empty()) return 0;
  int primary = find_call_row(reference);
  return primary != 0 && calls.get_equals(primary, "type", "attendant") ? primary : 0;
}

using key_entry = void (*)(int, str const&);
using timer_entry = void (*)(int, str const&, str const&);
using end_entry = void (*)(int);

key_entry key_entry_of(str const& type) {
  auto const& a = call_apps;
  if (type == "mailbox") return a.mailbox_on_dtmf;
  if (type == "attendant") return a.attendant_on_dtmf;
  if (type == "hunt") return a.hunt_on_dtmf;
  if (type == "acd") return a.acd_on_dtmf;
  if (type == "starcode") return a.starcode_on_dtmf;
  if (type == "conference") return a.conference_on_dtmf;
  if (type == "srvflag") return a.srvflag_on_dtmf;
  if (type == "ivrnode") return a.ivrnode_on_dtmf;
  if (type == "extcall") return a.extcall_on_dtmf;
  if (type == "caller") return a.caller_on_dtmf;
  return nullptr;
}

// Null for starcode and srvflag, which have no timer entry here, as for any type not listed; the
// caller then drops the timer.
timer_entry timer_entry_of(str const& type) {
  auto const& a = call_apps;
  if (type == "attendant") return a.attendant_on_timeout;
  if (type == "hunt") return a.hunt_on_timeout;
  if (type == "extcall") return a.extcall_on_timeout;
  if (type == "acd") return a.acd_on_timeout;
  if (type == "mailbox") return a.mailbox_on_timeout;
  if (type == "caller") return a.caller_on_timeout;
  if (type == "ivrnode") return a.ivrnode_on_timeout;
  if (type == "conference") return a.conference_on_timeout;
  return nullptr;
}

end_entry end_entry_of(str const& type) {
  auto const& a = call_apps;
  if (type == "mailbox") return a.mailbox_on_playback_end;
  if (type == "attendant") return a.attendant_on_playback_end;
  if (type == "hunt") return a.hunt_on_playback_end;
  if (type == "acd") return a.acd_on_playback_end;
  if (type == "conference") return a.conference_on_playback_end;
  if (type == "starcode") return a.starcode_on_playback_end;
  if (type == "extcall") return a.extcall_on_playback_end;
  if (type == "srvflag") return a.srvflag_on_playback_end;
  if (type == "ivrnode") return a.ivrnode_on_playback_end;
  if (type == "caller") return a.caller_on_playback_end;
  return nullptr;
}

// Tells a call that belongs to an application from a plain leg even when the application's handler
// is null; its event is then dropped, not offered to an attendant. The names are the same ten as
// in key_entry_of and end_entry_of: a type added there but not here would never reach its handler.
bool is_owned_type(str const& type) {
  for (char const* t : {"mailbox", "attendant", "hunt", "acd", "starcode", "conference", "srvflag",
                        "ivrnode", "extcall", "caller"})
    if (type == t) return true;
  return false;
}

}  // namespace

void handle_dialog_hold(str const& key, str const& state) {
  int row = find_call_row(key);
  if (row == 0) {
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1, str_format("Hold: Call %s not found", key));
    return;
  }
  // Hold on trunk legs is the business of the two ends.
  if (!calls.get_is_empty(row, "trunk")) {
    if (log_enabled(log_app, 6)) log_message(log_app, 6, str("Call hold from trunk"));
    return;
  }
  int other = other_call_row(row);
  int primary = primary_call_row(row);
  if (other == 0 || primary == 0) return;
  bool hold = is_hold_direction(state);
  count_hold_time(primary, hold);
  // The state is told from the primary's side: "holding" when the primary leg asked for the hold,
  // "onhold" when the other leg did.
  set_call_state(primary, str(!hold ? "connected" : row == primary ? "holding" : "onhold"));
  str other_key = call_row_id(other);
  if (!hold) {
    connect_calls(other_key, key, true, false);
    return;
  }
  // The held party hears the domain's music.
  ctrl_send_set_moh_file(other_key, domain_moh_source(cell(row, "domain").to_int()), 65536, 4);
  ctrl_send_set_dialog_state(key, str(), false, false, str(), false, 200, str("Ok"), str());
  ctrl_send_set_dialog_state(other_key, str(), false, false, str(), false, 200, str("Ok"), str());
}

void handle_dialog_dtmf(str const& key, str const& dtmf) {
  int row = find_call_row(key);
  if (row == 0) {
    if (log_enabled(log_media, 1))
      log_message(log_media, 1, str_format("DTMF: Call %s not found", key));
    return;
  }
  if (!is_key(dtmf)) {
    if (log_enabled(log_media, 3))
      log_message(log_media, 3, str_format("DTMF: ignoring key \"%s\" on %s", dtmf, key));
    return;
  }
  str confirmation = cell(row, "consym");
  if (!confirmation.is_empty() && dtmf == confirmation) {
    if (log_enabled(log_sip, 8)) log_message(log_sip, 8, str("Connect by confirmation key"));
    // The confirmation key is used up before the response is handled, so a second press counts as
    // an ordinary key. The press becomes a 200 response for this leg and reaches neither the
    // recording codes nor an application.
    put(row, "consym", str());
    dialog_response r;
    r.call_id = key;
    r.code = 200;
    r.explanation = str("Ok");
    handle_dialog_response(r);
    return;
  }
  str type = cell(row, "type");
  if (log_enabled(log_media, 6)) log_message(log_media, 6, str_format("Received DTMF %s", dtmf));
  // Recordings are stored for an extension, so a leg without one has no codes to collect. A key
  // that completes a code still goes on to the owner below.
  if (cell(row, "extension").to_int() != 0) collect_record_code(row, key, dtmf);
  // The recording code may have ended nothing, but the row must still be there for the owner.
  if (!calls.has_row(row)) return;
  if (is_owned_type(type)) {
    key_entry entry = key_entry_of(type);
    if (entry != nullptr) entry(row, dtmf);
    return;
  }
  int attendant = attendant_primary(row);
  if (attendant != 0 && call_apps.attendant_on_called_party_dtmf != nullptr)
    call_apps.attendant_on_called_party_dtmf(attendant, key, dtmf);
}

void handle_dialog_timeout(str const& key, str const& name, str const& argument) {
  int row = find_call_row(key);
  if (row == 0) {
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1, str_format("Timeout: Call %s not found", key));
    return;
  }
  // Charging keeps itself going: update_call_charge takes the next period and arms "tocrg" again,
  // until the credit runs out or the call ends. Nothing is due upfront here, and the false marks a
  // later period, for which beeps are allowed.
  if (name == "tocrg") {
    (void)update_call_charge(row, key, str(), false);
    return;
  }
  if (name == "park_reminder") {
    if (calls.get_equals(row, "state", "park") && call_apps.park_reminder_timeout != nullptr)
      call_apps.park_reminder_timeout(row, argument.to_int());
    return;
  }
  // The ring timer of a leg placed by a call the exchange started: that call gives up.
  if (name == "caller_ring") {
    // The timer runs on the leg, but the handler needs the row of the call that placed it, which
    // the leg's reference names.
    int call = find_call_row(cell(row, "reference"));
    if (call != 0 && calls.get_equals(call, "type", "caller") &&
        call_apps.caller_on_timeout != nullptr)
      call_apps.caller_on_timeout(call, name, argument);
    return;
  }
  // Other timer names are passed on unread. Unlike a key, a timer on a leg without an owning type
  // is not offered to an attendant.
  timer_entry entry = timer_entry_of(cell(row, "type"));
  if (entry != nullptr) entry(row, name, argument);
}

void handle_dialog_eof(str const& key) {
  int row = find_call_row(key);
  if (row == 0) {
    if (log_enabled(log_sip, 8)) log_message(log_sip, 8, str_format("EOF: Call %s not found", key));
    return;
  }
  // Takes the same path as a key: the owning type first, otherwise the attendant whose leg this
  // is.
  str type = cell(row, "type");
  if (is_owned_type(type)) {
    end_entry entry = end_entry_of(type);
    if (entry != nullptr) entry(row);
    return;
  }
  int attendant = attendant_primary(row);
  if (attendant != 0 && call_apps.attendant_on_leg_playback_end != nullptr)
    call_apps.attendant_on_leg_playback_end(attendant, key);
}
