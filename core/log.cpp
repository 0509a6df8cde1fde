#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

std::atomic<bool> log_up{false};
std::atomic<int32_t> log_threshold{0};
std::atomic<bool> log_categories[log_category_count] = {{true}};

mutex log_mutex;
std::deque<log_entry> log_entries;  // guarded by log_mutex

namespace {

// Guarded by log_mutex.
std::deque<log_entry> log_pending;
int32_t log_entries_limit = 100;
str log_file_template;
str log_last_text;
str log_last_extra;
int32_t log_repeat_count = 0;
int32_t log_repeat_level = 0;
int64_t log_dropped = 0;           // entries the writer never got; reported once it catches up
int64_t log_dropped_reported = 0;  // part of log_dropped already written to the file

std::atomic<bool> log_to_stderr{false};
std::atomic<int32_t> log_keep_days{3};
std::atomic<int32_t> log_entries_size{0};
std::atomic<int64_t> log_dropped_total{0};

// The writer's side. log_file_mutex guards the open file and its name; it is held while the
// writer formats and writes, so a slow disk never stalls the threads that log (they take only
// log_mutex). Order: log_file_mutex before log_mutex.
mutex log_file_mutex;
int log_file = -1;
str log_file_name;

// Never destroyed: the writer thread waits on it until the process ends, and destroying a
// condition variable with a waiter blocks the exit.
semaphore& log_writer_sema = *new semaphore;

// Queues one entry; log_mutex held.
void log_queue_entry(int32_t level, str const& text, str const& extra) {
  assert_locked(log_mutex, "log_queue_entry");
  log_entry entry;
  entry.level = level;
  entry.time.now();
  entry.text = text;
  entry.extra = extra;
  if (log_entries_limit != 0) log_entries.push_back(entry);
  while (log_entries_limit >= 0 && log_entries.size() > size_t(log_entries_limit))
    log_entries.pop_front();
  log_entries_size.store(int32_t(log_entries.size()), std::memory_order_relaxed);
  if (log_pending.size() >= size_t(log_pending_limit)) {
    log_dropped++;
    log_dropped_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool wake = log_pending.empty();
  log_pending.push_back(std::move(entry));
  // One post per batch: the writer takes everything that is pending when it wakes.
  if (wake) log_writer_sema.post();
}

// Appends `n` bytes to fd, retrying partial writes and interruptions.
bool write_all(int fd, char const* p, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= size_t(done);
  }
  return true;
}

// Moves the writer to the file of `name`; log_file_mutex held.
void switch_log_file(str const& name, str const& name_template, int64_t seconds) {
  assert_locked(log_file_mutex, "switch_log_file");
  if (!log_file_name.is_empty() && log_file_name != name) {
    if (log_file >= 0) close(log_file);
    log_file = -1;
    log_file_name = str();
    int32_t keep = log_keep_days.load(std::memory_order_relaxed);
    if (name_template.find(str("$")) >= 0 && keep >= 1) {
      str old = log_file_name_for(name_template, seconds - int64_t(keep) * 86400 + 3600);
      unlink(old.c_str());  // silent: old files may already be gone
    }
  }
  if (!name.is_empty() && log_file < 0) {
    str path = name;
    log_file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_file >= 0) log_file_name = name;
  }
}

// Local calendar stamp of a second, cached: localtime_r is costly and lines come in bursts.
str stamp_of(int64_t seconds) {
  static int64_t cached_second = -1;  // guarded by log_file_mutex (writer only)
  static str cached_stamp;
  if (seconds != cached_second) {
    cached_stamp = calendar_digits(local_calendar(seconds));
    cached_second = seconds;
  }
  return cached_stamp;
}

void append_line(str& out, log_entry const& entry) {
  char head[24];
  int n = snprintf(head, sizeof head, "[%d] ", int(entry.level));
  out.append_bytes(head, n);
  out += stamp_of(entry.time.to_seconds());
  out.append_bytes(": ", 2);
  out += entry.text;
  if (!entry.extra.is_empty()) {
    out.append_char('\n');
    out += entry.extra;
  }
  out.append_char('\n');
}

// Writes one batch of lines to the file of their day, and to standard error; log_file_mutex held.
void write_batch(std::deque<log_entry> const& batch, str const& name_template) {
  assert_locked(log_file_mutex, "write_batch");
  str lines;
  str lines_name;
  str name;
  int64_t name_second = -1;
  for (log_entry const& entry : batch) {
    // localtime_r is costly; entries of one second share their file name.
    if (entry.time.to_seconds() != name_second) {
      name_second = entry.time.to_seconds();
      name = log_file_name_for(name_template, name_second);
    }
    if (name != lines_name && !lines.is_empty()) {
      if (log_file >= 0) write_all(log_file, lines.data(), size_t(lines.length()));
      lines = str();
    }
    lines_name = name;
    if (name != log_file_name || log_file < 0)
      switch_log_file(name, name_template, entry.time.to_seconds());
    str line;
    append_line(line, entry);
    if (log_to_stderr.load(std::memory_order_relaxed))
      write_all(2, line.data(), size_t(line.length()));
    lines += line;
  }
  if (log_file >= 0 && !lines.is_empty()) write_all(log_file, lines.data(), size_t(lines.length()));
}

}  // namespace

void log_message(log_category, int level, str const& text, str const& extra) {
  mutex_guard lock(log_mutex);
  if (text == log_last_text && extra == log_last_extra) {
    log_repeat_count++;
    log_repeat_level = level;
    return;
  }
  log_last_text = text;
  log_last_extra = extra;
  if (log_repeat_count > 0) {
    char summary[64];
    int n = snprintf(summary, sizeof summary, "Last message repeated %d times",
                     int(log_repeat_count) + 1);
    log_queue_entry(log_repeat_level, str(summary, n), str());
    log_repeat_count = 0;
  }
  log_queue_entry(level, text, extra);
}

void set_log_up(bool up) { log_up.store(up, std::memory_order_relaxed); }

bool get_log_up() { return log_up.load(std::memory_order_relaxed); }

int32_t get_log_level() { return log_threshold.load(std::memory_order_relaxed); }

void set_log_level(int32_t level) { log_threshold.store(level, std::memory_order_relaxed); }

void set_log_category(int category, bool on) {
  if (category < 0 || category >= log_category_count) return;
  log_categories[category].store(on, std::memory_order_relaxed);
}

bool get_log_category(int category) {
  if (category < 0 || category >= log_category_count) return false;
  return log_categories[category].load(std::memory_order_relaxed);
}

void set_log_entries_limit(int32_t limit) {
  mutex_guard lock(log_mutex);
  log_entries_limit = limit;
}

int32_t get_log_entries_limit() {
  mutex_guard lock(log_mutex);
  return log_entries_limit;
}

void set_log_to_stderr(bool on) { log_to_stderr.store(on, std::memory_order_relaxed); }

void set_log_file_name(str const& name_template) {
  mutex_guard lock(log_mutex);
  log_file_template = name_template;
}

void set_log_keep(int32_t days) { log_keep_days.store(days, std::memory_order_relaxed); }
int32_t get_log_keep() { return log_keep_days.load(std::memory_order_relaxed); }

int32_t log_entries_count() { return log_entries_size.load(std::memory_order_relaxed); }

int32_t log_pending_count() {
  mutex_guard lock(log_mutex);
  return int32_t(log_pending.size());
}

int64_t log_dropped_count() { return log_dropped_total.load(std::memory_order_relaxed); }

void log_close() {
  {
    mutex_guard file_lock(log_file_mutex);
    if (log_file >= 0) close(log_file);
    log_file = -1;
  }
  mutex_guard lock(log_mutex);
  log_entries.clear();
  log_entries_size.store(0, std::memory_order_relaxed);
}

str log_format_line(int32_t level, str const& text, str const& extra, int64_t seconds) {
  char head[24];
  int n = snprintf(head, sizeof head, "[%d] ", int(level));
  str line(head, n);
  line += calendar_digits(local_calendar(seconds));
  line.append_bytes(": ", 2);
  line += text;
  if (!extra.is_empty()) {
    line.append_char('\n');
    line += extra;
  }
  return line;
}

str log_file_name_for(str const& name_template, int64_t seconds) {
  int dollar = name_template.find(str("$"));
  if (dollar < 0) return name_template;
  str name = name_template.left(dollar);
  name += calendar_date(local_calendar(seconds));
  name += name_template.substr_from(dollar + 1);
  return name;
}

void log_write_pending() {
  mutex_guard file_lock(log_file_mutex);
  std::deque<log_entry> batch;
  str name_template;
  int64_t dropped = 0;
  {
    mutex_guard lock(log_mutex);
    batch.swap(log_pending);
    name_template = log_file_template;
    dropped = log_dropped - log_dropped_reported;
    log_dropped_reported = log_dropped;
  }
  if (dropped > 0) {
    log_entry note;
    note.level = 0;
    note.time.now();
    char text[80];
    int n = snprintf(text, sizeof text, "Log: %lld lines were dropped, the writer fell behind",
                     (long long)dropped);
    note.text = str(text, n);
    batch.push_back(note);
  }
  if (!batch.empty()) write_batch(batch, name_template);
}

void log_writer_thread() {
  for (;;) {
    (void)log_writer_sema.wait_ms(60000);
    log_write_pending();
  }
}

void log_scheduler_precision() {
  if (!log_enabled(log_general, 8)) return;
  char text[64];
  int n =
      snprintf(text, sizeof text, "Scheduler precision is %d us", int(rtimestamp::cpu_offset_us));
  log_message(log_general, 8, str(text, n));
}

void log_tick(rtimestamp value) {
  if (!log_enabled(log_general, 5)) return;
  str text("tick: ");
  text += value.to_hex();
  log_message(log_general, 5, text);
}

// The system log client. We speak the local syslog datagram protocol ourselves so that the
// text is never a format string and tests can point it at a socket of their own.
namespace {

mutex syslog_mutex;  // guards the three below
char syslog_path[108] = "/dev/log";
int syslog_socket = -1;

// Opens and connects the socket; syslog_mutex held.
void syslog_connect() {
  assert_locked(syslog_mutex, "syslog_connect");
  if (syslog_socket >= 0) return;
  syslog_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (syslog_socket < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, syslog_path, sizeof address.sun_path - 1);
  if (connect(syslog_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(syslog_socket);
    syslog_socket = -1;
  }
}

}  // namespace

void syslog_open() {
  mutex_guard lock(syslog_mutex);
  syslog_connect();
}

void syslog_set_socket_path(char const* path) {
  mutex_guard lock(syslog_mutex);
  if (syslog_socket >= 0) close(syslog_socket);
  syslog_socket = -1;
  snprintf(syslog_path, sizeof syslog_path, "%s", path);
}

void syslog_write(str const& text) {
  // RFC 3164: "<PRI>Mmm dd hh:mm:ss TAG[pid]: text"; PRI 29 = daemon (3) * 8 + notice (5).
  static char const months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  calendar_time now = local_calendar(now_seconds());
  char head[64];
  int n = snprintf(head, sizeof head, "<29>%s %2d %02d:%02d:%02d PBX[%d]: ", months[now.month - 1],
                   now.day, now.hour, now.minute, now.second, int(getpid()));
  str message(head, n);
  message += text;
  mutex_guard lock(syslog_mutex);
  for (int attempt = 0; attempt < 2; attempt++) {
    syslog_connect();
    if (syslog_socket < 0) return;
    if (send(syslog_socket, message.data(), size_t(message.length()), MSG_NOSIGNAL) >= 0) return;
    // The daemon may have restarted: reconnect once.
    close(syslog_socket);
    syslog_socket = -1;
  }
}
