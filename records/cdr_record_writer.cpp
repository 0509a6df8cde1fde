#include "records/cdr_record_writer.h"

#include <unistd.h>

#include <atomic>
#include <deque>

#include "callctl/call_journal.h"
#include "core/file.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "records/cdr_format.h"
#include "store/schema.h"

namespace {

struct cdr_job {
  int row = 0;           // a row file; 0 for a line of the file destination
  int journal_slot = -1;
  bool fresh = false;    // the row had no file yet when it was queued
  str path;
  str text;
};

// Guarded by queue_mutex (a leaf: taken with or without pbx_mutex, nothing taken under it).
// The thread outlives the static objects' destruction when a program ends by exit() (the
// daemon ends by _exit; a test program returns from main while the thread may be between two
// batches), so the queue's memory is never given back.
mutex queue_mutex;
std::deque<cdr_job>& queue = *new std::deque<cdr_job>;
semaphore queue_posted;
std::atomic<bool> writer_running{false};
std::atomic<int64_t> written{0};
// Jobs taken from the queue whose batch is not finished (journal slots not yet released).
std::atomic<int> in_flight{0};
// Batches written since start (statistics, tests).
std::atomic<int64_t> batches{0};

void enqueue(cdr_job job) {
  {
    mutex_guard hold(queue_mutex);
    queue.push_back(std::move(job));
  }
  queue_posted.post();
}

void write_job(cdr_job const& job) {
  bool ok = job.row == 0 ? append_cdr_file(job.path, job.text)
                         : (job.fresh && create_row_file(job.text, job.path)) ||
                               write_file(job.text, job.path, 0600, file_sync::none);
  if (!ok && log_enabled(log_app, 1))
    log_message(log_app, 1, str_format("CDR: Cannot write %s", job.path));
  if (job.row != 0) written.fetch_add(1);
}

// After a batch is on disk: its rows are clean (a commit need not write them again) and the
// journal lets go of their records.
void finish_batch(std::deque<cdr_job> const& batch) {
  mutex_guard hold(pbx_mutex);
  for (cdr_job const& job : batch) {
    if (job.row == 0) continue;
    auto it = cdr.rows.find(job.row);
    if (it != cdr.rows.end())
      it->second.dirty = it->second.fresh = false;
    else
      (void)cdr.write_row(job.row, false);  // removed meanwhile: its file goes too
    journal_record_written(job.journal_slot);
  }
}

}  // namespace

void queue_cdr_row_file(int row, int journal_slot) {
  if (!writer_running.load()) {
    (void)cdr.write_row(row, true);
    journal_record_written(journal_slot);
    written.fetch_add(1);
    return;
  }
  cdr_job job;
  job.row = row;
  job.journal_slot = journal_slot;
  auto it = cdr.rows.find(row);
  job.fresh = it != cdr.rows.end() && it->second.fresh;
  job.path = cdr.row_file_name(row);
  job.text = row_file_text(cdr, row);
  enqueue(std::move(job));
  // Listeners of the table hear of the row as a written one would tell them.
  if (cdr.change_callback != nullptr) cdr.change_callback(cdr, row);
}

void queue_cdr_file_line(str const& file_name, str const& line) {
  if (!writer_running.load()) {
    (void)append_cdr_file(file_name, line);
    return;
  }
  cdr_job job;
  job.path = file_name;
  job.text = line;
  enqueue(std::move(job));
}

void* cdr_writer_entry(void*) {
  writer_running.store(true);
  rtimestamp last_batch;
  for (;;) {
    bool const posted = queue_posted.wait_ms(60000) == wait_posted;
    // Under a steady stream of calls the records are gathered: a batch follows the last one
    // no sooner than cdr_writer_gather_ms after it, so the writer wakes, and takes pbx_mutex,
    // once per batch rather than once per call. A record after a quiet spell goes at once.
    rtimestamp since = rtimestamp::current() - last_batch;
    int64_t wait_ns = int64_t(cdr_writer_gather_ms) * 1000000 - since.value;
    if (!last_batch.is_zero() && wait_ns > 0) ::usleep(useconds_t(wait_ns / 1000));
    std::deque<cdr_job> batch;
    {
      mutex_guard hold(queue_mutex);
      batch.swap(queue);
      in_flight.store(int(batch.size()));
    }
    // Every record taken was posted right after it was queued: take the posts the wait did
    // not, so that none is left to wake the thread for a record already written. (A post may
    // still be on its way from a caller that has just let go of the queue.)
    for (size_t n = posted ? 1 : 0; n < batch.size(); n++)
      if (queue_posted.wait_ms(-1) != wait_posted) break;
    if (batch.empty()) continue;
    last_batch.now();
    batches.fetch_add(1);
    for (cdr_job const& job : batch) write_job(job);
    finish_batch(batch);
    batch.clear();  // the records' texts go before the batch counts as done
    in_flight.store(0);
  }
  return nullptr;
}

bool cdr_writer_running() { return writer_running.load(); }

int cdr_writer_waiting() {
  mutex_guard hold(queue_mutex);
  return int(queue.size());
}

int64_t cdr_writer_written() { return written.load(); }

int64_t cdr_writer_batches() { return batches.load(); }

bool wait_for_cdr_writer(int ms) {
  for (int waited = 0;; waited += 10) {
    if (cdr_writer_waiting() == 0 && in_flight.load() == 0) return true;
    if (waited >= ms) return false;
    ::usleep(10000);
  }
}
