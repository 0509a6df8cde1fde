// Call timing on the primary row of a call: the phases waiting ("dw"), ringing ("dr") and
// talking ("dt") with their summed milliseconds, the hold time, the hand-off of the finished
// period to the call record writer, and the sweep that ends call rows which have outlived the
// maximum call duration.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <vector>

#include "core/str.h"

// Switches the primary row to `phase`; the empty phase ends the timing (a running hold is
// counted up to now) and hands the call record over. Leg rows and a switch to the running phase
// change nothing.
void set_call_phase(int row, str const& phase);

// The 25 values of the row's call record, in the writer's order: call id, type, domain, language,
// from, to, start (whole seconds), wait, ring, talk and hold milliseconds, from-extension,
// to-extension, owner, from-trunk, to-trunk, charged account, charged number, cost, the two RTP
// statistics, outcome, client matter code, recordings, source. Then `cdrstat` and `start` are
// cleared.
std::vector<str> call_record_values(int row);
void write_call_cdr(int row);

// Ends the call rows that have outlived setting max_call_duration plus ten minutes (eight hours
// when it is 0), counted from the later of the row's `start` and its last phase change: each
// timed call hands over a record with the outcome "expired", every leg of an expired call is
// ended with it, the server half is told to end each dialog (487), and each row leaves its dump
// in "expired-<row id>.txt". Runs after every hang-up; a call inside the sweep does not sweep.
void expire_calls();

// The dump text of a row as the sweep writes it (CR LF after each line).
str expired_call_dump(int row);
