#include "callctl/call_hangup.h"

#include <vector>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_journal.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/extension_settings.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void notify(int account) {
  if (account != 0 && account_state_notifier != nullptr) account_state_notifier(account);
}

void end_rows_of(char const* column, str const& value) {
  if (value.is_empty()) return;
  for (int row : calls.select(column, value, no_limit, 0, false))
    hangup_call(row, 487, str("Request Terminated"));
}

}  // namespace

void hangup_call(int row, int code, str const& reason) {
  str id = call_row_id(row);
  if (id.is_empty()) return;
  // The cells the hang-up needs are read in place where a number or a test is all it needs:
  // most are empty or ids.
  int extension = calls.get_int(row, "extension");
  int owner = calls.get_int(row, "ivr_user");
  bool const acd = owner != 0 && calls.get_equals(row, "type", "acd");
  ctrl_send_set_dialog_state(id, str(), false, false, str(), false, code, reason, str());
  if (call_apps.send_calling_card_cdr != nullptr && !calls.get_is_empty(row, "cdr_callid"))
    call_apps.send_calling_card_cdr(row, id, cell(row, "cdr_callid"));
  str tapi = calls.get_is_empty(row, "tapi") ? str() : cell(row, "tapi");
  journal_call_ended(row);  // ended without its record: nothing to recover
  calls.remove_row(row);
  release_call_co_line(row);
  if (extension != 0) {
    notify(extension);
    // Whether any call of the extension is left: a look-up, where counting them would walk
    // every call of a busy extension at each hang-up.
    if (calls.find("extension", id_text(extension)) == 0) {
      set_extension_live_value(extension, "avail", rtimestamp::current().to_hex());
      // The extension is free: a camp-on callback that waited for it (or by it) may start.
      if (call_apps.check_auto_callbacks != nullptr) call_apps.check_auto_callbacks(extension);
    }
  }
  if (!tapi.is_empty() && tapi_call_state_sender != nullptr) tapi_call_state_sender(row, tapi);
  if (owner != 0) {
    notify(owner);
    if (acd && call_apps.acd_publish_queue_status != nullptr)
      call_apps.acd_publish_queue_status(owner);
  }
  // The sweep reads every call row; rows expire after hours, so under a stream of hang-ups
  // (several per call) one sweep a second finds them as well as one per hang-up.
  static uint64_t last_sweep_ms = 0;
  uint64_t now = now_milliseconds();
  if (last_sweep_ms == 0 || now < last_sweep_ms || now - last_sweep_ms >= 1000) {
    last_sweep_ms = now;
    expire_calls();
  }
}

void hangup_calls_by_reference(str const& reference) {
  ctrl_send_clear_dialog_timeout(reference);
  int hash = reference.find_char('#');
  std::vector<int> rows;
  if (hash >= 0 && hash + 1 < reference.length()) {
    for (int row : calls.select("reference", reference, no_limit, 0, false))
      rows.push_back(row);
  } else {
    str bare = hash >= 0 ? reference.left(hash) : reference;
    for (int row : calls.select_all(no_limit, 0, false)) {
      str value = cell(row, "reference");
      int h = value.find_char('#');
      if ((h >= 0 ? value.left(h) : value) == bare) rows.push_back(row);
    }
  }
  static str const terminated("Request Terminated");
  for (int row : rows) hangup_call(row, 487, terminated);
}

void hangup_call_and_legs(int row) {
  str id = call_row_id(row);
  if (id.is_empty()) return;
  hangup_calls_by_reference(id);
  hangup_call(row, 487, str("Request Terminated"));
}

void handle_dialog_hangup(str const& key) {
  int ended = find_call_row(key);
  if (ended == 0) {
    if (log_enabled(log_sip, 8))
      log_message(log_sip, 8, str_format("Hangup: Call %s not found", key));
    return;
  }
  str listener = cell(ended, "listener");
  if (!listener.is_empty() && calls.get_equals(ended, "tap", "listen"))
    ctrl_send_set_listener(listener, str(), key);
  str reference = cell(ended, "reference");
  int call = ended;
  bool leg_ended = !reference.is_empty();
  if (leg_ended) {
    end_rows_of("listener", reference);
    call = find_call_row(reference);
    if (call == 0) {
      if (log_enabled(log_sip, 1))
        log_message(log_sip, 1, str_format("Primary Call for %s not found", key));
      return;
    }
  }
  end_rows_of("listener", key);
  if (!calls.has_row(call)) return;
  str type = cell(call, "type");
  auto& apps = call_apps;
  if (type == "mailbox" && apps.mailbox_on_hangup != nullptr) {
    apps.mailbox_on_hangup(call);
  } else if (type == "attendant" && apps.attendant_on_hangup != nullptr) {
    apps.attendant_on_hangup(call);
  } else if (type == "extcall" && apps.extcall_end_call_phase != nullptr) {
    apps.extcall_end_call_phase(call);
  } else if (type == "conference" && apps.conference_on_hangup != nullptr) {
    apps.conference_on_hangup(call);
  } else if (type == "hoot") {
    if (leg_ended && apps.hoot_on_hangup != nullptr && apps.hoot_on_hangup(call)) return;
    set_call_phase(call, str());
  } else if (type == "acd" && apps.acd_on_hangup != nullptr) {
    apps.acd_on_hangup(call);
  } else {
    // Also the applications that do not exist yet: their calls are timed like plain ones.
    set_call_phase(call, str());
  }
  str call_id = call_row_id(call);
  if (leg_ended) hangup_call(ended, 487, str("Request Terminated"));
  if (call_id.is_empty()) return;
  hangup_calls_by_reference(call_id);
  hangup_call(call, 487, str("Request Terminated"));
}
