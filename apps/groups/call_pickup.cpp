#include "apps/groups/call_pickup.h"

#include <cstdint>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

bool (*dialog_watch_permission)(int watched, int watcher) = nullptr;

namespace {

str cell(int row, char const* column) { return calls.get(row, str(column)); }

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
    if (cell(row, "ivr_state") != "waiting") continue;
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
    if (cell(primary, "type") != "attendant") continue;
    if (!is_attendant_ringing_state(cell(primary, "ivr_state"))) continue;
    return primary;
  }
  return 0;
}

bool is_candidate(int row, int call) { return row != 0 && row != call; }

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
      if (is_candidate(row, call) && cell(row, "ivr_state") != "connected") return row;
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
  // No groups of its own: the first waiting call of the domain. No permission applies here.
  std::set<int> rows = calls.select(str("domain"), id_text(user_domain(account)), no_limit, 0,
                                    false);
  rows.erase(call);
  for (int row : rows)
    if (cell(row, "type") == "hunt" && cell(row, "ivr_state") != "connected") return row;
  for (int row : rows)
    if (cell(row, "type") == "attendant" && is_attendant_ringing_state(cell(row, "ivr_state")))
      return row;
  std::set<int> acd;
  for (int row : rows)
    if (cell(row, "type") == "acd") acd.insert(row);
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

void groups_register() {
  call_apps.find_pickup_call = find_pickup_call;
  call_apps.find_group_pickup_call = find_group_pickup_call;
  call_apps.find_parked_call = find_parked_call;
}
