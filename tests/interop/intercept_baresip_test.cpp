// Intercepting a call, judged from what each of three baresip phones heard: 100 (440 Hz) talks
// to 101 (1000 Hz); 102 (1700 Hz) dials the barge-in, teach or listen code with 101's number.
// Barge: all three hear each other; teach: 102 hears both and only 101 hears 102; listen: 102
// hears both and nobody hears 102. The tones are measured in the received audio of each phone.
#include <cmath>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

// The limit for each single wait on a phone event, not for the whole call.
int const wait_ms = 15000;

// Extension 102 (account 3), who may intercept everybody in every mode.
std::string const rows =
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "<Column name=\"barge\">*</Column><Column name=\"teach\">1*</Column>"
    "<Column name=\"listen\">101</Column></SetEntry>\n"
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
    "<Column name=\"display\">Local domain</Column><Column name=\"code_barge\">*81</Column>"
    "<Column name=\"code_teach\">*82</Column><Column name=\"code_listen\">*83</Column>"
    "</SetEntry>\n";

// The amplitude of the `frequency` component of 8 kHz samples (Goertzel: one DFT bin).
double amplitude_at(std::vector<int16_t> const& s, size_t from, size_t to, double frequency) {
  // With 1000 Hz, w is 2π/8, about 0.785, and c about 1.414. The range from `from` up to but not
  // including `to` must lie inside `s` and must not be empty.
  double w = 2 * M_PI * frequency / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = from; i < to; i++) {
    double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared size of the bin, from the last two states alone. A sine of amplitude A over N
  // samples gives a bin of size A·N/2, so the factor 2/N below returns A.
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(power) / double(to - from);
}

struct party {
  char const* user;
  int frequency;
  softphone phone;
};

class intercept_baresip : public ::testing::TestWithParam<char const*> {
protected:
  exchange pbx;
  // The order counts: the index gives the role in the test (caller, called, interceptor) and the
  // row and column in `hears`.
  party parties[3] = {{"100", 440, {}}, {"101", 1000, {}}, {"102", 1700, {}}};

  // False means that the test must stop, which is not always a failure: a missing baresip or sox
  // only prints a line, while the other cases add a failure first.
  bool start() {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0) {
      ADD_FAILURE() << "no binary";
      return false;
    }
    for (char const* p : {"baresip", "sox"})
      if (!test_support::have_program(p)) {
        std::printf("%s is not installed: skipped\n", p);
        return false;
      }
    pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
    if (!pbx.start(std::string("intercept_") + GetParam(), "", rows)) {
      ADD_FAILURE() << pbx.log().substr(0, 3000);
      return false;
    }
    for (party& p : parties) {
      // 40 s of sine at 0.3 of full scale, at the 8 kHz that amplitude_at counts on. The test's
      // `sent` repeats the 0.3, so change both together.
      std::string tone = pbx.dir + "/tone-" + p.user + ".wav";
      if (test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 40 sine " +
                                    std::to_string(p.frequency) + " vol 0.3 2>/dev/null") != 0) {
        ADD_FAILURE() << "sox";
        return false;
      }
      // One directory per phone keeps the recordings apart; it is made before the phone starts and
      // read back by the test after the call.
      std::string dumps = pbx.dir + "/dumps-" + p.user;
      test_support::run_command("mkdir -p " + dumps);
      p.phone.audio_source = "aufile," + tone;
      p.phone.extra_config =
          "module aufile.so\nmodule_app sndfile.so\nsnd_path " + dumps + "\n";
      if (!p.phone.start(pbx, p.user)) {
        ADD_FAILURE() << p.phone.output().substr(0, 3000);
        return false;
      }
    }
    return true;
  }
  std::string diagnostics() {
    std::string out;
    for (party& p : parties)
      out += std::string("--- ") + p.user + ":\n" + p.phone.output().substr(0, 3000);
    return out + "\n--- exchange (its end):\n" + pbx.log_tail(20000);
  }
};

// The call between 100 and 101 must stand before 102 dials, or there is nothing to intercept. The
// recordings are read only after the phones have been awaited closing.
TEST_P(intercept_baresip, each_party_hears_whom_the_mode_says) {
  if (!start()) return;
  std::string const mode = GetParam();
  softphone &other = parties[0].phone, &target = parties[1].phone, &interceptor = parties[2].phone;
  other.command("dial", "sip:101@localhost");
  ASSERT_TRUE(target.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  target.command("accept");
  ASSERT_TRUE(other.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(1000000);
  // The target's number follows the code directly: for barge, 102 dials *81101.
  char const* code = mode == "barge" ? "*81" : mode == "teach" ? "*82" : "*83";
  interceptor.command("dial", std::string("sip:") + code + "101@localhost");
  ASSERT_TRUE(interceptor.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(4000000);  // the ding-dong, then three seconds of the three
  // 102 leaves first, then 100. 101 gets no command, so its CALL_CLOSED shows that the exchange
  // ended its side.
  interceptor.command("hangup");
  other.command("hangup");
  for (party& p : parties) EXPECT_TRUE(p.phone.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  // Who hears whom: [listener][talker].
  bool const barge = mode == "barge", teach = mode == "teach";
  // Only the column of 102 depends on the mode: 100 hears it in barge, 101 in barge and teach,
  // neither in listen. The diagonal is skipped below.
  bool const hears[3][3] = {{false, true, barge}, {true, false, barge || teach}, {true, true, false}};
  double const sent = 0.3 * 32768;
  for (int l = 0; l < 3; l++) {
    std::vector<int16_t> heard = softphone_test::received_audio(pbx.dir + "/dumps-" + parties[l].user);
    // More than 3 s of audio is required, which also keeps the unsigned subtraction below from
    // wrapping, as it takes off 20000 samples. The 16000 samples measured put bins 0.5 Hz apart,
    // so 440, 1000 and 1700 Hz each fall exactly on one and do not leak into each other.
    ASSERT_GT(heard.size(), 24000u) << parties[l].user << diagnostics();
    // The last 2.5 s before the hang-up, less its last half second.
    size_t to = heard.size() - 4000, from = to - 16000;
    std::printf("%s %s hears:", mode.c_str(), parties[l].user);
    for (int t = 0; t < 3; t++) {
      if (t == l) continue;
      // 0 dB is the tone at the level it was sent. Heard means above -12 dB, about a quarter of
      // that amplitude; not heard means below -35 dB, under a fiftieth. A tone at -20 dB fails
      // either way. The 1e-9 keeps the logarithm finite for pure silence, which gives -180 dB.
      double db = 20 * std::log10(amplitude_at(heard, from, to, parties[t].frequency) / sent + 1e-9);
      std::printf(" %d Hz %.1f dB", parties[t].frequency, db);
      if (hears[l][t])
        EXPECT_GT(db, -12) << mode << ": " << parties[l].user << " hears " << parties[t].user;
      else
        EXPECT_LT(db, -35) << mode << ": " << parties[l].user << " must not hear "
                           << parties[t].user;
    }
    std::printf("\n");
  }
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
}

// Each mode runs as a test of its own with a fresh exchange and phones; the mode also goes into
// the name the exchange is started with, such as "intercept_barge".
INSTANTIATE_TEST_SUITE_P(modes, intercept_baresip, ::testing::Values("barge", "teach", "listen"));

}  // namespace
