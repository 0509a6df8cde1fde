#include "apps/groups/hunt_call.h"

#include <climits>
#include <vector>

#include "apps/groups/caller_display.h"
#include "bus/commands.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

void notify_account(int account) {
  if (account_state_notifier != nullptr) account_state_notifier(account);
}

// Stage members beyond this many are still rung, but logged: a long list rings many phones.
int const usual_stage_size = 3;

}  // namespace

// ---- Small rules --------------------------------------------------------------------------------

bool hunt_member_available(int member) {
  int r = users.get(member, str("id")).to_int();
  if (r == 0) return true;
  return extensions.get(r, str("dnd")) != "true" && extensions.get(r, str("cfa")).is_empty();
}

str stage_duration_text(str const& text) {
  return text.is_number() ? text.trim(str(" \t")) : str("10");
}

// ---- The call object ----------------------------------------------------------------------------

hunt_call::hunt_call(str const& id) : call_id(id) {
  row = id.is_empty() ? 0 : calls.find(str("id"), id);
  if (row == 0) {
    app_log(0, str_format("Hunt: Cannot find call %s", id));
    return;
  }
  account = cell(row, "ivr_user").to_int();
  domain = account != 0 ? user_domain(account) : 0;
  state = loaded_state = cell(row, "ivr_state");
}

hunt_call::~hunt_call() {
  if (row == 0 || !calls.has_row(row) || state == loaded_state) return;
  calls.set(row, str("ivr_state"), state, false, true);
  if (!calls.write_row(row, true)) app_log(1, str_format("Hunt: Cannot write call %s", call_id));
}

str hunt_call::group_setting(char const* column) const {
  int r = account != 0 ? users.get(account, str("id")).to_int() : 0;
  return r != 0 ? hunts.get(r, column) : str();
}

void hunt_call::play_ringing(str const& list) {
  ctrl_send_set_dialog_state(call_id, list, true, false, str(), true, 183, str("Ringing"), str());
}

void hunt_call::end_call() {
  int r = row;
  row = 0;
  hangup_call(r, 487, str("Request Terminated"));
}

bool hunt_call::count_legs() const { return calls.count(str("reference"), call_id) > 0; }

void hunt_call::route_to(str const& destination) {
  int r = row;
  row = 0;
  route_call(account, r, make_sip_uri(destination, domain), cell(r, "to"));
}

bool hunt_call::night_service() {
  str flags = group_setting("flag"), nights = group_setting("night");
  for (int i = 0;; i++) {
    str flag = flags.word(i, str(" \t"));
    str night = nights.word(i, str(" \t"));
    if (flag.is_empty() || night.is_empty()) return false;
    str target = normalize_phone_number(domain, night);
    if (target.is_empty()) return false;
    if (!flag.equals_nocase_cstr("#t")) {
      int f = find_user(domain, flag, false);
      if (users.get(f, str("type")) != "srvflags") {
        app_log(3, str_format("Account %s is not a Service Flag", flag));
        continue;
      }
      if (call_apps.service_flag_state == nullptr || call_apps.service_flag_state(f) != "true")
        continue;
    }
    app_log(8, str("Hunt group: Night service"));
    route_to(target);
    return true;
  }
}

void hunt_call::start() {
  if (row == 0) return;
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  play_ringing(str("$m/noise.wav"));
  if (night_service()) return;
  state = str("stage0");
  next_stage();
}

void hunt_call::next_stage() {
  // Each pass either rings a stage that started legs, moves on or leaves: at most four passes.
  for (;;) {
    if (row == 0) return;
    if (count_redirection_loop(row)) {
      int r = row;
      row = 0;
      hangup_call(r, 482, str("Loop Detected"));
      return;
    }
    app_log(7, str_format("Hunt Group %s: Moving to next stage", user_name(account)));
    char const* members = nullptr;
    char const* previous = nullptr;
    char const* length = nullptr;
    char const* next = nullptr;
    if (state == "stage0") {
      members = "st1_ext", length = "st1_dur", next = "stage1";
    } else if (state == "stage1") {
      members = "st2_ext", previous = "st1_ext", length = "st2_dur", next = "stage2";
    } else if (state == "stage2") {
      members = "st3_ext", previous = "st2_ext", length = "st3_dur", next = "stage3";
    } else if (state == "stage3") {
      str target = normalize_phone_number(domain, group_setting("st4_ext").word(0, str(" \t")));
      if (target.is_empty()) {
        app_log(6, str("Hunt: Last stage, no destination"));
        end_call();
        return;
      }
      hangup_calls_by_reference(call_id);
      route_to(target);
      return;
    } else {
      app_log(6, str_format("Hunt: Unknown state %s", state));
      return;
    }
    ring_members(group_setting(members), previous ? group_setting(previous) : str(),
                 stage_duration_text(group_setting(length)), group_setting("melody"));
    state = str(next);
    if (count_legs()) return;
  }
}

int hunt_call::ring_extension(int member, str const& name, str const& from, str const& to,
                              bool secure, str const& alert_info) {
  if (!hunt_member_available(member) || !extension_has_free_line(member, false)) return 0;
  int started = 0;
  int target = call_apps.redirection_target != nullptr ? call_apps.redirection_target(member)
                                                       : member;
  std::set<int> contacts = live_registrations(target, str());
  if (!contacts.empty()) {
    std::set<int> legs = place_call(contacts, row, call_id, from, to, 0, member, secure,
                                    alert_info, str(), false);
    for (int leg : legs) calls.set(leg, str("party"), name);
    started += static_cast<int>(legs.size());
  }
  bool cells_allowed = extension_value(member, str("cell_hunt")) == "true" &&
                       (call_apps.cell_phone_allowed_now == nullptr ||
                        call_apps.cell_phone_allowed_now(member));
  if (!cells_allowed || call_apps.place_outbound_call == nullptr) return started;
  int cell_legs = 0;
  for (int c : cells.select(str("user"), str(member, 0), no_limit, 0, false)) {
    int leg = 0;
    if (call_apps.place_outbound_call(leg, row, account, cells.get(c, str("number")),
                                      extension_value(member, str("cell_conn")), INT_MIN) != 0 ||
        leg == 0)
      continue;
    calls.set(leg, str("extension"), str(member, 0));
    calls.set(leg, str("party"), name);
    cell_legs++;
  }
  if (cell_legs > 0) notify_account(member);
  return started + cell_legs;
}

int hunt_call::ring_outside(str const& name) {
  if (call_apps.place_outbound_call == nullptr) return 0;
  int leg = 0;
  if (call_apps.place_outbound_call(leg, row, account, name, str(), INT_MIN) != 0 || leg == 0)
    return 0;
  calls.set(leg, str("party"), name);
  return 1;
}

void hunt_call::ring_members(str const& members, str const& previous, str const& seconds,
                             str const& alert_info) {
  ctrl_send_clear_dialog_timeout(call_id);
  std::set<str> now = split_to_set(members, ' ');
  std::set<str> before = split_to_set(previous, ' ');
  std::set<str> fresh, left;
  for (str const& name : now)
    if (before.count(name) == 0) fresh.insert(name);
  for (str const& name : before)
    if (now.count(name) == 0) left.insert(name);
  for (int leg : calls.select(str("reference"), call_id, no_limit, 0, false))
    if (left.count(cell(leg, "party")) != 0) hangup_call(leg, 487, str("Request Terminated"));
  str group = user_name(account);
  if (static_cast<int>(fresh.size()) > usual_stage_size)
    app_log(3, str_format("Hunt group %s wants to add %d members", group,
                          static_cast<int>(fresh.size())));
  str from = caller_display_text(row, cell(row, "from"), group_setting("display"),
                                 group_setting("from_header"));
  str to = cell(row, "to");
  bool secure = calls.get_equals(row, "secure", "true");
  int started = 0;
  for (str const& name : fresh) {
    int member = find_user(domain, name, false);
    if (member != 0 && is_extension(member)) {
      started += ring_extension(member, name, from, to, secure, alert_info);
    } else if (member != 0) {
      app_log(5, str_format("Hunt Group: Account %s cannot be included in hunt group in domain %s",
                            name, domain_name(domain)));
    } else {
      started += ring_outside(name);
    }
    if (row == 0 || !calls.has_row(row)) return;
  }
  app_log(7, str_format("Hunt group %s started %d calls", group, started));
  if (seconds.is_number())
    ctrl_send_set_dialog_timeout_seconds(call_id, seconds.to_int(), str("next_hunt"));
}

void hunt_call::on_ringing() {
  if (row == 0) return;
  set_call_state(row, str("alerting"));
  play_ringing(str("$t/ringback.wav"));
  set_call_phase(row, str("dr"));
}

bool hunt_call::on_answer() {
  if (row == 0) return false;
  if (state == "connected") {
    app_log(3, str("Hunt: Call already connected"));
    return false;
  }
  ctrl_send_clear_dialog_timeout(call_id);
  state = str("connected");
  set_call_phase(row, str("dt"));
  return true;
}

void hunt_call::on_call_failure(int code, dialog_response const& r) {
  if (row == 0) return;
  int leg = find_call_row(r.call_id);
  if (leg == 0) return;
  int trunk = cell(leg, "trunk").to_int();
  if (trunk != 0 && call_apps.trunk_allows_failover != nullptr &&
      call_apps.place_outbound_call != nullptr && call_apps.trunk_allows_failover(trunk, code)) {
    int member = cell(leg, "extension").to_int();
    bool extension = member != 0 && is_extension(member);
    str confirmation = extension ? extension_value(member, str("cell_conn")) : str();
    int next = 0;
    str party = cell(leg, "party");
    if (call_apps.place_outbound_call(next, row, account, party, confirmation,
                                      cell(leg, "dp_prio").to_int()) == 0 &&
        next != 0) {
      if (extension) calls.set(next, str("extension"), str(member, 0));
      calls.set(next, str("party"), party);
      if (extension) notify_account(member);
      return;
    }
  }
  int legs = calls.count(str("reference"), call_id);
  app_log(6, str_format("Hunt member returns error code (%d members)", legs));
  if (legs > 1 || state == "connected") return;
  // The failed leg goes first, so that the next stage sees whether it started legs of its own.
  hangup_call(leg, 487, str("Request Terminated"));
  next_stage();
}

void hunt_call::on_timeout(str const& name) {
  if (row == 0) return;
  if (name == "next_hunt" && state != "connected") next_stage();
}

// ---- Entries --------------------------------------------------------------------------------

namespace {

void start_entry(int call) { hunt_call(call_row_id(call)).start(); }
void ringing_entry(int call, dialog_response const&) { hunt_call(call_row_id(call)).on_ringing(); }
bool answer_entry(int call, dialog_response const&) { return hunt_call(call_row_id(call)).on_answer(); }
void failure_entry(int call, int code, dialog_response const& r) {
  hunt_call(call_row_id(call)).on_call_failure(code, r);
}
void timeout_entry(int call, str const& name, str const&) {
  hunt_call(call_row_id(call)).on_timeout(name);
}
void ignore_key(int, str const&) {}
void ignore_end(int) {}

}  // namespace

void register_hunt_calls() {
  call_apps.hunt_start = start_entry;
  call_apps.hunt_on_ringing = ringing_entry;
  call_apps.hunt_on_answer = answer_entry;
  call_apps.hunt_on_call_failure = failure_entry;
  call_apps.hunt_on_timeout = timeout_entry;
  call_apps.hunt_on_dtmf = ignore_key;
  call_apps.hunt_on_playback_end = ignore_end;
}
