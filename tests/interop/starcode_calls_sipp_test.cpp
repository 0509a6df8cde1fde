// Digits keyed after a star code that act on calls and recordings, on the running exchange with
// sipp phones: a call parked on the extension keyed after the park code and retrieved from
// another extension by keying it after the retrieve code, intercom to a keyed extension with and
// without permission, a caller hanging up halfway through a number, "*" during the recording of
// a personal greeting, a code asking for the PIN, the clean-up of another extension, wake-up
// times, and the night redirection of an attendant, a hunt group and an agent group.
#include "tests/interop/starcode_sipp.h"

namespace {

using namespace starcode_sipp;

// The personal greetings of the clean-up target (users row 13).
std::string const greeting_file = "recordings/personal13-1.wav";

// Users rows (and extensions rows) 3 to 19 and 23 to 25; the attendant, hunt and agent group
// accounts 20-22.
std::string const rows =
    extension_rows(3, "110") + extension_rows(4, "204", column("orbits", "*")) +
    extension_rows(5, "205") + extension_rows(6, "307") +
    extension_rows(7, "207", column("picom", "10*")) + extension_rows(8, "208") +
    extension_rows(9, "102") + extension_rows(10, "209") +
    extension_rows(11, "210", column("personal_greetings", "1")) +
    extension_rows(12, "211", column("cleanup", "308")) +
    extension_rows(13, "308", column("cfa", "99") + column("personal_greetings", "1")) +
    extension_rows(14, "212") + extension_rows(15, "213") +
    extension_rows(16, "214", column("wakeup", "6:15")) +
    extension_rows(17, "203", column("predir", "*")) + extension_rows(18, "215") +
    extension_rows(19, "103") +
    extension_rows(23, "217", column("mb_pin", "55") + column("personal_greetings", "1")) +
    extension_rows(24, "104") + extension_rows(25, "218") +
    account_rows(20, "500", "attendants", 1, column("flag", "") + column("night", "")) +
    account_rows(21, "510", "hunts", 1, column("flag", "") + column("night", "")) +
    account_rows(22, "520", "acds", 1, column("flag", "") + column("night", ""));

bool exists(std::string const& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(starcode_calls_sipp, park_intercom_hang_up_recording_clean_up_wakeup_and_night_service) {
  exchange_with_codes x;
  if (!x.start("starcode_calls", rows, {{greeting_file, "RIFF"}})) return;
  int const phone204 = x.sip_port(), phone102 = x.sip_port(), phone103 = x.sip_port(),
            phone104 = x.sip_port();
  ASSERT_TRUE(x.register_device("204", phone204)) << x.diagnostics("register-204");
  ASSERT_TRUE(x.register_device("102", phone102)) << x.diagnostics("register-102");
  ASSERT_TRUE(x.register_device("103", phone103)) << x.diagnostics("register-103");
  ASSERT_TRUE(x.register_device("104", phone104)) << x.diagnostics("register-104");

  // 110 calls 204; 204 keys 307 after the park code, which parks 110 there and ends 204's leg;
  // 205 keys 307 after the retrieve code and talks to 110, and its hang-up ends 110's call.
  auto park_and_retrieve = [&] {
    int answered = -1, caller = -1;
    std::thread phone = x.answer(phone204, "park-phone", answered);
    std::thread talk([&] { caller = x.call("110", "204", "", false, "park-caller"); });
    EXPECT_TRUE(x.traced("park-phone", "ACK sip:")) << x.diagnostics("park-phone");
    EXPECT_EQ(x.call("204", "*85", "307", false, "park"), 0) << x.diagnostics("park");
    phone.join();
    EXPECT_EQ(answered, 0) << x.diagnostics("park-phone");
    EXPECT_TRUE(x.logged("Parking call on orbit 307"));
    EXPECT_EQ(x.call("205", "*86", "307", true, "retrieve"), 0) << x.diagnostics("retrieve");
    talk.join();
    // Without the retrieval 110 would still wait on 307, and no BYE would come.
    EXPECT_EQ(caller, 0) << x.diagnostics("park-caller");
  };

  // 207 may call 10* by intercom: 102 is told to answer by itself, with 207 as the caller;
  // 208 may not.
  auto intercom = [&] {
    std::string const invite = x.call_answered_at(phone102, "207", "*90", "102", "intercom");
    EXPECT_NE(invite_from(invite).find("sip:207@"), std::string::npos) << invite;
    // The intercom tone: the phone is told to answer by itself.
    EXPECT_NE(invite.find(";answer-after=0"), std::string::npos) << invite;
    EXPECT_EQ(x.call("208", "*90", "102", false, "intercom-refused"), 0)
        << x.diagnostics("intercom-refused");
    EXPECT_TRUE(x.logged("Play audio_en/ex_permission.wav"));
  };

  // 209 hangs up after two digits of a forwarding number: nothing is stored, and the next call
  // starts afresh.
  auto hang_up_halfway = [&] {
    EXPECT_EQ(x.call("209", "*71", "10", true, "halfway"), 0) << x.diagnostics("halfway");
    EXPECT_EQ(x.stored("extensions", 10, "cfa"), "");
    EXPECT_EQ(x.call("209", "*71", "100#", false, "after-halfway"), 0)
        << x.diagnostics("after-halfway");
    EXPECT_TRUE(x.stored_becomes("extensions", 10, "cfa", "100")) << x.diagnostics("after-halfway");
  };

  // 210 records greeting 3 after the prompts and keys "*" a few seconds into the recording: the
  // file is gone and the greetings are what they were.
  auto star_in_a_recording = [&] {
    std::string const file = x.pbx.dir + "/recordings/personal11-3.wav";
    bool recorded = false, listed = false;
    std::thread watch([&] {
      for (int i = 0; i < 600 && !(recorded && listed); i++, ::usleep(25000)) {
        recorded = recorded || exists(file);
        listed = listed || x.stored("extensions", 11, "personal_greetings").find('3') != std::string::npos;
      }
    });
    // The prompts take about 4 s; "*" comes 10 s after the answer, when more than the 4 s that
    // the exchange gathers before its first write to the file have been recorded.
    EXPECT_EQ(x.call("210", "*98*3", std::string(20, ',') + "*", false, "record"), 0)
        << x.diagnostics("record");
    watch.join();
    EXPECT_TRUE(recorded) << x.diagnostics("record");
    EXPECT_TRUE(listed);
    EXPECT_TRUE(x.logged("Play audio_en/mb_message_deleted.wav"));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(x.stored("extensions", 11, "personal_greetings"), "1");
  };

  // 217 has a PIN, which the recording code asks for: a wrong one is refused, the right one
  // runs the code (the greeting is listed as the recording starts), and "*" deletes it again.
  auto protected_code = [&] {
    bool listed = false;
    std::thread watch([&] {
      for (int i = 0; i < 600 && !listed; i++, ::usleep(25000))
        listed = x.stored("extensions", 23, "personal_greetings").find('2') != std::string::npos;
    });
    // The right PIN comes 2 s after the wrong one: within the pause that a wrong PIN starts (1 s
    // after the first) it would not even be checked.
    EXPECT_EQ(x.call("217", "*98*2", "12,,,,55" + std::string(14, ',') + "*", false, "protected"), 0)
        << x.diagnostics("protected");
    watch.join();
    EXPECT_TRUE(x.logged("Starcode: Wrong PIN for")) << x.diagnostics("protected");
    EXPECT_TRUE(listed) << x.diagnostics("protected");
    EXPECT_EQ(x.stored("extensions", 23, "personal_greetings"), "1");
  };

  // 211 may clean up 308: "#" confirms, and 308's forwarding and greeting are gone, its password
  // kept.
  auto clean_up = [&] {
    EXPECT_EQ(x.call("211", "*57308", "#", false, "clean-up"), 0) << x.diagnostics("clean-up");
    EXPECT_TRUE(x.stored_becomes("extensions", 13, "cfa", "")) << x.diagnostics("clean-up");
    EXPECT_EQ(x.stored("extensions", 13, "personal_greetings"), "");
    EXPECT_EQ(x.stored("extensions", 13, "password"), "secret308");
    EXPECT_FALSE(exists(x.pbx.dir + "/" + greeting_file));
  };

  // `caller` calls `group`; true when the phone on `port` rang for it and took the call.
  auto reaches = [&](int port, std::string const& caller, std::string const& group) {
    std::string const rung = x.call_answered_at(port, caller, group, "", "night-call-" + group);
    return invite_from(rung).find("sip:" + caller + "@") != std::string::npos;
  };

  // 203 (predir "*") redirects the attendant, hunt group and agent group at night to 103, then
  // the agent group alone to 104 ("*80520"): 103's phone takes the calls to the hunt group and
  // the attendant, 104's those to the agent group. "*" clears them all.
  auto night_service = [&] {
    EXPECT_EQ(x.call("203", "*80", "103#", false, "night-all"), 0) << x.diagnostics("night-all");
    for (char const* table : {"attendants", "hunts", "acds"}) {
      EXPECT_TRUE(x.stored_becomes(table, 1, "flag", "#t")) << table << x.diagnostics("night-all");
      EXPECT_EQ(x.stored(table, 1, "night"), "103") << table;
    }
    EXPECT_EQ(x.call("203", "*80520", "104#", false, "night-one"), 0) << x.diagnostics("night-one");
    EXPECT_TRUE(x.stored_becomes("acds", 1, "night", "104")) << x.diagnostics("night-one");
    EXPECT_EQ(x.stored("hunts", 1, "night"), "103");
    EXPECT_EQ(x.stored("attendants", 1, "night"), "103");
    std::thread agent_group([&] {
      EXPECT_TRUE(reaches(phone104, "218", "520")) << x.diagnostics("night-call-520-phone");
    });
    EXPECT_TRUE(reaches(phone103, "215", "510")) << x.diagnostics("night-call-510-phone");
    EXPECT_TRUE(reaches(phone103, "215", "500")) << x.diagnostics("night-call-500-phone");
    agent_group.join();
    EXPECT_EQ(x.call("203", "*80", "*", false, "night-off"), 0) << x.diagnostics("night-off");
    for (char const* table : {"attendants", "hunts", "acds"}) {
      EXPECT_TRUE(x.stored_becomes(table, 1, "flag", "")) << table << x.diagnostics("night-off");
      EXPECT_EQ(x.stored(table, 1, "night"), "") << table;
    }
  };

  // Wake-up times keyed after the code: 2460 is no time (the entry starts again at the fourth
  // digit) and 730 is complete at its third digit; 123 waits for a fourth digit or "#"; "*"
  // cancels the wake-up.
  struct wakeup_entry {
    char const *user, *keys, *stored;
    int row;
  } const wakeup_entries[] = {
      {"212", "2460730", "7:30", 14}, {"213", "123#", "1:23", 15}, {"214", "*", "", 16}};
  std::vector<std::pair<char const*, std::function<void()>>> cases;
  for (auto const& w : wakeup_entries)
    cases.push_back({w.keys, [&x, &w] {
                       std::string const name = std::string("wakeup-") + w.user;
                       EXPECT_EQ(x.call(w.user, "*62", w.keys, false, name), 0)
                           << x.diagnostics(name);
                       EXPECT_TRUE(x.stored_becomes("extensions", w.row, "wakeup", w.stored))
                           << x.diagnostics(name);
                     }});

  cases.insert(cases.end(), {{"park and retrieve", park_and_retrieve},
                             {"intercom", intercom},
                             {"hang-up halfway", hang_up_halfway},
                             {"star in a recording", star_in_a_recording},
                             {"clean-up", clean_up},
                             {"protected code", protected_code},
                             {"night service", night_service}});
  run_side_by_side(cases);
  EXPECT_TRUE(x.pbx.call_ports_released()) << x.pbx.log_tail(40000);
}

}  // namespace
