// The voicemail call on call control's bus harness: first states, the caller's path through
// greeting, recording and options, the PIN check, the owner's menu and listening, and the
// columns written back between events.
#include <gtest/gtest.h>

#include "tests/apps/voicemail/voicemail_fixture.h"
#include "tests/net/log_capture.h"

using namespace voicemail_test;

namespace {

// Plays calls into the mailbox through the bus harness and checks the prompts, the state and the
// rows that result. A test sets up extension and domain settings first, places a call with
// start(), then moves it on with press(), keys(), eof(), timer() or event(), whose results are the
// messages sent in answer. The call lives in a row between these steps, so state() and cell(row,
// ...) read what the last event left behind. A second call in the same test needs forget_call()
// before it. Where a test builds a mailbox_call itself or calls a handler directly, it holds
// pbx_mutex.
class mailbox_call_test : public voicemail_bus {};

// An empty size means no limit, while 0 and negative sizes mean full from the start. With a domain
// size of 2, two new messages reach the limit and none may be dropped, so the state is full. An
// extension size of 5 overrides that 2 and leaves room. With size 2, one new and one saved message
// also reach the limit, but the saved one can be given up, so the caller still gets the greeting.
TEST_F(mailbox_call_test, first_state_as_a_table) {
  struct {
    char const* what;
    int caller;  // 0: outside caller; -1: bob himself
    char const *pin, *enter_pin, *name_use, *ext_size, *domain_size;
    int new_messages, saved_messages;
    char const* state;
  } const cases[] = {
      {"owner with a PIN", -1, "1234", "", "false", "", "", 0, 0, "ask_pin"},
      {"PIN entry switched off", -1, "1234", "false", "false", "", "", 1, 0, "read_messages"},
      {"owner, no PIN, no messages", -1, "", "", "false", "", "", 0, 0, "menu"},
      {"owner, only saved messages", -1, "", "", "false", "", "", 0, 1, "read_messages"},
      {"owner never chose a name", -1, "", "", "", "", "", 0, 0, "name_greet"},
      {"caller, no sizes", 0, "1234", "", "false", "", "", 3, 0, "announcement"},
      {"caller, size 0", 0, "1234", "", "false", "0", "", 0, 0, "full"},
      {"caller, domain size 2, all new", 0, "1234", "", "false", "", "2", 2, 0, "full"},
      {"caller, extension size wins", 0, "1234", "", "false", "5", "2", 2, 0, "announcement"},
      {"caller, full with a saved one", 0, "1234", "", "false", "2", "", 1, 1, "announcement"},
      {"caller, negative size", 0, "1234", "", "false", "-1", "", 0, 0, "full"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // This has to clear the messages as well as the call: the third case expects an empty mailbox
    // right after the second one added a new message.
    forget_call();
    set_extension(bob, "mb_pin", c.pin);
    set_extension(bob, "name_use", c.name_use);
    set_extension(bob, "mb_size", c.ext_size);
    domains.set(a, s("mb_enter_pin"), s(c.enter_pin));
    domains.set(a, s("mb_size"), s(c.domain_size), true);
    for (int i = 0; i < c.new_messages; i++) add_message(bob, true, "vmail");
    for (int i = 0; i < c.saved_messages; i++) add_message(bob, false, "vmail");
    auto m = start(c.caller == -1 ? bob : c.caller == 0 ? 0 : c.caller);
    EXPECT_EQ(state(), c.state);
    // The call is answered with 200 in all of these cases, a full mailbox included, since the
    // caller learns of that from a prompt. ASSERT stops the test before the next line would use a
    // null pointer.
    ASSERT_NE(find(m, "SetDialogState"), nullptr);
    EXPECT_EQ(find(m, "SetDialogState")->get("StateCode"), "200");
  }
}

// The access list is split at spaces, and a name that matches nobody does not end the search:
// alice, extension 40, is found behind it. Bob's PIN is emptied so that she lands in the menu and
// not at the PIN question.
TEST_F(mailbox_call_test, mailbox_access_names_grant_the_owner_menu) {
  set_extension(bob, "mailbox_access", "nobody 40");
  set_extension(bob, "mb_pin", "");
  start(alice);
  EXPECT_EQ(state(), "menu");
}

// Call recordings count towards the size although they are not given up. Here one recording, one
// saved and one new message reach the limit of 3; dropping the saved one leaves 2, which makes
// room for the caller.
TEST_F(mailbox_call_test, full_mailbox_gives_up_saved_voicemails_but_never_call_recordings) {
  set_extension(bob, "mb_size", "3");
  int recording = add_message(bob, false, "rec");
  int saved = add_message(bob, false, "vmail");
  add_message(bob, true, "vmail");
  start(0);
  EXPECT_EQ(state(), "announcement");
  EXPECT_FALSE(messages.has_row(saved));
  EXPECT_TRUE(messages.has_row(recording));

  // Only the owner's call recording and a new message are left: nothing more to give up.
  forget_call();
  // Now one recording and one new message reach the limit of 2, and neither kind may be removed.
  set_extension(bob, "mb_size", "2");
  recording = add_message(bob, false, "rec");
  add_message(bob, true, "vmail");
  start(0);
  EXPECT_EQ(state(), "full");
  EXPECT_TRUE(messages.has_row(recording));
  EXPECT_EQ(played(eof()), "");
  EXPECT_EQ(row_of(key), 0) << "the full prompt ends the call";
}

// The prompt list is built from the settings alone, without placing a call. An escape number adds
// the operator hint, which the anorec state keeps while it leaves out the invitation to speak and
// the beep. A personal greeting replaces the opening prompt and puts a pause before the beep; with
// the domain setting at "false" it is followed by the beep alone, even though an escape number is
// set.
TEST_F(mailbox_call_test, greeting_prompts_as_a_table) {
  struct {
    char const *state, *name_use, *personal, *record_announcement, *escape, *list;
  } const cases[] = {
      {"announcement", "", "", "", "",
       "$a/mb_this_is_the_mailbox_of.wav s41 $a/mb_leave_msg_after_tone.wav $m/mb_beep.wav"},
      {"announcement", "false", "", "", "",
       "$a/mb_you_have_reached.wav $a/mb_leave_msg_after_tone.wav $m/mb_beep.wav"},
      {"announcement", "false", "", "", "40",
       "$a/mb_you_have_reached.wav $a/mb_leave_msg_after_tone.wav $a/mb_connect_operator.wav "
       "$a/bi_press_0.wav $m/mb_beep.wav"},
      {"anorec", "false", "", "", "40",
       "$a/mb_you_have_reached.wav $a/mb_connect_operator.wav $a/bi_press_0.wav"},
      {"announcement", "false", "recordings/personal7-1.wav", "", "40",
       "recordings/personal7-1.wav $a/mb_leave_msg_after_tone.wav $a/mb_connect_operator.wav "
       "$a/bi_press_0.wav space10 $m/mb_beep.wav"},
      {"announcement", "false", "recordings/personal7-1.wav", "false", "40",
       "recordings/personal7-1.wav $m/mb_beep.wav"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.list);
    set_extension(bob, "name_use", c.name_use);
    set_extension(bob, "personal", c.personal);
    set_extension(bob, "mailbox_escape", c.escape);
    domains.set(a, s("record_annoucement"), s(c.record_announcement), true);
    mutex_guard hold(pbx_mutex);
    // An empty key ties the object to no call row, so the fields set below are all that
    // build_prompts() has to go on.
    mailbox_call m{str()};
    m.account = bob;
    m.domain = a;
    m.state = s(c.state);
    EXPECT_EQ(text_of(m.build_prompts()), c.list);
  }
}

// The message row exists as soon as recording starts, with type "com", and becomes "vmail" only
// when the recording is closed. A hang-up is one way of closing it.
TEST_F(mailbox_call_test, caller_leaves_a_message_and_hangs_up) {
  auto m = start(0);
  EXPECT_EQ(played(m), expanded("$a/mb_you_have_reached.wav $a/mb_leave_msg_after_tone.wav "
                                "$m/mb_beep.wav"));
  m = eof();
  EXPECT_EQ(state(), "record");
  message const* rec = find(m, "SetRecording");
  ASSERT_NE(rec, nullptr);
  // ivr_var4 holds the row of the message in hand, and the file name follows from it: row 12 would
  // record to recordings/msg12.wav.
  int message_row = std::stoi(cell(row, "ivr_var4"));
  EXPECT_EQ(rec->get("RecordFile"), "recordings/msg" + std::to_string(message_row) + ".wav");
  EXPECT_EQ(rec->get("RecordCompress"), "true");
  EXPECT_EQ(text_of(messages.get(message_row, s("type"))), "com");
  EXPECT_EQ(text_of(messages.get(message_row, s("callid"))), "vm1");
  EXPECT_EQ(text_of(messages.get(message_row, s("from"))), "<sip:40@a.example>;tag=f1");

  // Moves the start into the past so that the test need not wait; 4200 ms are then stored as 4
  // whole seconds.
  started_ago(message_row, 4200);
  event("DialogHangup", {{"Method", "BYE"}});
  EXPECT_EQ(text_of(messages.get(message_row, s("type"))), "vmail");
  EXPECT_EQ(text_of(messages.get(message_row, s("duration"))), "4");
}

// The two lengths sit on either side of the limit for keeping a message after a hang-up. The
// stored duration is rounded, not cut off: 1500 ms become 2. A discarded recording loses its row
// and its file, the latter through a DeleteFile message.
TEST_F(mailbox_call_test, hang_up_discards_a_recording_of_1_4_s_and_keeps_one_of_1_5_s) {
  for (int ms : {1400, 1500}) {
    SCOPED_TRACE(ms);
    // gtest runs these two once around the whole test, so calling them by hand gives each length a
    // fresh fixture. The order keeps the pairs matched: the first TearDown answers gtest's SetUp,
    // and gtest's own TearDown answers the last SetUp here.
    TearDown();
    SetUp();
    start(0);
    eof();
    int message_row = std::stoi(cell(row, "ivr_var4"));
    started_ago(message_row, ms);
    auto m = event("DialogHangup", {{"Method", "BYE"}});
    if (ms == 1400) {
      EXPECT_FALSE(messages.has_row(message_row));
      ASSERT_NE(find(m, "DeleteFile"), nullptr);
      EXPECT_EQ(find(m, "DeleteFile")->get("Name"),
                "recordings/msg" + std::to_string(message_row) + ".wav");
    } else {
      EXPECT_EQ(text_of(messages.get(message_row, s("duration"))), "2");
      EXPECT_EQ(find(m, "DeleteFile"), nullptr);
    }
  }
}

// Unlike a hang-up, a key keeps a recording of 0 seconds, because the caller is still there to
// send it or record again.
TEST_F(mailbox_call_test, key_ends_even_a_short_recording_and_offers_the_options) {
  start(0);
  eof();
  int message_row = std::stoi(cell(row, "ivr_var4"));
  auto m = press("#");
  EXPECT_EQ(state(), "after_recording");
  EXPECT_EQ(played(m), expanded("$a/mb_after_recording.wav space10 $a/mb_to_send.wav s41 "
                                "$a/bi_press_9.wav space20"));
  EXPECT_EQ(text_of(messages.get(message_row, s("type"))), "vmail");
  EXPECT_EQ(text_of(messages.get(message_row, s("duration"))), "0");
  // The answer is searched by value because find() selects by message name only, and a timer with
  // another time would not do.
  message const* timer_armed = nullptr;
  for (auto const& x : m)
    if (x.name == "SetDialogTimeout" && x.get("Expires") == "30000") timer_armed = &x;
  EXPECT_NE(timer_armed, nullptr);

  // Marking the message urgent leaves the options open, so the next key still applies to the same
  // row.
  m = press("3");
  EXPECT_EQ(text_of(messages.get(message_row, s("urgent"))), "urgent");
  EXPECT_EQ(played(m), expanded("$a/mb_message_urgent.wav space10"));
  EXPECT_EQ(state(), "after_recording");

  // Recording again drops the first message and its row; the new recording must get a row of its
  // own, which is checked below.
  m = press("2");
  EXPECT_FALSE(messages.has_row(message_row));
  EXPECT_EQ(state(), "announcement3");
  eof();
  EXPECT_EQ(state(), "record");
  EXPECT_NE(std::stoi(cell(row, "ivr_var4")), message_row);
  // '*' ends a recording just as '#' did above, and '1' then sends it.
  press("*");
  press("1");
  EXPECT_EQ(state(), "thanks2");
  // The call ends when the thanks have been played: its row is gone, and the last dialog state
  // goes out with the same event.
  m = eof();
  EXPECT_EQ(row_of(key), 0);
  message const* last = find(m, "SetDialogState");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->get("StateCode"), "487");
  EXPECT_EQ(last->get("StateReason"), "Temporarily Unavailable");
}

// The limit is set in seconds and armed in milliseconds, so 60 becomes 60000. The timer carries
// the argument "stop", which is what comes back when it fires.
TEST_F(mailbox_call_test, recording_limit_closes_the_message_and_keeps_it) {
  domains.set(a, s("max_mb_duration"), s("60"), true);
  start(0);
  auto m = eof();
  bool stop_timer = false;
  for (auto const& x : m)
    if (x.name == "SetDialogTimeout" && x.get("Arg1") == "stop" && x.get("Expires") == "60000")
      stop_timer = true;
  EXPECT_TRUE(stop_timer);
  // Read while the call still exists, because its row is gone once the inactivity timer has fired.
  int message_row = std::stoi(cell(row, "ivr_var4"));
  timer("stop");
  EXPECT_EQ(state(), "after_recording");
  EXPECT_EQ(text_of(messages.get(message_row, s("type"))), "vmail");
  // Silence then: the inactivity timer ends the call without touching the message.
  timer("inactive");
  EXPECT_EQ(row_of(key), 0);
  EXPECT_TRUE(messages.has_row(message_row));
}

// '#' skips the spoken greeting but still plays the beep, without a change of state. A digit
// starts a PIN entry and counts as its first digit: "5" and then "678" make the four digits that
// are compared and found wrong.
TEST_F(mailbox_call_test, caller_keys_in_the_greeting) {
  auto m = start(0);
  m = press("#");
  EXPECT_EQ(played(m), expanded("$m/mb_beep.wav"));
  EXPECT_EQ(state(), "announcement");
  press("5");
  EXPECT_EQ(state(), "wait_pin");
  EXPECT_EQ(cell(row, "ivr_var2"), "5");
  keys("678");
  EXPECT_EQ(state(), "wrong_pin");
  press("*");  // interrupts the wrong-PIN prompt and starts over with an empty entry
  keys("1234");
  EXPECT_EQ(state(), "menu");
}

// An entry is compared as soon as it is as long as the PIN: "123" against "1234" still waits,
// while '#' forces the comparison early and fails. '*' empties the entry, so "12*1234" matches,
// and the "S" in "1S234" is passed over. An empty PIN can't be matched: '#' gives a wrong PIN, and
// "1" goes on waiting.
TEST_F(mailbox_call_test, pin_check_compares_at_the_pin_length_or_on_pound) {
  struct {
    char const *pin, *keys, *state;
  } const cases[] = {
      {"1234", "1234", "menu"},      {"1234", "1235", "wrong_pin"}, {"1234", "12#", "wrong_pin"},
      {"1234", "12*1234", "menu"},   {"1234", "1S234", "menu"},     {"1234", "123", "ask_pin"},
      {"", "#", "wrong_pin"},        {"", "1", "ask_pin"},          {"12", "1#", "wrong_pin"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.pin) + " / " + c.keys);
    forget_call();
    set_extension(bob, "mb_pin", c.pin);
    start(bob);
    if (std::string(c.pin).empty()) {
      // With no PIN the owner goes straight on; '*' from a caller's greeting asks for one.
      forget_call();
      start(0);
      press("*");
    }
    keys(c.keys);
    EXPECT_EQ(state(), c.state);
  }
}

// The next entry may start while the wrong-PIN prompt is still playing, so no eof() is needed
// between the tries. ivr_var6 counts the failures, and the third one removes the call and logs the
// mailbox.
TEST_F(mailbox_call_test, third_wrong_pin_ends_the_call) {
  net_test::log_capture log;
  start(0);
  press("*");
  keys("0000");
  EXPECT_EQ(state(), "wrong_pin");
  EXPECT_EQ(cell(row, "ivr_var6"), "1");
  keys("1111");
  EXPECT_EQ(state(), "wrong_pin");
  keys("2222");
  EXPECT_EQ(row_of(key), 0);
  EXPECT_TRUE(log.has("Mailbox: 3 wrong PINs for mailbox 41@a.example"));
}

TEST_F(mailbox_call_test, right_pin_after_two_wrong_ones_clears_the_count) {
  start(0);
  press("*");
  // Eight digits make two complete entries, because each is compared at its fourth digit and the
  // next digit starts a new one.
  keys("00001111");
  EXPECT_EQ(cell(row, "ivr_var6"), "2");
  keys("1234");
  EXPECT_EQ(state(), "menu");
  // The right PIN empties the column instead of writing "0".
  EXPECT_EQ(cell(row, "ivr_var6"), "");
}

TEST_F(mailbox_call_test, owner_listens_saves_skips_and_deletes) {
  set_extension(bob, "mb_pin", "");
  int first = add_message(bob, true, "vmail");
  int second = add_message(bob, true, "vmail", 0, true, "<sip:Anonymous@anonymous.invalid>");
  int third = add_message(bob, false, "vmail");
  auto m = start(bob);
  EXPECT_EQ(state(), "read_messages");
  EXPECT_EQ(played(m), expanded("$a/mb_you_have.wav n2 $a/mb_new.wav $a/mb_and.wav "
                                "$a/bi_1f.wav $a/mb_saved.wav $a/mb_messages.wav"));
  // The first two numbers are the new and the saved messages that the prompt has just announced.
  EXPECT_EQ(cell(row, "ivr_var3"), "2 1 0 0");
  m = eof();
  EXPECT_EQ(state(), "read_short");
  // Message files play one at a time at the chosen speed.
  message const* play = find(m, "SetPlayfile");
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->get("PlayFile"), expanded("$a/mb_number.wav"));
  EXPECT_EQ(play->get("Speed"), "1");
  // Two files come before the message itself, the word for "number" and the number, so it takes
  // two ends of file to reach the recording.
  eof();
  m = eof();
  EXPECT_EQ(find(m, "SetPlayfile")->get("PlayFile"),
            "recordings/msg" + std::to_string(first) + ".wav");

  // The keys act on one playback, so the order of the rows matters. '2' switches between 0 and 1.
  // '1' goes from 1 straight to -1 and then one step further back each time, and '3' turns -3
  // directly into 2 before it goes on to 3.
  struct {
    char const* key;
    char const* speed;
  } const speeds[] = {{"2", "0"}, {"2", "1"}, {"1", "-1"}, {"1", "-2"}, {"1", "-3"}, {"3", "2"},
                      {"3", "3"}};
  for (auto const& sp : speeds) {
    m = press(sp.key);
    ASSERT_NE(find(m, "SetPlaybackSpeed"), nullptr) << sp.key;
    EXPECT_EQ(find(m, "SetPlaybackSpeed")->get("Speed"), sp.speed) << sp.key;
  }

  press("9");  // saves the first and starts the second
  EXPECT_EQ(text_of(messages.get(first, s("new"))), "false");
  EXPECT_EQ(state(), "read_short");
  EXPECT_EQ(cell(row, "ivr_var4"), std::to_string(second));
  m = press("8");  // an anonymous caller cannot be called back
  EXPECT_EQ(state(), "read_short");
  press("#");  // skips the second without marking it heard
  EXPECT_EQ(text_of(messages.get(second, s("new"))), "true");
  EXPECT_EQ(cell(row, "ivr_var4"), std::to_string(third));
  // The third message is the last in the list, so the deletion prompt is followed by the menu and
  // not by another message.
  m = press("7");
  EXPECT_FALSE(messages.has_row(third));
  ASSERT_NE(find(m, "DeleteFile"), nullptr);
  EXPECT_EQ(state(), "message_deleted");
  eof();
  EXPECT_EQ(state(), "menu");
}

TEST_F(mailbox_call_test, a_message_played_to_its_end_is_marked_heard) {
  set_extension(bob, "mb_pin", "");
  int first = add_message(bob, true, "vmail");
  start(bob);
  eof();  // counts done: first message
  // A message takes three files: the word, its number and the recording. The bound keeps the test
  // from looping forever if the state never changes, in which case the check below fails.
  for (int i = 0; i < 3 && state() == "read_short"; i++) eof();
  EXPECT_EQ(state(), "next_message");
  auto m = eof();
  EXPECT_EQ(state(), "menu");
  EXPECT_EQ(text_of(messages.get(first, s("new"))), "false");
  EXPECT_EQ(played(m), expanded("$a/mb_main_menu.wav $a/mb_main_menu1.wav $a/mb_main_menu2.wav "
                                "$a/mb_main_menu3.wav $a/mb_main_menu4.wav $a/mb_main_menu9.wav "
                                "space50"));
}

TEST_F(mailbox_call_test, envelope_and_help_prompts) {
  set_extension(bob, "mb_pin", "");
  int m1 = add_message(bob, true, "vmail");
  // Set before the call starts so that the envelope has an urgent mark to announce.
  messages.set(m1, s("urgent"), s("urgent"), true);
  start(bob);
  eof();
  auto m = press("0");
  EXPECT_EQ(played(m), expanded("$a/mb_reverse.wav")) << "the help, one file at a time";
  m = press("5");
  EXPECT_EQ(state(), "read_env");
  // The key press starts the first of five files, and four ends of file bring the others. The
  // fifth closes the message, and the sixth leads to the menu, so a smaller count would miss the
  // final state.
  std::string list;
  for (auto const& x : m)
    if (x.name == "SetPlayfile") list += x.get("PlayFile") + " ";
  for (int i = 0; i < 6; i++)
    for (auto const& x : eof())
      if (x.name == "SetPlayfile") list += x.get("PlayFile") + " ";
  EXPECT_EQ(list, expanded("$a/bi_received.wav date $a/bi_from.wav $a/mb_marked_urgent.wav ") +
                      "recordings/msg" + std::to_string(m1) + ".wav ");
  EXPECT_EQ(state(), "menu");
}

TEST_F(mailbox_call_test, missing_message_file_is_announced_but_not_played) {
  set_extension(bob, "mb_pin", "");
  // The last argument leaves the message without a file. The row is still announced by its number,
  // but the prompt list ends where the recording would have followed.
  int m1 = add_message(bob, true, "vmail", 0, false);
  mutex_guard hold(pbx_mutex);
  mailbox_call call{str()};
  call.account = bob;
  call.domain = a;
  call.state = s("read_short");
  // An entry is the message row, a colon and the number to announce: the 1 after the colon becomes
  // the prompt n1.
  call.message_list = s(std::to_string(m1) + ":1");
  EXPECT_EQ(text_of(call.build_prompts()), "$a/mb_number.wav n1");
}

TEST_F(mailbox_call_test, menu_keys_and_star_codes) {
  set_extension(bob, "mb_pin", "");
  start(bob);
  ASSERT_EQ(state(), "menu");
  // One call runs through all the rows, so each starts in the state the one before left. That is
  // how '*' can lead back to the menu, open a star code and cancel it again.
  struct {
    char const *keys, *state;
  } const cases[] = {{"1", "read_messages"}, {"*", "menu"}, {"*", "starcode"}, {"*", "menu"}};
  for (auto const& c : cases) {
    keys(c.keys);
    EXPECT_EQ(state(), c.state) << c.keys;
  }
  // '5' records a message to send: rec1 takes no key, its beep leads to the recording, '#'
  // to the sending menu, and '*' there back to the menu, which drops the unsent recording.
  keys("5*");
  EXPECT_EQ(state(), "rec1");
  (void)eof();
  EXPECT_EQ(state(), "rec2");
  keys("#");
  EXPECT_EQ(state(), "move_mb2");
  keys("*");
  EXPECT_EQ(state(), "menu");
  {
    // The braces release the lock before the next keys are fed in.
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(messages.count(s("user"), id_text(bob)), 0);
  }
  // The star is kept as part of the code, and the digits are only collected; nothing is dialled
  // until '#'.
  keys("*12");
  EXPECT_EQ(cell(row, "ivr_var2"), "*12");
  // Routed as dialled by bob: no code or account matches, so it goes out as his external call,
  // which finds no dial plan here.
  auto m = press("#");
  ASSERT_NE(find(m, "SetDialogState"), nullptr);
  EXPECT_EQ(find(m, "SetDialogState")->get("StateCode"), "404");
  EXPECT_EQ(played(m), "");
}

// The handler is called directly with a text of two characters and with an empty one. Neither may
// send a message or change the state, and the longer one is logged.
TEST_F(mailbox_call_test, unknown_keys_and_texts_change_nothing) {
  net_test::log_capture log;
  start(0);
  std::string before = cell(row, "ivr_state");
  {
    // Call control lets single keys through only; the mailbox checks for itself all the same.
    mutex_guard hold(pbx_mutex);
    call_apps.mailbox_on_dtmf(row, s("12"));
    call_apps.mailbox_on_dtmf(row, str());
  }
  EXPECT_TRUE(log.has("Received unknown DTMF 12"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state(), before);
}

// The columns are loaded when a mailbox_call is made and written back when it goes out of scope.
// Writing all of them back would overwrite what others stored in the row meanwhile.
TEST_F(mailbox_call_test, write_back_touches_only_changed_columns) {
  start(0);
  mutex_guard hold(pbx_mutex);
  calls.set(row, s("ivr_var5"), s("kept"));
  {
    mailbox_call m(s(key));
    EXPECT_EQ(text_of(m.speed), "kept");
    // The object still holds "kept", the value it loaded, so ivr_var5 counts as unchanged and the
    // newer value survives the closing brace.
    calls.set(row, s("ivr_var5"), s("changed elsewhere"));
  }
  EXPECT_EQ(text_of(calls.get(row, s("ivr_var5"))), "changed elsewhere");
}

// The domain's voicemail setting is looked at before the mailbox answers, so no greeting is played
// and the caller gets the outcome of the external call.
TEST_F(mailbox_call_test, external_voicemail_takes_the_call_elsewhere) {
  domains.set(a, s("voicemail"), s("vm-$u"), true);
  net_test::log_capture log;
  auto m = start(0);
  EXPECT_TRUE(log.has("Redirecting to external voicemail account 41 destination sip:vm-"));
  // The mailbox never answers: the external call takes it (and finds no dial plan here).
  ASSERT_NE(find(m, "SetDialogState"), nullptr);
  EXPECT_EQ(find(m, "SetDialogState")->get("StateCode"), "404");
  EXPECT_EQ(played(m), "");
}

}  // namespace
