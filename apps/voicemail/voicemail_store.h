// The voicemail message store: rows of the persistent table `messages`, each with one audio
// file in "recordings/". A row is a caller's voicemail ("com" while it is recorded, "vmail" once
// closed), a call recording of an extension ("rec", never listed to the owner), or a message the
// owner records to send ("msg", deleted when not sent).
//
// Row columns: user (account id), from, start (ms_timestamp text), duration (whole seconds),
// filename ("recordings/msg<row>.wav"), new ("true"/"false"), urgent ("urgent", "private" or
// empty), type, comment (a comment file still to be put in front of the message), callid (the
// SIP Call-ID of the call that made the row).
//
// Control half only, with pbx_mutex held. Message files are deleted by the media side
// (DeleteFile); comment merging reads and writes the files on the calling thread.
#pragma once

#include "core/str.h"

extern char const* const message_type_recording;  // "com"
extern char const* const message_type_voicemail;  // "vmail"
extern char const* const message_type_send;       // "msg"
extern char const* const message_type_call;       // "rec"
extern char const* const message_flag_urgent;     // "urgent"
extern char const* const message_flag_private;    // "private"

struct mailbox_counts {
  int new_count = 0, saved = 0, new_urgent = 0, saved_urgent = 0, new_private = 0,
      saved_private = 0;
};

// The account's voicemails as "row:number" items: new ones first, then saved ones, each in
// ascending row id; numbers run in ascending row id over both groups. "rec" and "msg" rows are
// left out. A row whose file is missing or empty is removed once it is more than 60 s old (its
// recording has had time to start).
str list_mailbox_messages(int account, mailbox_counts& counts);

// Deletes the message's file, its comment file and the row. Nothing for a missing row.
void delete_message(int row);
// Deletes every "msg" row of the account (messages recorded to send and never sent).
void delete_msg_messages(int account);
// A new row for a call recording of the account; the file name the call is recorded into.
str store_call_recording_message(int call_row, int account, str const& type);
// A new row of `type` for the account, from the call row's `from`; sets `row` to its id.
str new_message_row(int call_row, int account, str const& from, str const& type, int& row);

// The media side finished writing `file` (bus event FileWritten): a call recording gets its
// length and becomes saved, an owner's message its length; a finished comment is put in front
// of its message; a policy recording (wipers row "record") is announced to the administrators.
void handle_file_written(str const& file);
// The FileWritten bus handler.
void ctrl_on_mailbox_file_written(str const& body);

// "recordings/comment<row>.wav". The greeting and name files are the store's
// (personal_greeting_path, recorded_name_path in store/account_admin.h).
str comment_file_path(int row);

// Recordings that the media side is still writing (from the start of the recording to its
// FileWritten), by file name; in memory only, so after a restart every file counts as whole.
void note_recording_started(str const& file);
bool recording_in_progress(str const& file);
// Mails the message, and starts its reminder calls, once its file is whole.
void mail_when_written(int row);
