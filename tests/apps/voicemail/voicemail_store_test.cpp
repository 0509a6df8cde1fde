// The voicemail message store: numbering and counts, orphan rows, deletion with the files,
// call recordings, FileWritten (lengths, comments, policy recordings), and a mailbox of 1,000.
#include <gtest/gtest.h>

#include "tests/apps/voicemail/voicemail_fixture.h"
#include "tests/net/log_capture.h"

using namespace voicemail_test;

namespace {

// Exercises the voicemail message store: tests plant rows and files, run one store operation, then
// compare the rows, files, sent commands and mails it leaves behind. Rows come mostly from
// add_message, which takes the owner, the new flag, the context and optionally an age in
// milliseconds and whether a file exists. Tests that call store functions directly take pbx_mutex
// first and keep it while they use the result. Tests that go through feed, press or keys do not
// hold it themselves.
class voicemail_store_test : public voicemail_bus {};

TEST_F(voicemail_store_test, numbers_new_first_and_counts_as_in_the_3_5_8_example) {
  int rows[9] = {};
  for (int i = 1; i <= 8; i++) {
    bool mine = i == 3 || i == 5 || i == 8;
    rows[i] = add_message(mine ? bob : alice, i == 5, "vmail");
  }
  // Bob owns rows 3, 5 and 8 with Alice's rows in between, so the numbers 1, 2 and 3 expected
  // below must count within one mailbox and cannot be derived from row ids.
  ASSERT_EQ(rows[8] - rows[1], 7);
  // Row 8 is saved, so its urgent mark must raise saved_urgent and leave new_urgent at 0. It also
  // must not move the row ahead of row 3.
  messages.set(rows[8], s("urgent"), s("urgent"), true);
  mailbox_counts c;
  mutex_guard hold(pbx_mutex);
  str list = list_mailbox_messages(bob, c);
  // Each entry is row:number. The number follows row order (3 is 1, 5 is 2, 8 is 3), while the
  // list order puts the new message first, hence 2, 1, 3.
  EXPECT_EQ(text_of(list), std::to_string(rows[5]) + ":2 " + std::to_string(rows[3]) + ":1 " +
                               std::to_string(rows[8]) + ":3");
  EXPECT_EQ(c.new_count, 1);
  EXPECT_EQ(c.saved, 2);
  EXPECT_EQ(c.new_urgent, 0);
  EXPECT_EQ(c.saved_urgent, 1);
}

TEST_F(voicemail_store_test, call_recordings_and_unsent_messages_are_not_listed) {
  add_message(bob, false, "rec");
  add_message(bob, true, "msg");
  int kept = add_message(bob, true, "vmail");
  mailbox_counts c;
  mutex_guard hold(pbx_mutex);
  // The kept message is the third row yet gets number 1: skipped contexts use up no number.
  EXPECT_EQ(text_of(list_mailbox_messages(bob, c)), std::to_string(kept) + ":1");
  EXPECT_EQ(c.new_count + c.saved, 1);
}

TEST_F(voicemail_store_test, row_without_file_goes_after_60_s) {
  net_test::log_capture log;
  // Neither row has a file. At 30 s the row is still listed, at 61 s the listing itself removes it
  // and logs the age in whole seconds.
  int young = add_message(bob, true, "vmail", 30000, false);
  int old = add_message(bob, true, "vmail", 61000, false);
  mailbox_counts c;
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(text_of(list_mailbox_messages(bob, c)), std::to_string(young) + ":1");
  EXPECT_FALSE(messages.has_row(old));
  EXPECT_TRUE(log.has("Message file recordings/msg" + std::to_string(old) +
                      ".wav was removed (age=61)"));
}

TEST_F(voicemail_store_test, delete_message_deletes_file_comment_and_row) {
  int m = add_message(bob, true, "vmail");
  messages.set(m, s("comment"), comment_file_path(m), true);
  int bare = add_message(bob, true, "vmail");
  // An empty filename must not lead to a DeleteFile with an empty name, but the row still has to
  // go.
  messages.set(bare, s("filename"), str(), true);
  {
    mutex_guard hold(pbx_mutex);
    delete_message(m);
    delete_message(bare);
  }
  auto sent_now = sent();
  std::vector<std::string> deleted;
  for (auto const& x : sent_now)
    if (x.name == "DeleteFile") deleted.push_back(x.get("Name"));
  // The exact list also fixes the order, message file before comment file, and proves that the
  // second message sent nothing.
  EXPECT_EQ(deleted, (std::vector<std::string>{"recordings/msg" + std::to_string(m) + ".wav",
                                               "recordings/comment" + std::to_string(m) + ".wav"}));
  EXPECT_FALSE(messages.has_row(m));
  EXPECT_FALSE(messages.has_row(bare));
}

TEST_F(voicemail_store_test, call_recording_row_names_the_other_party_and_gets_its_length) {
  mutex_guard hold(pbx_mutex);
  int call = create_call_row(s("rec1#5"), s("<sip:40@a.example>"), s("<sip:0301234@a.example>"),
                             false, str());
  calls.set(call, s("extension"), id_text(alice));
  str file = call_apps.store_call_recording_message(call, alice, s("rec"));
  int m = messages.find(s("filename"), file);
  ASSERT_NE(m, 0);
  // The recording belongs to Alice, the calling side here, so the called address is stored. The
  // Call-ID loses everything from the "#".
  EXPECT_EQ(text_of(messages.get(m, s("from"))), "<sip:0301234@a.example>");
  EXPECT_EQ(text_of(messages.get(m, s("callid"))), "rec1");
  EXPECT_EQ(text_of(messages.get(m, s("new"))), "true");
  // Moving the start back 7000 ms yields a duration of 7 without waiting.
  messages.set(m, s("start"), ms_timestamp(ms_timestamp::current().value - 7000).to_text());
  handle_file_written(file);
  EXPECT_EQ(text_of(messages.get(m, s("new"))), "false");
  EXPECT_EQ(text_of(messages.get(m, s("duration"))), "7");
}

TEST_F(voicemail_store_test, comment_goes_in_front_of_its_message) {
  int m = add_message(bob, true, "vmail");
  str comment = comment_file_path(m);
  ASSERT_TRUE(write_file(wav_header(1, 4) + str("CCCC"), comment));
  messages.set(m, s("comment"), comment, true);
  feed("FileWritten", {{"File", text_of(comment)}});
  // One header covers both parts: 4 comment bytes plus 8 message bytes make 12. The comment's own
  // header must not end up between them. "\10" is octal, the byte 8.
  EXPECT_EQ(read_file(s("recordings/msg" + std::to_string(m) + ".wav")),
            wav_header(1, 12) + str("CCCC\1\2\3\4\5\6\7\10"));
  EXPECT_FALSE(file_exists(comment));
  EXPECT_EQ(text_of(messages.get(m, s("comment"))), "");
}

TEST_F(voicemail_store_test, comment_of_another_codec_is_kept_not_lost) {
  int m = add_message(bob, true, "vmail");
  str comment = comment_file_path(m);
  // Format 49 differs from the message's format 1, so the two cannot be joined. File, field and
  // message must all stay as they were.
  ASSERT_TRUE(write_file(wav_header(49, 65) + str('x', 65), comment));
  messages.set(m, s("comment"), comment, true);
  str before = read_file(s("recordings/msg" + std::to_string(m) + ".wav"));
  feed("FileWritten", {{"File", text_of(comment)}});
  EXPECT_TRUE(file_exists(comment));
  EXPECT_EQ(messages.get(m, s("comment")), comment);
  EXPECT_EQ(read_file(s("recordings/msg" + std::to_string(m) + ".wav")), before);
}

TEST_F(voicemail_store_test, policy_recording_is_announced_once_and_its_row_removed) {
  int w = wipers.new_row(false);
  wipers.set(w, s("name"), s("recordings/tape1.wav"));
  wipers.set(w, s("info"), s("abc#9"));
  wipers.set(w, s("context"), s("record"), true);
  feed("FileWritten", {{"File", "recordings/tape1.wav"}});
  // The first event removed the row, so the repeat finds nothing to announce, just like the
  // unknown file after it.
  feed("FileWritten", {{"File", "recordings/tape1.wav"}});
  feed("FileWritten", {{"File", "recordings/unknown.wav"}});
  EXPECT_FALSE(wipers.has_row(w));
  ASSERT_EQ(admin_mails().size(), 1u);
  EXPECT_EQ(admin_mails()[0],
            "Recording available|The call with the Call-ID abc#9 has been recorded. The file "
            "was written to recordings/tape1.wav.\r\n");
}

TEST_F(voicemail_store_test, mailbox_of_1000_messages_lists_reads_and_takes_one_more) {
  // Even i are new, giving 500 new and 500 saved. Only the first three have files; the rest stay
  // listed because their age is 0, below the 60 s limit.
  for (int i = 0; i < 1000; i++) add_message(bob, i % 2 == 0, "vmail", 0, i < 3);
  set_extension(bob, "mb_size", "1000");
  set_extension(bob, "mb_pin", "");
  auto m = start(bob);
  EXPECT_EQ(cell(row, "ivr_var3"), "500 500 0 0");
  EXPECT_EQ(played(m), expanded("$a/mb_you_have.wav n500 $a/mb_new.wav $a/mb_and.wav n500 "
                                "$a/mb_saved.wav $a/mb_messages.wav"));
  press("#");
  EXPECT_EQ(state(), "read_short");
  keys("9#7");
  EXPECT_EQ(messages.count(s("user"), id_text(bob)), 999);

  // A caller gets room at once: the oldest saved voicemail makes way.
  set_extension(bob, "mb_size", "999");
  key = "vm2#1";
  start(0);
  EXPECT_EQ(state(), "announcement");
  // 999 messages met the limit of 999, so one was already removed by the time the announcement
  // plays.
  EXPECT_EQ(messages.count(s("user"), id_text(bob)), 998);
}

}  // namespace
