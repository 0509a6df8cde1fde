#include "callctl/call_answer.h"

#include "bus/commands.h"
#include "callctl/call_features.h"
#include "callctl/call_hangup.h"
#include "callctl/call_recording.h"
#include "callctl/call_rows.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void music_off(str const& key) { ctrl_send_set_moh_file(key, str(), 0, -512); }

void ringing(int primary, str const& reference, str const& type, dialog_response const& r) {
  if (type != "acd") music_off(reference);
  auto& apps = call_apps;
  if (type == "attendant" && apps.attendant_on_ringing != nullptr)
    apps.attendant_on_ringing(primary, r);
  else if (type == "extcall" && apps.extcall_on_ringing != nullptr)
    apps.extcall_on_ringing(primary, r, r.has_sdp);
  else if (type == "hunt" && apps.hunt_on_ringing != nullptr)
    apps.hunt_on_ringing(primary, r);
  else if (type == "acd" && apps.acd_on_ringing != nullptr)
    apps.acd_on_ringing(primary, r);
  else if (type == "hoot" && apps.hoot_on_ringing != nullptr)
    apps.hoot_on_ringing(primary, r);
  else
    play_ringback(primary, reference);
}

// The answering party must press the leg's confirmation key before the call is connected.
void ask_for_confirmation(int leg, str const& reference, str const& key, dialog_response const& r) {
  if (log_enabled(log_sip, 8))
    log_message(log_sip, 8, str("Connect ignored, waiting for confirmation key"));
  name_addr from(cell(leg, "from"));
  str number = from.uri().user();
  str spoken =
      call_apps.speak_phone_number != nullptr ? call_apps.speak_phone_number(number) : str();
  str press = call_apps.press_key_file != nullptr ? call_apps.press_key_file(key) : str();
  str list = str_format("%s %s %s %s %s", str("space10"), spoken, str("$a/aa_trying_to_reach.wav"),
                        press, str("space20"));
  ctrl_send_set_dialog_state(r.call_id, expand_play_list(reference, list), true, false, str(), true,
                             200, str("Ok"), str());
}

void record(int primary, int account, char const* direction, char const* account_column,
            char const* domain_column, int peer_row, char const* peer_column) {
  if (account == 0) return;
  start_call_recording_with_peer(primary, account, direction, account_column, domain_column,
                                 peer_row, peer_column);
}

// The policy recordings of an answered call, by call type.
void record_by_policy(int primary, int leg, str const& type) {
  int extension = cell(primary, "extension").to_int();
  if (type == "attendant" || type == "hunt" || type == "acd") {
    record(primary, extension, "o", "rec_internal", "rec_internal", primary, "to");
    if (type == "attendant")
      record(primary, cell(leg, "extension").to_int(), "i", "rec_extension", "rec_extension", leg,
             "from");
    else
      record(primary, cell(primary, "ivr_user").to_int(), "i", "rec",
             type == "hunt" ? "rec_hunt" : "rec_acd", leg, "from");
    return;
  }
  if (type != "extcall") return;
  int charged = cell(leg, "rc").to_int();
  str charged_type = charged != 0 ? users.get(charged, "type") : str();
  if (charged_type == "extensions")
    record(primary, charged, "i", "rec_extension", "rec_external", primary, "to");
  else if (charged_type == "hunts" || charged_type == "acds") {
    int owner = cell(primary, "ivr_user").to_int();
    if (owner != 0)
      record(primary, owner, "i", "rec", charged_type == "hunts" ? "rec_hunt" : "rec_acd", primary,
             "to");
  }
  char const* column = calls.get_equals(primary, "priority", "911") ? "rec_911" : "rec_external";
  record(primary, extension, "o", column, column, primary, "to");
}

void answered(int primary, int leg, str const& reference, str const& type,
              dialog_response const& r) {
  music_off(reference);
  if (primary != leg) copy_call_columns(primary, leg, {"rc", "rp", "rd", "cost", "rf"});
  auto& apps = call_apps;
  if (type == "hoot") {
    if (apps.hoot_on_answer != nullptr) (void)apps.hoot_on_answer(primary, r);
  } else if (type == "attendant") {
    // Without an attendant the answer connects, as for a plain call.
    if (apps.attendant_on_answer == nullptr || apps.attendant_on_answer(primary, r)) {
      answer_call(primary, reference, r.call_id, false);
      copy_call_domain(primary, leg);
    }
  } else if (type == "extcall") {
    bool analyse = apps.extcall_on_answered != nullptr && apps.extcall_on_answered(primary, r);
    change_call_owner(leg, 0, type);
    answer_call(primary, reference, r.call_id, analyse);
  } else if (type == "hunt" || type == "acd") {
    auto on_answer = type == "hunt" ? apps.hunt_on_answer : apps.acd_on_answer;
    if (on_answer == nullptr || on_answer(primary, r)) {
      answer_call(primary, reference, r.call_id, false);
      copy_call_domain(primary, leg);
      if (account_state_notifier != nullptr && cell(primary, "ivr_user").to_int() != 0)
        account_state_notifier(cell(primary, "ivr_user").to_int());
    }
  } else if (type == "caller") {
    if (apps.caller_on_answer != nullptr) (void)apps.caller_on_answer(primary, r);
  } else {
    change_call_owner(leg, 0, type);
    answer_call(primary, reference, r.call_id, false);
  }
  if (calls.has_row(primary) && calls.has_row(leg) && is_talking_state(cell(primary, "state")))
    record_by_policy(primary, leg, type);
  // The first period of a charged call is paid in advance, with the leg's up-front price.
  if (calls.has_row(primary))
    (void)update_call_charge(primary, reference, cell(primary, "cost"), true);
}

void failed(int primary, int leg, str const& reference, str const& type, dialog_response const& r) {
  auto& apps = call_apps;
  bool handled = true;
  if (type == "attendant" && apps.attendant_on_call_failure != nullptr)
    apps.attendant_on_call_failure(primary, r.code, r, r.redirect);
  else if (type == "hunt" && apps.hunt_on_call_failure != nullptr)
    apps.hunt_on_call_failure(primary, r.code, r);
  else if (type == "acd" && apps.acd_on_call_failure != nullptr)
    apps.acd_on_call_failure(primary, r.code, r);
  else if (type == "hoot" && apps.hoot_on_call_failure != nullptr)
    apps.hoot_on_call_failure(primary, r.code, r);
  else if (type == "extcall" && apps.extcall_on_call_failed != nullptr)
    apps.extcall_on_call_failed(primary, r.code, r.explanation, r);
  else if (type == "caller" && apps.caller_on_call_failure != nullptr)
    apps.caller_on_call_failure(primary, r.code, r, r.redirect);
  else
    handled = false;
  // A call whose application is missing fails like a plain call: the last leg's answer goes to
  // the caller.
  if (!handled && calls.count("reference", reference) <= 1) {
    ctrl_send_set_dialog_state(reference, str(), false, false, str(), true, r.code, r.explanation,
                               str());
    hangup_call(primary, r.code, r.explanation);
  }
  hangup_call(leg, 487, str("Request Terminated"));
}

}  // namespace

void play_ringback(int primary, str const& key) {
  ctrl_send_set_dialog_state(key, str("$t/ringback.wav"), true, false, str(), true, 183,
                             str("Ringing"), str());
  set_call_state(primary, str("alerting"));
}

void handle_dialog_response(dialog_response const& r) {
  int leg = find_call_row(r.call_id);
  if (leg == 0) return;
  str reference = cell(leg, "reference");
  if (reference.is_empty()) return;
  int primary = find_call_row(reference);
  if (primary == 0) {
    if (log_enabled(log_sip, 0))
      log_message(log_sip, 0, str("Received response for non-existing primary call"));
    return;
  }
  str type = cell(primary, "type");
  if (r.code < 180) return;
  if (r.code < 200) {
    ringing(primary, reference, type, r);
    return;
  }
  if (r.code < 300) {
    if (!calls.get_is_empty(leg, "consym")) {
      ask_for_confirmation(leg, reference, cell(leg, "consym"), r);
      return;
    }
    answered(primary, leg, reference, type, r);
    return;
  }
  failed(primary, leg, reference, type, r);
}

namespace {

// Texts of every answer, made once instead of from C text at each use.
str const text_call_return("call_return"), text_connected("connected"),
    text_request_terminated("Request Terminated"), text_ok("Ok");

}  // namespace

void answer_call(int primary, str const& reference, str const& answering, bool analyse) {
  int extension = calls.get_int(primary, "extension");
  if (extension != 0) set_extension_value(extension, text_call_return, str());
  set_call_state(primary, text_connected);
  ctrl_send_clear_dialog_timeout(reference);
  for (int row : calls.select("reference", reference, no_limit, 0, false))
    if (calls.has_row(row) && cell(row, "id") != answering)
      hangup_call(row, 1487, text_request_terminated);
  connect_calls(reference, answering, true, analyse);
}

void connect_calls(str const& a, str const& b, bool answer_both, bool analyse_a) {
  music_off(b);
  music_off(a);
  bool analyse_b = false;
  int row_a = find_call_row(a), row_b = find_call_row(b);
  int domain = cell(row_a, "domain").to_int();
  // A domain with a record-start code lets extensions switch recording on during the call.
  if (domain_has_record_code(domain)) {
    analyse_b = cell(row_b, "extension").to_int() != 0;
    analyse_a = cell(row_a, "extension").to_int() != 0;
  }
  if (answer_both) {
    ctrl_send_set_dialog_state(b, str(), false, false, str(), analyse_b, 200, text_ok, str());
    ctrl_send_set_dialog_state(a, str(), false, false, str(), analyse_a, 200, text_ok, str());
  }
  ctrl_send_connect_calls(b, a);
}
