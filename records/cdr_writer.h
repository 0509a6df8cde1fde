// Call detail records: the one record of a finished call period, kept in the cdr table for
// setting cdr_keep and handed to the record destinations.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <vector>

#include "core/str.h"

// The 25 values of a finished call in call control's order (call id, type, domain, language,
// from, to, start seconds, wait, ring, talk and hold milliseconds, from-extension, to-extension,
// owner, from-trunk, to-trunk, charged account, charged number, cost, two RTP statistics,
// outcome, client matter code, recordings, source). Drops up to 25 rows older than cdr_keep,
// refuses a record without start time, adds one cdr row (durations in whole seconds, rounded)
// while cdr_keep is above 0, and hands the record to send_cdr. Returns the new cdr row, 0 when
// none was added.
int write_cdr(std::vector<str> const& values);
// The same for a record the call journal keeps in `journal_slot` (-1: none): the slot is
// released once the record writer has written the row file (at once when no row is added).
int write_cdr_kept(std::vector<str> const& values, int journal_slot);

// The 23 delivered texts of the 25 values of write_cdr (durations in whole seconds).
std::vector<str> cdr_record_for_delivery(std::vector<str> const& values);

// Delivers one record of 23 texts to the domain's cdr_adr, else setting soap_cdr_adr: "sql:host[:port]"
// (INSERT statement queued for the SQL client, port 3306), "file:" (line appended to the file of
// setting cdr_file_name), "cdr:host[:port]" (stream line over TCP, port 12000), else a SOAP POST
// to the http or https URL. Never waits; failures are logged by the clients.
void send_cdr(std::vector<str> const& values);

// Seconds of a duration text such as setting cdr_keep: a number with an optional unit letter
// "s", "m", "h" or "d" (either case); a bare number is seconds. "" and "0" give 0 (no row is
// kept); text that is no duration is logged and gives 7 days.
int64_t parse_keep_duration(str const& text);

// Records handed to write_cdr since start, with and without talk time (SNMP objects 5 and 4,
// template command "callstat"). Guarded by pbx_mutex.
extern int32_t answered_call_count;
extern int32_t unanswered_call_count;

// Fills call control's entries for records (start-up).
void records_register();
