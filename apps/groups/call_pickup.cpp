#include "apps/groups/call_pickup.h"

#include <cstdint>
#include <iterator>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

bool (*dialog_watch_permission)(int watched, int watcher) = nullptr;

str const park_reminder_timer("park_reminder");

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

bool may_pick_up(int target, int account) {
  if (dialog_watch_permission != nullptr) return dialog_watch_permission(target, account);
  return target == account || users.get(target, str("dialog_subscribe")).is_empty();
}

// Of the agent-group calls among `rows`: one ringing an agent, else one about to, else the
// waiting call that started first (equal starts: the highest row id).
int pick_acd_call(std::set<int> const& rows) {
  for (char const* state : {"ringing", "next"})
    for (int row : rows)
      if (cell(row, "ivr_state") == state) return row;
  int best = 0;
  uint64_t best_start = 0;
  for (int row : rows) {
    if (!calls.get_equals(row, "ivr_state", "waiting")) continue;
    uint64_t start = cell(row, "start").to_unsigned();
    if (best == 0 || start <= best_start) {
      best = row;
      best_start = start;
    }
  }
  return best;
}

// A ringing call of the extension `target`: the primary of one of its ringing legs. A leg that
// is its own primary is the extension calling out, which offers nothing to pick up.
int ringing_extension_call(int target, int call) {
  for (int leg : calls.select(str("extension"), id_text(target), no_limit, 0, false)) {
    int primary = primary_call_row(leg);
    if (primary == 0 || primary == leg || primary == call) continue;
    if (!calls.get_equals(primary, "type", "attendant")) continue;
    if (!is_attendant_ringing_state(cell(primary, "ivr_state"))) continue;
    return primary;
  }
  return 0;
}

bool is_candidate(int row, int call) { return row != 0 && row != call; }

// May `account` take the domain call `row`? A group's call is watched through the group; a
// ringing extension call through any extension it rings, as a directed pickup of that extension
// would allow.
bool may_take_domain_call(int row, int account) {
  if (!calls.get_equals(row, "type", "attendant")) {
    int owner = cell(row, "ivr_user").to_int();
    return owner != 0 && may_pick_up(owner, account);
  }
  for (int leg : calls.select(str("reference"), cell(row, "id"), no_limit, 0, false)) {
    int extension = cell(leg, "extension").to_int();
    if (extension != 0 && may_pick_up(extension, account)) return true;
  }
  return false;
}

}  // namespace

bool is_attendant_ringing_state(str const& state) {
  return state == "noise" || state == "ringing" || state == "redirecting";
}

int find_pickup_call(int account, int call, str const& name) {
  int target = find_user(user_domain(account), name, false);
  if (target == 0) {
    log_line(7, str_format("Cannot perform directed pick up for account %s with type %s", name,
                           str()));
    return 0;
  }
  if (!may_pick_up(target, account)) {
    log_line(7, str_format("User %s has not permission to pick up a call from %s",
                           user_name(account), name));
    return 0;
  }
  str type = users.get(target, str("type"));
  str owner = id_text(target);
  if (type == "extensions") return ringing_extension_call(target, call);
  if (type == "hunts") {
    for (int row : calls.select(str("ivr_user"), owner, no_limit, 0, false))
      if (is_candidate(row, call) && !calls.get_equals(row, "ivr_state", "connected")) return row;
    return 0;
  }
  if (type == "acds") {
    std::set<int> rows = calls.select(str("ivr_user"), owner, no_limit, 0, false);
    rows.erase(call);
    return pick_acd_call(rows);
  }
  if (type == "ivrnodes") {
    int row = calls.find(str("ivr_user"), owner);
    return is_candidate(row, call) ? row : 0;
  }
  log_line(7, str_format("Cannot perform directed pick up for account %s with type %s", name,
                         type));
  return 0;
}

int find_group_pickup_call(int account, int call) {
  str list = extension_value(account, str("pickups")).trim(str(" \t\r\n"));
  if (!list.is_empty()) {
    for (int i = 0;; i++) {
      str item = list.word(i, str::lws);
      if (item.is_empty()) break;
      int found = find_pickup_call(account, call, item);
      if (found != 0) return found;
    }
    log_line(7, str("Undirected call pickup failed"));
    return 0;
  }
  // No groups of its own: the first waiting call of the domain that the user may watch. Skipping
  // the watch test here would let anybody take every call that `dialog_subscribe` keeps from a
  // directed pickup.
  std::set<int> rows = calls.select(str("domain"), id_text(user_domain(account)), no_limit, 0,
                                    false);
  rows.erase(call);
  for (auto it = rows.begin(); it != rows.end();)
    it = may_take_domain_call(*it, account) ? std::next(it) : rows.erase(it);
  for (int row : rows)
    if (calls.get_equals(row, "type", "hunt") && !calls.get_equals(row, "ivr_state", "connected"))
      return row;
  for (int row : rows)
    if (calls.get_equals(row, "type", "attendant") &&
        is_attendant_ringing_state(cell(row, "ivr_state")))
      return row;
  std::set<int> acd;
  for (int row : rows)
    if (calls.get_equals(row, "type", "acd")) acd.insert(row);
  int found = pick_acd_call(acd);
  if (found == 0) log_line(7, str("Undirected call pickup failed"));
  return found;
}

int find_parked_call(int account, int call, str const& orbit_name) {
  int domain = user_domain(account);
  str park("park");
  auto parked_on = [&](int orbit) {
    for (int row : calls.select_pair(str("state"), park, str("ivr_user"), id_text(orbit),
                                     no_limit, 0, false))
      if (row != call) return row;
    return 0;
  };
  if (!orbit_name.is_empty()) {
    int orbit = find_user(domain, orbit_name, false);
    if (orbit == 0) return 0;
    int row = parked_on(orbit);
    if (row != 0) return row;
    // A call that an IVR node account holds is fetched like a parked one.
    row = calls.find_pair(str("type"), str("ivrnode"), str("ivr_user"), id_text(orbit));
    return row != call ? row : 0;
  }
  str orbits = extension_value(account, str("orbits")).trim(str(" \t\r\n"));
  if (!orbits.is_empty()) {
    for (int i = 0;; i++) {
      str name = orbits.word(i, str::lws);
      if (name.is_empty()) return 0;
      int orbit = find_user(domain, name, false);
      if (orbit == 0 || !is_extension(orbit)) continue;
      int row = parked_on(orbit);
      if (row != 0) return row;
    }
  }
  int row = parked_on(account);
  if (row != 0) return row;
  for (int r : calls.select_pair(str("state"), park, str("domain"), id_text(domain), no_limit, 0,
                                 false))
    if (r != call) return r;
  return 0;
}

// ---- Call legs --------------------------------------------------------------------------------

int other_call_of_extension(int account, int leave_out) {
  int found = 0;
  for (int row : calls.select(str("extension"), id_text(account), no_limit, 0, false))
    if (row != leave_out) found = row;
  return found;
}

void split_call_by_extension(int account, int row, int& own, int& other) {
  own = other = 0;
  str reference = cell(row, "reference");
  int partner = !reference.is_empty() ? find_call_row(reference)
                                      : calls.find(str("reference"), cell(row, "id"));
  if (cell(row, "extension").to_int() == account && account != 0) {
    own = row;
    other = partner;
  } else if (partner != 0 && cell(partner, "extension").to_int() == account && account != 0) {
    own = partner;
    other = row;
  } else {
    log_line(5, str_format("Could not find a call that matches extension %s", user_name(account)));
  }
}

int partner_call_row(int row) {
  if (!calls.has_row(row)) return 0;
  str reference = cell(row, "reference");
  if (!reference.is_empty()) return find_call_row(reference);
  int first = 0;
  for (int leg : calls.select(str("reference"), cell(row, "id"), no_limit, 0, false)) {
    calls.set(leg, str("reference"), str(), true, true);
    if (first == 0) {
      // The two rows swap roles: the partner becomes the primary.
      first = leg;
      calls.set(row, str("reference"), cell(leg, "id"), true, true);
    } else {
      hangup_call(leg, 487, str("Request Terminated"));
    }
  }
  return first;
}

// ---- Park ---------------------------------------------------------------------------------------

namespace {

bool orbit_busy(int orbit) {
  return calls.find_pair(str("state"), str("park"), str("ivr_user"), id_text(orbit)) != 0;
}

// The orbit for a park without a name: the first free extension of the `orbits` list, or the
// account itself when the list is empty; 0 (logged) when every orbit of the list is busy.
int choose_orbit(int account) {
  str list = extension_value(account, str("orbits")).trim(str::lws);
  if (list.is_empty()) return account;
  int domain = user_domain(account);
  for (int i = 0;; i++) {
    str name = list.word(i, str::lws);
    if (name.is_empty()) break;
    int orbit = find_user(domain, name, false);
    if (orbit == 0 || !is_extension(orbit) || orbit_busy(orbit)) continue;
    return orbit;
  }
  log_line(5, str_format("The call of user %s cannot be parked as there was no free orbit "
                         "available in %s",
                         user_name(account), list));
  return 0;
}

}  // namespace

int park_call(int account, int starcode_row, str const& orbit_name) {
  int held = other_call_of_extension(account, starcode_row);
  if (held == 0) {
    log_line(5, str_format("Could not find call of user %s that should be parked",
                           user_name(account)));
    return 0;
  }
  int own = 0, other = 0;
  split_call_by_extension(account, held, own, other);
  if (own == 0 || other == 0) {
    log_line(5, str_format("The call of user %s cannot be parked", user_name(account)));
    return 0;
  }
  int orbit = 0;
  if (!orbit_name.is_empty()) {
    orbit = find_user(user_domain(account), orbit_name, false);
    if (orbit == 0) return 0;
    log_line(8, str_format("Parking call on orbit %s", orbit_name));
  } else {
    orbit = choose_orbit(account);
    if (orbit == 0) return 0;
  }
  hangup_call(own, 487, str("Request Terminated"));
  calls.set(other, str("reference"), str(), true, true);
  set_call_state(other, str("park"));
  change_call_owner(other, orbit, str());
  str seconds = domains.get(user_domain(account), str("park_reminder")).trim(str::lws);
  // A reminder beyond a day is no reminder the parker waits for; it also keeps the milliseconds
  // within an int.
  if (seconds.is_number() && seconds.to_int() > 0 && seconds.to_int() <= 86400)
    ctrl_send_set_dialog_timeout(cell(other, "id"), str(seconds.to_int() * 1000, 0),
                                 park_reminder_timer, id_text(account));
  if (account_state_notifier != nullptr) account_state_notifier(orbit);
  return orbit;
}

void park_reminder_timeout(int row, int parking_account) {
  if (!calls.has_row(row) || parking_account == 0) return;
  str id = cell(row, "id");
  bool reachable = call_apps.extension_reachable != nullptr
                       ? call_apps.extension_reachable(parking_account)
                       : is_extension(parking_account);
  if (reachable && call_apps.attendant_start != nullptr) {
    log_line(5, str_format("Park reminder for call %s", id));
    change_call_owner(row, 0, str("attendant"));
    call_apps.attendant_start(row, parking_account, false);
    return;
  }
  log_line(5, str_format("Park reminder for call %s failed, retry in 20 seconds", id));
  ctrl_send_set_dialog_timeout(id, str("20000"), park_reminder_timer, id_text(parking_account));
}

// ---- Intercept ----------------------------------------------------------------------------------

bool intercept_call(int target_row, int interceptor_row, str const& mode) {
  if (!calls.has_row(target_row) || !calls.has_row(interceptor_row)) return false;
  str t = cell(target_row, "id"), i = cell(interceptor_row, "id");
  std::set<int> legs = calls.select(str("reference"), t, no_limit, 0, false);
  if (legs.empty()) {
    int primary = find_call_row(cell(target_row, "reference"));
    if (primary != 0) legs.insert(primary);
  }
  legs.erase(interceptor_row);
  if (legs.size() != 1) {
    log_line(5, str_format("Cannot intercept call because there are %d other call legs",
                           int(legs.size())));
    return false;
  }
  str o = cell(*legs.begin(), "id");
  calls.set(interceptor_row, str("tap"), mode, true, true);
  str const dingdong("$m/dingdong.wav");
  if (mode == "barge") {
    ctrl_send_set_dialog_state(i, dingdong, false, false, str(), false, 200, str("Ok"), str());
    ctrl_send_set_playfile(t, dingdong, false, str());
    ctrl_send_set_playfile(o, dingdong, false, str());
    ctrl_send_change_rtp_dest(i, t);
    ctrl_send_change_rtp_dest(i, o);
    ctrl_send_change_rtp_dest(t, i);
    ctrl_send_change_rtp_dest(o, i);
  } else if (mode == "teach") {
    ctrl_send_set_dialog_state(i, str(), false, false, str(), false, 200, str("Ok"), str());
    ctrl_send_change_rtp_dest(i, t);
    ctrl_send_change_rtp_dest(t, i);
    ctrl_send_change_rtp_dest(o, i);
  } else {
    ctrl_send_set_dialog_state(i, str(), false, false, str(), true, 200, str("Ok"), str());
    ctrl_send_set_listener(t, i, str());
    calls.set(interceptor_row, str("listener"), t, true, true);
  }
  return true;
}

void groups_register() {
  call_apps.find_pickup_call = find_pickup_call;
  call_apps.find_group_pickup_call = find_group_pickup_call;
  call_apps.find_parked_call = find_parked_call;
  call_apps.park_reminder_timeout = park_reminder_timeout;
}
