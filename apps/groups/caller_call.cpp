#include "apps/groups/caller_call.h"

#include <climits>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

char const* const columns[7] = {"ivr_state", "ivr_var1", "ivr_var2", "ivr_var3",
                                "ivr_var4",  "ivr_var5", "ivr_var6"};

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

str cell(int row, char const* column) { return calls.get(row, str(column)); }

void end_row(int row) {
  calls.remove_row(row);
  release_call_co_line(row);
}

}  // namespace

caller_call::caller_call(str const& id) : call_id(id) {
  row = find_call_row(id);
  if (row == 0) {
    log_line(0, str_format("Caller: Cannot find call %s", id));
    return;
  }
  for (int i = 0; i < 7; i++) loaded[i] = cell(row, columns[i]);
  purpose = loaded[0];
  account = loaded[1].to_int();
  seconds = loaded[2].to_int();
  number = loaded[3];
  callback_user = loaded[4];
  destination = loaded[5];
  flag = loaded[6] == "true";
}

str caller_call::column_text(int i) const {
  switch (i) {
    case 0: return purpose;
    case 1: return str(account, 0);
    case 2: return str(seconds, 0);
    case 3: return number;
    case 4: return callback_user;
    case 5: return destination;
    default: return str(flag ? "true" : "false");
  }
}

caller_call::~caller_call() {
  if (row == 0 || !calls.has_row(row)) return;
  bool written = false;
  for (int i = 0; i < 7; i++) {
    str value = column_text(i);
    // An empty column reads as 0 or false: it stays empty until something is set.
    if (value == loaded[i] || (loaded[i].is_empty() && (value == "0" || value == "false")))
      continue;
    calls.set(row, str(columns[i]), value, false, true);
    written = true;
  }
  if (written && !calls.write_row(row, true))
    log_line(1, str_format("Caller: Cannot write call %s", call_id));
}

str caller_call::new_call(int account, str const& from, str const& to) {
  int domain = user_domain(account);
  str id = new_dialog_id();
  int r = create_call_row(id, from, to, false, str());
  calls.set(r, str("ivr_state"), str());
  calls.set(r, str("ivr_var1"), str(account, 0));
  calls.set(r, str("domain"), str(domain, 0));
  calls.set(r, str("cdr_callid"), id);
  calls.set(r, str("lang"), user_audio_language(account, domain));
  change_call_owner(r, 0, str("caller"));
  return id;
}

void caller_call::start_camp_on(str const& called, bool swap, int answer_seconds) {
  purpose = str("camp");
  seconds = answer_seconds;
  number = called;
  flag = swap;
  if (place_legs(str())) return;
  log_line(5, str_format("Caller: Cannot call %s", called));
  hangup_call(row, 487, str("Request Terminated"));
  row = 0;
}

bool caller_call::place_legs(str const& extra) {
  (void)extra;
  int domain = user_domain(account);
  int target = find_user(domain, number, false);
  if (target == 0) {
    if (call_apps.place_outbound_call == nullptr) return false;
    int leg = 0;
    return call_apps.place_outbound_call(leg, row, account, number, str(), INT_MIN) == 0 &&
           leg != 0;
  }
  std::set<int> contacts = live_registrations(target, str());
  if (contacts.empty() || !extension_has_free_line(target, false)) return false;
  str alert;
  if (call_apps.ring_tone_name != nullptr) alert = call_apps.ring_tone_name(str("internal"));
  std::set<int> legs = place_call(contacts, row, call_id, cell(row, "to"), cell(row, "from"), 0,
                                  target, false, alert, extension_value(account, str("picture")),
                                  true);
  return !legs.empty();
}

str caller_call::build_prompts() const {
  if (purpose == "camp") {
    str name = user_name(account);
    str spelled = call_apps.spell_digits != nullptr ? call_apps.spell_digits(name) : str();
    return str_format("$a/aa_extension.wav %s $a/aa_now_available.wav space50", spelled);
  }
  return str("space20");
}

void caller_call::on_answer(str const& leg_key) {
  int leg = find_call_row(leg_key);
  if (leg == 0) return;
  for (int other : calls.select(str("reference"), call_id, 1 << 30, 0, false))
    if (other != leg)
      ctrl_send_set_dialog_state(call_row_id(other), str(), false, false, str(), false, 1487,
                                 str("Request Terminated"), str());
  calls.set(leg, str("cdr_callid"), cell(primary_call_row(row), "cdr_callid"));
  calls.set(leg, str("reference"), str());
  for (int i = 1; i < 7; i++) calls.set(leg, str(columns[i]), column_text(i));
  calls.set(leg, str("ivr_state"), purpose);
  calls.set(leg, str("lang"), cell(row, "lang"), true);
  change_call_owner(leg, 0, str("caller"));
  // The other legs still name the old row; they end on their 487 and find no call.
  end_row(row);
  row = 0;
  ctrl_send_set_dialog_timeout(leg_key, str(seconds * 1000, 0), purpose, str());
  ctrl_send_set_dialog_state(leg_key, build_prompts(), true, purpose == "cb", str(), true, 200,
                             str("Ok"), str());
}

void caller_call::on_call_failure(int code, str const& leg_key) {
  (void)code;
  if (find_call_row(leg_key) == 0) return;
  if (calls.count(str("reference"), call_id) > 1) return;
  log_line(6, str("Caller: Called party rejected"));
  hangup_calls_by_reference(call_id);
  end_row(row);
  row = 0;
}

void caller_call::on_dtmf(str const& key) {
  if (key.length() != 1) {
    log_line(0, str_format("Caller: Received unknown DTMF %s", key));
    return;
  }
  ctrl_send_clear_dialog_timeout(call_id);
  if (purpose != "camp") return;
  if (key == "1") {
    change_call_owner(row, 0, str("attendant"));
    if (flag) {
      str from = cell(row, "from");
      calls.set(row, str("from"), cell(row, "to"));
      calls.set(row, str("to"), from, true);
    }
    int r = row;
    row = 0;
    if (call_apps.attendant_start != nullptr)
      call_apps.attendant_start(r, account, false);
    else
      hangup_call(r, 487, str("Request Terminated"));
  } else if (key == "2") {
    hangup_call(row, 487, str("Request Terminated"));
    row = 0;
  }
}

void caller_call::on_timeout() {
  log_line(6, str("Caller: No answer from called party, hanging up"));
  hangup_call(row, 487, str("Request Terminated"));
  row = 0;
}

namespace {

bool on_answer_entry(int call, dialog_response const& r) {
  caller_call c(call_row_id(call));
  c.on_answer(r.call_id);
  return false;
}

void on_failure_entry(int call, int code, dialog_response const& r, str const&) {
  caller_call c(call_row_id(call));
  c.on_call_failure(code, r.call_id);
}

void on_dtmf_entry(int call, str const& key) {
  caller_call c(call_row_id(call));
  c.on_dtmf(key);
}

void on_timeout_entry(int call, str const&, str const&) {
  caller_call c(call_row_id(call));
  c.on_timeout();
}

void start_camp_on_entry(int account, str const& from, str const& to, str const& number,
                         bool swap, int seconds) {
  caller_call c(caller_call::new_call(account, from, to));
  c.start_camp_on(number, swap, seconds);
}

}  // namespace

void caller_register() {
  call_apps.caller_on_answer = on_answer_entry;
  call_apps.caller_on_call_failure = on_failure_entry;
  call_apps.caller_on_dtmf = on_dtmf_entry;
  call_apps.caller_on_timeout = on_timeout_entry;
  call_apps.caller_start_camp_on = start_camp_on_entry;
}
