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
// The row ends without a record: its entry goes.
void journal_call_ended(int row);
// The row's record is handed to the record writer: its entry becomes the final record, kept
// until the writer has written it (journal_record_written). Returns the record's slot, -1 when
// the journal holds none (not open, full).
[[nodiscard]] int journal_call_record_handed_off(int row, std::vector<str> const& values);
// The record writer wrote the record of `slot` (-1: nothing to do).
void journal_record_written(int slot);
// Drops the entries of rows that no longer exist (a row removed without its record).
void journal_forget_gone_calls();
// Calls in the journal now.
int journalled_calls();

// The record of a journal text and the last heartbeat (wall ms): for a call that was cut, the 25
// values of write_cdr with the talk time up to the heartbeat and the outcome "restart"; for a
// record that waited for the writer, its values as they were. False when the text is no
// journal record.
[[nodiscard]] bool cut_call_record(str const& text, int64_t heartbeat_ms, std::vector<str>& values);

// Start-up: writes the record of every call the previous process left in the journal, through
// call_apps.write_cdr_kept (each slot is freed once its record is written) or write_cdr. Returns how many were written. The extension
// numbers of the callers and callees of those calls are added to `extensions`.
int write_records_of_cut_calls(std::vector<int>* extensions = nullptr);
