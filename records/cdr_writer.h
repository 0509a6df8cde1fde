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

// One record of 23 texts for the record destinations (file, TCP, SQL, SOAP). None exists yet:
// the record is logged (app category, level 7).
void send_cdr(std::vector<str> const& values);

// Seconds that cdr rows are kept: a number with an optional unit "d" (the default), "h", "m" or
// "s"; 0 keeps none.
int64_t cdr_keep_seconds(str const& setting);

// Fills call control's entries for records (start-up).
void records_register();
