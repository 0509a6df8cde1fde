#include "apps/groups/caller_call.h"

#include <ctime>

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

// How long the answering user has to press a key, and how long the phones ring before the call
// gives up, for click-to-dial.
int const answer_seconds = 20;
// The timer on each ringing leg: without it a phone nobody answers (or a network that keeps
// ringing) would hold the call, its row and its port until the far end gave up by itself.
char const* const ring_timer = "caller_ring";

str cell(int row, char const* column) { return calls.get(row, column); }
void put(int row, char const* column, str const& value) { calls.set(row, column, value); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

str format_sip_address(int domain, str const& user) {
  return str_format("<sip:%s@%s>", user, domain_name(domain));
}

// The row of a new caller call: from and to as the legs will carry them reversed.
int new_call(int account, str const& from, str const& to, str& id) {
  int domain = user_domain(account);
  id = new_dialog_id();
  int row = create_call_row(id, from, to, false, str());
  if (row == 0) return 0;
  put(row, "ivr_state", str());
  put(row, "ivr_var1", id_text(account));
  put(row, "domain", id_text(domain));
  put(row, "cdr_callid", id);
  put(row, "lang", user_audio_language(account, domain));
  change_call_owner(row, 0, str("caller"));
  return row;
}

// A TAPI line binding: "<account> <line>"; a line may be empty (a driver that sent none).
struct line_binding {
  bool bound = false;
  str line;
};

line_binding web_line(str const& line) { return line_binding{!line.is_empty(), line}; }

void bind_tapi_line(int leg, int account, line_binding const& binding) {
  if (binding.bound && calls.has_row(leg))
    put(leg, "tapi", str_format("%d %s", account, binding.line));
}

// Every leg of the call still ringing rings for at most the call's `seconds` (ivr_var2).
void arm_ring_timers(int row) {
  int seconds = cell(row, "ivr_var2").to_int();
  if (seconds <= 0) return;
  for (int leg : calls.select(str("reference"), cell(row, "id"), no_limit, 0, false))
    ctrl_send_set_dialog_timeout_seconds(cell(leg, "id"), seconds, str(ring_timer));
}

// Starts the legs towards `number` for the caller call `row`; false when none could start.
bool place_legs(int row, int account, str const& number, line_binding const& line) {
  int domain = user_domain(account);
  int target = find_user(domain, number);
  str id = cell(row, "id");
  if (target == 0) {
    if (call_apps.place_outbound_call == nullptr) return false;
    int leg = 0;
    if (call_apps.place_outbound_call(leg, row, account, number, str(), INT32_MIN) != 0)
      return false;
    bind_tapi_line(other_call_row(row), account, line);
    return true;
  }
  if (call_apps.find_registrations == nullptr) return false;
  // A hot-desking user sits at the phones of the account that stands in for the extension:
  // those ring, while the leg still belongs to the extension itself.
  int phones =
      call_apps.redirection_target != nullptr ? call_apps.redirection_target(target) : target;
  std::set<int> contacts = call_apps.find_registrations(phones, str());
  if (contacts.empty() || !extension_has_free_line(target, false)) return false;
  str alert = call_apps.ring_tone_name != nullptr ? call_apps.ring_tone_name(str("internal")) : str();
  std::set<int> legs = place_call(contacts, row, id, cell(row, "to"), cell(row, "from"), 0, target,
                                  false, alert, extension_value(account, str("picture")), true);
  for (int leg : legs) bind_tapi_line(leg, account, line);
  return !legs.empty();
}

// The account's local time "yyyy mm dd hh:mm:ss weekday" now; UTC without the time-zone service.
str account_local_time(int account) {
  int64_t now = time_of_day_seconds();
  if (call_apps.account_local_time != nullptr) return call_apps.account_local_time(now, account);
  if (call_apps.zone_local_time != nullptr) return call_apps.zone_local_time(now, str());
  return str();
}

str hour_minute(str const& local) {
  str clock = local.word(3, " ");
  return str_format("%d:%d", clock.field(0, ':').to_int(), clock.field(1, ':').to_int());
}

str spoken(str (*speaker)(str const&), str const& text) {
  return speaker != nullptr ? speaker(text) : str();
}

// The prompts of an answered call that waits for a key.
str purpose_prompts(int leg, str const& purpose) {
  if (purpose == "mwi") return str("$a/mb_your_mailbox.wav space50");
  if (purpose == "cb") return str("space20");
  if (purpose == "wakeup") {
    str now = hour_minute(account_local_time(cell(leg, "ivr_var1").to_int()));
    str time = call_apps.speak_time != nullptr ? call_apps.speak_time(now, cell(leg, "lang")) : str();
    return str_format("$a/wk_call.wav space10 $a/wk_curr_time.wav %s space10 $a/wk_snooze.wav "
                      "$a/bi_press_1.wav space50",
                      time);
  }
  if (purpose != "camp")
    return str_format("$a/aa_clickdial.wav %s $a/bi_press_1.wav space50",
                      spoken(call_apps.speak_phone_number, cell(leg, "ivr_var5")));
  str name = user_name(cell(leg, "ivr_var1").to_int());
  return str_format("$a/aa_extension.wav %s $a/aa_now_available.wav space50",
                    spoken(call_apps.spell_digits, name));
}

// Fills the purpose data of a new row and places its legs; a call without a leg ends at once.
void begin(int row, char const* purpose, int seconds, str const& number,
           line_binding const& line = line_binding()) {
  int account = cell(row, "ivr_var1").to_int();
  put(row, "ivr_state", str(purpose));
  put(row, "ivr_var2", id_text(seconds));
  put(row, "ivr_var3", number);
  if (!place_legs(row, account, number, line)) {
    app_log(6, str_format("Caller: Could not place a leg to %s", number));
    hangup_call(row, 487, str("Request Terminated"));
    return;
  }
  arm_ring_timers(row);
}

str start(char const* purpose, int account, str const& user, str const& destination,
          line_binding const& line) {
  int domain = user_domain(account);
  str id;
  int row = new_call(account, format_sip_address(domain, destination),
                     format_sip_address(domain, user), id);
  if (row == 0) return id;
  put(row, "ivr_var5", destination);
  begin(row, purpose, answer_seconds, user, line);
  return id;
}

// The leg routed like a call that the account dialled to the destination.
void dial_destination(int leg) {
  int account = cell(leg, "ivr_var1").to_int();
  set_call_state(leg, str("idle"));
  route_call(account, leg, make_sip_uri(cell(leg, "ivr_var5"), user_domain(account)), str());
}

// Camp-on key 1: the waiting party now calls the free extension through the attendant.
void ring_free_extension(int leg) {
  int account = cell(leg, "ivr_var1").to_int();
  change_call_owner(leg, 0, str("attendant"));
  if (calls.get_equals(leg, "ivr_var6", "true")) {
    str from = cell(leg, "from");
    put(leg, "from", cell(leg, "to"));
    put(leg, "to", from);
  }
  if (call_apps.attendant_start != nullptr)
    call_apps.attendant_start(leg, account, false);
  else
    hangup_call(leg, 487, str("Request Terminated"));
}

// The answered reminder call opens the account's mailbox for its owner (who may be asked for
// the PIN), diverted as "follow-me": the user followed the mailbox's call to the cell phone.
void open_mailbox(int call) {
  ctrl_send_clear_dialog_timeout(cell(call, "id"));
  int account = cell(call, "ivr_var1").to_int();
  if (call_apps.mailbox_start_as_owner == nullptr && call_apps.mailbox_start == nullptr) {
    hangup_call(call, 487, str("Request Terminated"));
    return;
  }
  put(call, "ivr_state", str());
  change_call_owner(call, account, str("mailbox"));
  set_call_diversion(call, account, str("follow-me"));
  if (call_apps.mailbox_start_as_owner != nullptr) {
    call_apps.mailbox_start_as_owner(call);
    return;
  }
  // Without the owner's entry the mailbox knows its owner by the calling extension.
  put(call, "extension", id_text(account));
  call_apps.mailbox_start(call);
}

// Wake-up key 1: the same call again in five minutes of the account's wall clock.
void snooze(int call) {
  int account = cell(call, "ivr_var1").to_int();
  str now = hour_minute(account_local_time(account));
  int hour = now.field(0, ':').to_int(), minute = now.field(1, ':').to_int() + 5;
  if (minute > 59) {
    minute -= 60;
    hour++;
  }
  if (hour > 23) hour = 0;
  set_extension_value(account, str("wakeup"), str_format("%d:%d", hour, minute));
  hangup_call(call, 487, str("Request Terminated"));
}

// A callback answered: the callback service (an external-call account) asks the called-back
// user for the number to dial.
void hand_to_callback_service(int call) {
  int service = cell(call, "ivr_var5").to_int();
  change_call_owner(call, service, str("extcall"));
  put(call, "ivr_var1", user_name(cell(call, "ivr_var4").to_int()));
  if (call_apps.extcall_ask == nullptr) {
    hangup_call(call, 487, str("Request Terminated"));
    return;
  }
  call_apps.extcall_ask(call, true);
}

bool on_answer(int call, dialog_response const& r) {
  int leg = find_call_row(r.call_id);
  if (leg == 0 || !calls.has_row(call)) return false;
  str id = cell(call, "id");
  for (int other : calls.select(str("reference"), id, no_limit, 0, false))
    if (other != leg)
      ctrl_send_set_dialog_state(cell(other, "id"), str(), false, false, str(), false, 1487,
                                 str("Request Terminated"), str());
  ctrl_send_set_dialog_timeout(r.call_id, str(), str(ring_timer), str());
  put(leg, "cdr_callid", cell(call, "cdr_callid"));
  put(leg, "reference", str());
  for (char const* column :
       {"ivr_var1", "ivr_var2", "ivr_var3", "ivr_var4", "ivr_var5", "ivr_var6", "ivr_state", "lang"})
    copy_call_column(leg, call, str(column));
  change_call_owner(leg, 0, str("caller"));
  release_call_co_line(call);
  calls.remove_row(call);
  str purpose = cell(leg, "ivr_state");
  if (purpose == "c2d2") {
    dial_destination(leg);
    return true;
  }
  ctrl_send_set_dialog_timeout_seconds(r.call_id, cell(leg, "ivr_var2").to_int(), purpose);
  ctrl_send_set_dialog_state(r.call_id, expand_play_list(r.call_id, purpose_prompts(leg, purpose)),
                             true, purpose == "cb", str(), true, 200, str("Ok"), str());
  return true;
}

// The whole call ends without an answer: every leg still ringing and the row it began with.
void end_unanswered(int call) {
  hangup_calls_by_reference(cell(call, "id"));
  release_call_co_line(call);
  if (calls.has_row(call)) calls.remove_row(call);
}

void on_call_failure(int call, int code, dialog_response const& r, str const&) {
  int leg = find_call_row(r.call_id);
  if (leg == 0 || !calls.has_row(call)) return;
  // A trunk that may fail over: the dial plan goes on after the entry that failed.
  str trunk = cell(leg, "trunk");
  if (!trunk.is_empty() && call_apps.trunk_allows_failover != nullptr &&
      call_apps.place_outbound_call != nullptr &&
      call_apps.trunk_allows_failover(trunk.to_int(), code)) {
    int next = 0;
    if (call_apps.place_outbound_call(next, call, cell(call, "ivr_var1").to_int(),
                                      cell(call, "ivr_var3"), str(),
                                      cell(leg, "dp_prio").to_int()) == 0) {
      int seconds = cell(call, "ivr_var2").to_int();
      int placed = next != 0 ? next : other_call_row(call);
      if (placed != 0 && placed != leg && seconds > 0)
        ctrl_send_set_dialog_timeout_seconds(cell(placed, "id"), seconds, str(ring_timer));
      return;
    }
  }
  str id = cell(call, "id");
  if (calls.count(str("reference"), id) > 1) return;  // other phones still ring
  app_log(6, str("Caller: Called party rejected"));
  end_unanswered(call);
}

// The ring timer of a leg (`call` is then the row the call began with) or the answer timer of
// the answered call.
void on_timeout(int call, str const& name, str const&) {
  app_log(6, str("Caller: No answer from called party, hanging up"));
  if (name == ring_timer) {
    end_unanswered(call);
    return;
  }
  hangup_call(call, 487, str("Request Terminated"));
}

void on_playback_end(int call) {
  if (calls.get_equals(call, "ivr_state", "cb")) hand_to_callback_service(call);
}

void on_dtmf(int call, str const& key) {
  if (key.length() != 1) {
    app_log(0, str_format("Caller: Received unknown DTMF %s", key));
    return;
  }
  ctrl_send_clear_dialog_timeout(cell(call, "id"));
  str purpose = cell(call, "ivr_state");
  if (purpose == "cb") {
    hand_to_callback_service(call);
  } else if (key != "1") {
    if (purpose == "camp" && key == "2") hangup_call(call, 487, str("Request Terminated"));
  } else if (purpose == "c2d") {
    dial_destination(call);
  } else if (purpose == "camp") {
    ring_free_extension(call);
  } else if (purpose == "mwi") {
    open_mailbox(call);
  } else if (purpose == "wakeup") {
    snooze(call);
  }
}

}  // namespace

str start_click_to_dial(int account, str const& user, str const& destination, str const& line) {
  return start("c2d2", account, user, destination, web_line(line));
}

str start_tapi_click_to_dial(int account, str const& user, str const& destination,
                             str const& line) {
  return start("c2d2", account, user, destination, line_binding{true, line});
}

str start_click_to_dial_prompted(int account, str const& user, str const& destination,
                                 str const& line) {
  return start("c2d", account, user, destination, web_line(line));
}

void start_camp_on(int account, str const& from, str const& to, str const& number, bool swap,
                   int seconds) {
  str id;
  int row = new_call(account, from, to, id);
  if (row == 0) return;
  put(row, "ivr_var6", str(swap ? "true" : "false"));
  begin(row, "camp", seconds, number);
}

void start_mwi_call(int account, str const& from, str const& to, int seconds) {
  str id;
  int row = new_call(account, from, to, id);
  if (row == 0) return;
  begin(row, "mwi", seconds > 0 ? seconds : answer_seconds, name_addr(to).uri().user());
}

void start_wakeup_call(int account, str const& from, str const& to, str const& name,
                       int seconds) {
  str id;
  int row = new_call(account, from, to, id);
  if (row == 0) return;
  put(row, "ivr_var5", name);
  begin(row, "wakeup", seconds, name);
}

void start_callback_call(int account, str const& from, str const& to, str const& number,
                         str const& service, int seconds) {
  str id;
  int row = new_call(account, from, to, id);
  if (row == 0) return;
  put(row, "ivr_var4", id_text(account));
  put(row, "ivr_var5", service);
  begin(row, "cb", seconds, number);
}

void register_caller_calls() {
  call_apps.caller_start_camp_on = start_camp_on;
  call_apps.start_mwi_call = start_mwi_call;
  call_apps.caller_on_answer = on_answer;
  call_apps.caller_on_call_failure = on_call_failure;
  call_apps.caller_on_timeout = on_timeout;
  call_apps.caller_on_dtmf = on_dtmf;
  call_apps.caller_on_playback_end = on_playback_end;
}
