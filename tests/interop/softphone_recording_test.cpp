// A call recorded by policy through the running exchange: extension 100 records its internal
// calls, baresip 100 sends a 1 kHz tone and baresip 101 a 600 Hz tone, and the recording that
// the exchange writes opens in soxi with about the call's length and, by sox's filters, holds
// both tones at about the level they were sent.
#include <cstdlib>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 10000;

std::string sox(std::string const& command) {
  std::string out;
  EXPECT_EQ(test_support::run_command("sox " + command + " 2>&1", &out), 0) << command << out;
  return out;
}

double rms_after(std::string const& text) {
  size_t at = text.find("RMS     amplitude:");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 18);
}

TEST(softphone_recording, call_recorded_by_policy_holds_both_sides) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  for (char const* p : {"baresip", "sox", "soxi"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("softphone_recording", "",
                        "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"rec_internal\">"
                        "true</Column></SetEntry>"))
      << pbx.log().substr(0, 3000);
  softphone alice, bob;
  for (auto [phone, frequency] : {std::pair{&alice, 1000}, std::pair{&bob, 600}}) {
    std::string tone = pbx.dir + "/tone-" + std::to_string(frequency) + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 8 sine " +
                                        std::to_string(frequency) + " vol 0.3 2>/dev/null"),
              0);
    phone->audio_source = "aufile," + tone;
    phone->extra_config = "module aufile.so\n";
  }
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << pbx.log().substr(0, 5000);
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << pbx.log().substr(0, 5000);
  ::usleep(3000000);
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms));
  ASSERT_TRUE(pbx.call_ports_released());

  // The file is finished by the audio file thread once the call port is gone: wait (bounded).
  std::string file;
  for (int i = 0; i < 100 && file.empty(); i++) {
    test_support::run_command("find " + pbx.dir + " -path '*recordings*' -name '*.wav' | head -1",
                              &file);
    while (!file.empty() && file.back() == '\n') file.pop_back();
    if (file.empty()) ::usleep(100000);
  }
  ASSERT_FALSE(file.empty()) << pbx.log().substr(0, 8000);
  std::string seconds;
  test_support::run_command("soxi -D '" + file + "'", &seconds);
  double length = std::atof(seconds.c_str());
  std::printf("recording %s: %.2f s\n", file.c_str(), length);
  EXPECT_GT(length, 2.0);
  EXPECT_LT(length, 5.0);
  // Decoded by sox first (it may be GSM), then the two tones' bands in the middle second.
  std::string decoded = pbx.dir + "/recording.wav";
  sox("'" + file + "' -b 16 -e signed-integer " + decoded);
  double high = rms_after(sox(decoded + " -n trim 0.5 1 sinc 950-1050 stat"));
  double low = rms_after(sox(decoded + " -n trim 0.5 1 sinc 550-650 stat"));
  double none = rms_after(sox(decoded + " -n trim 0.5 1 sinc 2000-3000 stat"));
  std::printf("1 kHz band %.3f, 600 Hz band %.3f, 2-3 kHz band %.3f\n", high, low, none);
  // Each tone was sent at RMS 0.21 (vol 0.3); G.711 and GSM lose a little.
  EXPECT_GT(high, 0.12);
  EXPECT_GT(low, 0.12);
  EXPECT_LT(none, 0.03);
}

}  // namespace
