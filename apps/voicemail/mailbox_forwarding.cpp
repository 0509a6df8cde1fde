// Passing a message on: the keys of the forwarding dialogs (the short one, number then
// move/comment/copy, and the menu one, move/copy/comment/urgent/private), and the copies
// themselves. A message recorded to send (type "msg") goes through the menu dialog and is
// deleted when the owner returns to the menu, unless it was moved.
#include <set>

#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_mail.h"
#include "apps/voicemail/voicemail_store.h"
#include "bus/commands.h"
#include "core/file.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

bool is_digit(char k) { return k >= '0' && k <= '9'; }

// The names of a copy's recipients by the target's account type.
str recipient_names(int target, str const& keyed) {
  str type = users.get(target, str("type"));
  // A users row points with its `id` to the row in the table of its own type, here the agent group
  // or the hunt group.
  int row = users.get(target, str("id")).to_int();
  if (type == "extensions") return keyed;
  if (type == "acds") return acds.get(row, str("agents"));
  // Any other account type has no recipients, which makes forward_message return false.
  if (type != "hunts") return str();
  str names;
  for (char const* stage : {"st1_ext", "st2_ext", "st3_ext"}) {
    str v = hunts.get(row, str(stage)).trim(str::lws);
    // Empty stages are skipped so that no stray blanks arise: "201 202", "" and "203" give "201
    // 202 203".
    if (v.is_empty()) continue;
    if (!names.is_empty()) names += ' ';
    names += v;
  }
  return names;
}

// One new message of `recipient` with its own copy of the source's audio.
int copy_message(int source, int recipient) {
  int row = messages.new_row(false);
  if (row == 0) return 0;
  // Named after the new row, so row 57 gets recordings/msg57.wav and no two copies share a file.
  // Deleting one recipient's message leaves the others' audio alone.
  str file = str_format("recordings/msg%d.wav", row);
  messages.set(row, str("user"), id_text(recipient));
  // The copy keeps the original caller, time and urgent or private mark, but is new for its
  // recipient.
  for (char const* column : {"from", "start", "urgent"})
    messages.set(row, column, messages.get(source, column));
  messages.set(row, str("filename"), file);
  messages.set(row, str("new"), str("true"));
  // Also set when the source was recorded to send, so the copy does not go away with the owner's
  // unsent messages.
  messages.set(row, str("type"), str(message_type_voicemail), true);
  str audio = read_file(messages.get(source, str("filename")));
  (void)write_file(audio, file, 0644);
  return row;
}

}  // namespace

bool mailbox_call::forward_message(int target, int owner, int source, str const& keyed) {
  str names = recipient_names(target, keyed);
  if (names.trim(str::lws).is_empty()) return false;
  int owner_domain = user_domain(owner);
  // Holds the extensions already served. "201 202 201", as when an extension stands in two hunt
  // stages, gives two copies.
  std::set<int> done;
  for (int n = 0;; n++) {
    str name = names.word(n, str::lws);
    if (name.is_empty()) break;
    // Names are looked up in the owner's domain, whatever domain the target belongs to.
    int recipient = find_user(owner_domain, name, false);
    // The insert stands last, so only real extensions enter the set. Names that fail are passed
    // over and do not change the result.
    if (recipient == 0 || !is_extension(recipient) || !done.insert(recipient).second) continue;
    int row = copy_message(source, recipient);
    if (row == 0) continue;
    send_voicemail_email(row);
    // Follows the mail, which may delete or mark the copy, so that the indication shows what is
    // left.
    update_message_waiting(recipient);
    if (is_extension(target) && messages.has_row(source)) start_mwi_cell_calls(recipient);
  }
  return true;
}

int mailbox_call::keyed_account() {
  // Without digits nothing is looked up, and 0 stands for "no such account" in all the key
  // handlers.
  return digits.is_empty() ? 0 : find_user(domain, digits, false);
}

str mailbox_call::after_comment_state() {
  // The second move prompt decides which dialog is in use: without it the short one, with it the
  // menu. The same test is made wherever forwarding starts.
  return str(optional("$a/mb_to_move2.wav").is_empty() ? "move_confirm" : "move_mb2");
}

str mailbox_call::confirmation_piece(int target) {
  if (extension_value(target, str("name_use")).equals_nocase_cstr("true"))
    return str("$a/bi_2.wav ") + recorded_name_path(target);
  str name = user_name(target);
  // A name with characters that cannot be dialled is not spelled out, and the empty piece leaves
  // the announcement without a name.
  if (!mailbox_is_dial_string(name)) return str();
  str spelled = mailbox_spelled(name);
  return str("$a/bi_2.wav $a/aa_extension.wav") + (spelled.is_empty() ? str() : " " + spelled);
}

void mailbox_call::leave_forwarding() {
  // A message recorded to send is not part of the owner's listening round, so the way back is the
  // menu, and entering that state deletes it. Otherwise the listed message is played again.
  if (messages.has_row(message_id) && messages.get(message_id, str("type")) == message_type_send)
    enter_state(str("menu"));
  else
    return_to_menu(false);
}

// Gives the first listed message to the extension `target`; with `play_confirmation` says so
// with the target's name. The owner's own indication drops it at once.
void mailbox_call::move_message(int target, bool play_confirmation) {
  int row = current_message();
  // The item leaves the list before the row is checked, so a message deleted meanwhile does not
  // stay at the front.
  message_list = message_list.word_rest(1, str::lws).trim(str::lws);
  if (row == 0 || !messages.has_row(row)) return;
  // The row itself changes hands and no audio is copied. The voicemail type keeps a message
  // recorded to send from being deleted at the menu.
  messages.set(row, str("type"), str(message_type_voicemail));
  messages.set(row, str("user"), id_text(target));
  messages.set(row, str("new"), str("true"), true);
  // Reads the owner from the row, so the new `user` must already be set for the mail and reminder
  // calls to reach the target.
  notify_new_message(row);
  update_message_waiting(account);
  // The state stays as it is, and the end of this prompt moves on from it: "mm1" goes to "mm3",
  // "move_confirm" to the next listed message.
  files = str("$a/mb_moving.wav");
  if (play_confirmation) {
    str piece = confirmation_piece(target);
    if (!piece.is_empty()) files += " " + piece;
  }
  (void)play_next();
}

void mailbox_call::on_forwarding_key(char k) {
  if (state == "rec2") {
    if (k == '#' || k == '*') {
      // The forwarding steps work on the first listed message, so the fresh recording is made the
      // whole list. Row 57 gives "57:1".
      message_list = str_format("%d:1", message_id);
      enter_state(str("move_mb2"));
    }
  } else if (state == "move_mailbox" || state == "move_confirm") {
    on_move_key(k);
  } else if (state == "move_rec1" || state == "move_rec2") {
    on_comment_key(k);
  } else if (state == "move_mb2") {
    on_move_menu_key(k);
  } else if (state == "mm1") {
    on_move_to_key(k);
  } else if (state == "cc1") {
    on_copy_to_key(k);
  } else if (state == "mm2" || state == "mm3" || state == "cc2") {
    // These states only announce something; a key cuts the announcement short.
    if (k == '#' || k == '*') leave_forwarding();
  }
}

void mailbox_call::on_move_key(char k) {
  if (state == "move_mailbox") {
    stop_playback();
    if (is_digit(k)) digits += k;
    if (is_digit(k) || k == '#') {
      // Looked up after each digit, so the owner need not press '#' once the digits name an
      // account. '#' is what brings the "does not exist" prompt.
      if (keyed_account() != 0) {
        enter_state(str("move_confirm"));
      } else if (k == '#') {
        digits.clear();
        files = str("$a/mb_move_noexist.wav");
        (void)play_next();
      }
    } else if (k == '*') {
      // Taken before the digits are cleared: '*' first wipes a started number, and with nothing
      // keyed it gives up forwarding.
      bool empty = digits.is_empty();
      digits.clear();
      enter_state(str(empty ? "next_message" : "move_mailbox"));
    }
    return;
  }
  // The digits from "move_mailbox" are still in the row, so the target is found again from them.
  int target = keyed_account();
  if (k == '1') {
    if (target == 0) return;
    if (is_extension(target)) {
      move_message(target, false);
    } else {
      message_list = message_list.word_rest(1, str::lws).trim(str::lws);
      files = str("$a/mb_move_noexist.wav");
      (void)play_next();
    }
  } else if (k == '2') {
    enter_state(str("move_rec1"));
  } else if (k == '3') {
    int row = current_message();
    if (target == 0 || row == 0) return;
    // Unlike moving, copying accepts groups. The message stays first in the list, so after the
    // digits are cleared it can be copied to a further number.
    if (forward_message(target, account, row, digits)) {
      digits.clear();
      enter_state(str("move_mailbox"));
    } else {
      files = str("$a/mb_move_noexist.wav");
      (void)play_next();
    }
  } else if (k == '*') {
    digits.clear();
    enter_state(str("next_message"));
  }
}

void mailbox_call::on_comment_key(char k) {
  if (state == "move_rec1") {
    // '#' skips the rest of the prompt and starts the recording, while '*' goes on without a
    // comment.
    if (k == '#') enter_state(str("move_rec2"));
    if (k == '*') enter_state(after_comment_state());
    return;
  }
  if (k == '#') {
    enter_state(after_comment_state());
  } else if (k == '*') {
    int row = current_message();
    // Read before the column is emptied, because the path is needed afterwards to delete the file.
    str comment = messages.get(row, str("comment"));
    if (row != 0 && messages.has_row(row)) messages.set(row, str("comment"), str(), true);
    enter_state(after_comment_state());
    // Dropped: the file goes once the media side has closed it (the stop went out first).
    if (!comment.is_empty()) ctrl_send_delete_file(comment);
  }
}

void mailbox_call::on_move_menu_key(char k) {
  switch (k) {
    case '1':
    case '2':
      digits.clear();
      enter_state(str(k == '1' ? "mm1" : "cc1"));
      break;
    case '3': enter_state(str("move_rec1")); break;
    case '4':
    case '5': {
      // Both marks share the `urgent` column, so the later choice replaces the earlier one.
      bool urgent = k == '4';
      if (!messages.has_row(message_id)) break;
      messages.set(message_id, str("urgent"),
                   str(urgent ? message_flag_urgent : message_flag_private), true);
      // The state does not change, so the menu is read again when this prompt ends.
      files = str(urgent ? "$a/mb_message_urgent.wav space20" : "$a/mb_message_private.wav space20");
      (void)play_next();
      break;
    }
    case '*':
      if (messages.has_row(message_id) &&
          messages.get(message_id, str("type")) == message_type_send)
        enter_state(str("menu"));
      else
        enter_state(str("next_message"));
      break;
    default: break;
  }
}

void mailbox_call::on_move_to_key(char k) {
  stop_playback();
  // Digits are only collected here and the lookup waits for '#', unlike in on_move_key.
  if (is_digit(k)) {
    digits += k;
    return;
  }
  if (k != '#') {
    enter_state(str("move_mb2"));
    return;
  }
  int target = keyed_account();
  // A message row has one owner, so a group cannot take it and is refused like an unknown number.
  if (target == 0 || !is_extension(target)) {
    enter_state(str("mm2"));
    return;
  }
  move_message(target, true);
  digits.clear();
}

void mailbox_call::on_copy_to_key(char k) {
  stop_playback();
  if (is_digit(k)) {
    digits += k;
  } else if (k == '*') {
    digits.clear();
    // Starts the number again; '#' without digits is the way out of copying.
    enter_state(str("cc1"));
  } else if (k == '#' && !digits.is_empty()) {
    int target = keyed_account();
    int row = current_message();
    // `digits` goes along as the recipient's name for an extension target, so it may be cleared
    // only after this call.
    if (target != 0 && row != 0 && forward_message(target, account, row, digits)) {
      files = str("$a/mb_copied.wav");
      // A target that is not an extension gets the plain confirmation without a name.
      if (is_extension(target)) {
        str piece = confirmation_piece(target);
        if (!piece.is_empty()) files += " " + piece;
      }
    } else {
      files = str("$a/aa_not_existing.wav");
    }
    (void)play_next();
    digits.clear();
  } else if (k == '#') {
    leave_forwarding();
  } else {
    enter_state(str("move_mb2"));
  }
}
