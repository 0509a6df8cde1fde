// The owner's settings by phone on the running exchange, keyed by sipp as RFC 4733 events:
// 101 logs in with PIN 4321, records greeting 1 (a 1 kHz tone) after the beep, makes it the
// active greeting, and changes the PIN to 5678. The next caller is greeted with that file, which
// holds the tone; the next login with 5678 reaches the menu, with 4321 it would not.
#include <sys/wait.h>

#include "support/audio_measure.h"
#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"mb_prefix\">8</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column></SetEntry>\n";

using session = rtp_timeline;

// The share of `hz` in half a second of a recording that a tone ends: from 1.25 s to 0.75 s
// before its end, since '#' follows the tone at once. How much silence comes before the tone
// depends on when the prompt and beep ended, so the recording's middle may still be silent.
double tone_share_before_end(std::vector<int16_t> const& samples, int hz) {
  size_t const end = samples.size() > 6000 ? samples.size() - 6000 : 0;
  return test_support::frequency_share(samples, hz, end > 4000 ? end - 4000 : 0, end);
}

class voicemail_settings_sipp : public ::testing::Test {
protected:
  exchange pbx;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"sipp", "sox"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (test_support::read_file(sounds + "/generated_audio.txt").empty())
      GTEST_SKIP() << "no sound files in " << sounds;
  }
  int owner_call(session const& s, char const* name) {
    std::string const file = pbx.dir + "/" + name + ".pcap";
    test_support::write_file(file, rtp_capture(s.packets));
    int const port = test_support::free_port_in(32000, 32499);
    return test_support::run_command(sipp_command(
        pbx, "voicemail_session_uac.xml", port,
        "-m 1 -s 8101 -key user 101 -au 101 -ap secret101 -d " +
            std::to_string(s.milliseconds() + 500) + " -key session " + file,
        name));
  }
  std::string diagnostics(char const* name) {
    return "--- sipp:\n" + test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- exchange:\n" + pbx.log().substr(0, 30000);
  }
};

TEST_F(voicemail_settings_sipp, greeting_and_pin_changed_by_phone_are_used_next_time) {
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("voicemail_settings_sipp",
                        "<blacklist_attempts>1000000000</blacklist_attempts>", rows))
      << pbx.log().substr(0, 3000);
  std::string const raw = pbx.dir + "/tone.ul";
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + raw +
                                      " synth 4 sine 1000 vol -6dB 2>/dev/null"),
            0);
  session first;
  first.tone = test_support::read_file(raw);
  // PIN; '4' records greeting 1 once its prompt and beep (about 4.5 s) are over; '#' ends
  // the recording, '2' makes it the greeting; '2' changes the PIN, '1' confirms.
  first.keys("4321").silence(1000).keys("4").silence(5500).audio(2500, true).keys("#");
  first.silence(800).keys("2").silence(800).keys("2").silence(400).keys("5678");
  first.silence(400).keys("1").silence(600);
  ASSERT_EQ(owner_call(first, "owner1"), 0) << diagnostics("owner1");

  std::string const greeting = pbx.dir + "/recordings/personal2-1.wav";
  std::string const pcm = pbx.dir + "/greeting-pcm.wav";
  for (int i = 0; i < 100 && test_support::read_file(greeting).size() < 8000; i++) ::usleep(50000);
  ASSERT_EQ(test_support::run_command("sox " + greeting + " -e signed-integer -b 16 " + pcm +
                                      " 2>/dev/null"),
            0)
      << diagnostics("owner1");
  auto const samples = test_support::wav_pcm_samples(test_support::read_file(pcm));
  ASSERT_GT(samples.size(), 8000u) << "greeting of " << samples.size() << " samples";
  EXPECT_GT(tone_share_before_end(samples, 1000), 0.7);
  std::string const extension = test_support::read_file(pbx.dir + "/extensions/2.xml");
  EXPECT_NE(extension.find("<personal>recordings/personal2-1.wav</personal>"),
            std::string::npos)
      << extension;
  EXPECT_NE(extension.find("<mb_pin>5678</mb_pin>"), std::string::npos) << extension;

  // The next caller is greeted with it.
  session caller;
  caller.silence(1500);
  std::string const file = pbx.dir + "/caller.pcap";
  test_support::write_file(file, rtp_capture(caller.packets));
  size_t const before = pbx.log().size();
  int const port = test_support::free_port_in(32000, 32499);
  EXPECT_EQ(test_support::run_command(sipp_command(
                pbx, "voicemail_session_uac.xml", port,
                "-m 1 -s 8101 -key user 100 -au 100 -ap secret100 -d 2000 -key session " + file,
                "caller")),
            0)
      << diagnostics("caller");
  std::string const heard = pbx.log().substr(before);
  EXPECT_NE(heard.find("recordings/personal2-1.wav"), std::string::npos) << heard.substr(0, 20000);

  // The new PIN opens the mailbox.
  size_t const before_second_login = pbx.log().size();
  session second;
  second.keys("5678").silence(1500);
  EXPECT_EQ(owner_call(second, "owner2"), 0) << diagnostics("owner2");
  std::string const login = pbx.log().substr(before_second_login);
  EXPECT_NE(login.find("mb_main_menu.wav"), std::string::npos) << login.substr(0, 20000);
  EXPECT_EQ(login.find("mb_wrong_pin.wav"), std::string::npos) << login.substr(0, 20000);
  EXPECT_TRUE(pbx.call_ports_released());
}

// The recorded name and the greeting list by phone: 101 records its name (a 500 Hz tone) and
// has it used, records greeting 1 and makes it active, then picks "name instead of a greeting"
// from the greeting list (key 9, then 0). The next caller hears the recorded name.
TEST_F(voicemail_settings_sipp, name_recorded_and_chosen_from_the_greeting_list) {
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("voicemail_name_sipp",
                        "<blacklist_attempts>1000000000</blacklist_attempts>", rows))
      << pbx.log().substr(0, 3000);
  std::string const low = pbx.dir + "/low.ul", high = pbx.dir + "/high.ul";
  for (auto [file, hz] : {std::pair{low, 500}, {high, 1000}})
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + file +
                                        " synth 4 sine " + std::to_string(hz) +
                                        " vol -6dB 2>/dev/null"),
              0);
  session s;
  // '3' records the name after its prompt and beep, '#' ends it, '2' uses it.
  s.keys("4321").silence(1000).keys("3").silence(5500);
  s.tone = test_support::read_file(low);
  s.audio(2000, true).keys("#").silence(800).keys("2").silence(800);
  // '4' records greeting 1, '2' makes it the greeting.
  s.keys("4").silence(5500);
  s.tone = test_support::read_file(high);
  s.audio(2000, true).keys("#").silence(800).keys("2").silence(800);
  // The greeting list: '0' greets with the name instead.
  s.keys("9").silence(1500).keys("0").silence(800);
  ASSERT_EQ(owner_call(s, "owner"), 0) << diagnostics("owner");

  std::string const name = pbx.dir + "/recordings/name2.wav";
  std::string const pcm = pbx.dir + "/name-pcm.wav";
  for (int i = 0; i < 100 && test_support::read_file(name).size() < 8000; i++) ::usleep(50000);
  ASSERT_EQ(test_support::run_command("sox " + name + " -e signed-integer -b 16 " + pcm +
                                      " 2>/dev/null"),
            0)
      << diagnostics("owner");
  auto const samples = test_support::wav_pcm_samples(test_support::read_file(pcm));
  ASSERT_GT(samples.size(), 8000u);
  EXPECT_GT(tone_share_before_end(samples, 500), 0.7);
  EXPECT_GT(test_support::read_file(pbx.dir + "/recordings/personal2-1.wav").size(), 8000u);
  std::string const extension = test_support::read_file(pbx.dir + "/extensions/2.xml");
  EXPECT_NE(extension.find("<name_use>true</name_use>"), std::string::npos) << extension;
  EXPECT_EQ(extension.find("<personal>recordings"), std::string::npos) << extension;

  session caller;
  caller.silence(1500);
  std::string const file = pbx.dir + "/caller.pcap";
  test_support::write_file(file, rtp_capture(caller.packets));
  size_t const before = pbx.log().size();
  EXPECT_EQ(test_support::run_command(sipp_command(
                pbx, "voicemail_session_uac.xml", test_support::free_port_in(32000, 32499),
                "-m 1 -s 8101 -key user 100 -au 100 -ap secret100 -d 2000 -key session " + file,
                "caller")),
            0)
      << diagnostics("caller");
  std::string const heard = pbx.log().substr(before);
  EXPECT_NE(heard.find("recordings/name2.wav"), std::string::npos) << heard.substr(0, 20000);
  EXPECT_EQ(heard.find("recordings/personal2-1.wav"), std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
