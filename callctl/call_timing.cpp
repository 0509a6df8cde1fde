#include "callctl/call_timing.h"

#include <cstring>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_journal.h"
#include "callctl/call_rows.h"
#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/schema.h"

namespace {

bool sweeping = false;  // guarded by pbx_mutex: the sweep ends rows through the hang-up path

str cell(int row, char const* column) { return calls.get(row, column); }
void put(int row, char const* column, str const& value) {
  calls.set(row, column, value, true, true);
}

int64_t elapsed_ms(ms_timestamp now, str const& since) {
  // A 32-bit difference, as the durations are kept.
  return int32_t(ms_timestamp::ms_since(now, ms_timestamp::from_text(since)));
}

// Hands over the record of an expired timed call and tells the server half to end the dialog,
// then removes the row with its dump.
void expire_row(int row, str const& dump) {
  str id = call_row_id(row);
  if (calls.get_is_empty(row, "reference") && !calls.get_is_empty(row, "start")) {
    put(row, "cdrstat", str("expired"));
    if (!calls.get_is_empty(row, "st"))
      set_call_phase(row, str());
    else
      write_call_cdr(row);
  }
  refuse_dialog(id, 487, str("Request Terminated"));
  calls.remove_row(row);
  release_call_co_line(row);
  if (!write_file(dump, str_format("expired-%d.txt", row), 0600) &&
      log_enabled(log_general, 1))
    log_message(log_general, 1, str_format("Could not write expired-%d.txt", row));
}

}  // namespace

void set_call_phase(int row, str const& phase) {
  if (!calls.has_row(row) || !calls.get_is_empty(row, "reference")) return;
  ms_timestamp now = ms_timestamp::current();
  // The running phase is one of a few short names: it is compared in place.
  char const* running_bytes;
  int32_t running_length;
  calls.rows.find(row)->second.peek_cell(calls.column_index("st"), running_bytes, running_length);
  auto running_is = [running_bytes, running_length](char const* text, size_t length) {
    return size_t(running_length) == length &&
           (length == 0 || std::memcmp(running_bytes, text, length) == 0);
  };
  if (running_is(phase.peek(), size_t(phase.length()))) return;
  char const* running_column = running_is("dw", 2)   ? "dw"
                               : running_is("dr", 2) ? "dr"
                               : running_is("dt", 2) ? "dt"
                                                     : nullptr;
  // The cells of a phase change go into the row together, which is then rebuilt once, named
  // by their numbers in the table's column order.
  table_change changes[6];
  size_t n = 0;
  auto change = [&changes, &n](char const* name, str const& value) {
    int number = calls.column_index(name);
    if (number >= 0) changes[n++] = {number, &value};
  };
  str const stamp = now.to_text();
  str sum;
  if (running_column != nullptr)
    sum = str(int(calls.get_int(row, running_column) + elapsed_ms(now, cell(row, "ss"))), 0);
  if (calls.get_is_empty(row, "start")) change("start", stamp);
  change("ss", stamp);
  change("st", phase);
  if (running_column != nullptr) change(running_column, sum);
  str dh;
  if (phase.is_empty() && !calls.get_is_empty(row, "hs")) {
    dh = str(int(calls.get_int(row, "dh") + elapsed_ms(now, cell(row, "hs"))), 0);
    change("hs", str::null);
    change("dh", dh);
  }
  calls.set_cell_changes(row, std::span<table_change const>(changes, n));
  // A call that talks is journalled, so that a crash does not lose its record.
  if (phase.length() == 2 && phase[0] == 'd' && phase[1] == 't') journal_call_connected(row);
  if (!phase.is_empty()) return;
  if (calls.get_equals(row, "type", "acd") && call_apps.acd_on_call_update != nullptr)
    call_apps.acd_on_call_update(row);
  write_call_cdr(row);
}

std::vector<str> call_record_values(int row) {
  // The row's own cells in the record's order, in one walk of the row; the called side's
  // extension and trunk (12 and 15) follow.
  std::vector<str> v(25);
  calls.get_cells(row, {"id", "type", "domain", "lang", "from", "to", "start", "dw", "dr", "dt",
                        "dh", "extension", nullptr, "ivr_user", "trunk", nullptr, "rc", "rf",
                        "cost", "stat0", "stat1", "cdrstat", "cmc", "rec", "source"},
                  v.data());
  int other = other_call_row(row);
  if (other != 0) {
    str more[3];
    calls.get_cells(other, {"extension", "trunk", "rec"}, more);
    v[12] = std::move(more[0]);
    v[15] = std::move(more[1]);
    if (!v[23].is_empty() && !more[2].is_empty()) v[23] += ' ';
    v[23] += more[2];
  } else if (v[1] == "mailbox") {
    v[12] = v[13];
  }
  int point = v[6].find_char('.');
  if (point >= 0) v[6] = v[6].left(point);
  return v;
}

void write_call_cdr(int row) {
  std::vector<str> values = call_record_values(row);
  if (call_apps.write_cdr_kept != nullptr) {
    // The journal keeps the record until the writer has it on disk.
    call_apps.write_cdr_kept(values, journal_call_record_handed_off(row, values));
  } else {
    if (call_apps.write_cdr != nullptr) call_apps.write_cdr(values);
    journal_call_ended(row);
  }
  // The record holds the outcome and the start: both are cleared for the next period in one
  // change of the row (the record reads none of the call's cells).
  calls.set_numbered_cells(row, {{calls.column_index("start"), str::null},
                                 {calls.column_index("cdrstat"), str::null}});
  (void)calls.write_row(row, true);
}

str expired_call_dump(int row) {
  static char const* const lines[][2] = {
      {"Type", "type"},         {"From", "from"},           {"To", "to"},
      {"Diversion", "diversion"}, {"Extension", "extension"}, {"Trunk", "trunk"},
      {"Start", "start"},       {"Domain", "domain"},       {"Call-ID", "id"},
      {"IVR-State", "ivr_state"}, {"Loop", "loop"},         {"Reference", "reference"},
      {"State", "state"}};
  str dump;
  for (auto const& line : lines) dump += str_format("%S: %s\r\n", line[0], cell(row, line[1]));
  return dump;
}

void expire_calls() {
  if (sweeping) return;
  sweeping = true;
  ms_timestamp now = ms_timestamp::current();
  int max = get_setting(setting::max_call_duration).to_int();
  int64_t limit = max > 0 ? int64_t(max) + 600 : 28800;
  ms_timestamp cutoff = now;
  cutoff.add_seconds(-limit);
  // This runs after every hang-up over every row, so the rows are read in place, without a
  // copy of the id list or of a cell. Ending a row changes the table: the walk then finds its
  // place again after that row. Rows added meanwhile (above the last id of the start) wait
  // for the next sweep.
  int const start_column = calls.column_index(str("start"));
  int const phase_column = calls.column_index(str("ss"));
  int const last_row = calls.rows.empty() ? 0 : calls.rows.rbegin()->first;
  for (auto it = calls.rows.begin(); it != calls.rows.end() && it->first <= last_row;) {
    int const row = it->first;
    // The two times are read on the row's bytes, which stay as they are until the row changes.
    char const* start;
    char const* phase;
    int32_t start_length, phase_length;
    it->second.peek_cell(start_column, start, start_length);
    it->second.peek_cell(phase_column, phase, phase_length);
    // A row that holds no time at all is dated from the first sweep that sees it.
    if (start_length == 0 && phase_length == 0) {
      put(row, "ss", now.to_text());
      it = calls.rows.upper_bound(row);
      continue;
    }
    ms_timestamp started = ms_timestamp::from_bytes(start, start_length);
    ms_timestamp changed = ms_timestamp::from_bytes(phase, phase_length);
    if (!(cutoff > (changed > started ? changed : started))) {
      ++it;
      continue;
    }
    std::vector<int> legs;
    if (calls.get_is_empty(row, "reference")) {
      str id = call_row_id(row);
      for (int leg : calls.select(str("reference"), id, no_limit, 0, false)) legs.push_back(leg);
    }
    str dump = expired_call_dump(row);
    if (log_enabled(log_general, 0)) log_message(log_general, 0, str("Removing expired call"), dump);
    // The call goes before its legs, so that its record still names the other leg.
    expire_row(row, dump);
    for (int leg : legs) {
      if (!calls.has_row(leg)) continue;
      str leg_dump = expired_call_dump(leg);
      if (log_enabled(log_general, 0))
        log_message(log_general, 0, str("Removing expired call"), leg_dump);
      expire_row(leg, leg_dump);
    }
    it = calls.rows.upper_bound(row);
  }
  journal_forget_gone_calls();
  sweeping = false;
}
