// The journal of connected calls ("calls.journal" in the working directory): each call that
// begins to talk leaves its call record as it stands then, and takes it back when its record is
// written. A crash (kill -9, a fault) leaves the records of the calls it cut in the file; the
// next start writes each of them as a call record with the outcome "restart" and the talk time
// counted up to the journal's last heartbeat, so no call goes unbilled.
//
// One slot of the journal per call (slot_journal): a put when the call connects and a release
// when its record is written, each a copy into a shared mapping, no system call.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <cstdint>
#include <vector>

#include "core/str.h"

// Opens the journal (start-up, before any call). False when it cannot (logged; calls then go
// on without it).
bool open_call_journal(str const& file_name = str("calls.journal"));
void close_call_journal();

// The primary row `row` begins its talking phase: its record values as they stand, with the
// start of that phase (wall ms). A row already journalled is journalled anew (a transfer that
// starts a new period).
void journal_call_connected(int row);
// The row's record was written (or the row ends without one): its entry goes.
void journal_call_ended(int row);
// Drops the entries of rows that no longer exist (a row removed without its record).
void journal_forget_gone_calls();
// Calls in the journal now.
int journalled_calls();

// The record of a cut call from its journal text and the last heartbeat (wall ms): the 25 values
// of write_cdr with the talk time up to the heartbeat and the outcome "restart". False when the
// text is no journal record.
[[nodiscard]] bool cut_call_record(str const& text, int64_t heartbeat_ms, std::vector<str>& values);

// Start-up: writes the record of every call the previous process left in the journal, through
// call_apps.write_cdr, and frees their slots. Returns how many were written. The extension
// numbers of the callers and callees of those calls are added to `extensions`.
int write_records_of_cut_calls(std::vector<int>* extensions = nullptr);
