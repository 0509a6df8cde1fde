// The process log. Every subsystem logs through one gate and one call:
//
//   if (log_enabled(log_sip, 4)) log_message(log_sip, 4, str_format("SIP: bad Via from %s",
//   str_arg(a)));
//
// A message that passes is collapsed with identical predecessors, stamped with the wall-clock
// time, kept in the bounded in-memory list `log_entries` (web status pages) and queued for the
// writer thread, which appends it to the daily log file and, when the process does not run as a
// daemon, to standard error. Administrator notices go to the system log via `syslog_write`.
//
// Categories are the enum log_category below; each has a switch that follows one global setting.
// Levels: lower is more important; a message passes when its level is at most the global level.
//
// The log sits below the settings: the settings side pushes its values in through the setters
// below at start-up and whenever a log setting changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/lock.h"
#include "core/str.h"
#include "core/time_value.h"

// The log categories. Every log call names one of these; a bare number does not convert.
enum log_category : int {
  log_general = 0,       // switched by setting log_event_general
  log_sip = 1,           // log_event_sip
  log_media = 2,         // log_event_media
  log_app = 3,           // log_event_app (call applications)
  log_email = 4,         // log_event_email
  log_web = 5,           // log_event_web
  log_register = 6,      // log_event_register (registrations)
  log_snmp = 7,          // log_event_snmp
  log_trunk = 8,         // log_event_trunk
  log_soap = 9,          // log_event_soap
  log_tftp = 10,         // log_event_tftp
  log_http_client = 11,  // the HTTP client; unnamed setting 22 at start-up, then log_event_web
  log_pstn = 12,         // log_event_pstn
  log_sql = 13,          // log_event_sql
};

int const log_category_count = 14;

// Gate state, written by start-up and settings changes, read without a lock by every thread.
extern std::atomic<bool> log_up;
extern std::atomic<int32_t> log_threshold;
extern std::atomic<bool> log_categories[log_category_count];

// True when a message of this category and level would be kept. Callers build the text only
// when it says yes. Any thread, no lock.
inline bool log_enabled(log_category category, int level) {
  if (!log_up.load(std::memory_order_relaxed)) return false;
  if (category >= 0 && category < log_category_count &&
      !log_categories[category].load(std::memory_order_relaxed))
    return false;
  return log_threshold.load(std::memory_order_relaxed) >= level;
}

// Keeps one message (any thread; takes log_mutex). It does not consult the gate. `text` is
// taken as it stands: a '%' in it is never read as a format. `extra` (a message body, a dump)
// is written on the lines after the text; empty when absent. Never call it with log_mutex held.
void log_message(log_category category, int level, str const& text, str const& extra = str());

struct log_entry {
  int32_t level = 0;
  ms_timestamp time;  // when it was queued
  str text;
  str extra;
};

// Guards the repeat state, log_entries, the pending list and the file name template.
// Lock order: log_file_mutex (inside the writer) before log_mutex; both before the string locks.
extern mutex log_mutex;
// The recent entries, oldest first; iterate only with log_mutex held.
extern std::deque<log_entry> log_entries;

// Switches, called by start-up and the settings side.
void set_log_up(bool up);
bool get_log_up();
int32_t get_log_level();
void set_log_level(int32_t level);
void set_log_category(int category, bool on);  // outside 0..13: ignored
bool get_log_category(int category);          // outside 0..13: false
void set_log_entries_limit(int32_t limit);     // negative: no limit
int32_t get_log_entries_limit();
void set_log_to_stderr(bool on);
void set_log_file_name(str const& name_template);  // first '$' stands for the local date
void set_log_keep(int32_t days);                   // daily files kept; below 1 keeps all
int32_t get_log_keep();

// Number of entries in log_entries (statistics; no lock).
int32_t log_entries_count();
// Entries waiting for the writer (statistics; takes log_mutex).
int32_t log_pending_count();
// Entries dropped because the writer fell behind (statistics; no lock).
int64_t log_dropped_count();
// Most entries waiting for the writer; beyond it new entries are counted and dropped from the
// file and standard error (they still reach log_entries).
int32_t const log_pending_limit = 20000;

// Closes the log file (the next entry reopens it) and empties log_entries: the administrator's
// "clearlog". Any thread.
void log_close();

// One log line as written: "[level] YYYYMMDDhhmmss: text", then a line feed and the extra when
// there is one. `seconds` is the entry's wall-clock time; the stamp is its local time.
str log_format_line(int32_t level, str const& text, str const& extra, int64_t seconds);
// The file name for a template at the local date of `seconds`: the first '$' becomes
// "YYYY-MM-DD"; a template without '$' is returned as it is.
str log_file_name_for(str const& name_template, int64_t seconds);

// Writes every pending entry to the log file and standard error, then returns. The writer
// thread calls it; tests may call it directly. Holds log_file_mutex while writing, log_mutex
// only while taking the pending entries.
void log_write_pending();
// Body of the writer thread: wakes on new entries or every 60 s and writes them. Never returns.
void log_writer_thread();

// Logs "Scheduler precision is %d us" (category 0, level 8).
void log_scheduler_precision();
// Logs "tick: <hex>" of a timestamp (category 0, level 5); a debugging aid.
void log_tick(rtimestamp value);

// System log: ident "PBX", with the process id, facility daemon, priority notice.
void syslog_open();
// Sends the text to the system log as it stands ('%' is not a format). Any thread.
void syslog_write(str const& text);
// Where syslog_write sends its datagrams; "/dev/log" unless changed (tests use their own socket).
void syslog_set_socket_path(char const* path);
