// Passing messages on: moves and copies to an extension, to an agent group's agents and to a
// hunt group's first three stages, comments in front, urgent and private marks, and messages
// recorded to send. Rows and files are checked after each step.
#include <gtest/gtest.h>

#include "store/settings.h"
#include "tests/apps/voicemail/voicemail_fixture.h"

using namespace voicemail_test;

namespace {

// Takes bob through passing on a message and checks who ends up with which row and which audio.
// The fixture adds the targets: an extension in hunt stage 4, one in another domain, an agent
// group and the stages of the hunt group. Most tests start with listen_to_one(), which leaves bob
// at a playing message, and '6' then opens the forwarding dialog. Which dialog opens depends on
// menu_dialog(), which therefore has to run before that key. messages_of(), column() and audio()
// then read back rows and files.
class mailbox_forwarding_test : public voicemail_bus {
protected:
  int group = 0, stage4 = 0, foreign = 0;
  void SetUp() override {
    voicemail_bus::SetUp();
    // Without a PIN, start(bob) goes straight to his messages or the menu.
    set_extension(bob, "mb_pin", "");
    mutex_guard hold(pbx_mutex);
    stage4 = extension(a, "43", "", "");
    foreign = extension(b, "50", "", "");
    group = account(a, "70", "acds");
    acds.set(users.get(group, s("id")).to_int(), s("agents"), s("40 99 42 50 40"), true);
    int h = users.get(hunt, s("id")).to_int();
    hunts.set(h, s("st1_ext"), s("40"));
    hunts.set(h, s("st2_ext"), s("42 40"));
    // Stage 4 is filled only to show that copies stop after stage 3: extension 43 must stay empty.
    hunts.set(h, s("st4_ext"), s("43"), true);
  }
  void TearDown() override {
    // audio_files outlives the test object, so a prompt left in it would switch the next test to
    // the other dialog.
    audio_files.clear();
    voicemail_bus::TearDown();
  }
  // With this prompt present '6' leads to the menu state move_mb2; without it the short dialog
  // move_mailbox opens.
  static void menu_dialog() { audio_files.insert(s("audio_en/mb_to_move2.wav")); }
  // bob's mailbox with one message from 0301234, listened to up to its end.
  int listen_to_one(char const* urgent = "") {
    int m = add_message(bob, true, "vmail");
    {
      // The lock covers only the two writes and is released before the call starts.
      mutex_guard hold(pbx_mutex);
      messages.set(m, s("urgent"), s(urgent));
      messages.set(m, s("duration"), s("7"), true);
    }
    start(bob);
    eof();
    EXPECT_EQ(state(), "read_short");
    return m;
  }
  // Returns its own list of row numbers, so a caller may delete the messages while going through
  // it.
  static std::vector<int> messages_of(int account) {
    mutex_guard hold(pbx_mutex);
    auto rows = messages.select(s("user"), id_text(account), no_limit, 0, false);
    return std::vector<int>(rows.begin(), rows.end());
  }
  static std::string column(int m, char const* c) { return text_of(messages.get(m, s(c))); }
  static std::string audio(int m) { return text_of(read_file(messages.get(m, s("filename")))); }
};

// Stages "40" and "42 40" give one copy each to alice and open, since the second 40 is a repeat.
// Only a single extension is read back by number in the confirmation. Extension 50 exists, but in
// another domain, so for bob it counts as unknown, just like 99.
TEST_F(mailbox_forwarding_test, copies_by_target_type_as_a_table) {
  struct {
    char const* keyed;
    std::vector<int> recipients;  // in the order of their copies
    char const* confirmation;
  } const cases[] = {
      {"40", {alice}, "$a/mb_copied.wav $a/bi_2.wav $a/aa_extension.wav s40"},
      // Agents: 99 names nobody, 50 lives in another domain, 40 comes once.
      {"70", {alice, open}, "$a/mb_copied.wav"},
      // Stages 1 to 3 only, each extension once.
      {"60", {alice, open}, "$a/mb_copied.wav"},
      {"50", {}, "$a/aa_not_existing.wav"},
      {"99", {}, "$a/aa_not_existing.wav"},
  };
  menu_dialog();
  for (auto const& c : cases) {
    int source = listen_to_one("urgent");
    std::string source_audio = audio(source);
    press("6");
    ASSERT_EQ(state(), "move_mb2");
    press("2");
    ASSERT_EQ(state(), "cc1");
    keys(c.keyed);
    auto m = press("#");
    EXPECT_EQ(state(), "cc1") << c.keyed;
    EXPECT_EQ(played(m), expanded(c.confirmation)) << c.keyed;
    std::vector<int> got;
    // The accounts that must get nothing are looked at too, so that a stray copy shows up in the
    // comparison.
    for (int account : {alice, open, stage4, foreign})
      for (int copy : messages_of(account)) {
        got.push_back(account);
        EXPECT_EQ(column(copy, "filename"), "recordings/msg" + std::to_string(copy) + ".wav");
        EXPECT_EQ(column(copy, "new"), "true");
        EXPECT_EQ(column(copy, "type"), "vmail");
        EXPECT_EQ(column(copy, "urgent"), "urgent");
        EXPECT_EQ(column(copy, "from"), column(source, "from"));
        EXPECT_EQ(column(copy, "start"), column(source, "start"));
        // The source has a duration of 7, but a copy starts without one.
        EXPECT_EQ(column(copy, "duration"), "");
        EXPECT_EQ(audio(copy), source_audio);
        mutex_guard hold(pbx_mutex);
        // Leaves the mailboxes empty for the next case, which would otherwise count this copy
        // again.
        delete_message(copy);
      }
    EXPECT_EQ(got, c.recipients) << c.keyed;
    EXPECT_TRUE(messages.has_row(source)) << c.keyed;
    EXPECT_EQ(column(source, "user"), std::to_string(bob));
    forget_call();
  }
}

// A move keeps the row and changes its user, and the message is new for its new owner. Bob's list
// is then empty, so the call goes by way of mm3 to the menu.
TEST_F(mailbox_forwarding_test, move_gives_the_message_and_its_indication_away) {
  menu_dialog();
  int source = listen_to_one();
  press("6");
  press("1");
  ASSERT_EQ(state(), "mm1");
  keys("42");
  auto m = press("#");
  EXPECT_EQ(played(m), expanded("$a/mb_moving.wav $a/bi_2.wav $a/aa_extension.wav s42"));
  EXPECT_EQ(column(source, "user"), std::to_string(open));
  EXPECT_EQ(column(source, "new"), "true");
  // Both mailboxes' indications changed.
  std::vector<int> told;
  for (auto const& d : deliveries()) told.push_back(d.account);
  // Only the presence of both accounts is checked, so further deliveries and their order don't
  // matter.
  EXPECT_NE(std::find(told.begin(), told.end(), open), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), bob), told.end());
  eof();
  EXPECT_EQ(state(), "mm3");
  eof();
  EXPECT_EQ(state(), "menu");
  // A number of no extension: mm2, and back.
  forget_call();
  source = listen_to_one();
  press("6");
  press("1");
  // The hunt group takes copies but can't own a message, so the move is refused and the row stays
  // with bob.
  keys("60");
  press("#");
  EXPECT_EQ(state(), "mm2");
  EXPECT_EQ(column(source, "user"), std::to_string(bob));
}

// menu_dialog() isn't called here, so '6' opens the short dialog. It goes on as soon as the digits
// name an account: "4" waits, "40" moves on without '#'. An unknown number closed with '#' empties
// the entry for another try.
TEST_F(mailbox_forwarding_test, short_dialog_moves_copies_and_refuses) {
  int source = listen_to_one();
  press("6");
  ASSERT_EQ(state(), "move_mailbox");
  auto m = keys("9#");
  EXPECT_EQ(played(m), expanded("$a/mb_move_noexist.wav"));
  EXPECT_EQ(cell(row, "ivr_var2"), "");
  keys("4");
  EXPECT_EQ(state(), "move_mailbox");
  keys("0");  // "40" names alice: on at once
  EXPECT_EQ(state(), "move_confirm");
  press("3");  // copy, then the next number
  EXPECT_EQ(state(), "move_mailbox");
  EXPECT_EQ(messages_of(alice).size(), 1u);
  keys("60");  // the hunt group: an account, but not an extension
  EXPECT_EQ(state(), "move_confirm");
  m = press("1");
  EXPECT_EQ(played(m), expanded("$a/mb_move_noexist.wav"));
  EXPECT_EQ(column(source, "user"), std::to_string(bob));
  EXPECT_EQ(cell(row, "ivr_var1"), "");  // left this call's list all the same
}

TEST_F(mailbox_forwarding_test, urgent_private_and_a_comment_in_front) {
  menu_dialog();
  int source = listen_to_one();
  std::string message_audio = audio(source);
  press("6");
  auto m = press("4");
  EXPECT_EQ(column(source, "urgent"), "urgent");
  EXPECT_EQ(played(m), expanded("$a/mb_message_urgent.wav space20"));
  // Urgent and private share one column, so the later key replaces the earlier mark.
  press("5");
  EXPECT_EQ(column(source, "urgent"), "private");
  press("3");
  EXPECT_EQ(state(), "move_rec1");
  m = eof();
  EXPECT_EQ(state(), "move_rec2");
  std::string comment = "recordings/comment" + std::to_string(source) + ".wav";
  EXPECT_EQ(column(source, "comment"), comment);
  ASSERT_NE(find(m, "SetRecording"), nullptr);
  EXPECT_EQ(find(m, "SetRecording")->get("RecordFile"), comment);
  press("#");
  EXPECT_EQ(state(), "move_mb2");
  // The media side closes the comment: it goes in front of the message.
  ASSERT_TRUE(write_file(wav_header(1, 4) + str("\11\12\13\14"), s(comment)));
  feed("FileWritten", {{"File", comment}});
  std::string merged = audio(source);
  EXPECT_NE(merged, message_audio);
  // The comment's samples run directly into those of the message, so no second header has been
  // left between them.
  EXPECT_NE(merged.find("\11\12\13\14\1\2\3\4"), std::string::npos);
  EXPECT_EQ(column(source, "comment"), "");
  // A copy carries the merged audio.
  press("2");
  keys("40#");
  ASSERT_EQ(messages_of(alice).size(), 1u);
  EXPECT_EQ(audio(messages_of(alice)[0]), merged);
  EXPECT_EQ(column(messages_of(alice)[0], "urgent"), "private");
}

// Dropping the comment clears the column and asks for its file to be deleted, while the message
// stays in the dialog for another choice.
TEST_F(mailbox_forwarding_test, a_dropped_comment_leaves_the_message_alone) {
  menu_dialog();
  int source = listen_to_one();
  press("6");
  press("3");
  eof();
  ASSERT_EQ(state(), "move_rec2");
  auto m = press("*");
  EXPECT_EQ(state(), "move_mb2");
  EXPECT_EQ(column(source, "comment"), "");
  ASSERT_NE(find(m, "DeleteFile"), nullptr);
  EXPECT_EQ(find(m, "DeleteFile")->get("Name"),
            "recordings/comment" + std::to_string(source) + ".wav");
}

TEST_F(mailbox_forwarding_test, a_recorded_message_is_sent_and_then_dropped) {
  start(bob);
  ASSERT_EQ(state(), "menu");
  press("5");
  eof();
  ASSERT_EQ(state(), "rec2");
  int sent_row = std::stoi(cell(row, "ivr_var4"));
  // No media side records here, so the test writes the file that the copies are made from.
  ASSERT_TRUE(write_file(wav_header(1, 8) + str("\1\2\3\4\5\6\7\10"),
                         messages.get(sent_row, s("filename"))));
  press("#");
  EXPECT_EQ(state(), "move_mb2");
  // The recording becomes a message list with one entry, so the forwarding menu handles it like a
  // message bob has listened to.
  EXPECT_EQ(cell(row, "ivr_var1"), std::to_string(sent_row) + ":1");
  press("2");
  keys("40#");
  keys("42#");
  ASSERT_EQ(messages_of(alice).size(), 1u);
  ASSERT_EQ(messages_of(open).size(), 1u);
  press("#");  // no number: back to the menu, which drops the recording
  EXPECT_EQ(state(), "menu");
  EXPECT_FALSE(messages.has_row(sent_row));
  // The copies have rows of their own, so they outlast the recording they came from.
  EXPECT_EQ(messages_of(alice).size(), 1u);
  EXPECT_EQ(column(messages_of(alice)[0], "type"), "vmail");
}

}  // namespace
