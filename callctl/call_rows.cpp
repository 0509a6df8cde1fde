/*
 * Finds call legs by key, creates their rows, and passes state changes on to the accounts
 * concerned. A leg starts idle in create_call_row, moves on through set_call_state, and may end in
 * reject_call. Legs are tied together only by text, a secondary's `reference` equalling its
 * primary's `id`, so whoever changes or removes a primary must see to its legs too. CO lines are
 * tied to a leg by row number instead. The three hooks may be null and are tested before each
 * call.
 */
#include "callctl/call_rows.h"

#include "bus/commands.h"
#include "core/setting_values.h"
#include "core/text.h"
#include "core/time_value.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

void (*account_state_notifier)(int account) = nullptr;
void (*tapi_call_state_sender)(int call_row, str const& tapi) = nullptr;
void (*call_usage_recorder)(str const& trunk, uint32_t value, int all_legs, int calls) = nullptr;

namespace {

char const hex_digits[] = "0123456789abcdef";
unsigned dialog_id_counter = 1;  // guarded by pbx_mutex; wraps

// Callers pass account cells unchecked: 0 stands for no account and ends here.
void notify_account(int account) {
  if (account != 0 && account_state_notifier != nullptr) account_state_notifier(account);
}

int row_number(int row, char const* column) { return calls.get_int(row, column); }

}  // namespace

str call_row_id(int row) { return calls.get(row, "id"); }

int find_call_row(str const& key) {
  // Without this an empty key would be searched for like a real one and could match a row whose
  // `id` is empty.
  if (key.is_empty()) return 0;
  return calls.find("id", key);
}

int find_call_by_callid(str const& column, str const& call_id) {
  str name(column);
  for (int row = calls.first_row(); row != 0; row = calls.next_row(row)) {
    str value = calls.get(row, name);
    // A value "ab12@pbx#77" is compared as "ab12@pbx"; one without "#" is compared whole.
    int hash = value.find_char('#');
    str bare = hash < 0 ? value : value.left(hash);
    if (bare == call_id) return row;
  }
  return 0;
}

// The link is followed once, not along a chain, so code that relinks legs must point each
// `reference` straight at the primary.
int primary_call_row(int row) {
  if (!calls.has_row(row)) return 0;
  str reference = calls.get(row, "reference");
  if (reference.is_empty()) return row;
  return calls.find("id", reference);
}

int other_call_row(int row) {
  if (!calls.has_row(row)) return 0;
  str reference = calls.get(row, "reference");
  if (!reference.is_empty()) return calls.find("id", reference);
  str id = call_row_id(row);
  // An empty `reference` marks a primary, so searching for an empty id would return some unrelated
  // primary as the other leg.
  if (id.is_empty()) return 0;
  return calls.find("reference", id);
}

str copy_call_column(int destination, int source, str const& column) {
  str value = calls.get(source, column);
  calls.set(destination, column, value, true, true);
  return value;
}

void copy_call_columns(int destination, int source, std::initializer_list<char const*> columns) {
  std::vector<std::pair<char const*, str>> values;
  values.reserve(columns.size());
  for (char const* column : columns) values.emplace_back(column, calls.get(source, column));
  calls.set_cells(destination, values);
}

bool same_call_domain(int a, int b) { return row_number(a, "domain") == row_number(b, "domain"); }

bool is_talking_state(str const& state) {
  return state == "connected" || state == "holding" || state == "onhold" || state == "park";
}

str call_language(int row) {
  if (row != 0) {
    str lang = calls.get(row, "lang");
    if (!lang.is_empty()) return lang;
    lang = domains.get(row_number(row, "domain"), "lang_audio");
    if (!lang.is_empty()) return lang;
  }
  str lang = get_setting(setting::language_audio);
  return lang.is_empty() ? str("en") : lang;
}

int count_calls() { return calls.count("reference", str()); }

str new_dialog_id() {
  str key;
  for (int i = 0; i < 7; i++) key += hex_digits[random_number() & 15];
  // The counter shifts the last digit: a random 9 with counter 10 gives 19, and 19 & 15 is 3. The
  // sum is unsigned, so it wraps without signed overflow.
  key += hex_digits[(static_cast<unsigned>(random_number()) + dialog_id_counter) & 15];
  dialog_id_counter++;
  key += "@pbx#";
  key += str(random_number(), 0);
  return key;
}

int create_call_row(str const& key, str const& from, str const& to, bool secure,
                    str const& reference) {
  ms_timestamp now = ms_timestamp::current();
  int row = calls.new_row(false);
  if (row == 0) return 0;
  // Built once with every cell, from the caller's values, then written and announced with the
  // start. The row is new: an empty value leaves its cell as it is, empty.
  static str const true_text("true"), idle_text("idle");
  str const start = now.to_text();
  auto column = [](char const* name) { return calls.column_index(name); };
  calls.set_numbered_cells(row, {{column("id"), key},
                                 {column("reference"), reference},
                                 {column("secure"), secure ? true_text : str::null},
                                 {column("from"), from},
                                 {column("to"), to},
                                 {column("start"), start},
                                 {column("state"), idle_text}});
  (void)calls.write_row(row, true);
  // Sampled after the row is written, so the new leg counts: one call with two legs reports 2 legs
  // and 1 call.
  if (call_usage_recorder != nullptr)
    call_usage_recorder(str(), uint32_t(now.to_seconds()), calls.size(), count_calls());
  return row;
}

void set_call_state(int row, str const& state) {
  if (!calls.has_row(row)) return;
  if (calls.get_equals(row, "state", state)) return;
  // Stored before the notification, so that whoever is told reads the new state.
  calls.set(row, "state", state, true, true);
  notify_call_state(row);
}

void notify_call_state(int row) {
  notify_account(row_number(row, "extension"));
  if (tapi_call_state_sender != nullptr && !calls.get_is_empty(row, "tapi"))
    tapi_call_state_sender(row, calls.get(row, "tapi"));
  int other = other_call_row(row);
  if (other != 0) notify_account(row_number(other, "extension"));
  notify_account(row_number(row, "ivr_user"));
  // Most systems have no co lines: no text is made for the look-ups then.
  bool const lines = colines.size() != 0;
  int line = lines ? colines.find("call", id_text(row)) : 0;
  if (line != 0) notify_co_line_account(line);
  str id = call_row_id(row);
  // An empty id would select the primaries, whose `reference` is empty, and notify strangers'
  // accounts.
  if (id.is_empty()) return;
  // Reaches a primary's further legs. The account of `other` was told above and is skipped, but
  // its CO line is still looked up here.
  for (int leg : calls.select("reference", id, no_limit, 0, false)) {
    // The called extensions show the state of the primary row: a ringing call is one they
    // may pick up, an answered one is busy.
    if (leg != other) notify_account(row_number(leg, "extension"));
    int leg_line = lines ? colines.find("call", id_text(leg)) : 0;
    if (leg_line != 0) notify_co_line_account(leg_line);
  }
}

void refuse_dialog(str const& key, int code, str const& reason) {
  ctrl_send_set_dialog_state(key, str(), false, false, str(), false, code, reason, str());
}

// Keeps its value until the next refusal, so blind_transfer clears it before routing and compares
// the key before using the code.
call_refusal last_call_refusal;

void reject_call(int row, int code, str const& reason) {
  // The key must be read while the row exists; after remove_row it would come back empty.
  last_call_refusal = {call_row_id(row), code, reason};
  refuse_dialog(call_row_id(row), code, reason);
  calls.remove_row(row);
  // Works after the removal because the line holds the row number, which does not need the row.
  release_call_co_line(row);
}

void notify_co_line_account(int line) {
  int account = users.find_pair(str("type"), str("colines"), str("id"), id_text(line));
  notify_account(account);
}

void assign_call_co_line(int line, int row) {
  // A line bound to a call keeps no earlier `user` or `ts`; the account is notified once all three
  // cells are set.
  colines.set(line, "user", str());
  colines.set(line, "ts", str());
  colines.set(line, "call", id_text(row));
  notify_co_line_account(line);
}

void release_call_co_line(int row) {
  if (colines.size() == 0) return;  // no text made for the look-up on a system without co lines
  int line = colines.find("call", id_text(row));
  if (line == 0) return;
  colines.set(line, "call", str());
  notify_co_line_account(line);
}
