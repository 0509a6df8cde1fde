#include "callctl/call_timing.h"

#include "bus/commands.h"
#include "callctl/call_applications.h"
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
  str running = cell(row, "st");
  if (running == phase) return;
  // The cells of a phase change go into the row together, which is then rebuilt once.
  std::vector<std::pair<char const*, str>> changes;
  changes.reserve(6);
  char const* running_column = running == "dw"   ? "dw"
                               : running == "dr" ? "dr"
                               : running == "dt" ? "dt"
                                                 : nullptr;
  if (running_column != nullptr) {
    int64_t sum = cell(row, running_column).to_int() + elapsed_ms(now, cell(row, "ss"));
    changes.emplace_back(running_column, str(int(sum), 0));
  }
  str stamp = now.to_text();
  if (calls.get_is_empty(row, "start")) changes.emplace_back("start", stamp);
  changes.emplace_back("ss", stamp);
  changes.emplace_back("st", phase);
  if (phase.is_empty()) {
    str hold = cell(row, "hs");
    if (!hold.is_empty()) {
      changes.emplace_back("dh", str(int(cell(row, "dh").to_int() + elapsed_ms(now, hold)), 0));
      changes.emplace_back("hs", str());
    }
  }
  calls.set_cells(row, changes);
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
  if (call_apps.write_cdr != nullptr) call_apps.write_cdr(values);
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
  auto value = [](table_row const& r, int column) { return r.cell(column); };
  for (auto it = calls.rows.begin(); it != calls.rows.end() && it->first <= last_row;) {
    int const row = it->first;
    str const start = value(it->second, start_column);
    str const phase = value(it->second, phase_column);
    // A row that holds no time at all is dated from the first sweep that sees it.
    if (start.is_empty() && phase.is_empty()) {
      put(row, "ss", now.to_text());
      it = calls.rows.upper_bound(row);
      continue;
    }
    ms_timestamp started = ms_timestamp::from_text(start);
    ms_timestamp changed = ms_timestamp::from_text(phase);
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
  sweeping = false;
}
