// The owners' settings by phone on the running exchange, keyed by sipp as RFC 4733 events: a
// changed greeting and PIN, a recorded name chosen from the greeting list, each used by the
// next call.
#include <sys/wait.h>

#include <thread>

#include "support/audio_measure.h"
#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::run_sipp;
using softphone_test::sipp_command;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"mb_prefix\">8</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column></SetEntry>\n" +
    softphone_test::extension_rows(
        3, "102", "<Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column>");

using session = rtp_timeline;

// The share of `hz` in half a second of a recording that a tone ends: from 1.25 s to 0.75 s
// before its end, since '#' follows the tone at once. How much silence comes before the tone
// depends on when the prompt and beep ended, so the recording's middle may still be silent.
double tone_share_before_end(std::vector<int16_t> const& samples, int hz) {
  size_t const end = samples.size() > 6000 ? samples.size() - 6000 : 0;
  return test_support::frequency_share(samples, hz, end > 4000 ? end - 4000 : 0, end);
}

std::string tone(std::string const& dir, int hz) {
  std::string const file = dir + "/tone" + std::to_string(hz) + ".ul";
  if (test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + file +
                                " synth 4 sine " + std::to_string(hz) + " vol -6dB 2>/dev/null") !=
      0)
    return std::string();
  return test_support::read_file(file);
}

// 101 changes its greeting and PIN by phone.
session greeting_and_pin_session(std::string const& dir) {
  session s;
  s.tone = tone(dir, 1000);
  // PIN; '4' records greeting 1 once its prompt and beep (about 4.5 s) are over; '#' ends
  // the recording, '2' makes it the greeting; '2' changes the PIN, '1' confirms.
  s.keys("4321").silence(1000).keys("4").silence(5500).audio(2500, true).keys("#");
  s.silence(800).keys("2").silence(800).keys("2").silence(400).keys("5678");
  s.silence(400).keys("1").silence(600);
  return s;
}

// 102 records its name (500 Hz) and has it used, records greeting 1 (1 kHz) and makes it
// active, then picks "name instead of a greeting" from the greeting list.
session name_and_greeting_list_session(std::string const& dir) {
  session s;
  // '3' records the name after its prompt and beep, '#' ends it, '2' uses it.
  s.keys("4321").silence(1000).keys("3").silence(5500);
  s.tone = tone(dir, 500);
  s.audio(2000, true).keys("#").silence(800).keys("2").silence(800);
  // '4' records greeting 1, '2' makes it the greeting.
  s.keys("4").silence(5500);
  s.tone = tone(dir, 1000);
  s.audio(2000, true).keys("#").silence(800).keys("2").silence(800);
  // The greeting list: '0' greets with the name instead.
  s.keys("9").silence(1500).keys("0").silence(800);
  return s;
}

// One exchange for both tests. The two owners' long sessions, which change the settings, run
// side by side while the suite starts (101 and 102 are separate mailboxes); each test then
// checks what its owner left and calls again, one call at a time, so that each log excerpt holds
// that one call alone.
class voicemail_settings_sipp : public ::testing::Test {
protected:
  static inline exchange* pbx = nullptr;
  static inline std::string skipped, failed_start;
  static inline int greeting_status = -1, name_status = -1;

  static std::string precondition() {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      return "no binary";
    for (char const* p : {"sipp", "sox"})
      if (!test_support::have_program(p)) return std::string(p) + " is not installed";
    if (test_support::read_file(sounds + "/generated_audio.txt").empty())
      return "no sound files in " + sounds;
    return std::string();
  }
  static void SetUpTestSuite() {
    skipped = precondition();
    if (!skipped.empty()) return;
    pbx = new exchange;
    pbx->sounds = sounds;
    if (!pbx->start("voicemail_settings_sipp",
                    "<blacklist_attempts>1000000000</blacklist_attempts>", rows)) {
      failed_start = pbx->log().substr(0, 3000);
      return;
    }
    session const greeting = greeting_and_pin_session(pbx->dir);
    session const name = name_and_greeting_list_session(pbx->dir);
    std::thread first([&] { greeting_status = owner_call(greeting, "101", "owner1"); });
    name_status = owner_call(name, "102", "owner");
    first.join();
  }
  static void TearDownTestSuite() {
    delete pbx;
    pbx = nullptr;
  }
  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_TRUE(failed_start.empty()) << failed_start;
  }
  // Each call has its own SIP and media ports: calls may run side by side.
  static int owner_call(session const& s, std::string const& owner, char const* name) {
    std::string const file = pbx->dir + "/" + name + ".pcap";
    test_support::write_file(file, rtp_capture(s.packets));
    return run_sipp(*pbx, name, [&] {
      return sipp_command(
          *pbx, "voicemail_session_uac.xml", test_support::free_port_in(32000, 32499),
          "-m 1 -s 8" + owner + " -key user " + owner + " -au " + owner + " -ap secret" + owner +
              " -mp " + std::to_string(test_support::free_port_block_in(32500, 32999, 4)) +
              " -d " + std::to_string(s.milliseconds() + 500) + " -key session " + file,
          name);
    });
  }
  // A caller (100) reaches the mailbox of 101 or 102 and hears its greeting; the log from the
  // call's start is returned.
  static std::string caller_hears(std::string const& owner, int& status) {
    session caller;
    caller.silence(1500);
    std::string const file = pbx->dir + "/caller" + owner + ".pcap";
    test_support::write_file(file, rtp_capture(caller.packets));
    size_t const before = pbx->log().size();
    status = run_sipp(*pbx, "caller", [&] {
      return sipp_command(
          *pbx, "voicemail_session_uac.xml", test_support::free_port_in(32000, 32499),
          "-m 1 -s 8" + owner + " -key user 100 -au 100 -ap secret100 -mp " +
              std::to_string(test_support::free_port_block_in(32500, 32999, 4)) +
              " -d 2000 -key session " + file,
          "caller");
    });
    return pbx->log().substr(before);
  }
  static std::string diagnostics(char const* name) {
    return "--- sipp:\n" + test_support::read_file(pbx->dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- exchange (its end):\n" + pbx->log_tail(30000);
  }
  // The recording's samples as 16-bit PCM, once it is written.
  static std::vector<int16_t> recorded(std::string const& file) {
    std::string const pcm = file + ".pcm.wav";
    for (int i = 0; i < 100 && test_support::read_file(file).size() < 8000; i++) ::usleep(50000);
    if (test_support::run_command("sox " + file + " -e signed-integer -b 16 " + pcm +
                                  " 2>/dev/null") != 0)
      return {};
    return test_support::wav_pcm_samples(test_support::read_file(pcm));
  }
};

// 101 logs in with PIN 4321, records greeting 1 (a 1 kHz tone) after the beep, makes it the
// active greeting, and changes the PIN to 5678. The next caller is greeted with that file, which
// holds the tone; the next login with 5678 reaches the menu, with 4321 it would not.
TEST_F(voicemail_settings_sipp, greeting_and_pin_changed_by_phone_are_used_next_time) {
  ASSERT_EQ(greeting_status, 0) << diagnostics("owner1");

  auto const samples = recorded(pbx->dir + "/recordings/personal2-1.wav");
  ASSERT_GT(samples.size(), 8000u) << "greeting of " << samples.size() << " samples"
                                   << diagnostics("owner1");
  EXPECT_GT(tone_share_before_end(samples, 1000), 0.7);
  std::string const extension = test_support::read_file(pbx->dir + "/extensions/2.xml");
  EXPECT_NE(extension.find("<personal>recordings/personal2-1.wav</personal>"),
            std::string::npos)
      << extension;
  EXPECT_NE(extension.find("<mb_pin>5678</mb_pin>"), std::string::npos) << extension;

  // The next caller is greeted with it.
  int status = -1;
  std::string const heard = caller_hears("101", status);
  EXPECT_EQ(status, 0) << diagnostics("caller");
  EXPECT_NE(heard.find("recordings/personal2-1.wav"), std::string::npos) << heard.substr(0, 20000);

  // The new PIN opens the mailbox.
  size_t const before_second_login = pbx->log().size();
  session second;
  second.keys("5678").silence(1500);
  EXPECT_EQ(owner_call(second, "101", "owner2"), 0) << diagnostics("owner2");
  std::string const login = pbx->log().substr(before_second_login);
  EXPECT_NE(login.find("mb_main_menu.wav"), std::string::npos) << login.substr(0, 20000);
  EXPECT_EQ(login.find("mb_wrong_pin.wav"), std::string::npos) << login.substr(0, 20000);
  EXPECT_TRUE(pbx->call_ports_released());
}

// The recorded name and the greeting list by phone: 102 records its name (a 500 Hz tone) and
// has it used, records greeting 1 and makes it active, then picks "name instead of a greeting"
// from the greeting list (key 9, then 0). The next caller hears the recorded name.
TEST_F(voicemail_settings_sipp, name_recorded_and_chosen_from_the_greeting_list) {
  ASSERT_EQ(name_status, 0) << diagnostics("owner");

  auto const samples = recorded(pbx->dir + "/recordings/name3.wav");
  ASSERT_GT(samples.size(), 8000u) << diagnostics("owner");
  EXPECT_GT(tone_share_before_end(samples, 500), 0.7);
  EXPECT_GT(test_support::read_file(pbx->dir + "/recordings/personal3-1.wav").size(), 8000u);
  std::string const extension = test_support::read_file(pbx->dir + "/extensions/3.xml");
  EXPECT_NE(extension.find("<name_use>true</name_use>"), std::string::npos) << extension;
  EXPECT_EQ(extension.find("<personal>recordings"), std::string::npos) << extension;

  int status = -1;
  std::string const heard = caller_hears("102", status);
  EXPECT_EQ(status, 0) << diagnostics("caller");
  EXPECT_NE(heard.find("recordings/name3.wav"), std::string::npos) << heard.substr(0, 20000);
  EXPECT_EQ(heard.find("recordings/personal3-1.wav"), std::string::npos);
  EXPECT_TRUE(pbx->call_ports_released());
}

}  // namespace
