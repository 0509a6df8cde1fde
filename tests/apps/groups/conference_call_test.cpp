// Conference rooms at bus level: the PIN decision of open and scheduled rooms, the prompts of
// each state with the participant count, name recording, the chair's keys and the bounds on
// PIN entry.
#include "apps/groups/conference_call.h"
#include "apps/groups/group_calls.h"
#include "callctl/call_applications.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

class conference_room : public callctl_bus {
protected:
  int room = 0, booked = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    call_apps = call_application_entries();
    register_group_calls();
    call_apps.speak_number = [](int64_t n) { return str("$a/num") + str(int(n), 0) + ".wav"; };
    room = account(a, "80", "conferences");
    booked = account(a, "81", "conferences");
    conferences.set(users.get(booked, s("id")).to_int(), s("type"), s("scheduled"));
    conference_name_counter = 0;
    // The defaults of the settings file.
    store_setting(setting::conf_terminate, s("*9"));
    store_setting(setting::conf_sendlist, s("*1"));
    seen().clear();
  }
  void TearDown() override {
    store_setting(setting::conf_terminate, str());
    store_setting(setting::conf_sendlist, str());
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  void room_set(int r, char const* column, char const* value) {
    conferences.set(users.get(r, s("id")).to_int(), s(column), s(value));
  }
  int book(int r, char const* upin, char const* mpin, char const* record = "") {
    int b = schedules.new_row(false);
    schedules.set(b, s("id"), str(r, 0));
    schedules.set(b, s("upin"), s(upin));
    schedules.set(b, s("mpin"), s(mpin));
    schedules.set(b, s("record"), s(record));
    return b;
  }
  // A caller (the extension `caller`) arriving at room `r`; returns its row.
  int arrive(std::string const& key, int r, int caller = 0) {
    mutex_guard hold(pbx_mutex);
    int c = create_call_row(s(key), s("<sip:40@a.example>;tag=x"), s("<sip:80@a.example>"), false,
                            str());
    calls.set(c, s("type"), s("conference"));
    calls.set(c, s("ivr_user"), str(r, 0));
    calls.set(c, s("extension"), str(caller == 0 ? alice : caller, 0));
    call_apps.conference_start(c);
    return c;
  }
  static void keys(int c, std::string const& typed) {
    for (char k : typed) {
      mutex_guard hold(pbx_mutex);
      call_apps.conference_on_dtmf(c, str(&k, 1));
    }
  }
  static void eof(int c) {
    mutex_guard hold(pbx_mutex);
    call_apps.conference_on_playback_end(c);
  }
  // Every message play_out took from the queue.
  static std::vector<message>& seen() {
    static std::vector<message> all;
    return all;
  }
  // Plays the prompts of the current state to their end, returning the files played.
  static std::string play_out(int c) {
    std::string played;
    for (int i = 0; i < 10; i++) {
      auto all = sent();
      seen().insert(seen().end(), all.begin(), all.end());
      bool any = false;
      for (auto const& m : all)
        if (m.name == "SetDialogState" && !m.get("PlayFile").empty()) {
          played += (played.empty() ? "" : " ") + m.get("PlayFile");
          any = true;
        }
      if (!any) break;
      eof(c);
    }
    return played;
  }
  static std::string conf_dest(std::vector<message> const& all) {
    for (auto const& m : all)
      if (m.name == "SetDialogState" && !m.get("ConfDest").empty()) return m.get("ConfDest");
    return "";
  }
};

TEST_F(conference_room, entries_are_filled_at_start_up) {
  EXPECT_NE(call_apps.conference_start, nullptr);
  EXPECT_NE(call_apps.conference_on_dtmf, nullptr);
  EXPECT_NE(call_apps.conference_on_playback_end, nullptr);
  EXPECT_NE(call_apps.conference_on_hangup, nullptr);
  EXPECT_NE(call_apps.conference_on_timeout, nullptr);
}

// The decision of an open room's PIN entry: two lengths, "#", and the chair PIN first.
TEST(open_room_pin, decides_on_the_longest_length_or_hash) {
  struct entry {
    char const* chair;
    char const* participant;
    char const* digits;
    bool hash;
    char expected;
  } const cases[] = {
      {"1234", "56", "56", false, 'p'},   {"1234", "56", "57", false, 0},
      {"1234", "56", "5712", false, 'w'}, {"1234", "56", "57", true, 'w'},
      {"1234", "56", "1234", false, 'c'}, {"1234", "12", "12", false, 0},
      {"1234", "12", "12", true, 'p'},    {"1234", "12", "1299", false, 'w'},
      {"77", "77", "77", false, 'c'},     {"", "4321", "4321", false, 'p'},
      {"", "4321", "432", true, 'w'},     {"9999", "", "9999", false, 'c'},
      {"1234", "56", "", true, 'w'},      {"1234", "56", "1", false, 0},
  };
  for (auto const& c : cases)
    EXPECT_EQ(decide_open_room_pin(s(c.chair), s(c.participant), s(c.digits), c.hash), c.expected)
        << c.chair << " " << c.participant << " " << c.digits << (c.hash ? "#" : "");
}

TEST(scheduled_room, pin_length_follows_the_booking_rule) {
  struct entry {
    char const* length;
    int digits;
  } const cases[] = {{"", 6}, {"3", 6}, {"0", 6}, {"x", 6}, {"4", 4}, {" 5 ", 5}, {"9", 9}, {"12", 9}};
  for (auto const& c : cases) EXPECT_EQ(scheduled_pin_length(s(c.length)), c.digits) << c.length;
}

// The caller's way into an open room: the prompts of each state, the PIN (of either length)
// and the key naming the mixer; three callers hear the count grow.
TEST_F(conference_room, callers_enter_an_open_room_by_pin_and_hear_the_count) {
  room_set(room, "pin", "1234");
  room_set(room, "upin", "56");
  std::string const key = "-" + std::to_string(room);
  struct entry {
    char const* typed;
    char const* role;
    char const* count_part;
  } const callers[] = {
      {"1234", "chair", "$a/co_only_one.wav"},
      {"56", "participant", "$a/co_there_is.wav"},
      {"56", "participant", "$a/co_there_are.wav $a/num2.wav $a/co_more_participants.wav"},
  };
  int n = 0;
  for (auto const& caller : callers) {
    int c = arrive("c" + std::to_string(++n) + "#1", room);
    EXPECT_EQ(play_out(c), "space10 audio_en/co_welcome_conference.wav audio_en/co_enter_pin.wav");
    keys(c, caller.typed);
    EXPECT_EQ(cell(c, "ivr_var4"), key);
    EXPECT_EQ(cell(c, "ivr_var3"), caller.role);
    std::string expected = std::string("$a/co_right_pin.wav ") + caller.count_part;
    for (size_t at; (at = expected.find("$a/")) != std::string::npos;)
      expected.replace(at, 3, "audio_en/");
    // The list plays one file per SetDialogState, each after the end of the one before.
    EXPECT_EQ(play_out(c), expected) << caller.typed;
    EXPECT_EQ(cell(c, "ivr_state"), "conference");
  }
}

TEST_F(conference_room, the_caller_enters_the_mixer_with_keys_only_for_the_chair) {
  room_set(room, "pin", "1234");
  room_set(room, "upin", "56");
  int chair = arrive("ch#1", room);
  (void)play_out(chair);
  keys(chair, "1234");
  (void)sent();
  eof(chair);  // co_right_pin
  eof(chair);  // co_only_one
  auto all = sent();
  EXPECT_EQ(conf_dest(all), "-" + std::to_string(room));
  bool announced = false, analysed = false;
  for (auto const& m : all) {
    if (m.name == "PlayConferenceAnnoucement") announced = m.get("Name") == "audio_moh/dingdong.wav";
    if (m.name == "SetDialogState" && !m.get("ConfDest").empty()) analysed = m.get("AnalyseDTMF") == "true";
  }
  EXPECT_TRUE(announced);
  EXPECT_TRUE(analysed);
  EXPECT_FALSE(cell(chair, "ivr_var5").empty());
  int guest = arrive("gu#1", room);
  (void)play_out(guest);
  keys(guest, "56");
  eof(guest);
  eof(guest);
  eof(guest);
  all = sent();
  for (auto const& m : all)
    if (m.name == "SetDialogState" && !m.get("ConfDest").empty()) {
      EXPECT_EQ(m.get("AnalyseDTMF"), "false");
    }
}

// *9 ends everybody else with 487; the chair stays. *1 mails the list (nothing without address).
TEST_F(conference_room, chair_star_nine_ends_the_others) {
  room_set(room, "upin", "56");
  room_set(room, "pin", "78");
  int chair = arrive("ch#1", room);
  (void)play_out(chair);
  keys(chair, "78");
  eof(chair), eof(chair), eof(chair);
  int others[2];
  for (int i = 0; i < 2; i++) {
    others[i] = arrive("o" + std::to_string(i) + "#1", room);
    (void)play_out(others[i]);
    keys(others[i], "56");
    for (int k = 0; k < 4; k++) eof(others[i]);
  }
  // A participant's keys change nothing.
  keys(others[0], "*9");
  EXPECT_TRUE(calls.has_row(others[1]));
  (void)sent();
  EXPECT_EQ(cell(chair, "ivr_state"), "conference");
  EXPECT_EQ(cell(chair, "ivr_var3"), "chair");
  keys(chair, "*9");
  EXPECT_TRUE(calls.has_row(chair));
  EXPECT_FALSE(calls.has_row(others[0]));
  EXPECT_FALSE(calls.has_row(others[1]));
  int ended = 0;
  for (auto const& m : sent())
    if (m.name == "SetDialogState" && m.get("StateCode") == "487") ended++;
  EXPECT_GE(ended, 2);
}

// A room without PIN admits at once; keys are no PIN there and the caller has no chair keys.
TEST_F(conference_room, a_room_without_pin_admits_callers_without_chair_keys) {
  int c = arrive("np#1", room);
  keys(c, "1");
  EXPECT_EQ(cell(c, "ivr_state"), "welcome");
  eof(c);  // space10
  eof(c);  // welcome
  EXPECT_EQ(cell(c, "ivr_var4"), "-" + std::to_string(room));
  EXPECT_EQ(cell(c, "ivr_var3"), "");
  EXPECT_EQ(cell(c, "ivr_state"), "rightpin");
  eof(c), eof(c);
  EXPECT_EQ(cell(c, "ivr_state"), "conference");
  (void)sent();
  keys(c, "*9");
  for (auto const& m : sent()) EXPECT_NE(m.get("StateCode"), "487");
}

// Scheduled rooms: participant PIN first, then chair PIN, of the room's length (3 or less: 6);
// the booking's chair PIN is the key; a recorded booking is announced and recorded by the chair.
TEST_F(conference_room, scheduled_room_pins_of_two_lengths) {
  struct entry {
    char const* length;
    char const* upin;
    char const* mpin;
    char const* typed;
    char const* role;
  } const cases[] = {
      {"4", "1111", "2222", "1111", "participant"},
      {"4", "1111", "2222", "2222", "chair"},
      {"", "123456", "654321", "654321", "chair"},
      {"3", "123456", "654321", "123456", "participant"},
  };
  int n = 0;
  for (auto const& c : cases) {
    schedules.clear();
    seen().clear();
    room_set(booked, "length", c.length);
    int b = book(booked, c.upin, c.mpin, "true");
    int call = arrive("s" + std::to_string(++n) + "#1", booked);
    (void)play_out(call);
    keys(call, c.typed);
    EXPECT_EQ(cell(call, "ivr_var3"), std::string(c.role) + " " + std::to_string(b)) << c.typed;
    EXPECT_EQ(cell(call, "ivr_var4"), c.mpin);
    std::string played = play_out(call);
    EXPECT_NE(played.find("co_record.wav"), std::string::npos) << played;
    eof(call);
    (void)play_out(call);
    bool recording = false;
    for (auto const& m : seen())
      if (m.name == "SetRecording" && m.get("ID") == c.mpin)
        recording = m.get("RecordFile") == std::string("recordings/conference") + c.mpin + ".wav";
    EXPECT_EQ(recording, std::string(c.role) == "chair") << c.typed;
  }
}

// Three wrong PINs end the call, so guessing is bounded; the PIN timer ends a silent caller.
TEST_F(conference_room, pin_guessing_is_bounded) {
  room_set(room, "upin", "5678");
  int c = arrive("g#1", room);
  (void)play_out(c);
  for (int attempt = 1; attempt <= 2; attempt++) {
    keys(c, "0000");
    EXPECT_EQ(cell(c, "ivr_state"), "wrongpin") << attempt;
    eof(c);
  }
  keys(c, "0000");
  EXPECT_FALSE(calls.has_row(c));
  bool bye = false;
  for (auto const& m : sent()) bye = bye || m.get("StateCode") == "487";
  EXPECT_TRUE(bye);
  // A thousand guesses, three per call, leave no call behind and never get in (a caller who
  // wants more must call again and again, each call with its prompts and timers).
  int admitted = 0;
  for (int guess = 5000; guess < 6000; guess += 3) {
    int g = arrive("x" + std::to_string(guess) + "#1", room);
    for (int k = 0; k < 3 && calls.has_row(g); k++) {
      int pin = (guess + k) % 10000;
      char typed[8];
      std::snprintf(typed, sizeof typed, "%04d", pin == 5678 ? 1 : pin);
      keys(g, typed);
      if (calls.has_row(g)) admitted += cell(g, "ivr_var4").empty() ? 0 : 1;
    }
    EXPECT_FALSE(calls.has_row(g));
    (void)bus_test::take_srv_queue();
  }
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(calls.size(), 0);

  int silent = arrive("si#1", room);
  {
    mutex_guard hold(pbx_mutex);
    call_apps.conference_on_timeout(silent, s("pin"), str());
  }
  EXPECT_FALSE(calls.has_row(silent));
}

// Name recording: "#" ends it, the file is named by the process-wide counter and registered for
// deletion with the conference; the last caller to leave deletes it.
TEST_F(conference_room, recorded_names_are_numbered_and_wiped_with_the_conference) {
  room_set(room, "intro", "true");
  int c = arrive("n#1", room);
  eof(c), eof(c);  // welcome: no PIN, joins
  EXPECT_EQ(cell(c, "ivr_state"), "ask");
  eof(c), eof(c);  // say name, beep
  EXPECT_EQ(cell(c, "ivr_state"), "rec");
  EXPECT_EQ(cell(c, "ivr_var6"), "recordings/conf1.wav");
  EXPECT_EQ(wipers.count(s("context"), s("c:-" + std::to_string(room))), 1);
  keys(c, "#");
  EXPECT_EQ(cell(c, "ivr_state"), "rightpin");
  eof(c), eof(c);
  auto all = sent();
  bool announced = false;
  for (auto const& m : all)
    if (m.name == "PlayConferenceAnnoucement")
      announced = m.get("Name") == "audio_moh/dingdong.wav recordings/conf1.wav";
  EXPECT_TRUE(announced);
  int second = arrive("n2#1", room);
  eof(second), eof(second), eof(second), eof(second);
  EXPECT_EQ(cell(second, "ivr_var6"), "recordings/conf2.wav");
  // The name timer ends a recording nobody ends with "#".
  {
    mutex_guard hold(pbx_mutex);
    call_apps.conference_on_timeout(second, s("name"), str());
  }
  EXPECT_EQ(cell(second, "ivr_state"), "rightpin");
  {
    mutex_guard hold(pbx_mutex);
    call_apps.conference_on_hangup(second);
    calls.remove_row(second);
    call_apps.conference_on_hangup(c);
  }
  EXPECT_EQ(wipers.count(s("context"), s("c:-" + std::to_string(room))), 0);
}

// The PINs of a booking: distinct, of the length asked, the chair PIN unique among all rooms'
// bookings and never read as 0; none when no free one is left.
TEST_F(conference_room, booking_pins_are_distinct_and_the_key_is_unique) {
  mutex_guard hold(pbx_mutex);
  std::set<std::string> keys_seen;
  for (int i = 0; i < 200; i++) {
    str chair, participant;
    ASSERT_TRUE(new_conference_pins(4, i % 2 ? room : booked, chair, participant));
    EXPECT_EQ(chair.length(), 4);
    EXPECT_EQ(participant.length(), 4);
    EXPECT_NE(chair, participant);
    EXPECT_NE(chair[0], '0');
    EXPECT_TRUE(keys_seen.insert(text_of(chair)).second);
    int b = schedules.new_row(false);
    schedules.set(b, s("id"), str(i % 2 ? room : booked, 0));
    schedules.set(b, s("upin"), participant);
    schedules.set(b, s("mpin"), chair);
  }
  // A length of one digit: nine chair PINs at most, then every draw collides.
  schedules.clear();
  int made = 0;
  for (int i = 0; i < 30; i++) {
    str chair, participant;
    if (!new_conference_pins(1, booked, chair, participant)) continue;
    made++;
    int b = schedules.new_row(false);
    schedules.set(b, s("id"), str(booked, 0));
    schedules.set(b, s("upin"), participant);
    schedules.set(b, s("mpin"), chair);
  }
  EXPECT_LE(made, 5);  // each booking takes two of the ten digits
}

}  // namespace
