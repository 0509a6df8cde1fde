// The writer the calls hand their call records to: the files of a record (the cdr table's row
// file, and a line of the "file:" destination) are written by a thread of their own, so that a
// call's hang-up never waits for the disk and a slow disk holds up no call.
//
// A crash cannot lose what waits in the queue: call control keeps each record in the call
// journal (call_journal.h) until this writer has written its row file and released the
// journal's slot. At a stop, commit_tables writes whatever is still queued (the rows stay dirty
// until this writer marks them written).
//
// The queue has its own mutex (a leaf); the thread takes pbx_mutex only to mark rows written and
// release journal slots after each batch.
#pragma once

#include <cstdint>

#include "core/str.h"

// Queues the row file of cdr row `row` (its text as it is now), then releases `journal_slot`
// (-1: none) once it is written. Caller holds pbx_mutex. Without the writer thread (tests, a
// thread that could not start) the file is written here and now.
void queue_cdr_row_file(int row, int journal_slot);
// Queues a line for the file of the "file:" destination; written here and now without the
// thread. Caller holds pbx_mutex.
void queue_cdr_file_line(str const& file_name, str const& line);

// Waits (at most `ms`) until every queued record is written and its journal slot released, so
// that a stop leaves no record for the next start to write again. Called without pbx_mutex.
bool wait_for_cdr_writer(int ms);

// The thread body (system/worker_threads); returns never.
void* cdr_writer_entry(void*);
// Whether the thread serves the queue (false before it starts, and in tests without it).
[[nodiscard]] bool cdr_writer_running();
// Records waiting now, and written since start (statistics).
[[nodiscard]] int cdr_writer_waiting();
[[nodiscard]] int64_t cdr_writer_written();
// Batches the thread has written since start: under a steady stream of calls one batch takes
// the records of up to cdr_writer_gather_ms.
[[nodiscard]] int64_t cdr_writer_batches();
constexpr int cdr_writer_gather_ms = 50;
