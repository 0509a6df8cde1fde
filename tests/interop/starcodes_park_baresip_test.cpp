// Star codes dialled from baresip phones on the running exchange: park on the orbits in turn
// with retrieval by code and by calling the orbit, the park reminder, and the recording of a
// personal greeting by phone.
#include "tests/interop/starcodes_baresip.h"

namespace {

using namespace starcodes_baresip_test;

// 101 parks 100 and then 102 (orbits 701, 702 in turn), takes 100 back with the retrieve code
// and 102 by calling orbit 702.
TEST_F(starcodes_baresip, park_on_the_orbits_in_turn_and_retrieve) {
  if (!start("")) return;
  talk(p100, p101, 1);
  p101.command("hold");
  dial_code(p101, "*85", 2);
  // "Parked on 7 0 1".
  ASSERT_NE(pbx.log().find("Play audio_en/code_park.wav"), std::string::npos) << diagnostics();
  EXPECT_NE(pbx.log().find("Play audio_en/bi_1.wav"), std::string::npos) << diagnostics();
  talk(p102, p101, 2);
  p101.command("hold");
  dial_code(p101, "*85", 4);
  // Both parked: the orbits' callers still talk to the exchange, 101's legs are gone.
  EXPECT_EQ(p100.occurrences("CALL_CLOSED"), 0) << diagnostics();
  EXPECT_EQ(p102.occurrences("CALL_CLOSED"), 0) << diagnostics();
  p101.command("dial", "sip:*86@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 5)) << diagnostics();
  p101.command("hangup");
  EXPECT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_EQ(p102.occurrences("CALL_CLOSED"), 0) << diagnostics();
  p101.command("dial", "sip:702@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 6)) << diagnostics();
  p102.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 6)) << diagnostics();
  EXPECT_NE(pbx.log().find("Play audio_en/bi_2.wav"), std::string::npos) << diagnostics();
}

TEST_F(starcodes_baresip, the_park_reminder_rings_the_parker) {
  if (!start("2")) return;
  talk(p100, p101, 1);
  p101.command("hold");
  dial_code(p101, "*85", 2);
  // Two seconds later the parked call rings 101 again; it answers and talks to 100.
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  EXPECT_NE(pbx.log().find("Park reminder for call"), std::string::npos) << diagnostics();
  p101.command("accept");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 3)) << diagnostics();
  p100.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 3)) << diagnostics();
}

// "*98*3" (no PIN set): the prompts, the beep, then what 101 says is greeting 3.
TEST_F(starcodes_baresip, a_personal_greeting_recorded_by_phone) {
  // The phone talks a 1 kHz tone (a short path: baresip cuts long file names).
  std::string const tones = softphone_test::short_path_to(test_support::scratch_dir("greeting_tone"));
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tones +
                                      "/tone.wav synth 30 sine 1000 vol 0.3 2>/dev/null"),
            0);
  p101.audio_source = "aufile," + tones + "/tone.wav";
  p101.extra_config = "module aufile.so\n";
  if (!start("")) return;
  p101.command("dial", "sip:*98*3@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  std::string const file = pbx.dir + "/recordings/personal2-3.wav";
  // The greeting is listed when the recording starts, after the four prompts (the file only
  // appears with the first write, seconds later, or at the end).
  ASSERT_TRUE(stored_becomes(2, "personal_greetings", "3")) << diagnostics();
  ::usleep(2000000);  // two seconds of greeting
  p101.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_EQ(stored(2, "personal_greetings"), "3");
  std::string info;
  for (int i = 0; i < 200; i++) {
    if (test_support::run_command("soxi '" + file + "' 2>&1", &info) == 0) break;
    ::usleep(50000);
  }
  EXPECT_NE(info.find("Sample Rate"), std::string::npos) << info << diagnostics();
}

}  // namespace
