/*
 * Rebuilds a voicemail call from its calls row for each event, runs one handler on it and stores
 * the changes when the object goes out of scope. The entry functions at the end do this on the
 * stack, so state, prompts and counters pass from event to event through the row. start chooses
 * the first state and play_next sends its prompts; hang-ups and timers later close the message,
 * and notify_new_message mails it and updates the waiting indication. Setting call_row to 0 means
 * the call has left the mailbox: the destructor then writes nothing.
 */
#include "apps/voicemail/mailbox_call.h"

#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_mail.h"
#include "apps/voicemail/voicemail_store.h"
#include "bus/bus.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "core/wildcard.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

char const* const mailbox_timer_inactive = "inactive";
char const* const mailbox_timer_stop = "stop";
char const* const mailbox_timer_comment = "comment";

char const* const diversion_reasons[11] = {
    "unknown",        "user-busy", "no-answer",      "unavailable",    "unconditional", "time-of-day",
    "do-not-disturb", "deflection", "follow-me", "out-of-service", "away"};

namespace {

// The order is shared by loaded[], the assignments in the constructor and now[] in the destructor.
// A column moved or added here must take the same index in those places, or values land in the
// wrong column.
char const* const row_columns[8] = {"ivr_state", "ivr_files", "ivr_var1", "ivr_var2",
                                    "ivr_var3",  "ivr_var4",  "ivr_var5", "ivr_var6"};

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// A number setting: the value when it is a plain decimal, else `fallback`.
int number_or(str const& value, int fallback) {
  str v = value.trim(str::lws);
  if (v.starts_with("-") && v.substr_from(1).is_number()) return -v.substr_from(1).to_int();
  // The emptiness test makes a blank setting take the fallback. " 20 " gives 20, "-5" gives -5
  // through the line above, and "abc" gives the fallback.
  return v.is_number() && !v.is_empty() ? v.to_int() : fallback;
}

// States in which the caller has not left a message yet, so on_hangup reports a missed call
// instead of a new message.
bool is_greeting_state(str const& s) {
  for (char const* g : {"announcement", "announcement2", "announcement3", "anorec", "full"})
    if (s == g) return true;
  return false;
}

// The account's oldest saved voicemail; call recordings are the owner's own files and are never
// given up to make room for a caller.
int oldest_saved_voicemail(int account) {
  for (int row : messages.select(str("user"), id_text(account), no_limit, 0, false)) {
    // A message counts as saved only when its flag is exactly "false". Other values, an empty one
    // included, protect it from being deleted.
    if (messages.get(row, str("new")) != "false") continue;
    str type = messages.get(row, str("type"));
    if (type == message_type_call || type == message_type_send) continue;
    return row;
  }
  // 0 tells first_state that nothing may be given up, and the caller then gets "full".
  return 0;
}

}  // namespace

str mailbox_press_file(int digit) {
  // Outside 0 to 9 the empty piece adds no file to a prompt list; 7 gives "$a/bi_press_7.wav".
  if (digit < 0 || digit > 9) return str();
  return str_format("$a/bi_press_%d.wav", digit);
}

str mailbox_number(int64_t n) {
  return call_apps.speak_number != nullptr ? call_apps.speak_number(n) : str();
}

str mailbox_spelled(str const& text) {
  return call_apps.spell_digits != nullptr ? call_apps.spell_digits(text) : str();
}

bool mailbox_is_dial_string(str const& text) {
  // The loop below finds no bad character in an empty text and would accept it, so that case is
  // refused first.
  if (text.is_empty()) return false;
  for (int i = 0; i < text.length(); i++)
    if (!is_dial_char(text[i])) return false;
  return true;
}

str mailbox_escape_destination(int domain, int account) {
  str own = extension_value(account, str("mailbox_escape"));
  return own.is_empty() ? domains.get(domain, str("mailbox_escape")) : own;
}

mailbox_call::mailbox_call(str const& id) : call_id(id) {
  call_row = call_id.is_empty() ? 0 : calls.find(str("id"), call_id);
  if (call_row == 0) {
    app_log(0, str_format("Mailbox: Cannot find call %s", call_id));
    return;
  }
  // The texts are kept exactly as read, because the destructor compares them with the members
  // turned back into text.
  for (int i = 0; i < 8; i++) loaded[i] = calls.get(call_row, str(row_columns[i]));
  account = calls.get(call_row, str("ivr_user")).to_int();
  domain = account != 0 ? user_domain(account) : 0;
  state = loaded[0];
  files = loaded[1];
  message_list = loaded[2];
  digits = loaded[3];
  counts = loaded[4];
  message_id = loaded[5].to_int();
  speed = loaded[6];
  pin_failures = loaded[7].to_int();
}

mailbox_call::~mailbox_call() {
  // After a handler has routed or hung up the call, its row belongs to call control and must not
  // get mailbox columns written over it. The second test covers a row that was removed while the
  // handler ran.
  if (call_row == 0 || !calls.has_row(call_row)) return;
  // A pin_failures of 0 goes out as empty text, which equals an unset column, so a call without a
  // wrong PIN causes no write for it.
  str now[8] = {state,
                files,
                message_list,
                digits,
                counts,
                str(message_id, 0),
                speed,
                pin_failures != 0 ? str(pin_failures, 0) : str()};
  bool changed = false;
  for (int i = 0; i < 8; i++) {
    if (now[i] == loaded[i]) continue;
    calls.set(call_row, str(row_columns[i]), now[i], false, true);
    changed = true;
  }
  if (changed) (void)calls.write_row(call_row, true);
}

void mailbox_call::start(bool owner) {
  if (call_row == 0) return;
  str external = domains.get(domain, str("voicemail"));
  // Tested before the call is set to connected, so a redirected call leaves here without the
  // mailbox's timer, phase or prompts.
  if (!external.trim(str::lws).is_empty()) {
    redirect_to_external_voicemail(external);
    return;
  }
  set_call_state(call_row, str("connected"));
  hangup_calls_by_reference(call_id);
  // The old timer is cleared before the new one is armed; in the other order the clear would take
  // away the inactivity timer just set.
  ctrl_send_clear_dialog_timeout(call_id);
  arm_inactivity_timer(0);
  int caller = calls.get(call_row, str("extension")).to_int();
  // A caller of 0 is no extension. Without the test it would equal an account of 0 and count as
  // the owner.
  bool access = owner || (caller != 0 && caller == account);
  // The lookup below is skipped for a caller of 0 too, since find_user gives 0 for an unknown name
  // and one mistyped entry in the list would then let that caller in.
  if (!access && caller != 0) {
    str names = extension_value(account, str("mailbox_access"));
    for (int n = 0; !access; n++) {
      str name = names.word(n, str::lws);
      if (name.is_empty()) break;
      access = find_user(domain, name, false) == caller;
    }
  }
  set_call_phase(call_row, str("dt"));
  // The state has to be set first, because build_prompts chooses the list by it.
  state = first_state(access);
  files = build_prompts();
  (void)play_next();
}

str mailbox_call::first_state(bool owner) {
  if (owner) {
    // The PIN is asked unless the domain setting is exactly "false" or the extension has no PIN.
    // The digits are emptied so that the first key starts a fresh attempt.
    if (domains.get(domain, str("mb_enter_pin")) != "false" &&
        !extension_value(account, str("mb_pin")).is_empty()) {
      digits.clear();
      return str("ask_pin");
    }
    // With no choice stored about the name, the owner is taken to the name dialog before the
    // messages.
    if (extension_value(account, str("name_use")).is_empty()) return str("name_greet");
    return menu_state();
  }
  // The extension's size wins, then the domain's, then 999999. An empty extension value with a
  // domain value of "20" gives 20.
  int size = number_or(extension_value(account, str("mb_size")),
                       number_or(domains.get(domain, str("mb_size")), 999999));
  // Deletes until one more message fits, with at most `size` deletions. With a size of 20 and 21
  // messages, two go and the loop stops at 19. The count covers all rows of the account, so call
  // recordings and unheard messages take up room although they are not deleted.
  for (int deleted = 0; deleted < size; deleted++) {
    if (messages.count(str("user"), id_text(account)) < size) break;
    int saved = oldest_saved_voicemail(account);
    if (saved == 0) return str("full");
    app_log(6, str_format("Deleting saved message %d to make room for new one", saved));
    delete_message(saved);
  }
  // A size of 0 or less skips the loop and ends here as "full", so such a mailbox takes no
  // messages.
  return str(size > 0 ? "announcement" : "full");
}

str mailbox_call::menu_state() {
  load_messages();
  return str(message_list.is_empty() ? "menu" : "read_messages");
}

void mailbox_call::load_messages() {
  mailbox_counts c;
  message_list = list_mailbox_messages(account, c);
  counts = str_format("%d %d %d %d", c.new_count, c.saved, c.new_urgent, c.saved_urgent);
  // The flag is not kept in the row. The first count asked for in a later event therefore lists
  // the messages again, which also replaces message_list and `counts`.
  messages_loaded = true;
}

int mailbox_call::new_count() {
  if (!messages_loaded) load_messages();
  return counts.word(0, str::lws).to_int();
}

int mailbox_call::saved_count() {
  if (!messages_loaded) load_messages();
  return counts.word(1, str::lws).to_int();
}

int mailbox_call::current_message() const {
  // An item is "row:number", so "57:1 60:2" gives 57.
  return message_list.word(0, str::lws).field(0, ':').to_int();
}

str mailbox_call::create_message_row(str const& type) {
  return new_message_row(call_row, account, calls.get(call_row, str("from")), type, message_id);
}

bool mailbox_call::play_next() {
  // False tells on_playback_end that the state's prompts are finished and the next state is due.
  if (files.trim(str::lws).is_empty()) {
    files.clear();
    return false;
  }
  if ((state == "read_short" || state == "read_env") && !speed.is_empty()) {
    // Message files play one at a time so that each starts at the chosen speed.
    str first = files.word(0, str::lws);
    // The rest stays in `files`, goes to the row with the destructor and is continued by the next
    // end of playback.
    files = files.word_rest(1, str::lws).trim(str::lws);
    ctrl_send_set_playfile(call_id, first, false, speed);
    return true;
  }
  // Here the whole list goes out in one command. `files` is emptied so that the next end of
  // playback moves the state on instead of playing the list again.
  ctrl_send_set_dialog_state(call_id, files, false, true, str(), true, 200, str("Ok"), str());
  files.clear();
  return true;
}

void mailbox_call::stop_playback() {
  ctrl_send_set_dialog_state(call_id, str(), false, false, str(), true, 200, str("Ok"), str());
}

void mailbox_call::arm_inactivity_timer(int seconds) {
  ctrl_send_set_dialog_timeout_seconds(call_id, seconds + 300, str(mailbox_timer_inactive));
}

void mailbox_call::route_to(str const& destination, int caller) {
  set_call_phase(call_row, str());
  route_call(caller, call_row, make_sip_uri(destination, domain), str());
  // Routing owns the row from here on; leaving call_row set would let the destructor write the
  // mailbox state back into it.
  call_row = 0;
}

bool mailbox_call::escape() {
  str destination = mailbox_escape_destination(domain, account);
  if (call_row == 0 || destination.is_empty()) return false;
  route_to(destination, 0);
  return true;
}

void mailbox_call::redirect_to_external_voicemail(str const& destination) {
  str expanded = expand_user_template(destination, account, calls.get(call_row, str("from")));
  str uri = make_sip_uri(expanded, domain).to_text();
  app_log(6, str_format("Redirecting to external voicemail account %s destination %s",
                        user_name(account), uri));
  // The owner and type are changed before the external call application is started on the row.
  // Without such an application the call is refused with 404.
  change_call_owner(call_row, account, str("extcall"));
  if (call_apps.extcall_start != nullptr)
    call_apps.extcall_start(call_row, uri);
  else
    reject_call(call_row, 404, str("Not Found"));
  call_row = 0;
}

void mailbox_call::finish_voicemail(bool discard_short) {
  // The recorder is stopped before anything is checked, so it stops even when there is no message
  // row.
  ctrl_send_set_recording(call_id, str("mailbox"), str(), false);
  int row = message_id;
  if (row == 0 || !messages.has_row(row)) return;
  int64_t ms = ms_timestamp::ms_since(ms_timestamp::current(),
                                      ms_timestamp::from_text(messages.get(row, str("start"))));
  // Rounds to whole seconds, measured from the row's start time to now. 1499 ms gives 1 and is
  // discarded when that is asked for; 1500 ms gives 2 and stays.
  int64_t length = (ms + 500) / 1000;
  if (discard_short && length <= 1) {
    app_log(5, str_format("Voicemail from %s to %s too short, discarding it",
                          messages.get(row, str("from")),
                          user_name(messages.get(row, str("user")).to_int())));
    // message_id keeps the deleted row's number, and notify_new_message relies on its own row
    // check to pass over it.
    delete_message(row);
    return;
  }
  messages.set(row, str("type"), str(message_type_voicemail));
  messages.set(row, str("duration"), str(int(length), 0), true);
}

bool mailbox_call::start_greeting_recording() {
  if (call_row == 0) return false;
  set_call_state(call_row, str("connected"));
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  arm_inactivity_timer(0);
  // Enters the greeting dialog directly, without PIN or menu. When the prompt ends,
  // on_playback_end goes on to "greet_rec".
  state = str("greet_prerec");
  files = build_prompts();
  return play_next();
}

void mailbox_call::notify_new_message(int message) {
  if (!messages.has_row(message)) return;
  // Read before the mail step, which may delete the message, because the waiting indication needs
  // the owner in that case too.
  int owner = messages.get(message, str("user")).to_int();
  // A message whose recording is still being written is mailed once the file is whole.
  bool mail_later = recording_in_progress(messages.get(message, str("filename")));
  if (mail_later)
    mail_when_written(message);
  else
    send_voicemail_email(message);
  update_message_waiting(owner);
  if (!mail_later && messages.has_row(message)) start_mwi_cell_calls(owner);
}

void mailbox_call::on_hangup() {
  if (call_row == 0) return;
  if (state == "record") {
    // Must come before the notification: it sets the type and duration, or removes a message that
    // is too short.
    finish_voicemail(true);
    notify_new_message(message_id);
  } else if (is_greeting_state(state)) {
    if (call_apps.send_missed_call_email != nullptr)
      call_apps.send_missed_call_email(account, call_row);
  } else if (state == "after_recording") {
    // enter_state closed this message when the recording ended, so only the notification is left
    // to do.
    notify_new_message(message_id);
  }
  delete_msg_messages(account);
  set_call_phase(call_row, str());
}

void mailbox_call::hang_up() {
  // Runs while the row is still there, since it reads the state and the message from this object
  // and the row.
  on_hangup();
  if (call_row != 0) hangup_call(call_row, 487, str("Request Terminated"));
  call_row = 0;
}

void mailbox_call::on_timeout(str const& name) {
  if (call_row == 0) return;
  // The state is compared as well as the name, so a limit that fires after the caller has already
  // left the recording does nothing.
  if (name == mailbox_timer_stop && state == "record") {
    // Sent directly because arm_inactivity_timer would add 300. enter_state does not arm it again
    // on this path, so the caller has 30 s to choose.
    ctrl_send_set_dialog_timeout_seconds(call_id, 30, str(mailbox_timer_inactive));
    enter_state(str("after_recording"));
  } else if (name == mailbox_timer_comment && state == "move_rec2") {
    enter_state(optional("$a/mb_to_move2.wav").is_empty() ? str("move_confirm")
                                                          : str("move_mb2"));
  } else if (name == mailbox_timer_inactive) {
    hang_up();
  }
}

namespace {

// The object is destroyed at the closing brace, and that is when the row is written; the other
// entries work the same way.
void on_start(int call) {
  mailbox_call m(call_row_id(call));
  m.start(false);
}

void on_start_as_owner(int call) {
  mailbox_call m(call_row_id(call));
  m.start(true);
}

// The entries for events during the call go through primary_call_row first, while the two start
// entries use the row they are given.
void on_hangup_entry(int call) {
  mailbox_call m(call_row_id(primary_call_row(call)));
  m.on_hangup();
}

void on_dtmf_entry(int call, str const& key) {
  mailbox_call m(call_row_id(primary_call_row(call)));
  m.on_dtmf(key);
}

void on_timeout_entry(int call, str const& name, str const&) {
  mailbox_call m(call_row_id(primary_call_row(call)));
  m.on_timeout(name);
}

void on_playback_end_entry(int call) {
  mailbox_call m(call_row_id(primary_call_row(call)));
  m.on_playback_end();
}

}  // namespace

void voicemail_register() {
  call_apps.mailbox_start = on_start;
  call_apps.mailbox_start_as_owner = on_start_as_owner;
  call_apps.mailbox_on_hangup = on_hangup_entry;
  call_apps.mailbox_on_dtmf = on_dtmf_entry;
  call_apps.mailbox_on_timeout = on_timeout_entry;
  call_apps.mailbox_on_playback_end = on_playback_end_entry;
  call_apps.store_call_recording_message = store_call_recording_message;
  ctrl_handlers.ctrl_on_file_written = ctrl_on_mailbox_file_written;
}
