/*
 * Keeps the rows of the message table in step with their audio files. new_message_row creates a
 * row and the path to record into, and handle_file_written completes the work once that file is
 * finished: it sets the duration, reports the file, mails it or merges a comment. Two in-memory
 * sets, guarded by pbx_mutex, link these moments: files still being written and rows to be mailed
 * when whole. A row therefore has to be entered with mail_when_written before its file's event is
 * handled. Listing a mailbox also cleans up, as it removes old rows that have no audio.
 */
#include "apps/voicemail/voicemail_store.h"

#include <set>

#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_mail.h"
#include "bus/bus.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "core/wav_file.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

// A const at namespace scope is local to its file by default; the extern declarations in the
// header give these external linkage.
char const* const message_type_recording = "com";
char const* const message_type_voicemail = "vmail";
char const* const message_type_send = "msg";
char const* const message_type_call = "rec";
char const* const message_flag_urgent = "urgent";
char const* const message_flag_private = "private";

namespace {

std::set<str> files_being_written;  // guarded by pbx_mutex
std::set<int> rows_to_mail;         // guarded by pbx_mutex; messages rows

}  // namespace

void note_recording_started(str const& file) { files_being_written.insert(file); }

bool recording_in_progress(str const& file) { return files_being_written.count(file) != 0; }

void mail_when_written(int row) { rows_to_mail.insert(row); }

namespace {

str cell(int row, char const* column) { return messages.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// Wall-clock time since the row's start column, used both to judge stale rows and as the length of
// a recording that has just ended.
int64_t age_seconds(int row) {
  return ms_timestamp::seconds_since(ms_timestamp::current(),
                                     ms_timestamp::from_text(cell(row, "start")));
}

// The SIP Call-ID of a call row: its key up to the tag.
str bare_call_id(int call_row) {
  // The key "abc@host#1" gives "abc@host"; a key without '#' is returned whole.
  str key = calls.get(call_row, str("id"));
  int hash = key.find_char('#');
  return hash < 0 ? key : key.substr(0, hash);
}

void merge_comment(int row, str const& comment) {
  str message = cell(row, "filename");
  // The comment stays on disk and in its column until it is part of the message: a refused
  // merge (another codec, an unreadable file) loses neither recording.
  if (!append_wav_file(message, comment, message)) {
    app_log(3, str_format("Mailbox: Comment %s kept apart from message %s", comment, message));
    return;
  }
  if (!remove_file(comment)) app_log(3, str_format("Mailbox: Cannot remove comment %s", comment));
  // Cleared even if the comment file could not be removed: its audio is already in the message,
  // and a path left here would mark it as still to be merged.
  messages.set(row, str("comment"), str(), true);
}

void announce_policy_recording(int wiper, str const& file) {
  // Read before the row is removed. With the row gone, a repeated event for the same file
  // announces nothing.
  str call = wipers.get(wiper, str("info"));
  wipers.remove_row(wiper);
  post_mailbox_file(call, file, str("record"));
  if (call_apps.send_admin_email == nullptr) return;
  call_apps.send_admin_email(setting::email_new_recording, str("Recording available"),
                             str_format("The call with the Call-ID %s has been recorded. The "
                                        "file was written to %s.\r\n",
                                        call, file));
}

}  // namespace

str comment_file_path(int row) { return str_format("recordings/comment%d.wav", row); }

str list_mailbox_messages(int account, mailbox_counts& counts) {
  counts.new_count = counts.saved = counts.new_urgent = counts.saved_urgent = 0;
  str new_list, saved_list;
  int number = 1;
  // Numbers are given in row order across both groups, and new items are then put first. With row
  // 5 saved, 8 new, 9 a call recording and 12 new, the result is "8:2 12:3 5:1"; row 9 uses up no
  // number.
  for (int row : messages.select(str("user"), id_text(account), no_limit, 0, false)) {
    str file = cell(row, "filename");
    if (file_size(file) <= 0) {
      int64_t age = age_seconds(row);
      // A younger row without audio is kept and can be listed. The test comes before the type
      // filter, so stale call recordings and unsent messages are removed here too.
      if (age > 60) {
        app_log(5, str_format("Message file %s was removed (age=%d), removing associated message",
                              file, int(age)));
        messages.remove_row(row);
        continue;
      }
    }
    str type = cell(row, "type");
    if (type == message_type_call || type == message_type_send) continue;
    str item = str_format("%d:%d", row, number++);
    str urgent = cell(row, "urgent");
    // Only the exact text "false" means saved; anything else, even an empty column, counts as new.
    bool saved = cell(row, "new") == "false";
    str& list = saved ? saved_list : new_list;
    if (!list.is_empty()) list += ' ';
    list += item;
    if (saved) {
      counts.saved++;
      if (urgent == message_flag_urgent) counts.saved_urgent++;
      if (urgent == message_flag_private) counts.saved_private++;
    } else {
      counts.new_count++;
      if (urgent == message_flag_urgent) counts.new_urgent++;
      if (urgent == message_flag_private) counts.new_private++;
    }
  }
  if (!new_list.is_empty() && !saved_list.is_empty()) new_list += ' ';
  return new_list + saved_list;
}

void delete_message(int row) {
  // Done even when the row no longer exists, so that no deleted id stays in the set waiting to be
  // mailed.
  rows_to_mail.erase(row);
  if (!messages.has_row(row)) return;
  for (char const* column : {"filename", "comment"}) {
    str file = cell(row, column);
    // The files are deleted by a command to the media side, while the row is removed at once
    // below.
    if (!file.is_empty()) ctrl_send_delete_file(file);
  }
  messages.remove_row(row);
}

void delete_msg_messages(int account) {
  for (int row : messages.select_pair(str("user"), id_text(account), str("type"),
                                      str(message_type_send), no_limit, 0, false))
    delete_message(row);
}

// Returns the path to record into, or an empty string with row set to 0 when no row could be made.
// The row id is part of the path, so row 12 gets "recordings/msg12.wav" and rows do not share a
// file.
str new_message_row(int call_row, int account, str const& from, str const& type, int& row) {
  row = messages.new_row(false);
  if (row == 0) return str();
  str file = str_format("recordings/msg%d.wav", row);
  messages.set(row, str("user"), id_text(account));
  messages.set(row, str("from"), from);
  messages.set(row, str("start"), ms_timestamp::current().to_text());
  messages.set(row, str("filename"), file);
  messages.set(row, str("new"), str("true"));
  messages.set(row, str("callid"), bare_call_id(call_row));
  messages.set(row, str("type"), type, true);
  return file;
}

str store_call_recording_message(int call_row, int account, str const& type) {
  // The message should name the other party: if the call row belongs to the account's own
  // extension that is "to", otherwise "from".
  bool own = calls.get(call_row, str("extension")).to_int() == account;
  str from = calls.get(call_row, str(own ? "to" : "from"));
  int row = 0;
  return new_message_row(call_row, account, from, type, row);
}

// Looks for the file as a message, then as a comment, then as a policy recording, and stops at the
// first match. A file found nowhere is ignored.
void handle_file_written(str const& file) {
  if (file.is_empty()) return;
  files_being_written.erase(file);
  int row = messages.find(str("filename"), file);
  if (row != 0) {
    str type = cell(row, "type");
    // The event arrives as the recording ends, so the row's age is its length: started 42 seconds
    // ago gives "42". Voicemail rows do not get their duration here.
    str length = str(int(age_seconds(row)), 0);
    if (type == message_type_call) {
      // A call recording is never new to its owner.
      messages.set(row, str("new"), str("false"));
      messages.set(row, str("duration"), length, true);
    } else if (type == message_type_send) {
      messages.set(row, str("duration"), length, true);
    }
    post_mailbox_file(cell(row, "callid"), file, str("mailbox"));
    if (type == message_type_call && get_setting(setting::send_recording) == "true")
      send_voicemail_email(row);
    // erase returns 1 only for a row that was waiting, so a second event for the same file does
    // not mail it again through this branch.
    if (rows_to_mail.erase(row) != 0) {
      // The owner is read first because mailing with the "delete" option can remove the row.
      int owner = cell(row, "user").to_int();
      send_voicemail_email(row);
      // Runs after the mail so that it sees a message that was just marked as read or removed;
      // reminder calls start only if the row is still there.
      update_message_waiting(owner);
      if (messages.has_row(row)) start_mwi_cell_calls(owner);
    }
    return;
  }
  row = messages.find(str("comment"), file);
  if (row != 0) {
    merge_comment(row, file);
    return;
  }
  int wiper = wipers.find_pair(str("name"), file, str("context"), str("record"));
  if (wiper != 0) announce_policy_recording(wiper, file);
}

void ctrl_on_mailbox_file_written(str const& body) {
  bus_fields f(body);
  handle_file_written(f.text("File"));
}
