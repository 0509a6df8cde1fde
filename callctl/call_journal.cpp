/*
 * Holds a copy of the call record of a connected row in a slot of a journal that outlives the
 * process. A connecting row puts a C1 text and row_slots remembers its slot; when the record goes
 * to the writer, that entry gives way to a W1 text whose slot number travels with the writer until
 * journal_record_written frees it. At the next start write_records_of_cut_calls takes the texts
 * left behind, cut_call_record turns them back into 25 values, and these go to the record hooks.
 * Rows that connect before open_call_journal has succeeded are not journalled.
 */
#include "callctl/call_journal.h"

#include <map>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/slot_journal.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "store/schema.h"

namespace {

// The journal and the slot of each journalled row; guarded by pbx_mutex.
slot_journal journal;
std::map<int, int> row_slots;

// A record: "C1", the start of the talking phase (wall ms), then the 25 values; tab-separated,
// each value with '%', tab, CR and LF written as %xx so that none can end a field.
char const record_mark[] = "C1";
// A final record handed to the writer: "W1", then the 25 values.
char const final_mark[] = "W1";
constexpr int record_slot_bytes = 2048;
constexpr int record_slots = 1024;

// Copies unescaped runs whole and writes the four special characters as two hex digits: for "50%"
// the run "50" is added, then "%25", and from ends at 3, the length, so nothing is left to add.
void append_escaped(str& out, str const& value) {
  char const* p = value.peek();
  int32_t const n = value.length();
  int32_t from = 0;
  for (int32_t i = 0; i < n; i++) {
    char const c = p[i];
    if (c != '%' && c != '\t' && c != '\r' && c != '\n') continue;
    if (i > from) out += value.view(from, i);
    static char const digits[] = "0123456789ABCDEF";
    unsigned char const b = static_cast<unsigned char>(c);
    char const escape[3] = {'%', digits[b >> 4], digits[b & 15]};
    out += str(escape, 3);
    from = i + 1;
  }
  // An escape sets from to at least 1, so 0 means that none was found and the value goes out in
  // one piece.
  if (from == 0) {
    out += value;
  } else if (from < n) {
    out += value.view(from, n);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes append_escaped in a single pass, so "%2509" becomes the text "%09" and not a tab. A '%'
// without two hex digits after it is kept as it stands.
str unescaped(str const& field) {
  if (!field.contains_char('%')) return field;
  str out;
  char const* p = field.peek();
  int32_t const n = field.length();
  for (int32_t i = 0; i < n; i++) {
    int hi = i + 2 < n && p[i] == '%' ? hex_digit(p[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit(p[i + 2]) : -1;
    if (lo < 0) {
      out += p[i];
      continue;
    }
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The fields of a tab-separated text.
std::vector<str> fields_of(str const& text) {
  // Empty fields count: n tabs give n + 1 fields, and an empty text gives one empty field.
  // cut_call_record relies on this for its field count.
  std::vector<str> fields;
  int32_t from = 0;
  for (;;) {
    int32_t const tab = text.find_char('\t', from);
    if (tab < 0) {
      fields.push_back(text.view(from, text.length()));
      return fields;
    }
    fields.push_back(text.view(from, tab));
    from = tab + 1;
  }
}

}  // namespace

bool open_call_journal(str const& file_name) {
  row_slots.clear();
  bool const opened = journal.open(file_name, record_slots, record_slot_bytes);
  if (opened) start_journal_heartbeat();
  return opened;
}

void close_call_journal() {
  journal.close();
  // With the map empty, a later journal_call_ended finds no row and so releases nothing in a
  // closed journal.
  row_slots.clear();
}

void journal_call_connected(int row) {
  if (!journal.is_open()) return;
  // Frees the slot of an earlier talking phase first; otherwise the assignment to row_slots below
  // would overwrite its number and nothing would release it.
  journal_call_ended(row);
  std::vector<str> const values = call_record_values(row);
  str text(record_mark);
  text += '\t';
  text += calls.get(row, "ss");
  for (str const& v : values) {
    text += '\t';
    append_escaped(text, v);
  }
  int const slot = journal.put(text);
  if (slot < 0) {
    if (log_enabled(log_general, 2))
      log_message(log_general, 2,
                  str_format("Journal: No room for call %d; a crash would lose its record", row));
    return;
  }
  row_slots[row] = slot;
}

void journal_call_ended(int row) {
  auto it = row_slots.find(row);
  if (it == row_slots.end()) return;
  journal.release(it->second);
  row_slots.erase(it);
}

void journal_forget_gone_calls() {
  for (auto it = row_slots.begin(); it != row_slots.end();) {
    if (calls.has_row(it->first)) {
      ++it;
      continue;
    }
    journal.release(it->second);
    it = row_slots.erase(it);
  }
}

int journal_call_record_handed_off(int row, std::vector<str> const& values) {
  // The C1 entry goes before the put, so even in a full journal the slot it held is free for the
  // W1 text. The new slot is not entered in row_slots: the caller owns it, and
  // journal_forget_gone_calls does not touch it.
  journal_call_ended(row);
  if (!journal.is_open()) return -1;
  str text(final_mark);
  text += '\t';  // no talk start: the values are final
  for (str const& v : values) {
    text += '\t';
    append_escaped(text, v);
  }
  return journal.put(text);
}

void journal_record_written(int slot) {
  if (slot >= 0) journal.release(slot);
}

// Counts talking rows; final records still waiting for the writer are not in the map.
int journalled_calls() { return int(row_slots.size()); }

bool cut_call_record(str const& text, int64_t heartbeat_ms, std::vector<str>& values) {
  std::vector<str> const fields = fields_of(text);
  bool const final_record = fields.size() == 27 && fields[0] == final_mark;
  // Both kinds have 27 fields: the mark, the talk start (empty in a W1 text) and 25 values. On a
  // mismatch the caller's values stay untouched.
  if (fields.size() != 27 || (fields[0] != record_mark && !final_record)) return false;
  values.clear();
  for (size_t i = 2; i < fields.size(); i++) values.push_back(own_text(unescaped(fields[i])));
  if (final_record) return true;
  // The talk time up to the last moment the previous process is known to have run, to the
  // second: the heartbeat is written once a second.
  int64_t const talking_since = int64_t(ms_timestamp::from_text(fields[1]).value);
  int64_t talked = heartbeat_ms > talking_since && talking_since > 0 ? heartbeat_ms - talking_since
                                                                      : 0;
  // Start 1000000 and heartbeat 1065432 give 65432 ms, cut to 65000. This is added to the talk
  // time already in value 9, so 12000 there becomes 77000.
  talked = talked / 1000 * 1000;
  values[9] = str(int(int64_t(values[9].to_int()) + talked), 0);
  values[21] = str("restart");
  return true;
}

int write_records_of_cut_calls(std::vector<int>* extensions) {
  int written = 0;
  for (slot_journal::left_record const& r : journal.left_records()) {
    std::vector<str> values;
    if (!cut_call_record(r.text, journal.left_heartbeat_ms(), values)) {
      if (log_enabled(log_general, 1))
        log_message(log_general, 1, str("Journal: A record of calls.journal cannot be read"),
                    r.text);
      continue;
    }
    if (log_enabled(log_general, 1))
      log_message(log_general, 1,
                  values[21] == "restart"
                      ? str_format("Call %s from %s to %s was cut by a restart; writing its record",
                                   values[0], values[4], values[5])
                      : str_format("Call %s from %s to %s: writing its record, which the last "
                                   "run did not get to",
                                   values[0], values[4], values[5]));
    // The slot stays until the record is on disk.
    if (call_apps.write_cdr_kept != nullptr) {
      call_apps.write_cdr_kept(values, r.slot);
    } else {
      // This hook takes no slot number, so nothing would report back later and the slot is
      // released here at once.
      if (call_apps.write_cdr != nullptr) call_apps.write_cdr(values);
      journal.release(r.slot);
    }
    if (extensions != nullptr) {
      // Values 11 and 12 hold the extension numbers; empty or zero ones are skipped, and a number
      // that occurs in several records is added several times.
      for (int i : {11, 12})
        if (values[size_t(i)].to_int() > 0) extensions->push_back(values[size_t(i)].to_int());
    }
    written++;
  }
  journal.forget_left();
  return written;
}
