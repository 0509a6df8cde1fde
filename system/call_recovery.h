// The calls a process leaves behind when it ends without hanging them up: a crash, kill -9, a
// stop. Connected calls are journalled by call control (their records, calls.journal) and by
// the call ports (their dialogs, dialogs.journal); the next start writes the record of each cut
// call and ends each of its dialogs with a BYE, and the extensions' live call counts are
// recomputed from the calls that live (none at start, none left at a stop).
#pragma once

// Opens both journals; once per process (a configuration restore finds them open). Called from
// load_configuration before any thread runs.
void open_call_journals();
// After the worker threads started: writes the records of the calls the previous process left
// (takes pbx_mutex), waits (at most 5 s) for the SIP sockets, then sends a BYE on every dialog
// it left (takes srv_run_mutex). Called without either lock.
void recover_cut_calls();
// Writes 0 as `active_calls` of every extension that holds another count: no call outlives
// its process. Caller holds pbx_mutex (or no thread runs yet).
void reset_live_call_counts();
