// Digits keyed after a star code that act on calls and recordings, on the running exchange with
// sipp phones: a call parked on the extension keyed after the park code and retrieved from
// another extension by keying it after the retrieve code, intercom to a keyed extension with and
// without permission, a caller hanging up halfway through a number, "*" during the recording of
// a personal greeting, and the clean-up of another extension.
#include "tests/interop/starcode_sipp.h"

namespace {

using namespace starcode_sipp;

// The personal greetings of the clean-up target (users row 13).
std::string const greeting_file = "recordings/personal13-1.wav";

// Users rows (and extensions rows) 3 to 13.
std::string const rows =
    extension_rows(3, "110") + extension_rows(4, "204", column("orbits", "*")) +
    extension_rows(5, "205") + extension_rows(6, "307") +
    extension_rows(7, "207", column("picom", "10*")) + extension_rows(8, "208") +
    extension_rows(9, "102") + extension_rows(10, "209") +
    extension_rows(11, "210", column("personal_greetings", "1")) +
    extension_rows(12, "211", column("cleanup", "308")) +
    extension_rows(13, "308", column("cfa", "99") + column("personal_greetings", "1"));

bool exists(std::string const& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(starcode_calls_sipp, park_intercom_hang_up_recording_and_clean_up) {
  exchange_with_codes x;
  if (!x.start("starcode_calls", rows, {{greeting_file, "RIFF"}})) return;
  int const phone204 = x.sip_port(), phone102 = x.sip_port();
  ASSERT_TRUE(x.register_device("204", phone204)) << x.diagnostics("register-204");
  ASSERT_TRUE(x.register_device("102", phone102)) << x.diagnostics("register-102");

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

  // 207 may call 10* by intercom: 102 rings with 207 as the caller; 208 may not.
  auto intercom = [&] {
    int answered = -1;
    std::thread phone = x.answer(phone102, "intercom-phone", answered);
    EXPECT_EQ(x.call("207", "*90", "102", true, "intercom"), 0) << x.diagnostics("intercom");
    phone.join();
    EXPECT_EQ(answered, 0) << x.diagnostics("intercom-phone");
    EXPECT_NE(invite_from(x.messages("intercom-phone")).find("sip:207@"), std::string::npos)
        << x.messages("intercom-phone");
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

  // 211 may clean up 308: "#" confirms, and 308's forwarding and greeting are gone, its password
  // kept.
  auto clean_up = [&] {
    EXPECT_EQ(x.call("211", "*57308", "#", false, "clean-up"), 0) << x.diagnostics("clean-up");
    EXPECT_TRUE(x.stored_becomes("extensions", 13, "cfa", "")) << x.diagnostics("clean-up");
    EXPECT_EQ(x.stored("extensions", 13, "personal_greetings"), "");
    EXPECT_EQ(x.stored("extensions", 13, "password"), "secret308");
    EXPECT_FALSE(exists(x.pbx.dir + "/" + greeting_file));
  };

  run_side_by_side({{"park and retrieve", park_and_retrieve},
                    {"intercom", intercom},
                    {"hang-up halfway", hang_up_halfway},
                    {"star in a recording", star_in_a_recording},
                    {"clean-up", clean_up}});
  EXPECT_TRUE(x.pbx.call_ports_released()) << x.pbx.log().substr(0, 40000);
}

}  // namespace
