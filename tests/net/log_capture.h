// Test helper: turns logging on and tells whether a line was logged since the last `reset`.
// The logging switches it found are put back when it goes, so that a later test in the same
// program sees them as they were.
#pragma once

#include <string>

#include "core/log.h"

namespace net_test {

class log_capture {
public:
  log_capture()
      : was_up_(get_log_up()), was_level_(get_log_level()),
        was_entries_limit_(get_log_entries_limit()) {
    for (int c = 0; c < log_category_count; c++) was_category_[c] = get_log_category(c);
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(-1);
    reset();
  }
  ~log_capture() {
    set_log_up(was_up_);
    set_log_level(was_level_);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, was_category_[c]);
    set_log_entries_limit(was_entries_limit_);
  }
  log_capture(log_capture const&) = delete;
  log_capture& operator=(log_capture const&) = delete;
  // Forgets what was logged. The marker line breaks a run of identical lines, which the log
  // would otherwise collapse into a repeat count.
  void reset() {
    log_message(log_general, 0, str("test: log reset"));
    log_close();
  }
  // True when a kept entry begins with `prefix`.
  bool has(std::string const& prefix) const {
    bool found = false;
    log_mutex.lock();
    for (log_entry const& e : log_entries) {
      std::string text(e.text.data(), static_cast<size_t>(e.text.length()));
      if (text.compare(0, prefix.size(), prefix) == 0) found = true;
    }
    log_mutex.unlock();
    return found;
  }
  int level_of(std::string const& prefix) const {
    int level = -1;
    log_mutex.lock();
    for (log_entry const& e : log_entries) {
      std::string text(e.text.data(), static_cast<size_t>(e.text.length()));
      if (text.compare(0, prefix.size(), prefix) == 0) level = e.level;
    }
    log_mutex.unlock();
    return level;
  }

private:
  bool was_up_;
  int32_t was_level_;
  int32_t was_entries_limit_;
  bool was_category_[log_category_count];
};

}  // namespace net_test
