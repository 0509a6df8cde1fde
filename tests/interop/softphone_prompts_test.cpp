// The shipped prompts and tones on the running exchange, heard by a real softphone: while 101
// rings, 100 hears the ringback of the tone language (frequencies and cadence measured on the
// RTP that tshark captures on its way to 100, over more than one round of the looped file);
// 101 refusing gives 100 a 486 or 101's mailbox greeting; a calling-card account answers with its spoken prompt, which
// is the shipped file (its loudness envelope matches in baresip's recording), not silence.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>


#include "support/audio_measure.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using softphone_test::exchange;
using softphone_test::received_audio;
using softphone_test::softphone;

int const wait_ms = 10000;
std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

class softphone_prompts : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob;  // extensions 100 and 101
  std::string dumps;
  int rtp_port = 0;  // the first of 100's ten RTP ports
  tshark_capture tshark;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sox", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (test_support::read_file(sounds + "/generated_audio.txt").empty())
      GTEST_SKIP() << "no sound files in " << sounds;
  }

  // The exchange with the shipped sounds, 100 recording what it hears, and 101.
  void start(std::string const& name, std::string const& settings = "",
             std::string const& rows = "") {
    pbx.sounds = sounds;
    // 101 refuses the ringing call: with its mailbox off the caller gets the 486.
    ASSERT_TRUE(pbx.start(name, settings, softphone_test::no_mailbox_101 + rows)) << pbx.log().substr(0, 3000);
    dumps = pbx.dir + "/dumps-100";
    test_support::run_command("mkdir -p " + dumps);
    rtp_port = test_support::free_port_in(31500, 31989) & ~1;
    alice.extra_config = "module_app sndfile.so\nsnd_path " + dumps + "\nrtp_ports " +
                         std::to_string(rtp_port) + "-" + std::to_string(rtp_port + 9) + "\n";
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 5000) + "\n--- 101:\n" +
           bob.output().substr(0, 3000) + "\n--- exchange (its end):\n" + pbx.log_tail(6000);
  }

  // Waits (bounded) until 100's recording of what it receives holds `seconds` of audio.
  bool heard_for(double seconds) {
    for (int i = 0; i < 600; i++) {
      std::string name;
      test_support::run_command("ls " + dumps + "/dump-* 2>/dev/null | grep -v -- -enc | head -1",
                                &name);
      while (!name.empty() && name.back() == '\n') name.pop_back();
      struct stat st {};
      if (!name.empty() && ::stat(name.c_str(), &st) == 0 && st.st_size > 44 + seconds * 16000)
        return true;
      ::usleep(50000);
    }
    return false;
  }

  std::string rtp_file() const { return pbx.dir + "/rtp-to-100.txt"; }
  // The audio of the RTP captured on its way to 100 (PCMU payloads, in the order sent).
  std::vector<int16_t> captured_audio() const {
    return test_support::ulaw_hex_payloads(captured_packet_lines());
  }
  int captured_packets() const {
    std::string const text = captured_packet_lines();
    return int(std::count(text.begin(), text.end(), '\n'));
  }
  std::string captured_packet_lines() const {
    return test_support::rtp_payload_lines(test_support::read_file(rtp_file()), 0);
  }

  // 100 calls 101, which rings, until `seconds` of early media went to 100; then 101 refuses
  // (`refuse`) or 100 gives up.
  std::vector<int16_t> ringback_heard(double seconds, bool refuse) {
    EXPECT_TRUE(tshark.start("-f 'udp dst portrange " + std::to_string(rtp_port) + "-" +
                                 std::to_string(rtp_port + 9) +
                                 "' -l -T fields -e udp.payload",
                             pbx.dir + "/tshark.txt", rtp_file()));
    alice.command("dial", "sip:101@localhost");
    EXPECT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
    EXPECT_TRUE(alice.wait_for("CALL_PROGRESS", wait_ms)) << diagnostics();
    // 50 packets of 20 ms a second.
    for (int i = 0; i < 600 && captured_packets() < seconds * 50; i++) ::usleep(50000);
    EXPECT_GE(captured_packets(), seconds * 50) << diagnostics();
    if (!refuse) {
      alice.command("hangup");
      EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
      tshark.stop();
      EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
      return captured_audio();
    }
    bob.command("hangup");
    // The refusal reaches the caller as 486, or, where the callee has a mailbox, the mailbox
    // answers and greets the caller.
    bool answered = false, closed = false;
    for (int i = 0; i < 100 && !answered && !closed; i++) {
      answered = alice.wait_for("CALL_ESTABLISHED", 50);
      closed = alice.wait_for("CALL_CLOSED", 50);
    }
    EXPECT_TRUE(answered || closed) << diagnostics();
    if (answered) {
      int const before = captured_packets();
      for (int i = 0; i < 600 && captured_packets() < before + 100; i++) ::usleep(50000);
      alice.command("hangup");
      EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
      EXPECT_NE(pbx.log().find("audio_en/mb_leave_msg_after_tone.wav"), std::string::npos)
          << diagnostics();
      // The greeting is speech at the shipped level, not the tone and not silence.
      auto const all = captured_audio();
      size_t const from = all.size() > 12000 ? all.size() - 12000 : 0;
      EXPECT_NEAR(test_support::rms_dbfs(all, from), -18, 5) << "the mailbox greeting";
      EXPECT_LT(test_support::frequency_share(all, 400, from) +
                    test_support::frequency_share(all, 450, from), 0.3);
    } else {
      EXPECT_NE(alice.output().find("SIP/2.0 486"), std::string::npos) << diagnostics();
    }
    tshark.stop();
    EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
    return captured_audio();
  }
};

// The cadence from the start of the ringback (after the few silent packets sent while the file
// loads), compared with the expected on and off times; the bursts hold the tone's frequencies
// at the shipped level.
void expect_cadence(std::vector<int16_t> const& s, std::vector<double> const& hz,
                    std::vector<int> const& cadence, std::string const& what) {
  auto const runs = test_support::on_off_runs(s, -35);
  size_t start = 0;
  if (!runs.empty() && !runs[0].on && runs[0].ms < 300) start = 1;
  // One run more than the cadence: the next burst, so the last pause is whole and the file
  // went on looping.
  ASSERT_LT(start + cadence.size(), runs.size()) << what << ": too little audio";
  EXPECT_TRUE(runs[start + cadence.size()].on) << what;
  for (size_t i = 0; i < cadence.size(); i++) {
    auto const& run = runs[start + i];
    EXPECT_EQ(run.on, i % 2 == 0) << what << " run " << i;
    EXPECT_NEAR(run.ms, cadence[i], 30) << what << " run " << i;
    if (!run.on) continue;
    double total = 0;
    for (double f : hz) total += test_support::frequency_share(s, f, run.first, run.first + run.ms * 8);
    EXPECT_GT(total, 0.85) << what << " run " << i << ": not the tone";
    EXPECT_NEAR(test_support::rms_dbfs(s, run.first, run.first + run.ms * 8), -16, 3) << what;
  }
}

TEST_F(softphone_prompts, ringback_has_the_cadence_of_the_default_tone_language) {
  start("softphone_prompts_en");
  auto const heard = ringback_heard(6.5, true);
  // en: 400 Hz and 450 Hz, 0.4 s on, 0.2 s off, 0.4 s on, 2 s off; twice, the file looping.
  expect_cadence(heard, {400, 450}, {400, 200, 400, 2000, 400, 200, 400, 2000}, "en ringback");
}

TEST_F(softphone_prompts, ringback_follows_the_tone_language_setting) {
  start("softphone_prompts_us", "<language_tones>us</language_tones>");
  auto const heard = ringback_heard(6.5, false);
  // us: 440 Hz and 480 Hz, 2 s on, 4 s off, and on again as the file loops.
  expect_cadence(heard, {440, 480}, {2000, 4000}, "us ringback");
}

// A calling-card account answers and asks for the account: what 100 hears is the shipped
// prompt, found in the recording by its loudness envelope.
TEST_F(softphone_prompts, calling_card_prompt_is_heard) {
  start("softphone_prompts_card", "",
        "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column>"
        "<Column name=\"domain\">1</Column><Column name=\"type\">callingcards</Column>"
        "<Column name=\"id\">1</Column></SetEntry>\n"
        "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column>"
        "<Column name=\"domain\">1</Column><Column name=\"name\">800</Column></SetEntry>\n");
  alice.command("dial", "sip:800@localhost");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ASSERT_TRUE(heard_for(4.0)) << diagnostics();
  alice.command("hangup");
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  auto const heard = received_audio(dumps);
  ASSERT_GT(heard.size(), 4u * 8000) << diagnostics();
  EXPECT_GT(test_support::rms_dbfs(heard), -30) << "the caller heard silence";

  // 10 ms loudness envelopes; the prompt's must appear in the recording.
  auto envelope = [](std::vector<int16_t> const& s) {
    std::vector<double> e;
    for (size_t at = 0; at + 80 <= s.size(); at += 80)
      e.push_back(std::max(test_support::rms_dbfs(s, at, at + 80), -60.0));
    return e;
  };
  std::string best_prompt;
  double best = -1;
  auto const h = envelope(heard);
  for (char const* prompt : {"ex_enter_extension_number", "ex_enter_access_code"}) {
    auto const p = envelope(test_support::wav_pcm_samples(
        test_support::read_file(sounds + "/audio_en/" + prompt + ".wav")));
    for (size_t lag = 0; lag + p.size() <= h.size(); lag++) {
      double sxy = 0, sxx = 0, syy = 0, mx = 0, my = 0;
      for (size_t i = 0; i < p.size(); i++) mx += p[i], my += h[lag + i];
      mx /= double(p.size());
      my /= double(p.size());
      for (size_t i = 0; i < p.size(); i++) {
        double x = p[i] - mx, y = h[lag + i] - my;
        sxy += x * y, sxx += x * x, syy += y * y;
      }
      double r = sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
      if (r > best) best = r, best_prompt = prompt;
    }
  }
  EXPECT_GT(best, 0.8) << "no shipped prompt in what the caller heard (best " << best_prompt
                       << ")\n" << diagnostics();
}

}  // namespace
