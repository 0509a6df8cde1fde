// The owner's settings by phone: recorded name, greeting 1 and the greeting choice, and the
// PIN, keyed as RFC 4733 digits arrive (one DialogDTMF each).
#include <gtest/gtest.h>

#include "store/account_admin.h"
#include "tests/apps/voicemail/voicemail_fixture.h"

using namespace voicemail_test;

namespace {

// Each test drives one call with key presses and prompt ends, then checks the call state and the
// columns of bob's extension that the keys changed.
class mailbox_settings_test : public voicemail_bus {
protected:
  void SetUp() override {
    voicemail_bus::SetUp();
    // Overrides the fixture's PIN 1234. With a PIN set, start(bob) would stop in ask_pin, and the
    // first keys of each test would be taken as PIN digits.
    set_extension(bob, "mb_pin", "");
  }
  std::string ext(char const* column) {
    return text_of(extension_value(bob, s(column)));
  }
  std::string greeting(char const* tag) {
    return text_of(personal_greeting_path(bob, s(tag)));
  }
  // The harness reports no audio of its own, so tests that need a greeting on disk write one here:
  // a header and eight data bytes (\10 is octal, the byte 8).
  static void write_audio(std::string const& path) {
    EXPECT_TRUE(write_file(wav_header(1, 8) + str("\1\2\3\4\5\6\7\10"), s(path)));
  }
  // Gives the file of the last SetRecording in the list, or an empty string when none was sent, so
  // that a missing command fails the comparison instead of reading through null.
  static std::string recording_file(std::vector<message> const& m) {
    message const* r = find(m, "SetRecording");
    return r == nullptr ? std::string() : r->get("RecordFile");
  }
};

TEST_F(mailbox_settings_test, an_owner_who_never_chose_a_name_can_decline_it) {
  // An empty name_use means not asked yet and brings up the question; the fixture's "false" would
  // lead straight to the menu.
  set_extension(bob, "name_use", "");
  start(bob);
  ASSERT_EQ(state(), "name_greet");
  eof();  // the question repeats until answered
  EXPECT_EQ(state(), "name_greet");
  press("2");
  EXPECT_EQ(ext("name_use"), "false");
  EXPECT_EQ(state(), "menu");
}

TEST_F(mailbox_settings_test, name_is_recorded_heard_and_taken_into_use) {
  set_extension(bob, "name_use", "");
  start(bob);
  press("1");
  EXPECT_EQ(state(), "name_prerec");
  auto m = eof();
  EXPECT_EQ(state(), "name_rec");
  EXPECT_EQ(recording_file(m), text_of(recorded_name_path(bob)));
  press("#");
  EXPECT_EQ(state(), "name_postrec");
  m = press("1");
  EXPECT_EQ(state(), "name_play");
  EXPECT_EQ(played(m), text_of(recorded_name_path(bob)));
  press("*");  // back to the choice
  EXPECT_EQ(state(), "name_postrec");
  press("*");  // leaves without choosing: the question comes again next time
  EXPECT_EQ(ext("name_use"), "");
  EXPECT_EQ(state(), "menu");
  // Key 3 in the menu reopens the name recording without the question. The prompt's end starts the
  // recording, # stops it and 1 plays it.
  press("3");
  eof();
  press("#");
  press("1");
  press("2");  // during the playback: taken into use at once
  EXPECT_EQ(ext("name_use"), "true");
  EXPECT_EQ(state(), "menu");
}

TEST_F(mailbox_settings_test, greeting_recorded_chosen_and_deleted) {
  start(bob);
  press("4");
  EXPECT_EQ(state(), "greet_prerec");
  auto m = eof();
  EXPECT_EQ(state(), "greet_rec");
  EXPECT_EQ(recording_file(m), greeting("1"));
  // The greeting is listed as soon as its recording starts, before a file exists.
  EXPECT_EQ(ext("personal_greetings"), "1");
  write_audio(greeting("1"));
  press("#");
  EXPECT_EQ(state(), "greet_postrec");
  m = press("1");
  EXPECT_EQ(played(m), greeting("1"));
  press("2");
  EXPECT_EQ(ext("personal"), greeting("1"));
  EXPECT_EQ(state(), "menu");
  // The next caller hears it.
  forget_call();
  // Caller 0 leaves the call's extension unset, so this is an outside caller who hears the
  // greeting, not the owner's menu.
  m = start(0);
  // rfind with position 0 is a prefix test: the greeting must come first in the play list.
  EXPECT_EQ(played(m).rfind(greeting("1"), 0), 0u) << played(m);
  forget_call();
  // Deleting the active greeting goes back to the standard one.
  start(bob);
  press("4");
  eof();
  press("#");
  // In greet_postrec key 4 deletes: the file, the list entry and the active choice all go.
  press("4");
  EXPECT_TRUE(read_file(s(greeting("1")), true).is_empty());
  EXPECT_EQ(ext("personal_greetings"), "");
  EXPECT_EQ(ext("personal"), "");
  forget_call();
  m = start(0);
  EXPECT_EQ(played(m).find("personal"), std::string::npos) << played(m);
}

// All rows run in one call, so their order matters: a key that changes nothing shows the values
// left by the row before. Key 4 names no listed greeting, so the list stays open and personal is
// still greeting 3.
TEST_F(mailbox_settings_test, greeting_list_choices_as_a_table) {
  write_audio(greeting("1"));
  write_audio(greeting("3"));
  struct {
    char key;
    char const *state, *personal, *name_use;
  } const cases[] = {
      {'3', "menu", "3", "false"}, {'4', "greet_list", "3", "false"},
      {'0', "menu", "", "true"},   {'1', "menu", "1", "true"},
      {'9', "menu", "", "false"},  {'*', "menu", "", "false"},
  };
  start(bob);
  for (auto const& c : cases) {
    set_extension(bob, "personal_greetings", "1 3");
    // Key 9 opens the list from the menu, but inside the list it is a choice itself, so it is
    // pressed only when the list is not open.
    if (state() != "greet_list") press("9");
    ASSERT_EQ(state(), "greet_list");
    press(std::string(1, c.key));
    EXPECT_EQ(state(), c.state) << c.key;
    EXPECT_EQ(ext("personal"), *c.personal ? greeting(c.personal) : "") << c.key;
    EXPECT_EQ(ext("name_use"), c.name_use) << c.key;
  }
}

// Digits are taken until the domain's size is reached. An empty size or 0 counts as four: "567"
// still waits in pin_enter, and in "98*1234" the star drops 98, so 1234 is complete.
TEST_F(mailbox_settings_test, new_pin_lengths_as_a_table) {
  struct {
    char const *size, *keys, *state, *pin;
  } const cases[] = {
      {"", "5678", "pin_verify", "5678"},
      {"", "567", "pin_enter", ""},
      {"1", "7", "pin_verify", "7"},
      {"0", "98*1234", "pin_verify", "1234"},
      {"6", "123456", "pin_verify", "123456"},
      {"20", "12345678901234567890", "pin_verify", "12345678901234567890"},
  };
  for (auto const& c : cases) {
    domains.set(a, s("mb_pinsize"), s(c.size), true);
    set_extension(bob, "mb_pin", "");
    start(bob);
    press("2");
    ASSERT_EQ(state(), "pin_greet");
    keys(c.keys);
    EXPECT_EQ(state(), c.state) << c.size << " " << c.keys;
    // A PIN is stored only after key 1 confirms it; the row that stays in pin_enter must leave
    // mb_pin empty.
    if (state() == "pin_verify") {
      auto m = press("1");
      EXPECT_EQ(state(), "menu");
    }
    EXPECT_EQ(ext("mb_pin"), c.pin) << c.size << " " << c.keys;
    forget_call();
  }
}

TEST_F(mailbox_settings_test, the_new_pin_is_asked_on_the_next_call) {
  start(bob);
  keys("2");
  keys("4321");
  // The star at the verify step drops the new PIN and returns to the menu, where key 2 can start
  // over.
  auto m = press("*");  // not confirmed
  EXPECT_EQ(ext("mb_pin"), "");
  keys("2");
  keys("4321");
  press("1");
  forget_call();
  start(bob);
  EXPECT_EQ(state(), "ask_pin");
  keys("4321");
  EXPECT_EQ(state(), "menu");
}

}  // namespace
