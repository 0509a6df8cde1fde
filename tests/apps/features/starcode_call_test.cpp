// The star-code call's events: one prompt per SetDialogState, the state after the last prompt,
// the hand-off to voicemail, the prompt recording with its deletion, and calls whose row is gone
// or whose recording descriptor is broken.
#include "tests/apps/features/starcode_fixture.h"

#include "store/account_admin.h"

using namespace starcode_test;

namespace {

// Static storage because the mailbox_start hook is a lambda without captures; SetUp() empties it
// for each test.
std::vector<int>& mailbox_calls() {
  static std::vector<int> v;
  return v;
}

class starcode_calls : public starcode {
protected:
  void SetUp() override {
    starcode::SetUp();
    mailbox_calls().clear();
    // Gives one file per character, joined by single spaces: "12" becomes "$a/1.wav $a/2.wav", and
    // a point becomes "$a/..wav".
    call_apps.spell_digits = [](str const& text) {
      str out;
      for (int i = 0; i < text.length(); i++) {
        if (!out.is_empty()) out += str(" ");
        out += str("$a/") + text.substr(i, 1) + str(".wav");
      }
      return out;
    };
    // The "n" tells a number spoken as a whole from spelled digits: 12 is n12.wav here, but 1.wav
    // and 2.wav above.
    call_apps.speak_number = [](int64_t n) { return str("$a/n") + str(int(n), 0) + str(".wav"); };
  }
};

TEST_F(starcode_calls, a_confirmation_plays_its_prompt_and_ends_the_call) {
  set_extension(alice, "cfa", "100");
  dial("*72");
  auto first = sent();
  EXPECT_EQ(prompts(first), (std::vector<std::string>{"code_cfad.wav"}));
  EXPECT_EQ(first.back().get("StateCode"), "200");
  // A looped prompt would not end, and the call depends on the end of this one to finish.
  EXPECT_EQ(first.back().get("PlayLoop"), "false");
  EXPECT_EQ(cell(row, "state"), "connected");
  EXPECT_EQ(cell(row, "ivr_state"), "cfad");
  // With no prompt left, this event ends the call: 487 goes out and the row is removed.
  end_of_prompt();
  auto last = sent();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.front().get("StateCode"), "487");
  EXPECT_FALSE(calls.has_row(row));
}

TEST_F(starcode_calls, each_prompt_follows_the_end_of_the_one_before) {
  dial("*71");
  std::vector<std::string> played = prompts(sent());
  std::string loop;
  // Dialling brought the first of the six files, and the five ends bring one each. `loop` keeps
  // the value of the last message, the one with the noise.
  for (int i = 0; i < 5; i++) {
    end_of_prompt();
    for (message const& m : sent()) {
      played.push_back(prompts({m}).front());
      loop = m.get("PlayLoop");
    }
  }
  // The five prompts of "cfae", then "cfae1" waits with the looped noise, which never ends.
  EXPECT_EQ(played, (std::vector<std::string>{"code_cfae.wav", "code_cf1.wav", "space10",
                                              "mb_to_delete.wav", "bi_press_star.wav",
                                              "noise.wav"}));
  EXPECT_EQ(loop, "true");
  EXPECT_EQ(cell(row, "ivr_state"), "cfae1");
  EXPECT_TRUE(calls.has_row(row));
}

// The credit is spoken as whole units, a point and cents. 12.50 gives n12, the point and n50, but
// 12.05 has its cents spelled as 0 and 5. An empty credit is spoken as 0 without cents.
TEST_F(starcode_calls, spoken_parts_of_the_confirmations) {
  struct spoken_case {
    char const *dialled, *credit;
    std::vector<std::string> files;
  } const cases[] = {
      // The last entry is the hang-up after the last prompt.
      {"*734711", "", {"code_cf3.wav", "4.wav", "7.wav", "1.wav", "1.wav", ""}},
      {"*61", "12.50", {"ex_your_credit.wav", "n12.wav", "..wav", "n50.wav", ""}},
      // Five cents are not five tenths.
      {"*61", "12.05", {"ex_your_credit.wav", "n12.wav", "..wav", "0.wav", "5.wav", ""}},
      {"*61", "", {"ex_your_credit.wav", "n0.wav", ""}},
  };
  for (auto const& c : cases) {
    users.set(alice, s("credit"), s(c.credit));
    dial(c.dialled);
    std::vector<std::string> played = prompts(sent());
    // Starts at 1 because dialling already played the first file. The empty name at the end of
    // each list is the closing message, which carries no prompt.
    for (size_t i = 1; i < c.files.size(); i++) {
      end_of_prompt();
      for (std::string const& p : prompts(sent())) played.push_back(p);
    }
    EXPECT_EQ(played, c.files) << c.dialled << " " << c.credit;
    EXPECT_FALSE(calls.has_row(row)) << c.dialled;
  }
}

TEST_F(starcode_calls, the_mailbox_code_hands_the_call_to_voicemail) {
  call_apps.mailbox_start = [](int call) { mailbox_calls().push_back(call); };
  dial("*97");
  EXPECT_EQ(mailbox_calls(), std::vector<int>{row});
  EXPECT_EQ(cell(row, "type"), "mailbox");
  EXPECT_EQ(cell(row, "ivr_user"), std::to_string(alice));
  // The star-code object wrote nothing of its own.
  EXPECT_EQ(cell(row, "ivr_state"), "");
  EXPECT_NE(cell(row, "diversion"), "") << "a Diversion with reason unconditional";
}

TEST_F(starcode_calls, a_personal_greeting_is_recorded_and_deleted) {
  // Greeting 1 already exists, so the test can tell adding to the list and removing from it apart
  // from overwriting it.
  set_extension(alice, "personal_greetings", "1");
  int ext_row = users.get(alice, s("id")).to_int();
  std::string const file = "recordings/personal" + std::to_string(alice) + "-3.wav";
  dial("*98*3");
  EXPECT_EQ(cell(row, "ivr_state"), "prerec");
  // The descriptor's fields are table, row, file, column, the value once recorded and the value
  // once deleted. Spaces separate fields, so the list "1 3" is written as "1+3" and turned back
  // when it is stored.
  EXPECT_EQ(cell(row, "ivr_var1"),
            "extensions " + std::to_string(ext_row) + " " + file + " personal_greetings 1+3 1");
  std::vector<std::string> played = prompts(sent());
  // Three ends play the rest of the introduction; the end of the beep comes separately below
  // because it starts the recording.
  for (int i = 0; i < 3; i++) {
    end_of_prompt();
    for (std::string const& p : prompts(sent())) played.push_back(p);
  }
  EXPECT_EQ(played, (std::vector<std::string>{"code_record_start.wav", "mb_to_delete.wav",
                                              "bi_press_star.wav", "mb_beep.wav"}));
  // After the beep: answered without a prompt, the recording starts, the greeting is listed.
  end_of_prompt();
  auto recording = sent();
  ASSERT_EQ(recording.size(), 2u);
  EXPECT_EQ(recording[0].name, "SetDialogState");
  EXPECT_EQ(recording[0].get("PlayFile"), "");
  EXPECT_EQ(recording[1].name, "SetRecording");
  EXPECT_EQ(recording[1].get("ID"), "prompt");
  EXPECT_EQ(recording[1].get("RecordFile"), file);
  EXPECT_EQ(ext(alice, "personal_greetings"), "1 3");
  EXPECT_EQ(cell(row, "ivr_state"), "record");
  // Digits while recording are not collected into the descriptor.
  key_press("7");
  // The descriptor has to stay intact while recording, since the "*" below takes the file to
  // delete and the value to restore from it.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(cell(row, "ivr_var1"),
            "extensions " + std::to_string(ext_row) + " " + file + " personal_greetings 1+3 1");
  // "*": the greeting is unlisted, the recording stops and its file goes.
  key_press("*");
  auto deleted = sent();
  EXPECT_EQ(ext(alice, "personal_greetings"), "1");
  std::vector<std::string> names;
  for (message const& m : deleted) names.push_back(m.name);
  // The first SetRecording has an empty file name and stops the recording before its file is
  // deleted. The second comes from leaving the "record" state.
  EXPECT_EQ(names, (std::vector<std::string>{"SetRecording", "DeleteFile", "SetRecording",
                                             "SetDialogState"}));
  EXPECT_EQ(deleted[0].get("RecordFile"), "");
  EXPECT_EQ(prompts(deleted), std::vector<std::string>{"mb_message_deleted.wav"});
  end_of_prompt();
  EXPECT_FALSE(calls.has_row(row));
}

TEST_F(starcode_calls, a_broken_recording_descriptor_records_and_deletes_nothing) {
  int ext_row = users.get(alice, s("id")).to_int();
  // The entries name a table or column not meant for recordings, a file outside recordings/, a row
  // that does not exist, or too few fields. The call still goes through its states; only the
  // effects are withheld.
  std::string const descriptors[] = {
      "users " + std::to_string(alice) + " recordings/x.wav password x y",
      "extensions " + std::to_string(ext_row) + " ../pbx.xml personal_greetings x y",
      "extensions " + std::to_string(ext_row) + " recordings/../../pbx.wav mb_pin x y",
      "extensions 0 recordings/p.wav personal_greetings x y",
      "extensions 9999 recordings/p.wav personal_greetings x y",
      "nosuchtable 1 recordings/p.wav c",
      "extensions " + std::to_string(ext_row),
      "",
  };
  // Two descriptors point at the PIN and the password. Known values in both columns would reveal a
  // stray "x" or "y" written to them.
  set_extension(alice, "mb_pin", "4711");
  for (std::string const& d : descriptors) {
    row = starcode_row();
    calls.set(row, s("ivr_state"), s("prerec"));
    calls.set(row, s("ivr_var1"), s(d));
    end_of_prompt();  // "prerec" ended: "record"
    for (message const& m : sent()) EXPECT_NE(m.name, "SetRecording") << d;
    key_press("*");
    // Leaving "record" stops whatever records; nothing starts and no file goes.
    for (message const& m : sent()) {
      EXPECT_NE(m.name, "DeleteFile") << d;
      EXPECT_EQ(m.get("RecordFile"), "") << d;
    }
    EXPECT_EQ(cell(row, "ivr_state"), "deleted") << d;
    EXPECT_EQ(ext(alice, "mb_pin"), "4711") << d;
    EXPECT_EQ(text_of(users.get(alice, s("password"))), "") << d;
    mutex_guard hold(pbx_mutex);
    // Removes the call so that the next descriptor starts from a new row.
    calls.clear();
  }
}

TEST_F(starcode_calls, a_call_whose_row_vanished_sends_and_writes_nothing) {
  {
    mutex_guard hold(pbx_mutex);
    starcode_call gone(s("nothere#1"));
    // An unknown key leaves row 0, and the three calls that follow must then do nothing. "*78" is
    // dialled because it would show up in alice's dnd column.
    EXPECT_EQ(gone.row, 0);
    gone.start(s("*78"), false);
    gone.on_playback_end();
    gone.on_dtmf(s("*"));
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(ext(alice, "dnd"), "");
  EXPECT_TRUE(logged("Starcode: Cannot find call nothere#1"));
  // Events of a row that is gone: logged and dropped.
  end_of_prompt("nothere#1");
  key_press("1", "nothere#1");
  EXPECT_TRUE(sent().empty());
}

TEST_F(starcode_calls, an_event_that_changes_nothing_writes_nothing) {
  dial("*71");
  (void)sent();
  // Static because the callback is a lambda without captures; the assignment below resets it if
  // the test is repeated in one process.
  static int writes = 0;
  writes = 0;
  // The callback belongs to the shared calls table, so the earlier one is kept and put back before
  // the result is checked.
  table_change_callback before = calls.change_callback;
  calls.set_change_callback([](table&, int) { writes++; });
  {
    mutex_guard hold(pbx_mutex);
    // The object is created and destroyed at once, both under the lock. A count of zero shows that
    // neither step writes the row when no field has changed.
    starcode_call unchanged(s(key));
  }
  calls.set_change_callback(before);
  EXPECT_EQ(writes, 0);
}

}  // namespace
