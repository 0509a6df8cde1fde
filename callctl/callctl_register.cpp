/*
 * Carries bus messages from the server half into call control. Each handler parses its text body
 * with bus_fields and hands the values to call control under the leg's Call-ID; DialogEND and
 * JitterReport are worked out here on the `calls` table itself. callctl_register puts the handlers
 * into `ctrl_handlers` and links two other modules through function pointers, so it has to run
 * before the first message is dispatched. Two helpers ask an optional entry in `call_apps` first
 * and fall back to the tables when it is null.
 */
#include "callctl/callctl_register.h"

#include "bus/bus.h"
#include "callctl/call_answer.h"
#include "callctl/call_events.h"
#include "callctl/call_features.h"
#include "callctl/call_hangup.h"
#include "callctl/call_journal.h"
#include "callctl/call_rows.h"
#include "callctl/call_transfer.h"
#include "callctl/dialog_policy.h"
#include "callctl/incoming_call.h"
#include "callctl/table_events.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "store/schema.h"

// Entries in here may stay null, so a caller tests an entry before using it and has its own
// fallback, as the two functions below do.
call_application_entries call_apps;

// The application's entry replaces the two writes below and is not followed by them, so it has to
// record both owner and type itself.
void change_call_owner(int call, int account, str const& type) {
  if (call_apps.set_call_owner != nullptr) {
    call_apps.set_call_owner(call, account, type);
    return;
  }
  // Account 0 means no owner and is stored as empty text, which clears an earlier owner.
  calls.set(call, "ivr_user", account != 0 ? id_text(account) : str(), true, true);
  calls.set(call, "type", type, true, true);
}

// Without the application's entry this returns the rows whose `tuser` and `event` both match, with
// no limit on their number.
std::set<int> live_registrations(int account, str const& event) {
  if (call_apps.find_registrations != nullptr) return call_apps.find_registrations(account, event);
  return registrations.select_pair(str("tuser"), id_text(account), str("event"), event, no_limit,
                                   0, false);
}

void ctrl_on_get_dialog_policy(str const& body) {
  bus_fields f(body);
  dialog_policy_request request;
  request.call_id = f.text("Call-ID");
  request.from = f.text("From");
  request.to = f.text("To");
  request.transport = f.text("Transport");
  request.trunk = f.text("Trunk");
  handle_dialog_policy(request);
}

void ctrl_on_get_dialog_state(str const& body) {
  bus_fields f(body);
  dialog_state_request request;
  request.call_id = f.text("Call-ID");
  request.uri = f.text("URI");
  request.from = f.text("From");
  request.to = f.text("To");
  request.trunk = f.text("Trunk");
  request.replaces = f.text("Replaces");
  request.codec = f.text("Codec");
  request.identity = f.text("Identity");
  request.id = f.text("Id");
  request.transport = f.text("Transport");
  // Ends up as "true" in the `clip` cell of the new row; when the flag is not set, that cell is
  // not written.
  request.privacy = f.flag("Privacy");
  // A request without a key cannot be answered or stored; the server half never sends one.
  if (request.call_id.is_empty()) return;
  handle_incoming_call(request);
}

void ctrl_on_dialog_response(str const& body) {
  bus_fields f(body);
  dialog_response r;
  r.call_id = f.text("Call-ID");
  r.cseq = f.unsigned_number("CSeq");
  r.code = f.number("Code");
  r.method = f.text("Method");
  r.state = f.text("State");
  r.explanation = f.text("Explanation");
  r.redirect = f.text("Redirect");
  r.has_sdp = f.flag("HasSdp");
  handle_dialog_response(r);
}

void ctrl_on_dialog_hangup(str const& body) {
  bus_fields f(body);
  handle_dialog_hangup(f.text("Call-ID"));
}

// A key without a row returns at once, so a repeated DialogEND for the same leg changes nothing.
void ctrl_on_dialog_end(str const& body) {
  bus_fields f(body);
  str key = f.text("Call-ID");
  int row = find_call_row(key);
  if (row == 0) return;
  if (log_enabled(log_sip, 5)) log_message(log_sip, 5, str_format("Terminating call %s", key));
  journal_call_ended(row);  // ended without its record: nothing to recover
  calls.remove_row(row);
  // Runs when the row is already gone, so the number is all it has to work with: it must not
  // depend on cells of the call row.
  release_call_co_line(row);
}

// An empty `reference` marks a primary row; otherwise it holds the primary's key. With primary
// "x#1" and a leg whose reference is "x#1", the first report goes to `stat0` and the leg's to
// `stat1`, both on the row of "x#1". A later report from the same side overwrites the earlier one,
// and a leg whose primary has gone loses its report.
void ctrl_on_jitter_report(str const& body) {
  bus_fields f(body);
  int row = find_call_row(f.text("Call-ID"));
  if (row == 0) return;
  str report = f.text("Report");
  str reference = calls.get(row, "reference");
  if (reference.is_empty()) {
    calls.set(row, "stat0", report, true, true);
    return;
  }
  int primary = find_call_row(reference);
  if (primary != 0) calls.set(primary, "stat1", report, true, true);
}

void ctrl_on_dialog_eof(str const& body) {
  bus_fields f(body);
  handle_dialog_eof(f.text("Call-ID"));
}

void ctrl_on_dialog_dtmf(str const& body) {
  bus_fields f(body);
  handle_dialog_dtmf(f.text("Call-ID"), f.text("DTMF"));
}

void ctrl_on_dialog_timeout_report(str const& body) {
  bus_fields f(body);
  handle_dialog_timeout(f.text("Call-ID"), f.text("Arg1"), f.text("Arg2"));
}

void ctrl_on_dialog_hold(str const& body) {
  bus_fields f(body);
  handle_dialog_hold(f.text("Call-ID"), f.text("State"));
}

void ctrl_on_dialog_rec(str const& body) {
  bus_fields f(body);
  set_call_recording(f.text("Call-ID"), f.text("State"));
}

void ctrl_on_cmc(str const& body) {
  bus_fields f(body);
  int primary = primary_call_row(find_call_row(f.text("Call-ID")));
  if (primary != 0) set_call_cmc(primary, f.text("Cmc"));
}

void ctrl_on_dialog_refer(str const& body) {
  bus_fields f(body);
  handle_refer(f.text("Call-ID"), f.text("ReferTo"), f.text("ReferredBy"));
}

void callctl_register() {
  ctrl_handlers.ctrl_on_get_dialog_policy = ctrl_on_get_dialog_policy;
  ctrl_handlers.ctrl_on_get_dialog_state = ctrl_on_get_dialog_state;
  ctrl_handlers.ctrl_on_dialog_response = ctrl_on_dialog_response;
  ctrl_handlers.ctrl_on_dialog_hangup = ctrl_on_dialog_hangup;
  ctrl_handlers.ctrl_on_dialog_end = ctrl_on_dialog_end;
  ctrl_handlers.ctrl_on_jitter_report = ctrl_on_jitter_report;
  ctrl_handlers.ctrl_on_dialog_eof = ctrl_on_dialog_eof;
  ctrl_handlers.ctrl_on_dialog_dtmf = ctrl_on_dialog_dtmf;
  ctrl_handlers.ctrl_on_dialog_timeout_report = ctrl_on_dialog_timeout_report;
  ctrl_handlers.ctrl_on_dialog_hold = ctrl_on_dialog_hold;
  ctrl_handlers.ctrl_on_dialog_rec = ctrl_on_dialog_rec;
  ctrl_handlers.ctrl_on_cmc = ctrl_on_cmc;
  ctrl_handlers.ctrl_on_dialog_refer = ctrl_on_dialog_refer;
  ctrl_handlers.ctrl_on_black_list_adr = ctrl_on_black_list_adr;
  ctrl_handlers.ctrl_on_trunk_status = ctrl_on_trunk_status;
  // handle_incoming_call reaches the take-over only through this pointer; while it is null, an
  // extension's INVITE with Replaces is rejected with 404.
  replaced_call_handler = take_over_replaced_call;
  // Sets this single entry and leaves the rest of `call_apps` as it is, so entries filled by other
  // modules survive.
  call_apps.join_calls = join_calls;
}
