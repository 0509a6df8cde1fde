#include "apps/attendant/attendant_call.h"

#include "bus/commands.h"
#include "callctl/call_answer.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, str(column)); }

void log_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

void set_attendant_state(int call, char const* state) {
  if (calls.has_row(call)) calls.set(call, str("ivr_state"), str(state), false, true);
}

void ring_extension(int call, int target) {
  str id = call_row_id(call);
  if (!extension_has_free_line(target, false)) {
    log_line(5, str_format("Attendant: Extension %s is busy", user_name(target)));
    reject_call(call, 486, str("Busy Here"));
    return;
  }
  // Devices that registered for calls (not subscriptions), in row order.
  std::set<int> contacts = registrations.select_pair(str("tuser"), id_text(target), str("event"),
                                                     str(), no_limit, 0, false);
  std::set<int> legs;
  if (!contacts.empty()) {
    set_extension_value(target, str("call_return"), cell(call, "from"));
    legs = place_call(contacts, call, id, cell(call, "from"), cell(call, "to"), 0, target,
                      cell(call, "secure") == "true", str(), str(), false);
  }
  if (legs.empty()) {
    log_line(5, str_format("Attendant: Extension %s is not registered", user_name(target)));
    reject_call(call, 480, str("Temporarily Unavailable"));
    return;
  }
  // Pickup finds a ringing extension call by this state (no ringing reported yet: "noise").
  set_attendant_state(call, "noise");
  set_call_phase(call, str("dr"));
}

}  // namespace

void attendant_start(int call, int destination, bool) {
  if (destination == 0 || !is_extension(destination)) {
    reject_call(call, 404, str("Not Found"));
    return;
  }
  ring_extension(call, destination);
}

void attendant_call_extension(int call, str const& name) {
  int target = find_user(cell(call, "domain").to_int(), name, false);
  attendant_start(call, target, false);
}

void attendant_on_ringing(int call, dialog_response const&) {
  set_attendant_state(call, "ringing");
  play_ringback(call, call_row_id(call));
}

bool attendant_on_answer(int call, dialog_response const&) {
  set_attendant_state(call, "connected");
  set_call_phase(call, str("dt"));
  return true;
}

void attendant_on_call_failure(int call, int code, dialog_response const& r, str const&) {
  str id = call_row_id(call);
  // Other devices still ring: this one merely drops out.
  if (calls.count(str("reference"), id) > 1) return;
  ctrl_send_set_dialog_state(id, str(), false, false, str(), true, code, r.explanation, str());
  set_call_phase(call, str());
  hangup_call(call, code, r.explanation);
}

void attendant_on_hangup(int call) { set_call_phase(call, str()); }

int find_user_by_cell_number(int domain, str const& number) {
  if (number.is_empty()) return 0;
  for (int row : cells.select(str("number"), number, 1 << 30, 0, false)) {
    int account = cells.get(row, str("user")).to_int();
    if (account != 0 && user_domain(account) == domain) return account;
  }
  return 0;
}

void attendant_register() {
  call_apps.find_user_by_cell_number = find_user_by_cell_number;
  call_apps.attendant_start = attendant_start;
  call_apps.attendant_call_extension = attendant_call_extension;
  call_apps.attendant_on_ringing = attendant_on_ringing;
  call_apps.attendant_on_answer = attendant_on_answer;
  call_apps.attendant_on_call_failure = attendant_on_call_failure;
  call_apps.attendant_on_hangup = attendant_on_hangup;
}
