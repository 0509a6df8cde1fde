// Audio through the running exchange between two softphones, judged from the audio itself:
// baresip 100 sends a 1 kHz tone and baresip 101 a 600 Hz tone (aufile sources made by sox),
// each records what it receives (the sndfile filter), and the test measures the frequency,
// level and gaps of both recordings. tshark captures the call's RTP on loopback: every stream
// the exchange sends keeps one SSRC with continuous sequence numbers, and each phone's codec
// (payload type) is on the wire both ways between it and the exchange. Pass-through when both
// phones speak PCMU, transcoding when they differ (PCMU to PCMA, PCMU to G.722, GSM), and a
// phone that offers SDES keys (baresip's mediaenc srtp) over UDP, which the exchange answers
// with plain RTP: it takes a=crypto keys only from SDP that came over TLS.
#include <map>
#include <regex>
#include <sstream>

#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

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
  tshark_capture tshark;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sox", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }

  void prepare(softphone& phone, std::string const& user, int frequency,
               audio_case const& c, char const* codecs) {
    std::string tone = pbx.dir + "/tone-" + user + ".wav";
    // baresip's aufile wants the codec's own sample rate: 16 kHz for G.722.
    std::string const rate = std::string(codecs).rfind("G722", 0) == 0 ? "16000" : "8000";
    ASSERT_EQ(test_support::run_command("sox -n -r " + rate + " -c 1 -b 16 " + tone + " synth 8 sine " +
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
           bob.output().substr(0, 5000) + "\n--- exchange (its end):\n" + pbx.log_tail(8000);
  }
};

// Per SSRC: packets, breaks in the sequence, the UDP source port and the payload type.
struct stream_summary {
  int packets = 0, sequence_breaks = 0;
  long last_seq = -1;
  std::string source_port;
  int payload_type = -1;
};

// The static payload type of a baresip codec name ("G722/16000/1" is 9).
int payload_type_of(std::string const& codec) {
  static std::pair<char const*, int> const types[] = {
      {"PCMU", 0}, {"PCMA", 8}, {"G722", 9}, {"GSM", 3}};
  for (auto const& [name, type] : types)
    if (codec.rfind(name, 0) == 0) return type;
  return -1;
}

// Only the call's own streams count (other programs on the machine may send RTP on loopback
// too): those to or from a port of an m=audio line that either phone sent or received.
std::map<std::string, stream_summary> rtp_streams(std::string const& capture, int sip_port,
                                                  std::string const& phone_logs) {
  std::string ports;
  std::regex const media("m=audio ([0-9]+) ");
  for (std::sregex_iterator i(phone_logs.begin(), phone_logs.end(), media), end; i != end; ++i)
    ports += (ports.empty() ? "" : ",") + (*i)[1].str();
  std::string out;
  test_support::run_command(
      "tshark -r " + capture + " " + tshark_rtp_heuristics + " -Y 'rtp && !(udp.port==" +
          std::to_string(sip_port) + ") && udp.port in {" + ports +
          "}' -T fields -e rtp.ssrc -e rtp.seq -e udp.srcport -e rtp.p_type 2>/dev/null",
      &out);
  std::map<std::string, stream_summary> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string ssrc, port;
    long seq;
    int type;
    if (!(f >> ssrc >> seq >> port >> type)) continue;
    stream_summary& s = streams[ssrc];
    if (s.last_seq >= 0 && (seq - s.last_seq + 65536) % 65536 != 1) s.sequence_breaks++;
    s.last_seq = seq;
    s.packets++;
    s.source_port = port;
    if (type != 101) s.payload_type = type;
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
  ASSERT_TRUE(tshark.start("-q -w " + capture + " -f udp", capture + ".log"));

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(4000000);  // four seconds of conversation
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ::usleep(500000);
  tshark.stop();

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
    auto streams = rtp_streams(capture, pbx.sip, alice.output() + bob.output());
    // Each phone's codec is on the wire both ways between it and the exchange: two streams
    // per phone in its payload type (a phone that fell back to another codec shows here).
    int long_streams = 0;
    std::map<int, int> streams_of_type;
    for (auto const& [ssrc, s] : streams) {
      if (s.packets < 100) continue;
      long_streams++;
      streams_of_type[s.payload_type]++;
      EXPECT_EQ(s.sequence_breaks, 0) << ssrc << " from port " << s.source_port;
    }
    EXPECT_GE(long_streams, 4);
    std::map<int, int> expected_of_type;
    expected_of_type[payload_type_of(c.codecs_100)] += 2;
    expected_of_type[payload_type_of(c.codecs_101)] += 2;
    for (auto const& [type, count] : expected_of_type)
      EXPECT_GE(streams_of_type[type], count) << "payload type " << type;
  }
}

INSTANTIATE_TEST_SUITE_P(
    calls, softphone_audio,
    ::testing::Values(audio_case{"pcmu_pass_through", "PCMU/8000", "PCMU/8000", ""},
                      audio_case{"pcmu_to_pcma", "PCMU/8000", "PCMA/8000", ""},
                      audio_case{"pcmu_to_g722", "PCMU/8000", "G722/16000/1", ""},
                      audio_case{"gsm_to_pcmu", "GSM/8000", "PCMU/8000", ""},
                      audio_case{"sdes_offer_over_udp", "PCMU/8000", "PCMU/8000", ";mediaenc=srtp"}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
