// One key of an attendant caller: the menus, dial by name and its selection, the return to the
// menu while an extension rings, the callback offer, the end of the name recording of a
// screened caller, the service codes after "*#" and the outbound menu of a user's cell phone.
#include <cinttypes>

#include "apps/attendant/attendant_call.h"
#include "apps/attendant/attendant_internal.h"
#include "bus/commands.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/config_archive.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

// Marks a timer that ring_screened must not start. It has to stay equal to the value
// get_mailbox_timeout returns for an extension without a mailbox.
constexpr int no_timer = 100000;

bool is_digit(char k) { return k >= '0' && k <= '9'; }

// In these states a digit starts a new entry. The dead ends such as "not_existing" belong here so
// that the caller can try another number without calling again.
bool is_menu_state(str const& s) {
  return s == "ask_extension" || s == "blocked" || s == "busy" || s == "no_answer" ||
         s == "not_existing";
}

str caller_global_number(int row, int domain) {
  return domain_number_to_global(domain, name_addr(call_cell(row, "from")).uri().user());
}

}  // namespace

void attendant_call::on_dtmf(str const& key) {
  if (key.length() != 1) {
    app_log(0, str_format("Attendant: Received unknown DTMF %s", key));
    return;
  }
  // Every single key shows that the caller is still there, so the dialog timeout is cleared and
  // the hangup timer starts afresh, even if the state then ignores the key.
  ctrl_send_clear_dialog_timeout(call_id);
  arm_hangup_timer();
  char k = char(key.char_at(0));
  // A copy, because the handlers change the state. The dispatch goes by the state before the key,
  // while the timer choice at the end goes by the one the handler left.
  str const s = state == "welcome" ? str("ask_extension") : state;
  if (is_menu_state(s))
    on_menu_key(k);
  else if (s == "wait_digits")
    on_number_key(k);
  else if (s == "special")
    on_service_code_key(k);
  else if (s == "search_name" || s == "name_not_existing")
    on_name_key(k, s == "name_not_existing");
  else if (s == "select_name")
    on_selection_key(k);
  else if (s == "ringing" || s == "noise" || s == "redirecting") {
    if (k == '*' && attendant_row != 0) back_to_menu();
  } else if (s == "ask_cb" || s == "ask_cb2")
    on_callback_offer_key(k);
  else if (s == "ask2") {
    if (k == '#') ring_screened();
  } else if (s == "cell_calling")
    on_cell_menu_key(k);
  // Only while digits are collected does a pause complete them.
  if (row == 0) return;
  // In "search_name" without digits no timer is set, as on_name_key ignores a '#' there. A handler
  // that handed the call on has set row to 0 and never gets this far.
  if (state == "wait_digits" || (state == "search_name" && !name_digits.is_empty()))
    set_press_timer(3, str("#"));
  else
    set_press_timer(0, str());
}

void attendant_call::back_to_menu() {
  digits = str();
  stop_outgoing();
  set_state(str("ask_extension"));
}

// The letters come from match_menu and match_menu_input. An empty answer means that the digits are
// still undecided, and it leads to waiting for more.
void attendant_call::act_on_menu_answer(str const& answer) {
  if (answer == "n") {
    name_digits = str();
    set_state(str("search_name"));
  } else if (answer == "c") {
    confirm_or_route();
  } else if (answer == "s") {
    set_state(str("select_name"));
  } else if (answer == "m") {
    to_mailbox("unconditional");
  } else if (answer == "r") {
    // match_menu_input has already replaced the typed digits by the code of the entry.
    route_dialled_text();
  } else if (answer == "l") {
    set_state(str("ask_extension"));
  } else {
    set_state(str("wait_digits"));
  }
}

void attendant_call::on_menu_key(char k) {
  if (is_digit(k) || k == 'f' || k == 'F') {
    stop_playback();
    // The first key of an entry replaces whatever an earlier attempt left in digits.
    digits = str();
    digits += k;
    act_on_menu_answer(match_menu(k));
    return;
  }
  // '*' and '#' have a meaning here only at an auto attendant; for a call without an attendants
  // row they do nothing.
  if (attendant_row == 0) return;
  // Only the two keys "*#" lead to the service codes; the keys are kept (a few, not without
  // end), so "#*#" does not.
  if (name_digits.length() < max_service_code_keys) name_digits += k;
  if (name_digits == "*#") {
    set_state(str("special"));
    return;
  }
  digits = str();
  set_state(str("ask_extension"));
}

void attendant_call::on_number_key(char k) {
  if (is_digit(k)) {
    if (digits.length() >= max_dialled_keys) {
      // No account has a name this long: the caller hears that it does not exist.
      app_log(5, str_format("Attendant: Dropped %d keys without a destination",
                            int(digits.length())));
      digits = str();
      dest = 0;
      set_state(str("not_existing"));
      return;
    }
    // The whole entry is matched again after each digit. With a completion of 3, "20" gives an
    // empty answer and keeps waiting, while "201" gives "c".
    digits += k;
    act_on_menu_answer(match_menu(k));
  } else if (k == '#') {
    // Matching again with '#' lets entries that end in '#' apply and also sets dest. Even an empty
    // answer therefore ends the entry, with whatever account was found or with dest 0.
    str answer = match_menu('#');
    if (answer == "c" || answer.is_empty())
      confirm_or_route();
    else
      act_on_menu_answer(answer);
  } else if (k == '*') {
    digits = str();
    set_state(str("ask_extension"));
  }
}

void attendant_call::on_service_code_key(char k) {
  if (name_digits.length() >= max_service_code_keys) {
    app_log(5, str("Attendant: Service code too long"));
    name_digits = str();
    digits = str();
    set_state(str("ask_extension"));
    return;
  }
  name_digits += k;
  // Nothing is compared before a '#' closes the code, and that '#' is part of the compared text.
  if (k != '#') return;
  // The codes tell the address and version of the system, or restore it: an outside caller
  // gets none of them.
  bool from_extension = call_cell(row, "extension").to_int() != 0;
  str entered = name_digits;
  if (from_extension && entered == get_setting(setting::code_ipadr)) {
    set_state(str("say_ip"));
  } else if (from_extension && entered == get_setting(setting::code_version)) {
    set_state(str("say_ver"));
  } else if (entered == get_setting(setting::code_restore) && call_from_admin_extension(row)) {
    app_log(3, str("Attendant: Restoring the default configuration"));
    if (!restore_default_configuration())
      app_log(1, str("Attendant: The default configuration could not be restored"));
    // A restore from an archive ends every call: this one may be gone, and with it the
    // confirmation after which the machine restarts. Then it restarts at once.
    if (row != 0 && !calls.has_row(row)) row = 0;
    if (row != 0)
      set_state(str("restore"));
    else if (call_apps.reboot_machine != nullptr)
      call_apps.reboot_machine();
  } else {
    app_log(5, str("Attendant: Unknown service code"));
    name_digits = str();
    digits = str();
    set_state(str("ask_extension"));
  }
}

void attendant_call::on_name_key(char k, bool after_no_match) {
  if (is_digit(k)) {
    // After a failed search the next digit begins a new one instead of extending digits that
    // matched nobody.
    if (after_no_match) name_digits = str();
    if (name_digits.is_empty()) stop_playback();
    name_digits += k;
    // Past any name's length nothing can match any more.
    str answer = name_digits.length() > max_dialled_keys ? str("c") : check_name_search();
    // Answer "c" with dest 0 is the sign for "no match", so an account left from an earlier key
    // must not remain here.
    if (name_digits.length() > max_dialled_keys) dest = 0;
    if (answer == "c" && dest == 0) {
      name_digits = str();
      set_state(str("name_not_existing"));
    } else if (answer == "c") {
      // digits takes the name of the account, as if the caller had dialled the extension.
      digits = user_name(dest);
      confirm_or_route();
    } else if (answer == "s") {
      set_state(str("select_name"));
    }
  } else if (k == '*') {
    // '*' works in two steps: the first clears the typed name, the second, with nothing typed,
    // returns to the menu.
    if (!name_digits.is_empty()) {
      name_digits = str();
      set_state(str("search_name"));
    } else {
      digits = str();
      set_state(str("ask_extension"));
    }
  } else if (k == '#' && !name_digits.is_empty()) {
    // '#' takes the matches found so far, even with fewer digits than "min_digits", and offers
    // them for selection even if there is only one.
    matches = join_id_set(dial_by_name_search(attendant_row, domain, name_digits));
    set_state(str("select_name"));
  }
}

void attendant_call::on_selection_key(char k) {
  if (k >= '1' && k <= '9') {
    // Key 1 stands for word 0. With matches "41 57", key 2 picks account 57 and key 3 finds no
    // word, gives 0 and is ignored.
    int chosen = matches.word(k - '1', str(" ")).to_int();
    if (chosen == 0) return;
    dest = chosen;
    digits = user_name(dest);
    confirm_or_route();
    return;
  }
  // 0, '*' and '#' leave the selection for the menu.
  set_state(str("ask_extension"));
}

void attendant_call::on_callback_offer_key(char k) {
  // Any other key, and "2" without a mailbox, leaves the offer standing.
  if (k == '1') {
    request_callback();
  } else if (k == '2' && mailbox_enabled(dest)) {
    to_mailbox("deflection");
  } else if (k == '*' && attendant_row != 0) {
    digits = str();
    set_state(str("ask_extension"));
  }
}

void attendant_call::request_callback() {
  int caller = call_cell(row, "extension").to_int();
  int r = auto_callbacks.new_row(false);
  bool free = calls.count(str("extension"), str(dest, 0)) == 0;
  auto_callbacks.set(r, "active", free ? str("true") : str("false"));
  // An outside caller has no account, so "fuser" stays empty and only the global number tells whom
  // to call back.
  auto_callbacks.set(r, "fuser", caller != 0 ? str(caller, 0) : str());
  auto_callbacks.set(r, str("number"),
                     caller != 0 ? user_name(caller) : caller_global_number(row, domain));
  auto_callbacks.set(r, "tuser", str(dest, 0));
  ms_timestamp now = ms_timestamp::current();
  auto_callbacks.set(r, str("ts"),
                     str_format("%" PRId64 ".%d", now.to_seconds(), int(now.ms_of_second())), true);
  if (!auto_callbacks.write_row(r, true))
    app_log(1, str("Attendant: Cannot store the callback request"));
  app_log(5, str_format("Attendant: Callback request for %s", user_name(dest)));
  set_state(str("callback_active"));
}

void attendant_call::ring_screened() {
  std::set<int> cell_rows;
  str cell_time;
  bool fork = should_fork_to_cell(cell_rows, cell_time);
  // The registrations are read now, not taken from an earlier step: the phone may have gone while
  // the caller recorded a name.
  std::set<int> contacts = ringing_registrations(dest);
  if (contacts.empty() && !fork) {
    app_log(5, str("Attendant: Registration lost while anonymous call intercept"));
    handle_unavailable();
    return;
  }
  if (!extension_has_free_line(dest, false)) {
    app_log(5, str("Attendant: Extension has too many calls to complete anonymous intercept"));
    handle_unavailable();
    return;
  }
  // With a "cfn" target its delay runs as the "extension" timer, beside a possible "mailbox"
  // timer. Without one the delay becomes "noanswer", which is set only when there is no mailbox.
  // For example, cfn after 20 and mailbox after 30 set both timers.
  bool with_cfn = !normalize_phone_number(domain, extension_value(dest, "cfn")).is_empty();
  int delay = cell_time.to_int();
  int mailbox = get_mailbox_timeout(dest);
  int extension = with_cfn ? get_cfn_timeout(dest) : no_timer;
  int noanswer = with_cfn ? no_timer : get_cfn_timeout(dest);
  if (mailbox != no_timer)
    set_timer(mailbox, "mailbox");
  else if (noanswer != no_timer)
    set_timer(noanswer, "noanswer");
  if (extension != no_timer) set_timer(extension, "extension");
  bool cells_ring = fork && !cell_rows.empty() && !cell_time.is_empty();
  // The cell phones wait only while a registered phone rings meanwhile. A cell_time of "10" with a
  // registration sets this timer; with no registration, or with a delay of 0, they are called
  // further down at once.
  if (cells_ring && !contacts.empty() && delay > 0) set_timer(delay, "cell");
  set_call_state(row, str("alerting"));
  int caller = call_cell(row, "extension").to_int();
  str alert;
  if (call_apps.ring_tone_name != nullptr)
    alert = call_apps.ring_tone_name(str(caller != 0 ? "internal" : "external"));
  str picture = caller != 0 ? extension_value(caller, "picture") : str();
  (void)place_call(contacts, row, call_id, call_cell(row, "from"),
                   user_name_addr(dest, call_cell(row, "to")), 0, dest,
                   call_cell(row, "secure") == "true", alert, picture, true);
  if (cells_ring && (contacts.empty() || delay == 0))
    for (int r : cell_rows) (void)call_cell_phone(cells.get(r, "number"));
  set_state(str("ask3"));
}

void attendant_call::on_cell_menu_key(char k) {
  // The keys are numbered over the options that apply, so each test must come before its next++.
  // With a calling card account the mailbox is key 3 and the balance key 4; without one they are 2
  // and 3.
  int next = 1;
  if (k == '0' + next++) {
    // Unless the domain turns it off, the onward call shows the user's extension and not the cell
    // phone number.
    if (!domains.get_equals(domain, "disa_cid", "false")) {
      calls.set(row, "extension", str(dest, 0));
      calls.set(row, "from", user_name_addr(dest, str()), true);
    }
    change_call_owner(row, dest, str("extcall"));
    int r = row;
    // The call now belongs to another handler. Clearing row keeps on_dtmf from setting a timer on
    // it afterwards.
    row = 0;
    if (call_apps.extcall_ask == nullptr) {
      hangup_call(r, 487, str("Request Terminated"));
      return;
    }
    call_apps.extcall_ask(r, domains.get_equals(domain, "trust_callerid", "true"));
    return;
  }
  int card = users.find_pair(str("domain"), str(domain, 0), str("type"), str("callingcards"));
  if (card != 0 && k == '0' + next++) {
    // The callback is due 10 seconds from now, which leaves time for this call to end first.
    if (timed_call_scheduler != nullptr)
      timed_call_scheduler(time_of_day_milliseconds() + 10000, dest, str("callback"),
                           caller_global_number(row, domain), str(card, 0));
    hang_up();
    return;
  }
  if (mailbox_enabled(dest) && k == '0' + next++) {
    // The user on the own cell phone listens to the own messages: the mailbox starts as its
    // owner and asks for the PIN, it does not take a message for the user.
    change_call_owner(row, dest, str("mailbox"));
    set_call_diversion(row, dest, str("unconditional"));
    int r = row;
    row = 0;
    if (call_apps.mailbox_start_as_owner != nullptr)
      call_apps.mailbox_start_as_owner(r);
    else
      call_apps.mailbox_start(r);
    return;
  }
  if (k != '0' + next) return;
  if (users.get_is_empty(dest, "credit")) {
    arm_hangup_timer();
    set_call_state(row, str("connected"));
    state = str("welcome");
    (void)play(build_prompts());
  } else {
    set_state(str("read_balance"));
  }
}

// The object lives for one key only, so nothing kept solely in its members survives to the next
// one.
void attendant_on_dtmf(int call, str const& key) {
  attendant_call a(call);
  a.on_dtmf(key);
}
