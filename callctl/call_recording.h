// The recording of a call by policy ("tape"): whether an answered party's account or its domain
// asks for it, and the file name made from the template in setting record_location.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Starts the policy recording of the call `row` (its primary row) for the party `account`,
// direction "i" (called) or "o" (calling), once per call: the account's `account_column` decides
// ("false" no, empty: the domain's `domain_column` must be "true", else yes). `remote` is the
// user part of the other party.
void start_call_recording(int row, int account, str const& direction, str const& account_column,
                          str const& domain_column, str const& remote);
// The same with the remote party read from the address in `peer_column` of the calls row
// `peer_row` (its URI's user part), read only when the recording starts; the direction and the
// columns are C text (literals: no text is made for them unless the recording starts).
void start_call_recording_with_peer(int row, int account, char const* direction,
                                    char const* account_column, char const* domain_column,
                                    int peer_row, char const* peer_column);

// The file name of a recording from the template's $-escapes: $r recordings folder, $i
// direction, $u account, $n remote party, $m domain, $d date, $t time, $c client matter code
// ("%cmc%" while none), $l call id, $$ a "$"; other escapes vanish. `local_time` is the time
// text "year month day hh:mm:ss weekday". Values from callers and phones are made safe for a
// file name; the result is empty when it would not lie inside the recordings folder.
str expand_recording_filename(str const& name_template, int account, str const& direction,
                              str const& remote, str const& local_time, str const& cmc,
                              str const& call_id);

// A value made safe as part of a file name: "/", "\" and control characters become "_", and so
// does a leading ".".
str safe_file_name_part(str const& value);

// True for a relative path inside "recordings/" without a ".." component: the files the
// exchange writes for calls and mailboxes, and the only ones it mails.
bool inside_recordings(str const& name);

// True when the domain offers the in-call recording codes (its record_start column is set):
// the connect step then has the extensions' keys analysed. pbx_mutex held.
bool domain_has_record_code(int domain);
