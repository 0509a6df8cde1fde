// Audio through the running exchange between two softphones, judged from the audio itself:
// baresip 100 sends a 1 kHz tone and baresip 101 a 600 Hz tone (aufile sources made by sox),
// each records what it receives (the sndfile filter), and the test measures the frequency,
// level and gaps of both recordings. tshark captures the call's RTP on loopback: every stream
// the exchange sends keeps one SSRC with continuous sequence numbers. Pass-through when both
// phones speak PCMU, transcoding when they differ (PCMU to PCMA, PCMU to G.722, GSM), and a
// phone that offers SDES keys (baresip's mediaenc srtp) over UDP, which the exchange answers
// with plain RTP: it takes a=crypto keys only from SDP that came over TLS.
#include <map>
#include <sstream>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::measure;
using softphone_test::measured;
using softphone_test::received_audio;
using softphone_test::softphone;

int const wait_ms = 10000;

struct audio_case {
  char const* name;
  char const* codecs_100;  // baresip audio_codecs of each phone
  char const* codecs_101;
  char const* media_encryption;  // "" or ";mediaenc=srtp"
};

class softphone_audio : public ::testing::TestWithParam<audio_case> {
protected:
  exchange pbx;
  softphone alice, bob;
  std::string tshark_pid;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sox", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  void TearDown() override { stop_capture(); }

  void stop_capture() {
    int pid = std::atoi(tshark_pid.c_str());
    if (pid > 0) ::kill(pid, SIGINT);
    tshark_pid.clear();
    ::usleep(500000);
  }

  void prepare(softphone& phone, std::string const& user, int frequency,
               audio_case const& c, char const* codecs) {
    std::string tone = pbx.dir + "/tone-" + user + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 8 sine " +
                                        std::to_string(frequency) + " vol 0.3 2>/dev/null"),
              0);
    std::string dumps = pbx.dir + "/dumps-" + user;
    test_support::run_command("mkdir -p " + dumps);
    phone.audio_source = "aufile," + tone;
    phone.extra_config = "module g722.so\nmodule gsm.so\nmodule srtp.so\nmodule aufile.so\n"
                         "module_app sndfile.so\nsnd_path " + dumps + "\n";
    phone.account_params = std::string(";audio_codecs=") + codecs + c.media_encryption;
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 5000) + "\n--- 101:\n" +
           bob.output().substr(0, 5000) + "\n--- exchange:\n" + pbx.log().substr(0, 8000);
  }
};

// Per SSRC: packets, breaks in the sequence, and the UDP source port.
struct stream_summary {
  int packets = 0, sequence_breaks = 0;
  long last_seq = -1;
  std::string source_port;
};

std::map<std::string, stream_summary> rtp_streams(std::string const& capture, int sip_port) {
  std::string out;
  test_support::run_command(
      "tshark -r " + capture + " -o rtp.heuristic_rtp:TRUE -Y 'rtp && !(udp.port==" +
          std::to_string(sip_port) +
          ")' -T fields -e rtp.ssrc -e rtp.seq -e udp.srcport 2>/dev/null",
      &out);
  std::map<std::string, stream_summary> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string ssrc, port;
    long seq;
    if (!(f >> ssrc >> seq >> port)) continue;
    stream_summary& s = streams[ssrc];
    if (s.last_seq >= 0 && (seq - s.last_seq + 65536) % 65536 != 1) s.sequence_breaks++;
    s.last_seq = seq;
    s.packets++;
    s.source_port = port;
  }
  return streams;
}

TEST_P(softphone_audio, both_directions_carry_the_tone) {
  audio_case const& c = GetParam();
  ASSERT_TRUE(pbx.start(std::string("softphone_audio_") + c.name)) << pbx.log().substr(0, 3000);
  prepare(alice, "100", 1000, c, c.codecs_100);
  prepare(bob, "101", 600, c, c.codecs_101);
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  std::string capture = pbx.dir + "/call.pcap";
  test_support::run_command("tshark -q -i lo -w " + capture +
                                " -f udp >/dev/null 2>&1 & echo $!",
                            &tshark_pid);
  ::usleep(1500000);

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(4000000);  // four seconds of conversation
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ::usleep(500000);
  stop_capture();

  // baresip 1.0's sndfile builds its file names from a time text that sometimes comes out
  // empty; it then records nothing, which says nothing about the call.
  for (softphone const* phone : {&alice, &bob})
    if (phone->output().find("sndfile: could not open") != std::string::npos)
      GTEST_SKIP() << "baresip " << phone->name << " could not record (sndfile file name)";
  measured heard_by_100 = measure(received_audio(pbx.dir + "/dumps-100"));
  measured heard_by_101 = measure(received_audio(pbx.dir + "/dumps-101"));
  std::printf("%s: 100 hears %.1f Hz at %.1f dBFS (%d gaps); 101 hears %.1f Hz at %.1f dBFS "
              "(%d gaps)\n",
              c.name, heard_by_100.frequency, heard_by_100.rms_db, heard_by_100.gaps,
              heard_by_101.frequency, heard_by_101.rms_db, heard_by_101.gaps);
  EXPECT_NEAR(heard_by_100.frequency, 600, 15) << diagnostics();
  EXPECT_NEAR(heard_by_101.frequency, 1000, 15) << diagnostics();
  // The tones were made at -13.5 dBFS (vol 0.3, RMS); G.722 and GSM lose a little.
  EXPECT_NEAR(heard_by_100.rms_db, -13.5, 3);
  EXPECT_NEAR(heard_by_101.rms_db, -13.5, 3);
  EXPECT_LE(heard_by_100.gaps, 2);
  EXPECT_LE(heard_by_101.gaps, 2);

  if (std::string(c.media_encryption).empty()) {
    // Four streams (each phone's and the exchange's two legs), each one SSRC with a continuous
    // sequence; SRTP streams are not dissected.
    auto streams = rtp_streams(capture, pbx.sip);
    int long_streams = 0;
    for (auto const& [ssrc, s] : streams) {
      if (s.packets < 100) continue;
      long_streams++;
      EXPECT_EQ(s.sequence_breaks, 0) << ssrc << " from port " << s.source_port;
    }
    EXPECT_GE(long_streams, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    calls, softphone_audio,
    ::testing::Values(audio_case{"pcmu_pass_through", "PCMU/8000", "PCMU/8000", ""},
                      audio_case{"pcmu_to_pcma", "PCMU/8000", "PCMA/8000", ""},
                      audio_case{"pcmu_to_g722", "PCMU/8000", "G722/8000", ""},
                      audio_case{"gsm_to_pcmu", "GSM/8000", "PCMU/8000", ""},
                      audio_case{"sdes_offer_over_udp", "PCMU/8000", "PCMU/8000", ";mediaenc=srtp"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
