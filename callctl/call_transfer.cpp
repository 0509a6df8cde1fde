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
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }
void put(int row, char const* column, str const& value) {
  calls.set(row, column, value, true, true);
}
void copy_columns(int target, int source, std::initializer_list<char const*> columns) {
  copy_call_columns(target, source, columns);
}
void music_off(str const& key) { ctrl_send_set_moh_file(key, str(), 0, -512); }
void end_timing(int row) {
  if (row != 0 && calls.has_row(row)) set_call_phase(row, str());
}
void hang_up(int row) {
  if (row != 0) hangup_call(row, 487, str("Request Terminated"));
}
// The transfer that `key` asked for ends with `code`: the referring phone's REFER subscription
// ends with that status (RFC 3515 2.4.5). Sent before anything ends the referring leg.
void report(str const& key, int code, char const* reason) {
  ctrl_send_refer_result(key, code, str(reason));
}
void refuse(char const* why, str const& key, int code, char const* reason) {
  if (log_enabled(log_app, 4))
    log_message(log_app, 4, str_format("Refer: %s on %s", str(why), key));
  report(key, code, reason);
}

// Who a row's phone is: a primary row is the calling side (its `from`), a leg the called side
// (its `to`). A row that changes hands must name its own party, not the one it replaced.
str party_of(int row) { return cell(row, calls.get_is_empty(row, "reference") ? "from" : "to"); }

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

// Is X a dialog of the same user (extension, or else trunk) as the referring row R?
bool is_referrers_dialog(int r, int x) {
  int ext = cell(r, "extension").to_int();
  if (ext != 0) return cell(x, "extension").to_int() == ext;
  int trunk = cell(r, "trunk").to_int();
  return trunk != 0 && cell(x, "trunk").to_int() == trunk;
}

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), here not sip or sips.
bool is_foreign_scheme(str const& scheme) {
  if (scheme.is_empty() || scheme == "sip" || scheme == "sips") return false;
  for (int i = 0; i < scheme.length(); i++) {
    char c = char(scheme.char_at(i));
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

// Attended transfer: R's other party B takes the place of the replaced dialog X.
void attended_transfer(int r, int x) {
  str r_key = call_row_id(r);
  int b = other_call_row(r);
  int y = other_call_row(x);
  if (y != 0 && b != 0 && x != y) {
    report(r_key, 200, "OK");
    bool alerting = calls.get_equals(x, "state", "alerting");
    str x_key = call_row_id(x), b_key = call_row_id(b);
    if (alerting) {
      repoint_legs(x_key, b_key);
      ctrl_send_move_ivr(x_key, b_key);
    }
    end_timing(r);
    end_timing(x);
    // Read before the take-over overwrites B: the two phones that now talk to each other.
    str caller = party_of(b);
    str callee = party_of(y);
    take_over_call_row(x, b, !alerting);
    hang_up(r);
    // The record of the new call names its own two parties, whichever row is primary now.
    int primary = primary_call_row(y);
    if (primary != 0) {
      put(primary, "from", primary == y ? callee : caller);
      put(primary, "to", primary == y ? caller : callee);
    }
    str y_key = call_row_id(y);
    ctrl_send_set_dialog_cid(y_key, caller, callee, true);
    ctrl_send_reinvite(y_key, caller, callee);
    return;
  }
  // Without a party of its own on R's side there is nothing to hand over: keep the call.
  if (b == 0) {
    refuse("the referring dialog has no other party", r_key, 481, "Call Does Not Exist");
    return;
  }
  report(r_key, 200, "OK");
  for (int row : {r, b, y, x}) end_timing(row);
  move_call_row(x, b);
  hang_up(r);
}

// Parks T on the orbit named after the domain's park code; false when it is no park request.
bool park_call(int t, sip_uri const& u, int ext) {
  int domain = cell(t, "domain").to_int();
  str code = domains.get(domain, "code_park");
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

// May the transferee T be sent to U on behalf of R at all? Checked before anything is hung up,
// so a refused transfer keeps the call. Returns 0 when it may, else the status for the
// referrer (and `why` for the log).
int check_blind_transfer(int r, int t, sip_uri const& u, char const*& why, char const*& reason) {
  int ext = cell(r, "extension").to_int();
  int trunk = cell(r, "trunk").to_int();
  int charged = cell(t, "rc").to_int();
  // A trunk leg may only redirect when its trunk allows it and someone pays.
  if (ext == 0 && trunk != 0 && (!trunks.get_equals(trunk, "redirect", "true") || charged == 0)) {
    if (log_enabled(log_app, 5))
      log_message(log_app, 5,
                  str_format("REFER without a valid extension is not accepted on trunk %d %d",
                             trunk, charged));
    why = "no permission to redirect";
    reason = "Forbidden";
    return 403;
  }
  // Neither an extension nor a trunk would route the call: nobody to act for.
  if (ext == 0 && trunk == 0) {
    why = "nobody to route the call for";
    reason = "Forbidden";
    return 403;
  }
  // A transferee sent to its own account would ring itself.
  int account = 0, domain = 0;
  (void)find_user_by_uri(u, account, domain);
  int own = cell(t, "extension").to_int();
  if (account != 0 && own != 0 && account == own) {
    why = "transfer of a party to itself";
    reason = "Loop Detected";
    return 482;
  }
  return 0;
}

// Blind transfer: T leaves R's call and is routed to U as if R's extension had dialled it.
void blind_transfer(int r, int t, sip_uri const& u) {
  str r_key = call_row_id(r), t_key = call_row_id(t);
  char const* why = "";
  char const* reason = "";
  int refused = check_blind_transfer(r, t, u, why, reason);
  if (refused != 0) {
    refuse(why, r_key, refused, reason);
    return;
  }
  int ext = cell(r, "extension").to_int();
  end_timing(r);
  end_timing(t);
  // T's record names its own phone as the caller and the target as the called party.
  str own = party_of(t);
  put(t, "reference", str());
  put(t, "from", own);
  if (park_call(t, u, ext)) {
    report(r_key, 200, "OK");
    hang_up(r);
    return;
  }
  name_addr target;
  target.uri() = u;
  put(t, "to", target.to_angle_text());
  if (log_enabled(log_app, 5))
    log_message(log_app, 5, str_format("Redirecting call to %s", u.user()));
  last_call_refusal = call_refusal();
  route_transferred(ext != 0 ? ext : cell(t, "rc").to_int(), t, u);
  // Routing refuses at once what it cannot place (an unknown number, a loop); later outcomes
  // (busy, no answer) reach T alone, as the referring dialog ends now.
  if (calls.has_row(t) && call_row_id(t) == t_key) {
    report(r_key, 200, "OK");
  } else if (last_call_refusal.key == t_key && last_call_refusal.code >= 300 &&
             last_call_refusal.code < 700) {
    ctrl_send_refer_result(r_key, last_call_refusal.code, last_call_refusal.reason);
  } else {
    report(r_key, 480, "Temporarily Unavailable");
  }
  hang_up(r);
}

}  // namespace

void handle_refer(str const& key, str const& refer_to, str const&) {
  int r = find_call_row(key);
  if (r == 0) {
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1, str_format("Refer: Call %s not found", key));
    report(key, 481, "Call Does Not Exist");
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
    // RFC 3515 2.4.2: a Refer-To the exchange cannot act on. A well-formed URI of another
    // scheme (tel:, http:) it cannot route; anything else is malformed.
    if (is_foreign_scheme(u.scheme()))
      refuse("Refer-To of another scheme", key, 416, "Unsupported URI Scheme");
    else
      refuse("malformed Refer-To", key, 400, "Bad Request");
    return;
  }
  int domain = cell(r, "domain").to_int();
  if (!replaces.is_empty()) {
    str call_id = replaces.field(0, ';').trim(str(" \t\r\n"));
    // Only the dialog that the Call-ID and both tags name, in the referrer's own domain, may be
    // replaced: anything else would let a REFER take over a stranger's call. RFC 3891 3: no
    // such dialog is 481, which also does not tell whether the call exists elsewhere.
    int x = find_replaced_call(replaces, domain);
    if (x == 0 && find_call_by_callid(str("id"), call_id) != 0) {
      refuse("Replaces names a call that is not the referrer's", key, 481, "Call Does Not Exist");
      return;
    }
    if (x == r) {
      refuse("Replaces names the referring dialog", key, 482, "Loop Detected");
      return;
    }
    // The transferor is a party to the dialog it replaces (RFC 5589 7): its own other call. The
    // rows keep no far-end tag to compare the from-tag with, so the owner of the dialog is
    // checked instead; another user's call in the same domain is not the referrer's to hand on.
    if (x != 0 && !is_referrers_dialog(r, x)) {
      refuse("Replaces names another user's call", key, 481, "Call Does Not Exist");
      return;
    }
    if (x != 0) {
      attended_transfer(r, x);
      return;
    }
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Replaces: Call-ID %s not found", call_id));
  }
  int t = calls.find("reference", key);
  if (t == 0) t = find_call_row(cell(r, "reference"));
  if (t == 0) {
    if (log_enabled(log_app, 4)) log_message(log_app, 4, str("REFER without existing call"));
    report(key, 481, "Call Does Not Exist");
    return;
  }
  blind_transfer(r, t, u);
}

void take_over_call_row(int source, int target, bool answer) {
  str source_key = call_row_id(source), target_key = call_row_id(target);
  bool source_primary = calls.get_is_empty(source, "reference");
  (void)copy_call_column(target, source, str("reference"));
  str other;
  if (source_primary) {
    copy_columns(
        target, source,
        {"type", "ivr_state", "ivr_files", "ivr_var1", "ivr_var2", "ivr_var3", "ivr_var4",
         "ivr_var5", "ivr_var6", "lang", "diversion", "start", "dw", "dr", "dt", "hs", "dh"});
    int leg = calls.find("reference", source_key);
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

void join_calls(int a, int b) {
  if (!calls.has_row(a) || !calls.has_row(b) || a == b) return;
  str a_key = call_row_id(a), b_key = call_row_id(b);
  str joining = party_of(a);
  music_off(a_key);
  music_off(b_key);
  connect_calls(b_key, a_key, true, false);
  put(a, "reference", b_key);
  put(a, "type", str());
  put(b, "reference", str());
  set_call_state(b, str("connected"));
  str type = cell(b, "type");
  dialog_response r;
  r.call_id = a_key;
  r.code = 200;
  r.explanation = str("Ok");
  auto const& apps = call_apps;
  if (type == "acd" || type == "hunt") {
    auto on_answer = type == "acd" ? apps.acd_on_answer : apps.hunt_on_answer;
    if (on_answer != nullptr) (void)on_answer(b, r);
    int owner = cell(b, "ivr_user").to_int();
    if (owner != 0 && account_state_notifier != nullptr) account_state_notifier(owner);
  } else if (type == "attendant" && apps.attendant_on_answer != nullptr) {
    (void)apps.attendant_on_answer(b, r);
  }
  if (!calls.has_row(b)) return;
  ctrl_send_set_dialog_cid(a_key, cell(b, "to"), cell(b, "from"), false);
  // The call is now with the phone that joined (picked up, retrieved): the record names it.
  put(b, "to", joining);
  if (calls.has_row(a)) put(a, "to", joining);
}

bool take_over_replaced_call(int row, int old) {
  if (!calls.has_row(row) || !calls.has_row(old) || row == old) return false;
  str taker = party_of(row);
  take_over_call_row(old, row, true);
  if (!calls.has_row(row)) return true;
  // The call now talks to the phone that took it: the row, and the record of the call, name it
  // rather than the phone it replaced.
  int primary = primary_call_row(row);
  if (primary == row) {
    put(row, "from", taker);
  } else {
    put(row, "to", taker);
    if (primary != 0) put(primary, "to", taker);
  }
  return true;
}
