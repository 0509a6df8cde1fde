// The prompt list of every voicemail state. Lists are prompt names ("$a/" the call's language,
// "$m/" the common sounds), recorded files and the pause tokens, separated by single blanks;
// pieces that come out empty (a speech entry missing, a name not recorded) are left out rather
// than leaving a double blank.
#include <set>

#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/voicemail_store.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/table.h"

namespace {

// Joins pieces with single blanks, so a piece may itself be a list, as the one from escape_piece()
// is. Adding "a", an empty piece and "b" gives "a b", which lets callers append optional pieces
// without testing them first.
struct prompt_list {
  str text;
  prompt_list& operator<<(str const& item) {
    if (item.is_empty()) return *this;
    if (!text.is_empty()) text += ' ';
    text += item;
    return *this;
  }
  prompt_list& operator<<(char const* item) { return *this << str(item); }
};

str press(int digit) { return mailbox_press_file(digit); }

// One has its own recording; other counts, zero included, go through mailbox_number().
str count_piece(int n) { return n == 1 ? str("$a/bi_1f.wav") : mailbox_number(n); }

// A zero-byte recording counts as absent.
bool has_content(str const& file) { return file_size(file) > 0; }

// Fixed lists of the states that take no settings into account.
struct fixed_prompts {
  char const* state;
  char const* list;
};
// build_prompts() searches this table first and returns on a match, so a state listed here never
// reaches the branches there. The rows with an empty list matter: they let a state stay silent,
// while a state found neither here nor in the branches is logged as illegal.
fixed_prompts const fixed[] = {
    {"announcement2", "$a/mb_leave_msg_after_tone.wav $m/mb_beep.wav"},
    {"announcement3", "$a/mb_leave_msg_after_tone.wav $m/mb_beep.wav"},
    {"full", "$a/mb_full.wav"},
    {"ask_pin", "$a/ex_enter_access_code.wav"},
    {"record", ""},
    {"wait_pin", ""},
    {"pin_enter", ""},
    {"name_rec", ""},
    {"greet_rec", ""},
    {"rec2", ""},
    {"move_rec2", ""},
    {"thanks", "$a/mb_thank_you_for_message.wav"},
    {"thanks2", "$a/mb_message_deleted.wav"},
    {"wrong_pin", "$a/mb_wrong_pin.wav space20"},
    {"name_greet", "$a/mb_no_name_ask1.wav $a/mb_no_name_ask2.wav $a/mb_no_name_ask3.wav space20"},
    {"name_prerec", "$a/mb_record_name_start.wav $m/mb_beep.wav"},
    {"greet_prerec", "$a/mb_record_greet_start.wav $m/mb_beep.wav"},
    {"rec1", "$a/mb_recordmessage.wav $m/mb_beep.wav"},
    {"name_postrec", "$a/mb_record_name_verify.wav space20"},
    {"greet_postrec", "$a/mb_record_name_verify.wav space20"},
    {"pin_greet", "$a/mb_pin_greet.wav space20"},
    {"move_mailbox", "$a/mb_move_mailbox.wav space20"},
    {"mm1", "$a/code_speeda.wav space20"},
    {"mm2", "$a/aa_not_existing.wav space20"},
    {"cc2", "$a/aa_not_existing.wav space20"},
    {"mm3", "space10"},
    {"cc1", "$a/mb_sendmessagerecipalm.wav space20"},
    {"move_rec1", "$a/code_record_start.wav $m/mb_beep.wav"},
    {"message_deleted", "$a/mb_message_deleted.wav"},
    {"starcode", "space20"},
};

}  // namespace

// Yields the prompt name only when the file exists in the call's language, otherwise an empty
// string. Callers test for empty so that the key announcement is dropped along with the prompt it
// belongs to.
str mailbox_call::optional(char const* prompt) {
  return audio_file_exists(str(prompt), call_language(call_row)) ? str(prompt) : str();
}

str mailbox_call::escape_piece() {
  if (mailbox_escape_destination(domain, account).is_empty()) return str();
  return str("$a/mb_connect_operator.wav ") + press(0);
}

// Picks the name callers hear, in this order: nothing when name_use is "false", the recorded name
// if it has content, the user name spelled out if it is a dial string. With name_use unset a
// recording is therefore used. An empty result makes build_prompts() fall back to the "you have
// reached" wording.
str mailbox_call::greeting_name_piece() {
  if (extension_value(account, str("name_use")) == "false") return str();
  str recorded = recorded_name_path(account);
  if (has_content(recorded)) return recorded;
  str name = user_name(account);
  return mailbox_is_dial_string(name) ? mailbox_spelled(name) : str();
}

// Unlike in greeting_name_piece(), the recording is chosen only when name_use is "true", in upper
// or lower case; an unset value leads to the spelled user name. When that name is not a dial
// string the result is empty, and greeting_list_prompts() leaves out key 0.
str mailbox_call::owner_name_piece() {
  if (extension_value(account, str("name_use")).equals_nocase_cstr("true"))
    return recorded_name_path(account);
  str name = user_name(account);
  return mailbox_is_dial_string(name) ? mailbox_spelled(name) : str();
}

// The noun follows the sum of both counts: 1 new and 0 saved ends in the singular prompt, 1 new
// and 1 saved in the plural. A zero count is skipped, but an empty mailbox is announced as zero
// messages, followed by a pause.
str mailbox_call::count_prompts() {
  int n = new_count(), saved = saved_count();
  prompt_list p;
  p << "$a/mb_you_have.wav";
  if (n > 0) p << count_piece(n) << "$a/mb_new.wav";
  if (n > 0 && saved > 0) p << "$a/mb_and.wav";
  if (saved > 0) p << count_piece(saved) << "$a/mb_saved.wav";
  if (n + saved == 0)
    p << mailbox_number(0) << "$a/mb_messages.wav" << "space20";
  else
    p << (n + saved == 1 ? "$a/mb_message.wav" : "$a/mb_messages.wav");
  return p.text;
}

// The first word of message_list has the form row:number. With "57:2", row 57 supplies the message
// data and 2 is the number spoken in read_short; read_env gives time and sender instead. Both then
// share the marks and the recording. Row 0 yields no prompts.
str mailbox_call::message_prompts() {
  str item = message_list.word(0, str::lws);
  int row = item.field(0, ':').to_int();
  if (row == 0) return str();
  prompt_list p;
  if (state == "read_env") {
    int64_t start = ms_timestamp::from_text(messages.get(row, str("start"))).to_seconds();
    p << "$a/bi_received.wav";
    if (call_apps.speak_account_date != nullptr) p << call_apps.speak_account_date(start, account);
    str number = local_party_number(messages.get(row, str("from")), domain);
    // A sender that is not a dial string is left out together with the "from" prompt.
    if (mailbox_is_dial_string(number)) {
      p << "$a/bi_from.wav";
      if (call_apps.speak_phone_number != nullptr) p << call_apps.speak_phone_number(number);
    }
  } else {
    p << "$a/mb_number.wav" << mailbox_number(item.field(1, ':').to_int());
  }
  str urgent = messages.get(row, str("urgent"));
  if (urgent == message_flag_urgent) p << "$a/mb_marked_urgent.wav";
  if (urgent == message_flag_private) p << "$a/mb_marked_private.wav";
  // A message whose file went missing is announced but not played: the media side would only
  // report the end of a file it cannot open.
  str file = messages.get(row, str("filename"));
  if (has_content(file)) {
    p << file;
  } else if (!file.is_empty() && log_enabled(log_app, 3)) {
    log_message(log_app, 3, str_format("Mailbox: Message file %s is missing", file));
  }
  return p.text;
}

// Also tidies the stored tags, so building this list can write settings and delete files. With
// tags "3 1 7 3" and greeting 3 empty, the set removes the duplicate, 3 and 7 are dropped, the
// setting ends as "1", and only greeting 1 is offered before the choices 0 and 9.
str mailbox_call::greeting_list_prompts() {
  str stored = extension_value(account, str("personal_greetings"));
  std::set<str> tags;
  for (int n = 0;; n++) {
    str t = stored.word(n, str::lws);
    if (t.is_empty()) break;
    tags.insert(t);
  }
  // The loop walks tags while only this copy shrinks; erasing from the set being walked would
  // invalidate the loop's iterator.
  std::set<str> kept = tags;
  prompt_list p;
  for (str const& t : tags) {
    // A tag that is not a number becomes 0 and fails the range test; 1 to 5 are the keys
    // on_greeting_list_key() accepts for recordings.
    int n = t.is_number() ? t.to_int() : 0;
    str f = personal_greeting_path(account, t);
    if (n < 1 || n > 5 || !has_content(f)) {
      (void)remove_file(f, true);
      kept.erase(t);
      prompt_list rest;
      for (str const& k : kept) rest << k;
      set_extension_value(account, str("personal_greetings"), rest.text);
      continue;
    }
    p << "$a/aa_for.wav" << f << press(n) << "space10";
  }
  str owner = owner_name_piece();
  if (!owner.is_empty())
    p << "$a/aa_for.wav" << "$a/mb_this_is_the_mailbox_of.wav" << owner << press(0) << "space10";
  p << "$a/aa_for.wav" << "$a/mb_you_have_reached.wav" << press(9) << "space50";
  return p.text;
}

str mailbox_call::build_prompts() {
  for (auto const& f : fixed)
    if (state == f.state) return str(f.list);
  prompt_list p;
  bool anorec = state == "anorec";
  // The state anorec shares the greeting but leaves out the request to speak and the beep.
  if (state == "announcement" || anorec) {
    str personal = extension_value(account, str("personal"));
    str escape = escape_piece();
    if (!personal.is_empty()) {
      p << personal;
      // With a personal greeting, "false" here drops both the request to speak and the escape
      // offer, while announcement still gets its beep below. Other values, unset included, keep
      // them.
      if (domains.get(domain, str("record_annoucement")) != "false") {
        if (!anorec) p << "$a/mb_leave_msg_after_tone.wav";
        if (!escape.is_empty()) p << escape << "space10";
      }
    } else {
      str name = greeting_name_piece();
      if (!name.is_empty())
        p << "$a/mb_this_is_the_mailbox_of.wav" << name;
      else
        p << "$a/mb_you_have_reached.wav";
      if (!anorec) p << "$a/mb_leave_msg_after_tone.wav";
      p << escape;
    }
    if (!anorec) p << "$m/mb_beep.wav";
  } else if (state == "menu") {
    p << "$a/mb_main_menu.wav" << "$a/mb_main_menu1.wav" << "$a/mb_main_menu2.wav"
      << "$a/mb_main_menu3.wav" << "$a/mb_main_menu4.wav";
    str choice = optional("$a/mb_enter_choice2.wav");
    if (!choice.is_empty()) p << choice << press(5);
    p << "$a/mb_main_menu9.wav" << "space50";
  } else if (state == "greet_list") {
    return greeting_list_prompts();
  } else if (state == "read_messages") {
    return count_prompts();
  } else if (state == "read_short" || state == "read_env") {
    return message_prompts();
  } else if (state == "next_message") {
    p << "$a/mb_end_of_message.wav" << "$a/mb_to_repeat.wav" << press(4) << "space5"
      << "$a/mb_to_delete.wav" << press(7) << "space5";
    // Calling back is offered only while the message row exists and its sender is a dial string.
    int row = current_message();
    if (row != 0 && messages.has_row(row) &&
        mailbox_is_dial_string(local_party_number(messages.get(row, str("from")), domain)))
      p << "$a/mb_to_callback.wav" << press(8) << "space5";
    p << "$a/mb_to_help.wav" << press(0) << "space20";
  } else if (state == "name_play") {
    p << recorded_name_path(account);
  } else if (state == "greet_play") {
    p << personal_greeting_path(account, str("1"));
  } else if (state == "pin_verify") {
    p << "$a/mb_pin_verify1.wav" << mailbox_spelled(digits) << "$a/mb_pin_verify2.wav"
      << "space20";
  } else if (state == "after_recording") {
    p << "$a/mb_after_recording.wav" << escape_piece() << "space10" << "$a/mb_to_send.wav"
      << owner_name_piece() << press(9) << "space20";
  } else if (state == "move_mb2") {
    p << "$a/mb_move.wav" << press(1) << "$a/mb_copy.wav" << press(2);
    // Choices keep their keys when another is left out: without the comment choice, urgent is
    // still 4 and private still 5.
    if (messages.get(message_id, str("type")) != message_type_send)
      p << "$a/mb_to_comment.wav" << press(3);
    str urgent = optional("$a/mb_to_mark_urgent.wav");
    if (!urgent.is_empty()) p << urgent << press(4);
    str hidden = optional("$a/mb_to_mark_private.wav");
    if (!hidden.is_empty()) p << hidden << press(5);
    p << "space20";
  } else if (state == "move_confirm") {
    p << "$a/mb_to_send.wav" << mailbox_spelled(digits) << press(1) << "space10"
      << "$a/mb_to_comment.wav" << "space10" << "$a/mb_to_copy.wav" << "space20";
  } else if (state == "call_back") {
    p << "$a/mb_callback_number.wav" << mailbox_spelled(digits) << "$a/mb_confirm.wav"
      << "$a/bi_press_1.wav" << "$a/mb_cancel.wav" << "$a/bi_press_star.wav" << "space20";
  } else if (log_enabled(log_app, 0)) {
    log_message(log_app, 0, str_format("Mailbox: Illegal state %s", state));
  }
  return p.text;
}
