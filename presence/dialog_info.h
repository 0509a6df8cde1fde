// Dialog-info documents (RFC 4235, namespace "urn:ietf:params:xml:ns:dialog-info"): what a
// watcher sees of an account's calls, and the XML that carries it.
//
// collect_dialogs turns the account's calls into `dialog_entry` records (which calls appear, with
// which lamp word and direction, depends on the account's type); the text layer writes one entry
// as one <dialog> element and wraps the elements into a full-state document.
//
// Every attribute value and text of the output is XML-escaped (URIs may hold '&', Call-IDs '<'),
// and each element's `id` is its Call-ID, so that the dialogs of one document stay apart.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <vector>

#include "core/str.h"

// One visible call of an account. A new entry has call 0 and every text empty.
struct dialog_entry {
  int call = 0;    // call row shown; 0 for a service flag and an empty entry
  str lamp;        // "on", "off", "hold", "pickup", "park" or empty (no element for the last two)
  str direction;   // "initiator", "recipient" or empty
  str call_id;     // the Call-ID part of the row's `id`; "dummy" for a service flag
  str number;      // never filled
  str from, to;    // URI texts of the row's `from` and `to`
};

// The entries of the account, by its type: service flags one (by the flag's state), CO lines the
// line's call, agent groups their queued calls, extensions their calls (one per primary row)
// and the calls parked on them, any other account the calls it owns. In that order.
void collect_dialogs(std::vector<dialog_entry>& list, int account);
dialog_entry call_dialog(int call, int account);
dialog_entry co_line_dialog(int account);
dialog_entry service_flag_dialog(int account, str const& flag_state);
void dialog_entry_addresses(dialog_entry& entry, int call);

// The element of an entry: "on" confirmed, "hold" confirmed and not rendered, "park" the same,
// "pickup" early (that element alone ends with CR LF); empty for "off" and empty lamps.
str dialog_info_lamp_element(dialog_entry const& entry, int domain);
// One confirmed <dialog>; `state_word` "onhold" and "park" mark the targets not rendered.
// Recipients list the remote party (from) before the local one (to), initiators the reverse.
str dialog_info_dialog(str const& state_word, str const& call_id, str const& direction,
                       str const& from, str const& to);
// "<identity>U</identity><target uri="U"...>" for the URI of a name-addr or URI text.
str dialog_identity_target(str const& address, bool not_rendered);
// The full-state document of `version` for `entity` around the elements.
str dialog_info_document(int version, str const& entity, str const& elements);

// The state of a service flag ("true" when on), from the service flags. Filled at start-up.
// Null: every flag reads as off.
extern str (*dialog_service_flag_state)(int account);
