#include "callctl/call_transfer.h"

#include "bus/commands.h"
#include "callctl/call_answer.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, str(column)); }
void put(int row, char const* column, str const& value) {
  calls.set(row, str(column), value, true, true);
}
void copy_columns(int target, int source, std::initializer_list<char const*> columns) {
  for (char const* c : columns) (void)copy_call_column(target, source, str(c));
}
void music_off(str const& key) { ctrl_send_set_moh_file(key, str(), 0, -512); }
void end_timing(int row) {
  if (row != 0 && calls.has_row(row)) set_call_phase(row, str());
}
void hang_up(int row) {
  if (row != 0) hangup_call(row, 487, str("Request Terminated"));
}
void refuse(char const* why, str const& key) {
  if (log_enabled(log_app, 4))
    log_message(log_app, 4, str_format("Refer: %s on %s", str(why), key));
}

// Re-points every leg of `from_key` to `to_key`.
void repoint_legs(str const& from_key, str const& to_key) {
  for (int leg : calls.select(str("reference"), from_key, no_limit, 0, false))
    if (calls.has_row(leg)) put(leg, "reference", to_key);
}

// A transfer target the exchange can route: a sip or sips URI with a user part.
bool is_routable_target(sip_uri const& u) {
  str scheme = u.scheme();
  return (scheme == "sip" || scheme == "sips") && !u.user().is_empty() && !u.raw_host().is_empty();
}

// Attended transfer: R's other party B takes the place of the replaced dialog X.
void attended_transfer(int r, int x) {
  int b = other_call_row(r);
  int y = other_call_row(x);
  if (y != 0 && b != 0 && x != y) {
    bool alerting = cell(x, "state") == "alerting";
    str x_key = call_row_id(x), b_key = call_row_id(b);
    if (alerting) {
      repoint_legs(x_key, b_key);
      ctrl_send_move_ivr(x_key, b_key);
    }
    end_timing(r);
    end_timing(x);
    str caller = cell(b, "from");
    str callee = cell(y, "to");
    take_over_call_row(x, b, !alerting);
    hang_up(r);
    int y_primary = primary_call_row(y);
    if (y_primary != 0) put(y_primary, "from", caller);
    str y_key = call_row_id(y);
    ctrl_send_set_dialog_cid(y_key, caller, callee, true);
    ctrl_send_reinvite(y_key, caller, callee);
    return;
  }
  for (int row : {r, b, y, x}) end_timing(row);
  if (b != 0) move_call_row(x, b);
  hang_up(r);
}

// Parks T on the orbit named after the domain's park code; false when it is no park request.
bool park_call(int t, sip_uri const& u, int ext) {
  int domain = cell(t, "domain").to_int();
  str code = domains.get(domain, str("code_park"));
  if (code.is_empty() || u.user().left(code.length()) != code) return false;
  str orbit = u.user().substr_from(code.length());
  int owner = orbit.is_empty() ? ext : find_user(domain, orbit);
  if (owner == 0) return false;
  if (log_enabled(log_app, 8))
    log_message(log_app, 8, str_format("Parking call on orbit %s", orbit));
  set_call_state(t, str("park"));
  change_call_owner(t, owner, str());
  ctrl_send_set_moh_file(call_row_id(t), domain_moh_source(domain), 65536, 4);
  return true;
}

void route_transferred(int caller, int t, sip_uri const& u) {
  if (call_router != nullptr) {
    call_router(caller, t, u.to_text(), str());
    return;
  }
  route_call(caller, t, u, str());
}

}  // namespace

void handle_refer(str const& key, str const& refer_to, str const&) {
  int r = find_call_row(key);
  if (r == 0) {
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1, str_format("Refer: Call %s not found", key));
    return;
  }
  sip_uri u;
  str target = refer_to.trim(str(" \t\r\n"));
  if (!target.is_empty() && target[target.length() - 1] == '>')
    u = name_addr(target).uri();
  else
    u.assign(target);
  str replaces = u.header(str("Replaces"));
  u.clear_headers();
  if (!is_routable_target(u)) {
    refuse("unusable Refer-To", key);
    return;
  }
  int domain = cell(r, "domain").to_int();
  if (!replaces.is_empty()) {
    str call_id = replaces.field(0, ';').trim(str(" \t\r\n"));
    // Only the dialog that the Call-ID and both tags name, in the referrer's own domain, may be
    // replaced: anything else would let a REFER take over a stranger's call.
    int x = find_replaced_call(replaces, domain);
    if (x == 0 && find_call_by_callid(str("id"), call_id) != 0) {
      refuse("Replaces names a call that is not the referrer's", key);
      return;
    }
    if (x == r) {
      refuse("Replaces names the referring dialog", key);
      return;
    }
    if (x != 0) {
      attended_transfer(r, x);
      return;
    }
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Replaces: Call-ID %s not found", call_id));
  }
  int t = calls.find(str("reference"), key);
  if (t == 0) t = find_call_row(cell(r, "reference"));
  if (t == 0) {
    if (log_enabled(log_app, 4)) log_message(log_app, 4, str("REFER without existing call"));
    return;
  }
  int ext = cell(r, "extension").to_int();
  int trunk = cell(r, "trunk").to_int();
  int charged = cell(t, "rc").to_int();
  // A trunk leg may only redirect when its trunk allows it and someone pays; ask before anything
  // is hung up, so a refused transfer keeps the call.
  if (ext == 0 && trunk != 0 && (trunks.get(trunk, str("redirect")) != "true" || charged == 0)) {
    if (log_enabled(log_app, 5))
      log_message(log_app, 5,
                  str_format("REFER without a valid extension is not accepted on trunk %d %d",
                             trunk, charged));
    return;
  }
  end_timing(r);
  end_timing(t);
  hang_up(r);
  if (!calls.has_row(t)) return;
  put(t, "reference", str());
  if (park_call(t, u, ext)) return;
  if (log_enabled(log_app, 5))
    log_message(log_app, 5, str_format("Redirecting call to %s", u.user()));
  if (ext != 0)
    route_transferred(ext, t, u);
  else if (trunk != 0)
    route_transferred(charged, t, u);
}

void take_over_call_row(int source, int target, bool answer) {
  str source_key = call_row_id(source), target_key = call_row_id(target);
  bool source_primary = cell(source, "reference").is_empty();
  (void)copy_call_column(target, source, str("reference"));
  str other;
  if (source_primary) {
    copy_columns(
        target, source,
        {"type", "ivr_state", "ivr_files", "ivr_var1", "ivr_var2", "ivr_var3", "ivr_var4",
         "ivr_var5", "ivr_var6", "lang", "diversion", "start", "dw", "dr", "dt", "hs", "dh"});
    int leg = calls.find(str("reference"), source_key);
    if (leg != 0) {
      other = call_row_id(leg);
      put(leg, "reference", target_key);
    }
  } else {
    other = cell(source, "reference");
  }
  copy_columns(target, source,
               {"ivr_user", "tap", "listener", "domain", "clip", "rec", "secure", "stat0", "stat1",
                "from", "to"});
  hang_up(source);
  if (!other.is_empty()) music_off(other);
  music_off(target_key);
  if (!other.is_empty()) connect_calls(other, target_key, answer, false);
  int primary = primary_call_row(target);
  if (primary != 0) set_call_state(primary, str("connected"));
}

void move_call_row(int source, int target) {
  str source_key = call_row_id(source), target_key = call_row_id(target);
  repoint_legs(source_key, target_key);
  ctrl_send_move_ivr(source_key, target_key);
  copy_columns(target, source, {"reference", "secure",   "to",       "type",       "ivr_state",
                                "ivr_files", "ivr_var1", "ivr_var2", "ivr_var3",   "ivr_var4",
                                "ivr_var5",  "ivr_var6", "lang",     "cdr_callid", "cdr_dest",
                                "cdrstat",   "state",    "ivr_user", "domain",     "dtmf"});
  hang_up(source);
}
