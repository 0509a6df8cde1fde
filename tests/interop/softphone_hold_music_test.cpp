// Music on hold through the running exchange: the domain's music source is an RTP stream
// ("rtp:<port>") that a python3 source sends to the exchange, a 1 kHz tone made by sox. baresip
// 100 calls baresip 101 and puts the call on hold; 101, which heard silence until then, must
// hear the music, judged from what its sndfile filter recorded (frequency and level). Between
// the music packets the source sends datagrams whose CSRC list or header extension runs past
// their end, and short ones: the exchange (built with AddressSanitizer in the tests) drops them
// and the music plays on.
#include <cmath>
#include <cstring>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::received_audio;
using softphone_test::softphone;

int const wait_ms = 10000;

struct heard {
  double frequency = 0, rms_db = -200;
};

// Zero-crossing frequency and level of [from, to) seconds of 8 kHz samples.
heard measure(std::vector<int16_t> const& s, double from_s, double to_s) {
  heard h;
  size_t from = size_t(from_s * 8000), to = std::min(s.size(), size_t(to_s * 8000));
  if (from < 1 || to <= from + 800) return h;
  int crossings = 0;
  double energy = 0;
  for (size_t i = from; i < to; i++) {
    if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
    energy += double(s[i]) * s[i];
  }
  h.frequency = crossings / 2.0 / (double(to - from) / 8000.0);
  h.rms_db = 20 * std::log10(std::sqrt(energy / double(to - from)) / 32768.0 + 1e-12);
  return h;
}

TEST(softphone_hold_music, held_party_hears_the_music_of_an_rtp_source) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  for (char const* p : {"baresip", "sox", "python3"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  int music_port = test_support::free_port_in(33900, 33999);
  ASSERT_GT(music_port, 0);
  exchange pbx;
  ASSERT_TRUE(pbx.start("softphone_hold_music", "",
                        "<SetEntry table=\"mohs\" row=\"1\"><Column name=\"string\">rtp:" +
                            std::to_string(music_port) + "</Column></SetEntry>"))
      << pbx.log().substr(0, 3000);

  // The music: 20 ms PCMU packets at the real pace for 20 s at most (the test ends it sooner).
  std::string music = pbx.dir + "/music.ul", script = pbx.dir + "/source.py";
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -t ul " + music +
                                      " synth 20 sine 1000 vol 0.3 2>/dev/null"),
            0);
  test_support::write_file(script,
                           "import socket, struct, sys, time\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "ssrc = struct.pack('!I', 0x6d75)\n"
                           "bad_packets = [\n"
                           "    b'\\x90\\x00\\x00\\x01' + bytes(4) + ssrc + b'\\xbe\\xde\\xff\\xff',\n"
                           "    b'\\x90\\x00\\x00\\x01' + bytes(4) + ssrc + b'\\xbe',\n"
                           "    b'\\x8f\\x00\\x00\\x01' + bytes(4) + ssrc + bytes(8),\n"
                           "    b'\\x80' * 11, b'',\n"
                           "]\n"
                           "start = time.monotonic()\n"
                           "for n in range(len(data) // 160):\n"
                           "    head = struct.pack('!BBHII', 0x80, 0, n & 0xffff, n * 160, 0x6d75)\n"
                           "    to = ('127.0.0.1', int(sys.argv[2]))\n"
                           "    s.sendto(head + data[n * 160:(n + 1) * 160], to)\n"
                           "    if n % 10 == 5:\n"
                           "        for bad in bad_packets: s.sendto(bad, to)\n"
                           "    time.sleep(max(0, start + (n + 1) * 0.02 - time.monotonic()))\n");
  std::string source_pid;
  test_support::run_command("python3 " + script + " " + music + " " +
                                std::to_string(music_port) + " >/dev/null 2>&1 & echo $!",
                            &source_pid);

  softphone alice, bob;
  std::string dumps = pbx.dir + "/dumps-101";
  test_support::run_command("mkdir -p " + dumps);
  bob.extra_config = "module_app sndfile.so\nsnd_path " + dumps + "\n";
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << pbx.log().substr(0, 5000);
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << pbx.log().substr(0, 5000);
  ::usleep(2000000);
  alice.command("hold");
  ::usleep(4000000);
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms));
  int pid = std::atoi(source_pid.c_str());
  if (pid > 0) ::kill(pid, SIGTERM);
  if (bob.output().find("sndfile: could not open") != std::string::npos)
    GTEST_SKIP() << "baresip could not record (sndfile file name)";

  std::vector<int16_t> audio = received_audio(dumps);
  ASSERT_GT(audio.size(), size_t(5 * 8000)) << bob.output().substr(0, 3000);
  double seconds = double(audio.size()) / 8000;
  // Before the hold: what alice sends (nothing). The last 2.5 s before the hang-up: music.
  heard before = measure(audio, 0.5, 1.5);
  heard held = measure(audio, seconds - 3.0, seconds - 0.5);
  std::printf("before the hold %.1f dBFS; on hold %.1f Hz at %.1f dBFS\n", before.rms_db,
              held.frequency, held.rms_db);
  EXPECT_LT(before.rms_db, -50);
  EXPECT_NEAR(held.frequency, 1000, 20) << pbx.log().substr(0, 8000);
  // Made at -13.5 dBFS (vol 0.3, RMS); the music fades in at 4 per sample (2 s to unity).
  EXPECT_GT(held.rms_db, -25);
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
